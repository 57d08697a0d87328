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
# off its rise; the small samples' level passes it in under 5 %, a flat hazard never,
# and a late steep onset nearly always, down to six events (the test then reads the
# first and the last).
test_that("small samples leave the origin only for a late, steep onset", {
  set.seed(5)
  share <- function(draw, d) {
    mean(vapply(seq_len(2000), function(i) velmora:::event_onset(draw(d)) > 0, NA))
  }
  expect_lt(share(function(d) stats::rweibull(d, 3), 60), 0.05)
  expect_identical(share(function(d) stats::rexp(d), 60), 0)
  expect_gt(share(function(d) 0.02 + 0.01 * stats::rexp(d)^2, 40), 0.95)
  # at most five events: the origin; six or more at the small level, too
  expect_identical(share(function(d) 0.02 + 0.001 * stats::rexp(d)^2, 5), 0)
  expect_gt(share(function(d) 0.02 + 0.001 * stats::rexp(d)^2, 8), 0.85)
  expect_gt(share(function(d) 0.02 + 0.001 * stats::rexp(d)^2, 15), 0.8)
  expect_lt(share(function(d) stats::rweibull(d, 3), 8), 0.02)
  expect_lt(share(function(d) stats::rweibull(d, 3), 15), 0.06)
  # the larger samples' level is the usual one
  expect_gt(share(function(d) stats::rweibull(d, 3), 150), 0.1)
})

# 45 rows in two strata of about 11 events, a Weibull 3 hazard from t = 1 and uniform
# censoring: half the rows or more leave the risk set between the first and the
# eleventh event, so the first event time is 0.5-0.75 of the eleventh (the ratio of
# the event times never passes the small level) while the time at risk before it is
# 0.7-0.85 of that before the eleventh. A spline from the origin spread the early
# events' hazard over the stretch without events: the coefficients were 0.92 coxph SE
# from coxph's on average over these seeds, about 0.4 from the onset.
test_that("the time at risk before the first event places the onset in small strata", {
  z <- vapply(1:12, function(seed) {
    set.seed(seed)
    n <- 45
    s <- rep(1:2, length.out = n)
    x1 <- rbinom(n, 1, 0.5)
    x2 <- rnorm(n)
    t <- 1 + (rexp(n) / exp(0.5 * x1 - 0.3 * x2))^(1 / 3)
    cens <- runif(n, 0, 3.5)
    d <- data.frame(time = pmin(t, cens), status = as.integer(t <= cens), x1, x2, s)
    f <- Surv(time, status) ~ x1 + x2 + strata(s)
    cx <- coxph(f, data = d)
    dist <- function(fit) max(abs((coef(fit) - coef(cx)) / sqrt(diag(vcov(cx)))))
    fit <- suppressWarnings(velmora(f, data = d))
    origin <- suppressWarnings(velmora(f, data = d, onset = FALSE))
    first <- tapply(d$time[d$status == 1], d$s[d$status == 1], min)
    start <- vapply(fit$basis$blocks, function(b) b$boundary[1], 0)
    moved <- start > 0
    expect_true(all(start[moved] < first[moved] & start[moved] > 0.8 * first[moved]),
                label = paste("seed", seed))
    c(sum(moved), dist(fit), dist(origin))
  }, c(0, 0, 0))
  expect_gt(mean(z[1, ]), 1.5)
  expect_lt(mean(z[2, ]), 0.6 * mean(z[3, ]))
})

# Whole-number case weights are repeated rows for the onset too (repeated rows tie
# their event times, which kept both fits at the origin before); the step of the
# recording is read from the distinct event times, far below the first.
test_that("whole-number weights move the spline as the repeated rows do", {
  set.seed(21)
  n <- 150
  x <- rbinom(n, 1, 0.5)
  t <- 1 + rweibull(n, 2) * exp(-0.3 * x)
  cens <- runif(n, 0, 4)
  d <- data.frame(time = pmin(t, cens), status = as.integer(t <= cens), x = x,
                  w = sample(1:3, n, replace = TRUE))
  dr <- d[rep(seq_len(n), d$w), ]
  fw <- velmora(Surv(time, status) ~ x, data = d, weights = w)
  fr <- velmora(Surv(time, status) ~ x, data = dr)
  start <- fw$basis$blocks[[1]]$boundary[1]
  expect_gt(start, 0.8 * min(d$time[d$status == 1]))
  expect_identical(start, fr$basis$blocks[[1]]$boundary[1])
  expect_equal(coef(fw), coef(fr), tolerance = 1e-8)
})
