# A small sample whose hazard is 0 up to 0.02 and unbounded just after it (Weibull 0.5
# from 0.02, 60 rows, 25-40 events): a spline from the origin spread the early events'
# hazard over the stretch without events and pulled the coefficients 0.3-1.25 coxph
# SE from coxph's (0.55 on average over these seeds); from the onset, with the time
# map bending at it, they are as close as a full likelihood gets on such data.
test_that("a small sample with a late, steep onset starts its spline there", {
  z <- vapply(1:8, function(seed) {
    set.seed(seed)
    n <- 60
    x1 <- rbinom(n, 1, 0.5)
    x2 <- rnorm(n)
    t <- 0.02 + 0.01 * (rexp(n) / exp(0.5 * x1 - 0.3 * x2))^2
    cens <- runif(n, 0, 0.06)
    d <- data.frame(time = pmin(t, cens), status = as.integer(t <= cens), x1 = x1, x2 = x2)
    fit <- velmora(Surv(time, status) ~ x1 + x2, data = d)
    cx <- coxph(Surv(time, status) ~ x1 + x2, data = d)
    first <- min(d$time[d$status == 1])
    start <- fit$basis$blocks[[1]]$boundary[1]
    expect_true(start > 0.9 * first && start < first, label = paste("seed", seed))
    max(abs((coef(fit) - coef(cx)) / sqrt(diag(vcov(cx)))))
  }, 0)
  expect_lt(mean(z), 0.25)
  expect_lt(max(z), 0.45)
})

# With at most 100 events the first eleven are a large share of them: a hazard rising
# from zero at the origin (t^2) passes the level of larger samples (e_(1) / e_(11) of
# about 0.5) in about a quarter of samples, where a spline from the onset would cut
# off its rise; the small samples' level passes it in under 1 %, a flat hazard never,
# and a late steep onset nearly always.
test_that("small samples leave the origin only for a late, steep onset", {
  set.seed(5)
  share <- function(draw, d) {
    mean(vapply(seq_len(2000), function(i) velmora:::event_onset(draw(d)) > 0, NA))
  }
  expect_lt(share(function(d) stats::rweibull(d, 3), 60), 0.01)
  expect_identical(share(function(d) stats::rexp(d), 60), 0)
  expect_gt(share(function(d) 0.02 + 0.01 * stats::rexp(d)^2, 40), 0.95)
  # fewer than eleven events: the origin; eleven or more at the small level, too
  expect_identical(share(function(d) 0.02 + 0.01 * stats::rexp(d)^2, 10), 0)
  expect_gt(share(function(d) 0.02 + 0.001 * stats::rexp(d)^2, 15), 0.8)
  expect_lt(share(function(d) stats::rweibull(d, 3), 15), 0.01)
  # the larger samples' level is the usual one
  expect_gt(share(function(d) stats::rweibull(d, 3), 150), 0.1)
})
