# Workload of the stability stage: 10^4 consecutive coxph_tovar calls on a small
# problem and 200 consecutive velmora() fits. After the first 100 calls (which settle
# R's and the allocator's pools) the process's resident memory and R's own heap must
# grow by less than 1 MB to the end; every result must be identical to the first one;
# the caller's arguments must be unchanged (compared with deep copies taken before).
source(file.path(Sys.getenv("VELMORA_CI_DIR"), "R", "fixture.R"))
library(velmora)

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
  heap0 <- heap_mb()
  rss0 <- rss_mb()
  for (k in (warm_up + 1):calls) one(k)
  heap1 <- heap_mb()
  rss1 <- rss_mb()
  cat(sprintf("%s: %d calls; after call %d RSS %.2f MB, R heap %.2f MB; at the end RSS %.2f MB (%+.3f), R heap %.2f MB (%+.3f); %d results differ from the first\n",
              label, calls, warm_up, rss0, heap0, rss1, rss1 - rss0, heap1, heap1 - heap0,
              differ))
  if (rss1 - rss0 >= 1) fail(label, ": resident memory grew by ", round(rss1 - rss0, 3), " MB")
  if (heap1 - heap0 >= 1) fail(label, ": R heap grew by ", round(heap1 - heap0, 3), " MB")
  if (differ) fail(label, ": ", differ, " results differ from the first call's")
}

a <- ci_problem(n = 30, p = 2, m = 4, seed = 21)
names(a$beta) <- c("x1", "x2")
a_copy <- deep_copy(a)
soak("coxph_tovar", function() ci_fit(a), calls = 10000)
if (!identical(a, a_copy)) fail("coxph_tovar: an argument was modified")

if (ci_has_frontend()) {
  d <- ci_data(n = 60, p = 2, seed = 22)
  d_copy <- deep_copy(d)
  fit <- function() asNamespace("velmora")$velmora(survival::Surv(time, status) ~ x1 + x2,
                                                   data = d)
  soak("velmora()", fit, calls = 200, prep = ci_strip_env)
  if (!identical(d, d_copy)) fail("velmora(): the data were modified")
} else {
  cat("velmora() does not exist yet: front-end soak skipped\n")
}

if (length(failures)) {
  cat(paste0("FAIL: ", failures, "\n"), sep = "")
  quit(status = 1)
}
cat("stability workload done\n")
