# Memory allocated by one velmora() fit, by the function that allocates it: every
# vector of at least `min_bytes` bytes (default: n bytes, the size of one per-row
# logical) that R allocates during the fit, recorded by Rprofmem(), summed by the two
# innermost R functions on the stack. A large allocation costs twice: the garbage
# collector has to reclaim it, and the pages of a fresh vector are faulted in by the
# kernel on first use. p = 5 and the default basis, data of bench/data.R.
#
#   Rscript bench/allocation.R [n] [min_bytes]
#
# Run from the package root with velmora installed (R_LIBS=...); R must be built with
# memory profiling (capabilities("profmem")). Prints the total and the 20 largest
# call sites.

bench_dir <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
})
source(file.path(bench_dir, "data.R"))
suppressPackageStartupMessages({
  library(survival)
  library(velmora)
})
if (!capabilities("profmem")) stop("this R is built without memory profiling")
args <- commandArgs(TRUE)
n <- if (length(args) >= 1) as.numeric(args[1]) else 1e5
min_bytes <- if (length(args) >= 2) as.numeric(args[2]) else n
d <- bench_data(n, 5, 1)
f <- Surv(time, status) ~ x1 + x2 + x3 + x4 + x5
invisible(velmora(f, data = bench_data(2000, 5, 2)))  # lazy loading out of the record
log_file <- tempfile()
Rprofmem(log_file, threshold = min_bytes)
fit <- velmora(f, data = d)
Rprofmem(NULL)

lines <- readLines(log_file)
lines <- grep("^[0-9]+ :", lines, value = TRUE)
bytes <- as.numeric(sub(" :.*", "", lines))
site <- vapply(regmatches(lines, gregexpr('"[^"]+"', lines)), function(calls) {
  calls <- gsub('"', "", calls)
  paste(utils::head(calls, 2), collapse = " < ")
}, "")
by_site <- sort(tapply(bytes, site, sum), decreasing = TRUE)
count <- table(site)[names(by_site)]
cat(sprintf("n = %g: %.1f MB in %d allocations of at least %g bytes (%.0f bytes per row)\n",
            n, sum(bytes) / 1e6, length(bytes), min_bytes, sum(bytes) / n))
top <- utils::head(by_site, 20)
print(data.frame(MB = round(as.numeric(top) / 1e6, 1), allocations = as.integer(count[names(top)]),
                 site = names(top)), row.names = FALSE, right = FALSE)
