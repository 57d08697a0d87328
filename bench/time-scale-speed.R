# Fit time of velmora() with the time scale's power chosen from the pilot shape of
# the baseline (the default) against the square root it replaced, in one process,
# interleaved rounds, medians; data of bench/data.R (p = 5), one BLAS thread. The
# square root is the same fit with the pilot answering "no shape" (pilot_shape()
# replaced in the namespace for those rounds), so the two sides differ only by the
# pilot's cost and by the scale it picks.
#
#   R_LIBS=/path/to/lib Rscript bench/time-scale-speed.R
#
# Writes results/time-scale-speed.csv.

suppressPackageStartupMessages({library(survival); library(velmora)})
if (!nzchar(Sys.getenv("OPENBLAS_NUM_THREADS"))) Sys.setenv(OPENBLAS_NUM_THREADS = "1")
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- if (length(script)) dirname(normalizePath(script[1L])) else "bench"
source(file.path(bench_dir, "data.R"))
ns <- asNamespace("velmora")
pilot <- get("pilot_shape", ns)
no_pilot <- function(...) NA_real_
use <- function(f) {
  unlockBinding("pilot_shape", ns)
  assign("pilot_shape", f, envir = ns)
  lockBinding("pilot_shape", ns)
}
# a hazard that rises (Weibull 3, small covariate effects): the pilot takes the power
rising_data <- function(n, p = 5, seed = 1) {
  set.seed(seed)
  X <- matrix(stats::rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  eta <- drop(X %*% rep_len(c(0.2, -0.1, 0.1, -0.1, 0.05), p))
  t_event <- (-log(stats::runif(n)) / (0.5 * exp(eta)))^(1 / 3)
  t_cens <- stats::runif(n, 0, 2)
  data.frame(time = pmin(t_event, t_cens), status = as.integer(t_event <= t_cens), X)
}
rows <- list()
for (case in c("bench_data", "rising")) for (n in c(100, 400, 2000, 1e4, 1e5)) {
  d <- if (case == "rising") rising_data(n) else bench_data(n, 5, 1)
  f <- Surv(time, status) ~ x1 + x2 + x3 + x4 + x5
  rounds <- if (n <= 2000) 61L else if (n <= 1e4) 21L else 7L
  inner <- if (n <= 2000) 10L else if (n <= 1e4) 3L else 1L
  at <- function(fun) {
    use(fun)
    system.time(for (i in seq_len(inner)) velmora(f, data = d))[[3]] / inner
  }
  at(no_pilot)
  at(pilot)
  t0 <- t1 <- numeric(rounds)
  for (r in seq_len(rounds)) {
    t0[r] <- at(no_pilot)
    t1[r] <- at(pilot)
  }
  use(no_pilot)
  a <- velmora(f, data = d)
  use(pilot)
  b <- velmora(f, data = d)
  w <- b$basis$blocks[[1L]]$warp
  rows[[length(rows) + 1L]] <- data.frame(
    data = case, n = n, events = sum(d$status), scale = if (w$type == "power") paste("power", signif(w$power, 3)) else w$type,
    sqrt_s = median(t0), pilot_s = median(t1), ratio = median(t1 / t0),
    edf_sqrt = a$edf, edf_pilot = b$edf)
}
use(pilot)
tab <- do.call(rbind, rows)
utils::write.csv(tab, file.path(bench_dir, "results", "time-scale-speed.csv"), row.names = FALSE)
print(tab, digits = 3)
