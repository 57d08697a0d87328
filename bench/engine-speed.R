# Speed of velmora() with the compiled estimation engine, as ratios to survival's
# coxph on the same data, in one process: every round times velmora once and coxph
# once (interleaved), and the table reports the medians over rounds and the median of
# the per-round ratios. Peak memory: R's heap growth during one velmora() call (gc
# "max used", reset before the call) per row.
#
#   Rscript bench/engine-speed.R [quick|full]
#
# quick: n = 1e2 ... 1e5 and the p / df / strata / threads rows at n = 1e4 or 1e5
# (about 10 minutes); full: also n = 1e6 (one round there, about 30 minutes more).
# Run from the package root with velmora installed (R_LIBS=...). One BLAS thread; the
# thread counts of the threads rows come from BENCH_THREADS (default "2,4").
# Writes bench/results/engine-speed-<mode>.csv.

if (!nzchar(Sys.getenv("OPENBLAS_NUM_THREADS"))) Sys.setenv(OPENBLAS_NUM_THREADS = "1")
bench_dir <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
})
source(file.path(bench_dir, "data.R"))
suppressPackageStartupMessages({
  library(survival)
  library(velmora)
})
mode <- commandArgs(TRUE)[1]
if (is.na(mode)) mode <- "quick"
mode <- match.arg(mode, c("quick", "full"))

# Simulated data with `strata` strata of equal size (baseline scale differing by
# stratum).
strata_data <- function(n, p, strata, seed = 1) {
  d <- bench_data(n, p, seed)
  if (strata > 1) {
    d$g <- rep_len(seq_len(strata), n)
    d$time <- d$time * (1 + (d$g %% 3) / 4)
  }
  d
}

rounds_for <- function(n) if (n <= 1e3) 21L else if (n <= 1e4) 9L else if (n <= 1e5) 5L else 1L

peak_mb <- function(f) {
  invisible(gc(reset = TRUE))
  before <- sum(gc()[, 2])
  f()
  sum(gc()[, 6]) - before
}

run_case <- function(n, p = 5, df = NULL, strata = 1, threads = 1) {
  d <- strata_data(n, p, strata)
  rhs <- paste(paste0("x", seq_len(p)), collapse = " + ")
  if (strata > 1) rhs <- paste(rhs, "+ strata(g)")
  f <- stats::as.formula(paste("Surv(time, status) ~", rhs))
  ctl <- velmora_control(threads = threads)
  vel <- function() velmora(f, data = d, df = df, control = ctl)
  cox <- function() coxph(f, data = d)
  vel()
  cox()
  R <- rounds_for(n)
  tv <- tc <- numeric(R)
  for (r in seq_len(R)) {
    tv[r] <- system.time(vel())[["elapsed"]]
    tc[r] <- system.time(cox())[["elapsed"]]
  }
  mem <- peak_mb(vel)
  data.frame(n = n, p = p, df = if (is.null(df)) NA else df, strata = strata,
             threads = threads, rounds = R, velmora = median(tv), coxph = median(tc),
             ratio = median(tv / pmax(tc, 1e-4)), peak_bytes_per_row = mem * 2^20 / n)
}

cases <- list()
add <- function(...) cases[[length(cases) + 1]] <<- list(...)
ns <- if (mode == "quick") c(1e2, 1e3, 1e4, 1e5) else c(1e2, 1e3, 1e4, 1e5, 1e6)
for (n in ns) add(n = n)
for (p in c(1, 20, 50)) add(n = 1e4, p = p)
for (p in c(20, 50)) add(n = 1e5, p = p)
for (df in c(5, 10, 20, 30)) add(n = 1e5, df = df)
for (s in c(2, 10)) add(n = 1e5, strata = s)
add(n = 1e4, strata = 100)
# thread counts beside 1 (BENCH_THREADS="2,4" by default)
threads <- as.integer(strsplit(Sys.getenv("BENCH_THREADS", "2,4"), ",")[[1]])
for (th in threads) add(n = 1e5, threads = th)
if (mode == "full") for (th in threads) add(n = 1e6, threads = th)

out <- NULL
for (cs in cases) {
  row <- do.call(run_case, cs)
  print(row, row.names = FALSE)
  out <- rbind(out, row)
}
dir.create(file.path(bench_dir, "results"), showWarnings = FALSE)
utils::write.csv(out, file.path(bench_dir, "results", paste0("engine-speed-", mode, ".csv")),
                 row.names = FALSE)
print(out, row.names = FALSE)
