# Time of an interval-censored fit at large n with the rows censored in an interval
# grouped in the reduced problem of the smoothing search (interval_reduced_groups(),
# above 10^4 such rows) and, as a what-if, with every such row in it by itself. The
# design of interval-sim.R (increasing, decreasing and rise-and-fall shapes, 2-10
# inspections per subject, 25-35 % right-censored), one thread; the two variants
# interleaved in one process, `rounds` rounds, medians. Also the distance between the
# two fits: coefficients in standard errors, smoothing weights in log.
#
#   R_LIBS=/path/to/lib Rscript bench/interval-speed.R [n,...] [rounds]
# (defaults 1e5,1e6 and 3: about 6 minutes).
#
# With `peers` first, a fit with its standard errors against icenReg::ic_sp with 100
# bootstrap samples on the same data of interval-sim.R's design (velmora: the fit,
# vcov() and the survival band at three times; ic_sp: the fit with its bootstrap), the
# two interleaved in one process, `rounds` data sets per shape, one thread each; the
# per-data-set ratio ic_sp / velmora and its median:
#
#   R_LIBS=/path/to/lib Rscript bench/interval-speed.R peers [n,...] [rounds]
# (defaults 1000 and 10: about 5 minutes).
suppressPackageStartupMessages({
  library(survival)
  library(velmora)
})
args <- commandArgs(trailingOnly = TRUE)
peers <- length(args) && args[1L] == "peers"
if (peers) args <- args[-1L]
sizes <- if (length(args)) as.numeric(strsplit(args[1L], ",")[[1L]]) else c(1e5, 1e6)
rounds <- if (length(args) > 1L) as.integer(args[2L]) else 3L
here <- {
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1L])) else "bench"
}
source(file.path(here, "interval-design.R"))

if (peers) {
  suppressPackageStartupMessages(library(icenReg))
  if (!length(commandArgs(trailingOnly = TRUE)[-1L])) {
    sizes <- 1000
    rounds <- 10L
  }
  cat("| shape | n | data sets | velmora (s) | ic_sp, 100 bootstrap (s) | ratio: median (min - max) |\n")
  cat("| --- | --- | --- | --- | --- | --- |\n")
  for (n in sizes) {
    for (shape in names(shapes)) {
      sh <- shapes[[shape]]
      cl <- calibrate(sh)
      tm <- matrix(NA_real_, rounds, 2)
      for (r in seq_len(rounds)) {
        d <- simulate(sh, cl, n, 7e6 + 1e3 * r + n / 1e3)
        gc()
        tm[r, 1] <- system.time({
          f <- velmora(Surv(L, R, type = "interval2") ~ x1 + x2, data = d, y = FALSE)
          se <- sqrt(diag(vcov(f)))
          s <- predict(f, as.data.frame(as.list(x0)), type = "survival",
                       times = cl$times, interval = "confidence")
        })[["elapsed"]]
        gc()
        tm[r, 2] <- system.time({
          g <- ic_sp(cbind(L, R) ~ x1 + x2, data = d, model = "ph", bs_samples = 100L)
          se <- sqrt(diag(g$var))
        })[["elapsed"]]
      }
      ratio <- tm[, 2] / tm[, 1]
      cat(sprintf("| %s | %d | %d | %.3f | %.2f | %.0f (%.0f - %.0f) |\n", shape, n,
                  rounds, stats::median(tm[, 1]), stats::median(tm[, 2]),
                  stats::median(ratio), min(ratio), max(ratio)))
    }
  }
  quit(save = "no")
}

# the design's inspections, vectorized for large n: K - 1 visits uniform on (0, tau),
# the last in (0.9 tau, tau]
simulate_large <- function(sh, cl, n, seed) {
  set.seed(seed)
  x1 <- stats::rnorm(n)
  x2 <- stats::rbinom(n, 1, 0.5)
  t <- draw_times(sh, n, x1, x2)
  K <- sample(2:10, n, TRUE)
  V <- matrix(stats::runif(n * 10, 0, cl$tau), n)
  V[, 10] <- cl$tau * stats::runif(n, 0.9, 1)
  for (k in 1:9) V[K <= k, k] <- Inf
  V <- t(apply(V, 1, sort))
  k <- rowSums(V < t)
  data.frame(L = ifelse(k > 0, V[cbind(seq_len(n), pmax(k, 1))], 0),
             R = ifelse(k < K, V[cbind(seq_len(n), pmin(k + 1, 10))], Inf),
             x1 = x1, x2 = x2)
}
grouped <- velmora:::interval_reduced_groups
ungrouped <- grouped
formals(ungrouped)$min_rows <- Inf

cat("| shape | n | interval rows | grouped (s) | each row (s) | ratio | coef distance (se) | log lambda distance |\n")
cat("| --- | --- | --- | --- | --- | --- | --- | --- |\n")
for (n in sizes) {
  for (shape in names(shapes)) {
    d <- simulate_large(shapes[[shape]], calibrate(shapes[[shape]]), n, 9e6 + n / 1e3)
    tm <- matrix(NA_real_, rounds, 2)
    fits <- list()
    for (r in seq_len(rounds)) {
      for (v in 1:2) {
        utils::assignInNamespace("interval_reduced_groups",
                                 if (v == 1L) grouped else ungrouped, "velmora")
        gc()
        tm[r, v] <- system.time(fits[[v]] <- velmora(Surv(L, R, type = "interval2") ~
                                                       x1 + x2, data = d, y = FALSE))[["elapsed"]]
      }
    }
    se <- sqrt(diag(vcov(fits[[2L]])))
    med <- apply(tm, 2, stats::median)
    cat(sprintf("| %s | %.0e | %d | %.2f | %.2f | %.2f | %.1e | %.3f |\n", shape, n,
                sum(is.finite(d$R)), med[1], med[2], med[2] / med[1],
                max(abs(coef(fits[[1L]]) - coef(fits[[2L]])) / se),
                abs(log(fits[[1L]]$lambda / fits[[2L]]$lambda))))
  }
}
