# Rows censored in intervals far narrower than their distance from the origin (times
# on a calendar clock, say): the likelihood and residuals of such rows against the
# increment of the cumulative hazard recomputed as the hazard times the width, which
# the difference of the cumulative hazard at the two ends would lose to rounding.

library(survival)

test_that("narrow intervals give the likelihood of the hazard over their width", {
  set.seed(4)
  n <- 120
  x <- rnorm(n)
  t0 <- rweibull(n, 1.5, 5) * exp(-0.5 * x / 1.5)
  visit <- function(t) {
    g <- cumsum(runif(30, 0.5, 1.5))
    c(max(c(0, g[g < t])), min(g[g >= t]))
  }
  ends <- t(vapply(t0, visit, numeric(2)))
  ends[ends[, 1] == 0, 1] <- NA
  k <- seq(2, n, 6)
  for (gap in c(1e-9, 1e-12, 1e-14)) {
    d <- data.frame(L = ends[, 1], R = ends[, 2], x = x)
    d$L[k] <- t0[k]
    d$R[k] <- t0[k] * (1 + gap)
    fit <- velmora(Surv(L, R, type = "interval2") ~ x, data = d)
    r <- exp(d$x * coef(fit))
    H <- function(t) as.vector(predict(fit, data.frame(x = 0), type = "cumhaz", times = t))
    h <- function(t) as.vector(predict(fit, data.frame(x = 0), type = "hazard", times = t))
    HL <- ifelse(is.na(d$L), 0, r * H(ifelse(is.na(d$L), 1, d$L)))
    # D = r (H(R) - H(L)), for the narrow rows r h(L) (R - L) (relative error ~ gap)
    D <- r * H(d$R) - HL
    D[k] <- r[k] * h(d$L[k]) * (d$R[k] - d$L[k])
    expect_equal(fit$loglik, sum(-HL + log(-expm1(-D))), tolerance = 1e-11,
                 label = paste("gap", gap))
    expect_equal(unname(residuals(fit)[k]), D[k] / expm1(D[k]) - HL[k],
                 tolerance = 1e-9, label = paste("gap", gap))
  }
})
