# Coverage of the pointwise 95% confidence intervals of S(t | x) from predict(), in a
# simulation with known Weibull truth.
#
# Truth: h(t | x) = rate * shape * t^(shape - 1) * exp(x'beta), shape 1.5, rate 1,
# x1 ~ N(0, 1), x2 ~ Bernoulli(1/2), beta = (0.5, -0.5); censoring uniform on (0, 3.5)
# (about 35% censored). For the covariate row x0 = (0.5, 1) the intervals are taken
# at the three times where the true S(t | x0) is 0.75, 0.5 and 0.25. Each replicate
# refits with the automatic smoothing weight; coverage is reported for both
# covariances (inverse penalized information, "model", and "sandwich"), with the
# Monte Carlo standard error of a coverage near 95%, and the ratio of the mean
# standard error of S to the empirical standard deviation of the estimates.
#
# Run:  R_LIBS=<library with velmora> Rscript bench/predict-coverage.R [replicates] [n]
suppressPackageStartupMessages({
  library(survival)
  library(velmora)
})

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1L]) else 100L
n <- if (length(args) >= 2L) as.integer(args[2L]) else 500L
beta <- c(x1 = 0.5, x2 = -0.5)
shape <- 1.5
rate <- 1
x0 <- data.frame(x1 = 0.5, x2 = 1)
eta0 <- sum(beta * unlist(x0))
S_true <- function(t) exp(-rate * t^shape * exp(eta0))
targets <- c(0.75, 0.5, 0.25)
times <- (-log(targets) / (rate * exp(eta0)))^(1 / shape)

simulate <- function(n) {
  x1 <- stats::rnorm(n)
  x2 <- stats::rbinom(n, 1, 0.5)
  t <- (-log(stats::runif(n)) / (rate * exp(beta[1] * x1 + beta[2] * x2)))^(1 / shape)
  cens <- stats::runif(n, 0, 3.5)
  data.frame(time = pmin(t, cens), status = as.integer(t <= cens), x1, x2)
}

set.seed(20240612)
types <- c("model", "sandwich")
hit <- lapply(types, function(ty) matrix(NA, reps, length(times)))
names(hit) <- types
se <- hit
est <- matrix(NA, reps, length(times))
cens <- numeric(reps)
t0 <- proc.time()[["elapsed"]]
for (r in seq_len(reps)) {
  d <- simulate(n)
  cens[r] <- mean(d$status == 0)
  fit <- suppressWarnings(velmora(Surv(time, status) ~ x1 + x2, data = d))
  for (ty in types) {
    p <- predict(fit, x0, type = "survival", times = times, se.fit = TRUE,
                 interval = "confidence", vcov.type = ty)
    hit[[ty]][r, ] <- p$lower <= S_true(times) & S_true(times) <= p$upper
    se[[ty]][r, ] <- p$se.fit
    est[r, ] <- p$fit
  }
}
elapsed <- proc.time()[["elapsed"]] - t0

cat(sprintf("replicates %d, n = %d, censored %.1f%%, %.1f s\n", reps, n,
            100 * mean(cens), elapsed))
cat(sprintf("times where S(t | x0) = %s: %s\n", paste(targets, collapse = ", "),
            paste(format(times, digits = 3), collapse = ", ")))
cat(sprintf("Monte Carlo standard error of a 95%% coverage: %.1f%%\n",
            100 * sqrt(0.95 * 0.05 / reps)))
tab <- data.frame(S_true = targets, time = signif(times, 3),
                  mean_estimate = signif(colMeans(est), 3),
                  emp_sd = signif(apply(est, 2, sd), 3))
for (ty in types) {
  tab[[paste0("coverage_", ty)]] <- sprintf("%.0f%%", 100 * colMeans(hit[[ty]]))
  tab[[paste0("se/sd_", ty)]] <- round(colMeans(se[[ty]]) / apply(est, 2, sd), 3)
}
print(tab, row.names = FALSE)
