# Before the onset of the hazard (the spline starting after the origin, where the
# events begin well after it) the estimate is 0 and the data bound it from above only:
# with no events in the risk-weighted time at risk E of the rows before t, the upper
# limit at level 1 - a of a rate from 0 events is -log(a) / E. The limits are checked
# against that closed form from the data, for the baseline, predict(), survfit() and
# plot(), with strata and case weights.

onset_data <- function(n, seed, shift = 1) {
  set.seed(seed)
  x <- rbinom(n, 1, 0.5)
  t <- shift + rweibull(n, 2, 1) * exp(-0.25 * x)
  cens <- runif(n, 0, 4)
  data.frame(time = pmin(t, cens), status = as.integer(t <= cens), x = x,
             g = rep(c("a", "b"), length.out = n), w = rep(c(0.5, 1.5), length.out = n))
}

# -log(a) (t - origin) / E(t) for H0 and -log(a) / E(start) for h0, the rows' risk
# exp(x'beta) (w the case weights), covariates at zero.
onset_reference <- function(d, beta, start, tt, level, w = rep(1, nrow(d))) {
  q <- -log(1 - level)
  a <- w * exp(d$x * beta)
  list(H = vapply(tt, function(t) if (t > 0) q * t / sum(a * pmin(d$time, t)) else 0, 0),
       h = q / sum(a * pmin(d$time, start)))
}

test_that("before the onset the band runs from 0 to the limit of a rate from no events", {
  d <- onset_data(400, 3)
  fit <- velmora(Surv(time, status) ~ x, data = d)
  start <- fit$basis$blocks[[1]]$boundary[1]
  expect_gt(start, 0.5)
  expect_gt(sum(d$time < start), 20)
  b <- unname(coef(fit))
  tt <- c(0, 0.2, 0.5, 0.9 * start)
  for (level in c(0.95, 0.8)) {
    ref <- onset_reference(d, b, start, tt, level)
    H <- baseline_hazard(fit, tt, type = "cumhaz", level = level)
    expect_equal(H$estimate, rep(0, 4))
    expect_equal(H$lower, rep(0, 4))
    expect_equal(H$upper, ref$H, tolerance = 1e-10)
    h <- baseline_hazard(fit, tt, type = "hazard", level = level)
    expect_equal(h$upper, rep(ref$h, 4), tolerance = 1e-10)
    S <- baseline_hazard(fit, tt, type = "survival", level = level)
    expect_equal(S$lower, exp(-ref$H), tolerance = 1e-10)
    expect_equal(S$upper, rep(1, 4))
  }
  # a curve's own relative risk scales the limit; after the start the band is the
  # spline's own (positive estimate inside it)
  ref <- onset_reference(d, b, start, tt, 0.95)
  pr <- predict(fit, newdata = data.frame(x = c(0, 1)), type = "cumhaz",
                times = c(tt, 1.5 * start), interval = "confidence")
  expect_equal(unname(pr$upper[2, 1:4]), exp(b) * ref$H, tolerance = 1e-10)
  expect_true(all(pr$lower[, 5] > 0 & pr$lower[, 5] < pr$fit[, 5] &
                    pr$fit[, 5] < pr$upper[, 5]))
  sf <- survfit(fit, newdata = data.frame(x = 1), times = tt[-1])
  expect_equal(sf$lower, exp(-exp(b) * ref$H[-1]), tolerance = 1e-10)
  expect_equal(sf$upper, rep(1, 3))
  pdf(NULL)
  on.exit(grDevices::dev.off())
  pl <- plot(fit, newdata = data.frame(x = 0), type = "hazard", times = tt)
  expect_equal(pl$upper, rep(ref$h, 4), tolerance = 1e-10)
  # from the origin on request: the spline's band, not the one-sided limit
  origin <- velmora(Surv(time, status) ~ x, data = d, onset = FALSE)
  expect_null(origin$onset_exposure)
})

test_that("each stratum's limit comes from its own rows, with the case weights", {
  # (weights that are not whole numbers: whole ones count as repeated rows, whose tied
  # first event times keep the spline at the origin)
  d <- onset_data(600, 11)
  d$time[d$g == "b"] <- d$time[d$g == "b"] + 1
  fit <- velmora(Surv(time, status) ~ x + strata(g), data = d, weights = w)
  b <- unname(coef(fit))
  for (s in c("a", "b")) {
    start <- fit$basis$blocks[[match(s, fit$strata_levels)]]$boundary[1]
    expect_gt(start, 0.5)
    tt <- c(0.3, 0.8) * start
    rows <- d$g == s
    ref <- onset_reference(d[rows, ], b, start, tt, 0.95, w = d$w[rows])
    bh <- baseline_hazard(fit, tt, type = "cumhaz")
    expect_equal(bh$upper[bh$strata == s], ref$H, tolerance = 1e-10)
  }
})
