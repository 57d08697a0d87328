# Fit time of velmora() with the pilot of the time scale's power holding the
# covariates at their start values (the default) against the pilot without them, in
# one process, interleaved rounds, medians; one BLAS thread. "without" is the same
# fit with pilot_shape() given no linear predictor and tau of a power below 1 at the
# 1 % quantile of the event times (both replaced in the namespace for those rounds),
# which is the fit before the change.
#
#   R_LIBS=/path/to/lib Rscript bench/pilot-covariates-speed.R [rounds]
#
# The pilot with the covariates was measured and not kept (bench/README.md, "the power
# scale's pilot with the covariates"): the library must hold a build of main bb0a022,
# the last with it. Writes results/pilot-covariates-speed.csv.

suppressPackageStartupMessages({library(survival); library(velmora)})
if (!nzchar(Sys.getenv("OPENBLAS_NUM_THREADS"))) Sys.setenv(OPENBLAS_NUM_THREADS = "1")
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- if (length(script)) dirname(normalizePath(script[1L])) else "bench"
source(file.path(bench_dir, "data.R"))
arg <- commandArgs(trailingOnly = TRUE)
max_rounds <- if (length(arg)) as.integer(arg[1L]) else 41L
ns <- asNamespace("velmora")
if (!exists("power_tau_q", envir = ns, inherits = FALSE)) {
  stop("this velmora has no pilot with the covariates: install main bb0a022 to rerun ",
       "this comparison", call. = FALSE)
}
pilot <- get("pilot_shape", ns)
q_now <- get("power_tau_q", ns)
without <- function(x, event, s = NULL, weights = NULL, eta = NULL) {
  pilot(x, event, s, weights, NULL)
}
put <- function(name, value) {
  unlockBinding(name, ns)
  assign(name, value, envir = ns)
  lockBinding(name, ns)
}
use <- function(with_covariates) {
  put("pilot_shape", if (with_covariates) pilot else without)
  put("power_tau_q", if (with_covariates) q_now else 0.01)
}
# a hazard that rises (Weibull 3, small covariate effects) and one that rises with
# larger effects (Weibull 2, effects up to 0.8), beside the data of bench/data.R
# (Weibull 1.5, five covariates of effects up to 0.5)
rising_data <- function(n, k, b, p = 5, seed = 1) {
  set.seed(seed)
  X <- matrix(stats::rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  eta <- drop(X %*% rep_len(b, p))
  t_event <- (-log(stats::runif(n)) / (0.5 * exp(eta)))^(1 / k)
  t_cens <- stats::runif(n, 0, 2)
  data.frame(time = pmin(t_event, t_cens), status = as.integer(t_event <= t_cens), X)
}
cases <- list(
  bench_data = function(n) bench_data(n, 5, 1),
  weibull3 = function(n) rising_data(n, 3, c(0.2, -0.1, 0.1, -0.1, 0.05)),
  weibull2_strong = function(n) rising_data(n, 2, c(0.8, -0.5, 0.4, -0.3, 0.2)))
rows <- list()
for (case in names(cases)) for (n in c(100, 400, 2000, 1e4, 1e5)) {
  d <- cases[[case]](n)
  f <- Surv(time, status) ~ x1 + x2 + x3 + x4 + x5
  rounds <- min(max_rounds, if (n <= 2000) 41L else if (n <= 1e4) 15L else 5L)
  inner <- if (n <= 2000) 10L else if (n <= 1e4) 3L else 1L
  at <- function(with_covariates) {
    use(with_covariates)
    system.time(for (i in seq_len(inner)) velmora(f, data = d))[[3]] / inner
  }
  at(FALSE)
  at(TRUE)
  t0 <- t1 <- numeric(rounds)
  for (r in seq_len(rounds)) {
    t0[r] <- at(FALSE)
    t1[r] <- at(TRUE)
  }
  use(FALSE)
  a <- velmora(f, data = d)
  use(TRUE)
  b <- velmora(f, data = d)
  scale_of <- function(fit) {
    w <- fit$basis$blocks[[1L]]$warp
    if (w$type == "power") paste("power", signif(w$power, 3)) else w$type
  }
  rows[[length(rows) + 1L]] <- data.frame(
    data = case, n = n, events = sum(d$status), scale_without = scale_of(a),
    scale_with = scale_of(b), without_s = median(t0), with_s = median(t1),
    ratio = median(t1 / t0), edf_without = a$edf, edf_with = b$edf)
  print(rows[[length(rows)]], digits = 3)
}
use(TRUE)
tab <- do.call(rbind, rows)
utils::write.csv(tab, file.path(bench_dir, "results", "pilot-covariates-speed.csv"),
                 row.names = FALSE)
print(tab, digits = 3)
