# Fit time of velmora() under two choices of the smoothing weight, in one process,
# interleaved rounds, medians; data of bench/data.R (p = 5), one BLAS thread.
#
#   R_LIBS=/path/to/lib Rscript bench/smooth-margin-speed.R          # margin vs maximiser
#   R_LIBS=/path/to/lib Rscript bench/smooth-margin-speed.R events   # shrinking vs fixed
#
# Without an argument: the weight at the margin below the criterion's maximum (the
# default) against the maximiser itself (smooth_margin = 0, the search as it was);
# writes results/smooth-margin-speed.csv. With `events`: the margin that shrinks with
# the events (the default) against the fixed margin of 0.5 it replaced (the same fit
# with smooth_margin = 0.5 * events / 100, which the scaling brings back to 0.5);
# writes results/margin-events-speed.csv.

suppressPackageStartupMessages({library(survival); library(velmora)})
if (!nzchar(Sys.getenv("OPENBLAS_NUM_THREADS"))) Sys.setenv(OPENBLAS_NUM_THREADS = "1")
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- if (length(script)) dirname(normalizePath(script[1L])) else "bench"
source(file.path(bench_dir, "data.R"))
events_mode <- identical(commandArgs(trailingOnly = TRUE)[1L], "events")
rows <- list()
for (n in c(100, 400, 2000, 1e4, 1e5)) {
  d <- bench_data(n, 5, 1)
  f <- Surv(time, status) ~ x1 + x2 + x3 + x4 + x5
  events <- sum(d$status)
  # the two margins given to velmora(): the former choice first, then the default
  margins <- if (events_mode) c(0.5 * max(1, events / 100), 0.5) else c(0, 0.5)
  rounds <- if (n <= 2000) 61L else if (n <= 1e4) 21L else 7L
  inner <- if (n <= 2000) 10L else if (n <= 1e4) 3L else 1L
  at <- function(margin) {
    system.time(for (i in seq_len(inner)) velmora(f, data = d, smooth_margin = margin))[[3]] /
      inner
  }
  at(margins[1L])
  at(margins[2L])
  t0 <- t1 <- numeric(rounds)
  for (r in seq_len(rounds)) {
    t0[r] <- at(margins[1L])
    t1[r] <- at(margins[2L])
  }
  a <- velmora(f, data = d, smooth_margin = margins[1L])
  b <- velmora(f, data = d)
  rows[[length(rows) + 1L]] <- if (events_mode) {
    data.frame(n = n, events = events, margin_used = b$smooth_margin,
               fixed_s = median(t0), shrinking_s = median(t1), ratio = median(t1 / t0),
               edf_fixed = a$edf, edf_shrinking = b$edf)
  } else {
    data.frame(n = n, maximiser_s = median(t0), margin_s = median(t1),
               ratio = median(t1 / t0), edf_maximiser = a$edf, edf_margin = b$edf)
  }
}
tab <- do.call(rbind, rows)
out <- if (events_mode) "margin-events-speed.csv" else "smooth-margin-speed.csv"
utils::write.csv(tab, file.path(bench_dir, "results", out), row.names = FALSE)
print(tab, digits = 3)
