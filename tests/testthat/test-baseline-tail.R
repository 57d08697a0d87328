# One event far beyond the others: coxph's estimate does not move (the far event's
# risk set holds itself alone), and the smooth fit must not let it move beta or bend
# the baseline over the bulk of the data (knots of the gap's own, basis.R tail_gap()).

far_event_data <- function(seed = 1, n = 300, strata = FALSE) {
  set.seed(seed)
  x <- factor(sample(c("a", "b", "c"), n, TRUE))
  z <- rnorm(n)
  g <- if (strata) rep(1:2, each = n / 2) else rep(1L, n)
  t <- rexp(n, 0.7 * g * exp(0.5 * (x == "b") - 0.3 * z))
  c <- runif(n, 0, 3)
  data.frame(time = pmin(t, c), status = as.integer(t <= c), x, z, g)
}

test_that("a far event time moves beta by a small fraction of coxph's SE", {
  d <- far_event_data()
  i <- which(d$status == 1L)[1L]
  for (T in c(5, 10, 30, 1e3, 1e5, 1.5e8)) {
    d$time[i] <- T
    cx <- coxph(Surv(time, status) ~ x + z, d)
    f <- velmora(Surv(time, status) ~ x + z, d)
    dist <- abs(coef(f) - coef(cx)) / sqrt(diag(vcov(cx)))
    expect_lt(max(dist), 0.25, label = paste("far event at", T))
    # the baseline over the bulk stays near the truth (0.7 at covariates 0)
    h <- baseline_hazard(f, c(0.5, 1, 2))$estimate
    expect_true(all(abs(h / 0.7 - 1) < 0.25), label = paste("h0 over the bulk, T =", T))
  }
  # a small basis given by `df` gets the gap's knots on top of its own
  f <- velmora(Surv(time, status) ~ x + z, d, df = 6)
  expect_equal(f$basis$blocks[[1]]$m, 6 + velmora:::tail_knot_count)
  expect_lt(max(abs(coef(f) - coef(cx)) / sqrt(diag(vcov(cx)))), 0.25)
})

test_that("a row censored far beyond the last event leaves the hazard over the bulk", {
  d <- far_event_data()
  d$time[which(d$status == 0L)[1L]] <- 1e5
  cx <- coxph(Surv(time, status) ~ x + z, d)
  f <- velmora(Surv(time, status) ~ x + z, d)
  expect_lt(max(abs(coef(f) - coef(cx)) / sqrt(diag(vcov(cx)))), 0.25)
  expect_equal(f$basis$blocks[[1]]$boundary[2], 1e5)
  h <- baseline_hazard(f, c(0.5, 1, 2, 2.5))$estimate
  expect_true(all(abs(h / 0.7 - 1) < 0.3))
})

test_that("a far event in one stratum of two leaves beta and both baselines", {
  d <- far_event_data(2, strata = TRUE)
  d$time[which(d$status == 1L & d$g == 1L)[1L]] <- 1e4
  cx <- coxph(Surv(time, status) ~ x + z + strata(g), d)
  f <- velmora(Surv(time, status) ~ x + z + strata(g), d)
  expect_lt(max(abs(coef(f) - coef(cx)) / sqrt(diag(vcov(cx)))), 0.25)
  expect_false(is.null(f$basis$blocks[[1]]$gap))
  expect_null(f$basis$blocks[[2]]$gap)
  h <- baseline_hazard(f, c(0.5, 1, 2))
  expect_true(all(abs(h$estimate / (0.7 * rep(1:2, each = 3)) - 1) < 0.3))
  # the band is wide over the gap, where no one but the far subject is at risk
  b <- baseline_hazard(f, c(1, 100))
  b <- b[b$strata == "g=1", ]
  expect_gt(log(b$upper[2] / pmax(b$lower[2], 1e-300)), 4 * log(b$upper[1] / b$lower[1]))
})

test_that("the gap rule keeps the quantile knots of ordinary data", {
  # the last gap shorter than the stretch before it (u scale): the quantile knots
  for (nm in c("lung", "veteran")) {
    f <- switch(nm, lung = velmora(Surv(time, status) ~ age, survival::lung),
                veteran = velmora(Surv(time, status) ~ karno, survival::veteran))
    b <- f$basis$blocks[[1]]
    expect_null(b$gap)
    ue <- velmora:::warp_u(b$warp, sort(f$y[f$y[, 2] == 1, 1]))
    expect_equal(b$uknots, velmora:::quantile7(ue, seq_len(b$m - 4) / (b$m - 3)))
  }
  # one stratum forming its knots alone and among many strata gives the same block
  d <- far_event_data(3, strata = TRUE)
  d$time[which(d$status == 1L & d$g == 2L)[1L]] <- 50
  ev <- d$status == 1L
  sb <- velmora:::strata_blocks(d$time, d$status, NULL, d$g, 2L)
  expect_null(sb[[2]])
  one <- velmora:::basis_block(sort(d$time[ev & d$g == 2]), 0, 50)
  expect_equal(one$gap, velmora:::warp_u(one$warp, max(d$time[ev & d$g == 2 & d$time < 50])))
  expect_equal(one$m, velmora:::default_basis_size(sum(ev & d$g == 2) - 1L) +
                 velmora:::tail_knot_count)
  expect_identical(sb[[1]]$uknots, velmora:::basis_block(sort(d$time[ev & d$g == 1]), 0,
                                                         max(d$time[ev & d$g == 1]))$uknots)
})

test_that("the bands over the gap are finite, hold the estimate and open up", {
  d <- far_event_data()
  d$time[which(d$status == 1L)[1L]] <- 1e3
  f <- velmora(Surv(time, status) ~ x + z, d)
  tt <- c(1, 5, 10, 100, 999)
  for (b in list(baseline_hazard(f, tt),
                 predict(f, data.frame(x = "a", z = 0, time = tt, status = 1),
                         type = "survival", se.fit = TRUE, interval = "confidence"))) {
    if (is.list(b) && !is.data.frame(b)) b <- data.frame(estimate = b$fit, lower = b$lower,
                                                         upper = b$upper)
    expect_true(all(is.finite(b$lower) & is.finite(b$upper)))
    expect_true(all(b$lower <= b$estimate & b$estimate <= b$upper))
  }
  h <- baseline_hazard(f, tt)
  # where the hazard estimate is near zero the band's upper limit stays of the order of
  # the hazard of the bulk, not unbounded
  expect_true(all(h$upper[-1] < 10 * h$upper[1]))
  expect_true(all(h$upper[2:4] / h$estimate[2:4] > 5 * h$upper[1] / h$estimate[1]))
  s <- summary(survfit(f, newdata = data.frame(x = "a", z = 0)), times = tt)
  expect_true(all(is.finite(s$lower) & is.finite(s$upper) & s$lower <= s$surv &
                    s$surv <= s$upper))
})
