# Fit time of velmora() with the smoothing weight at the margin below the criterion's
# maximum (the default, smooth_margin = 0.5) against the maximiser itself
# (smooth_margin = 0, the search as it was), in one process, interleaved rounds,
# medians; data of bench/data.R (p = 5), one BLAS thread.
#
#   R_LIBS=/path/to/lib Rscript bench/smooth-margin-speed.R
#
# Writes results/smooth-margin-speed.csv.

suppressPackageStartupMessages({library(survival); library(velmora)})
if (!nzchar(Sys.getenv("OPENBLAS_NUM_THREADS"))) Sys.setenv(OPENBLAS_NUM_THREADS = "1")
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- if (length(script)) dirname(normalizePath(script[1L])) else "bench"
source(file.path(bench_dir, "data.R"))
rows <- list()
for (n in c(100, 400, 2000, 1e4, 1e5)) {
  d <- bench_data(n, 5, 1)
  f <- Surv(time, status) ~ x1 + x2 + x3 + x4 + x5
  rounds <- if (n <= 2000) 61L else if (n <= 1e4) 21L else 7L
  inner <- if (n <= 2000) 10L else if (n <= 1e4) 3L else 1L
  at <- function(margin) {
    system.time(for (i in seq_len(inner)) velmora(f, data = d, smooth_margin = margin))[[3]] /
      inner
  }
  at(0)
  at(0.5)
  t0 <- t1 <- numeric(rounds)
  for (r in seq_len(rounds)) {
    t0[r] <- at(0)
    t1[r] <- at(0.5)
  }
  a <- velmora(f, data = d, smooth_margin = 0)
  b <- velmora(f, data = d)
  rows[[length(rows) + 1L]] <- data.frame(
    n = n, maximiser_s = median(t0), margin_s = median(t1), ratio = median(t1 / t0),
    edf_maximiser = a$edf, edf_margin = b$edf)
}
tab <- do.call(rbind, rows)
utils::write.csv(tab, file.path(bench_dir, "results", "smooth-margin-speed.csv"),
                 row.names = FALSE)
print(tab, digits = 3)
