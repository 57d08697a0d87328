# Tied event times: the full likelihood needs no approximation, and on coarsely
# recorded times the estimate stays near coxph's Efron one (bench/ties.R measures this
# over many data sets).

library(survival)

test_that("heavy ties leave the estimate near Efron's, where Breslow's shrinks", {
  set.seed(11)
  n <- 300
  x1 <- rnorm(n)
  x2 <- rbinom(n, 1, 0.5)
  t0 <- (-log(runif(n)) / exp(0.5 * x1 - 0.7 * x2))^(1 / 1.5)
  cens <- runif(n, 0, 2.5)
  d <- data.frame(time = ceiling(pmin(t0, cens) / 0.5) * 0.5,
                  status = as.integer(t0 <= cens), x1, x2)
  expect_lte(length(unique(d$time[d$status == 1])), 6L)
  fit <- velmora(Surv(time, status) ~ x1 + x2, data = d)
  ef <- coxph(Surv(time, status) ~ x1 + x2, data = d)
  br <- coxph(Surv(time, status) ~ x1 + x2, data = d, ties = "breslow")
  se <- sqrt(diag(vcov(ef)))
  # Breslow's approximation shrinks the estimates under heavy ties; the full
  # likelihood does not
  expect_lt(max(abs(coef(fit) - coef(ef)) / se), 0.35)
  expect_gt(min(abs(coef(fit)) - abs(coef(br))), 0)
})
