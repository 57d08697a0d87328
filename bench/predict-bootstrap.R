# Delta-method standard errors of predicted cumulative hazards against a parametric
# bootstrap of the fit, on survival::lung.
#
# The model Surv(time, status) ~ age + sex + ph.ecog is fitted once. Each bootstrap
# data set keeps the covariates and draws, for every row, an event time from the
# fitted model (the fitted cumulative hazard H(t | x) inverted at an Exp(1) draw;
# beyond the last follow-up time the hazard is held at its boundary value, as in
# prediction) and a censoring time from the Kaplan-Meier estimate of the censoring
# distribution (rows censored beyond its last time are censored there). The model is
# refitted, with the smoothing weight chosen again, and H(t | x0) predicted for two
# covariate rows at 180, 365 and 540 days. The bootstrap standard deviation of
# H(t | x0) is set against the delta-method standard error of the original fit, for
# both covariances, as ratios delta / bootstrap, on the scale of H and on the log
# scale of the intervals; besides the plain standard deviation, a tail-robust one
# (interquartile range / 1.349) shows how much of a gap comes from a few extreme
# refits. The relative Monte Carlo error of a bootstrap standard deviation is about
# 1 / sqrt(2 B). The regression coefficients get the same comparison.
#
# Run:  R_LIBS=<library with velmora> Rscript bench/predict-bootstrap.R [B]
suppressPackageStartupMessages({
  library(survival)
  library(velmora)
})

args <- commandArgs(trailingOnly = TRUE)
options(width = 130)
B <- if (length(args) >= 1L) as.integer(args[1L]) else 1000L
d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog")])
d$status <- as.integer(d$status == 2)
form <- Surv(time, status) ~ age + sex + ph.ecog
fit <- velmora(form, data = d)
times <- c(180, 365, 540)
x0 <- data.frame(age = c(62, 70), sex = c(1, 2), ph.ecog = c(1, 2),
                 row.names = c("age 62, male, ecog 1", "age 70, female, ecog 2"))

# Fitted cumulative hazard of each row, inverted on a fine grid.
upper <- max(d$time)
grid <- seq(0, upper, length.out = 4001)
H0 <- baseline_hazard(fit, times = grid, type = "cumhaz", centered = TRUE)$estimate
h_end <- baseline_hazard(fit, times = upper, type = "hazard", centered = TRUE)$estimate
risk <- predict(fit, type = "risk")  # centred as baseline_hazard(centered = TRUE)
draw_event <- function() {
  target <- stats::rexp(nrow(d)) / risk
  t <- stats::approx(H0, grid, xout = pmin(target, H0[length(H0)]), ties = "ordered")$y
  beyond <- target > H0[length(H0)]
  t[beyond] <- upper + (target[beyond] - H0[length(H0)]) / h_end
  t
}
cens_km <- survfit(Surv(time, 1 - status) ~ 1, data = d)
draw_censoring <- function() {
  # inverse of the censoring distribution function; mass beyond the last time goes
  # to the end of follow-up
  u <- stats::runif(nrow(d))
  F <- 1 - cens_km$surv
  idx <- findInterval(u, F, left.open = TRUE) + 1L
  out <- rep(upper, nrow(d))
  ok <- idx <= length(cens_km$time)
  out[ok] <- cens_km$time[idx[ok]]
  out
}

set.seed(20240613)
boot <- array(NA_real_, c(B, nrow(x0), length(times)))
boot_beta <- matrix(NA_real_, B, length(coef(fit)), dimnames = list(NULL, names(coef(fit))))
fails <- 0L
t0 <- proc.time()[["elapsed"]]
for (b in seq_len(B)) {
  te <- draw_event()
  tc <- draw_censoring()
  db <- d
  db$time <- pmax(pmin(te, tc), 1)
  db$status <- as.integer(te <= tc)
  fb <- tryCatch(suppressWarnings(velmora(form, data = db)), error = function(e) NULL)
  if (is.null(fb)) {
    fails <- fails + 1L
    next
  }
  boot[b, , ] <- predict(fb, x0, type = "cumhaz", times = times)
  boot_beta[b, ] <- coef(fb)
}
elapsed <- proc.time()[["elapsed"]] - t0

cat(sprintf("lung: n = %d, %d events; B = %d bootstrap refits (%d failed), %.0f s\n",
            nrow(d), sum(d$status), B, fails, elapsed))
cat(sprintf("relative Monte Carlo error of a bootstrap SD: about %.1f%%\n\n",
            100 / sqrt(2 * B)))
cat("regression coefficients:\n")
sd_beta <- apply(boot_beta, 2, stats::sd, na.rm = TRUE)
print(data.frame(beta = signif(coef(fit), 4), boot_mean = signif(colMeans(boot_beta,
                 na.rm = TRUE), 4), boot_sd = signif(sd_beta, 4),
                 ratio_model = round(sqrt(diag(vcov(fit, type = "model"))) / sd_beta, 3),
                 ratio_sandwich = round(sqrt(diag(vcov(fit))) / sd_beta, 3)))
cat("\n")
for (i in seq_len(nrow(x0))) {
  pm <- predict(fit, x0[i, ], type = "cumhaz", times = times, se.fit = TRUE,
                vcov.type = "model")
  ps <- predict(fit, x0[i, ], type = "cumhaz", times = times, se.fit = TRUE,
                vcov.type = "sandwich")
  bi <- matrix(boot[, i, ], B)
  H <- as.vector(pm$fit)
  iqr_sd <- function(v) stats::IQR(v, na.rm = TRUE) / (2 * stats::qnorm(0.75))
  cat("H(t | x0) for", rownames(x0)[i], " (bootstrap mean of H:",
      paste(signif(colMeans(bi, na.rm = TRUE), 4), collapse = ", "), ")\n")
  for (scale in c("H", "log H")) {
    v <- if (scale == "H") bi else log(bi)
    sd_b <- apply(v, 2, stats::sd, na.rm = TRUE)
    sd_r <- apply(v, 2, iqr_sd)
    div <- if (scale == "H") 1 else H
    se_m <- as.vector(pm$se.fit) / div
    se_s <- as.vector(ps$se.fit) / div
    cat("  standard error of", scale, if (scale == "log H")
      "(the scale of the intervals)", "\n")
    print(data.frame(time = times, estimate = signif(if (scale == "H") H else log(H), 4),
                     boot_sd = signif(sd_b, 4), boot_iqr_sd = signif(sd_r, 4),
                     se_sandwich = signif(se_s, 4), se_model = signif(se_m, 4),
                     sandwich_sd = round(se_s / sd_b, 3),
                     sandwich_iqr = round(se_s / sd_r, 3),
                     model_sd = round(se_m / sd_b, 3), model_iqr = round(se_m / sd_r, 3)),
          row.names = FALSE)
  }
  cat("\n")
}
