# The baseline hazard against a known truth, where a smooth baseline is hardest to get
# right: near the origin (a hazard unbounded at 0, and one that is zero at 0) and at the
# last follow-up time, after the last event. n = 400, one covariate, uniform censoring.

library(survival)

truth_cases <- list(
  weibull_0.6 = list(h = function(t) 0.6 * t^-0.4, Hinv = function(v) v^(1 / 0.6)),
  loglogistic = list(h = function(t) 3 * t^2 / (1 + t^3),
                     Hinv = function(v) expm1(v)^(1 / 3)))

truth_data <- function(cs, seed, n = 400) {
  set.seed(seed)
  x <- rnorm(n)
  t_ev <- cs$Hinv(rexp(n) * exp(-0.5 * x))
  cens <- runif(n, 0, 3)
  data.frame(time = pmin(t_ev, cens), status = as.integer(t_ev <= cens), x = x)
}

test_that("the hazard is right near the origin and is not lost after the last event", {
  for (nm in names(truth_cases)) {
    for (seed in 1:3) {
      d <- truth_data(truth_cases[[nm]], seed)
      fit <- velmora(Surv(time, status) ~ x, data = d)
      lab <- paste(nm, seed)
      expect_lt(abs(coef(fit) - 0.5), 3 * sqrt(vcov(fit)[1, 1]), label = lab)
      # the 10 % quantile of follow-up, and the last follow-up time, which comes
      # after the last event
      t10 <- unname(quantile(d$time, 0.1))
      last <- max(d$time)
      expect_gt(last, max(d$time[d$status == 1]))
      ratio <- baseline_hazard(fit, c(t10, last))$estimate /
        truth_cases[[nm]]$h(c(t10, last))
      expect_true(ratio[1] > 0.6 && ratio[1] < 1.6, label = paste(lab, "near 0"))
      expect_true(ratio[2] > 0.5 && ratio[2] < 2, label = paste(lab, "at the end"))
      # beyond the last event the hazard is held at its value there
      hz <- baseline_hazard(fit, c(max(d$time[d$status == 1]), last, 2 * last))
      expect_equal(hz$estimate[2:3], rep(hz$estimate[1], 2), label = lab)
    }
  }
})

# A hazard rising to the end of study (Gompertz), where a penalty weighing the
# curvature alike everywhere flattens the last stretch and beyond the last event the
# hazard is held: the band must hold the plain delta-method band (estimate times
# exp(+- z se / estimate)), widen towards the end and past the last event, and cover
# the truth at the end of follow-up; the estimate itself must not be flattened there,
# so that even the plain band covers it in most fits (an unweighted penalty: 11 of 25,
# with the band 19 of 25; now 18 and 23).
test_that("the band at the end of follow-up allows for the penalty and the held value", {
  h <- function(t) 0.2 * exp(0.8 * t)
  z <- stats::qnorm(0.975)
  hits <- matrix(NA, 25, 2, dimnames = list(NULL, c("band", "plain")))
  for (seed in 1:25) {
    set.seed(100 + seed)
    n <- 300
    x <- rnorm(n)
    t_ev <- log1p(4 * rexp(n) * exp(-0.5 * x)) / 0.8
    cens <- pmin(rexp(n, 0.2), 2.6)
    d <- data.frame(time = pmin(t_ev, cens), status = as.integer(t_ev <= cens), x = x)
    # at the maximiser of the criterion, where the penalty pulls hardest
    fit <- velmora(Surv(time, status) ~ x, data = d, smooth_margin = 0)
    te <- max(d$time[d$status == 1])
    last <- max(d$time)
    lab <- paste("seed", seed)
    hz <- baseline_hazard(fit, c(unname(quantile(d$time, 0.5)), te, last, last + 1,
                                 last + 2))
    s <- hz$std.error / hz$estimate
    plain <- cbind(hz$estimate * exp(-z * s), hz$estimate * exp(z * s))
    expect_true(all(hz$lower <= plain[, 1] * (1 + 1e-12) &
                      hz$upper >= plain[, 2] * (1 - 1e-12)), label = lab)
    lw <- log(hz$upper / hz$lower)
    expect_gt(lw[2], lw[1], label = lab)
    # beyond the last event: the same estimate, a band that opens with the distance
    expect_equal(hz$estimate[3:5], rep(hz$estimate[2], 3), label = lab)
    expect_true(all(diff(lw[2:5]) > 0), label = lab)
    hits[seed, ] <- c(hz$lower[3] <= h(last) && h(last) <= hz$upper[3],
                      plain[3, 1] <= h(last) && h(last) <= plain[3, 2])
  }
  expect_gte(mean(hits[, "plain"]), 0.6)
  expect_gte(mean(hits[, "band"]), 0.84)
})
