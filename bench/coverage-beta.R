# Coverage of the 95% Wald intervals for beta, and accuracy of the baseline hazard,
# in a simulation with known truth.
#
# Weibull baseline h0(t) = shape * t^(shape - 1) (shape 1.5, scale 1), three
# covariates (standard normal, Bernoulli(1/2), uniform(0, 1)) with beta = (0.5, -0.5,
# 0.3), uniform censoring on (0, 3.2) giving about 30% censoring; 200 replicates of
# n = 500. Reports, for both covariance types, the coverage of each coefficient and
# the ratio of the mean standard error to the empirical standard deviation (with
# survival::coxph on the same replicates as a reference); and the
# integrated squared error of the baseline hazard over the central 90% of follow-up,
# for the automatically smoothed fit and for the same basis unpenalized (lambda = 0).
#
# Run:  R_LIBS=<library with velmora> Rscript bench/coverage-beta.R [replicates] [n]
suppressPackageStartupMessages({
  library(survival)
  library(velmora)
})

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1L]) else 200L
n <- if (length(args) >= 2L) as.integer(args[2L]) else 500L
beta_true <- c(x1 = 0.5, x2 = -0.5, x3 = 0.3)
shape <- 1.5

simulate <- function(n) {
  x1 <- stats::rnorm(n)
  x2 <- stats::rbinom(n, 1, 0.5)
  x3 <- stats::runif(n)
  lp <- beta_true[1] * x1 + beta_true[2] * x2 + beta_true[3] * x3
  t <- (-log(stats::runif(n)) / exp(lp))^(1 / shape)
  cens <- stats::runif(n, 0, 3.2)
  data.frame(time = pmin(t, cens), status = as.integer(t <= cens), x1, x2, x3)
}

ise <- function(fit, lower, upper) {
  grid <- seq(lower, upper, length.out = 401)
  h <- as.vector(velmora:::basis_values(fit$basis, grid)$psi %*% fit$theta)
  err <- (h - shape * grid^(shape - 1))^2
  sum((err[-1] + err[-length(err)]) / 2 * diff(grid))
}

set.seed(20240611)
z <- stats::qnorm(0.975)
hits <- list(sandwich = matrix(NA, reps, 3), model = matrix(NA, reps, 3),
             coxph = matrix(NA, reps, 3))
ses <- hits
est <- matrix(NA, reps, 3)
est_cox <- est
ise_smooth <- ise_flat <- cens <- numeric(reps)
failures <- 0L
t0 <- proc.time()[["elapsed"]]
for (r in seq_len(reps)) {
  d <- simulate(n)
  cens[r] <- 1 - mean(d$status)
  fit <- tryCatch(velmora(Surv(time, status) ~ x1 + x2 + x3, data = d),
                  error = function(e) NULL, warning = function(w) NULL)
  if (is.null(fit)) {
    failures <- failures + 1L
    next
  }
  est[r, ] <- coef(fit)
  for (type in c("sandwich", "model")) {
    se <- sqrt(diag(vcov(fit, type = type)))
    ses[[type]][r, ] <- se
    hits[[type]][r, ] <- abs(coef(fit) - beta_true) <= z * se
  }
  cf <- coxph(Surv(time, status) ~ x1 + x2 + x3, data = d)
  est_cox[r, ] <- coef(cf)
  ses$coxph[r, ] <- sqrt(diag(vcov(cf)))
  hits$coxph[r, ] <- abs(coef(cf) - beta_true) <= z * ses$coxph[r, ]
  upper <- stats::quantile(d$time, 0.95)
  lower_t <- stats::quantile(d$time, 0.05)
  flat <- velmora(Surv(time, status) ~ x1 + x2 + x3, data = d, lambda = 0)
  ise_smooth[r] <- ise(fit, lower_t, upper)
  ise_flat[r] <- ise(flat, lower_t, upper)
}
elapsed <- proc.time()[["elapsed"]] - t0

cat(sprintf("replicates %d, n = %d, mean censoring %.3f, failed fits %d, %.1f s\n",
            reps, n, mean(cens), failures, elapsed))
for (type in names(hits)) {
  cov <- colMeans(hits[[type]], na.rm = TRUE)
  e <- if (type == "coxph") est_cox else est
  ratio <- colMeans(ses[[type]], na.rm = TRUE) / apply(e, 2, stats::sd, na.rm = TRUE)
  cat(sprintf("%-8s coverage: %s   (all: %.3f)   mean SE / SD: %s\n", type,
              paste(sprintf("%s %.3f", names(beta_true), cov), collapse = ", "),
              mean(hits[[type]], na.rm = TRUE),
              paste(sprintf("%.3f", ratio), collapse = ", ")))
}
cat(sprintf("bias: %s\n", paste(sprintf("%s %+.4f", names(beta_true),
                                        colMeans(est, na.rm = TRUE) - beta_true),
                                collapse = ", ")))
cat(sprintf("ISE of h0 over the central 90%% of follow-up: smoothed %.4f, unpenalized %.4f; smoothed better in %.1f%% of replicates\n",
            mean(ise_smooth), mean(ise_flat), 100 * mean(ise_smooth < ise_flat)))
