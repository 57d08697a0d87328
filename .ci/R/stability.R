# Workload of the stability stage: 10^4 consecutive coxph_tovar calls on a small
# problem, 3000 engine calls and 300 consecutive velmora() fits. After the first 100
# calls (which settle R's and the allocator's pools) the rest is split into two equal
# windows; the process's resident memory, the C allocator's bytes in use and R's own
# heap fail the check when they grow by 0.5 MB or more in both windows (memory that is
# never given back grows in every window; R's pools of free pages may step up once
# when the allocation pattern shifts, and then stay) or by 4 MB in all. Every result
# must be identical to the first one; the caller's arguments must be unchanged
# (compared with deep copies taken before).
# Usage: Rscript stability.R <shared object built from mallinfo.c>
source(file.path(Sys.getenv("VELMORA_CI_DIR"), "R", "fixture.R"))
library(velmora)
dyn.load(commandArgs(trailingOnly = TRUE)[1])
malloc_mb <- function() .Call("ci_malloc_in_use") / 2^20

rss_mb <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("^VmRSS:\\s*([0-9]+) kB$", "\\1", grep("^VmRSS:", s, value = TRUE))) / 1024
}
heap_mb <- function() sum(gc()[, 2])  # R's Ncells and Vcells in use, MB
deep_copy <- function(x) unserialize(serialize(x, NULL))

failures <- character()
fail <- function(...) failures <<- c(failures, paste0(...))

# Runs f() `calls` times; compares each result with the first (after `prep`) and
# measures memory after warm-up calls and at the end. R collects garbage only when it
# reaches its trigger (tens of MB, some 10^4 small fits), so the resident size would
# climb to that plateau whatever the package does; a collection every 100 calls keeps
# the garbage small, and what then still grows is memory that is never given back.
soak <- function(label, f, calls, warm_up = 100, prep = identity) {
  first <- prep(f())
  differ <- 0L
  one <- function(k) {
    if (!identical(prep(f()), first)) differ <<- differ + 1L
    if (k %% 100 == 0) invisible(gc())
  }
  for (k in 2:warm_up) one(k)
  measure <- function() {
    heap <- heap_mb()  # collects the garbage first
    c(resident = rss_mb(), malloc = malloc_mb(), `R heap` = heap)
  }
  mid <- warm_up + (calls - warm_up) %/% 2
  m0 <- measure()
  for (k in (warm_up + 1):mid) one(k)
  mm <- measure()
  for (k in (mid + 1):calls) one(k)
  m1 <- measure()
  cat(sprintf("%s: %d calls, %d results differ from the first; MB after calls %d, %d, %d:\n",
              label, calls, differ, warm_up, mid, calls))
  cat(sprintf("    %-8s %8.2f -> %8.2f (%+.3f) -> %8.2f (%+.3f)\n", names(m0), m0, mm,
              mm - m0, m1, m1 - mm), sep = "")
  for (k in names(m0)) {
    steps <- c(mm[[k]] - m0[[k]], m1[[k]] - mm[[k]])
    if (min(steps) >= 0.5 || sum(steps) >= 4)
      fail(label, ": ", k, " memory grew by ", paste(round(steps, 3), collapse = " and "),
           " MB in the two windows")
  }
  if (differ) fail(label, ": ", differ, " results differ from the first call's")
}

a <- ci_problem(n = 30, p = 2, m = 4, seed = 21)
names(a$beta) <- c("x1", "x2")
a_copy <- deep_copy(a)
soak("coxph_tovar", function() ci_fit(a), calls = 10000)
if (!identical(a, a_copy)) fail("coxph_tovar: an argument was modified")
e <- ci_engine_problem(60, 3, 5, strata = 2, kappa = NULL)
e_copy <- deep_copy(e)
soak("velmora_engine", function() ci_engine(e), calls = 3000)
if (!identical(e, e_copy)) fail("velmora_engine: an argument was modified")

if (ci_has_frontend()) {
  d <- ci_data(n = 60, p = 2, seed = 22)
  d_copy <- deep_copy(d)
  fit <- function() asNamespace("velmora")$velmora(survival::Surv(time, status) ~ x1 + x2,
                                                   data = d)
  soak("velmora()", fit, calls = 300, prep = ci_strip_env)
  if (!identical(d, d_copy)) fail("velmora(): the data were modified")
} else {
  cat("velmora() does not exist yet: front-end soak skipped\n")
}

if (length(failures)) {
  cat(paste0("FAIL: ", failures, "\n"), sep = "")
  quit(status = 1)
}
cat("stability workload done\n")
