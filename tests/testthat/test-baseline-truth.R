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
