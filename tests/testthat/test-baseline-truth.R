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
    # (a band whose lower end reaches 0 is the widest: log width taken from 1e-300)
    lw <- log(hz$upper) - log(pmax(hz$lower, 1e-300))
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

# A hazard that is close to zero until well after the origin, then rises steeply
# (lognormal (0, 0.5): H0 below 1e-3 up to t = 0.2, its 10 % quantile at 0.53). A spline
# from the origin spreads cumulative hazard over the stretch without events and puts
# H0 at the 10 % quantile of follow-up at 1.4 to 2 times the truth; starting at the
# onset of the hazard, H0 there follows the Breslow estimate of coxph on the same data,
# and H0 and h0 the truth.
test_that("the spline starts where the events start, and H0 is right after it", {
  H <- function(t) -stats::pnorm(2 * log(t), lower.tail = FALSE, log.p = TRUE)
  h <- function(t) 2 / t * stats::dnorm(2 * log(t)) / stats::pnorm(2 * log(t), lower.tail = FALSE)
  for (seed in 1:3) {
    set.seed(200 + seed)
    n <- 1000
    x <- rnorm(n)
    t_ev <- exp(0.5 * stats::qnorm(-expm1(-rexp(n) * exp(-0.5 * x))))
    cens <- rexp(n, 0.25)
    d <- data.frame(time = pmin(t_ev, cens), status = as.integer(t_ev <= cens), x = x)
    fit <- velmora(Surv(time, status) ~ x, data = d)
    lab <- paste("seed", seed)
    blk <- fit$basis$blocks[[1]]
    first <- min(d$time[d$status == 1])
    expect_true(blk$boundary[1] > 0.5 * first && blk$boundary[1] < first, label = lab)
    t10 <- unname(quantile(d$time, 0.1))
    # the curves still start at the origin, with no hazard before the onset
    grid <- baseline_hazard(fit)
    expect_equal(grid$time[1], 0)
    expect_true(all(grid$estimate[grid$time < blk$boundary[1]] == 0))
    est <- baseline_hazard(fit, t10, type = "cumhaz")$estimate
    bh <- basehaz(coxph(Surv(time, status) ~ x, data = d), centered = FALSE)
    breslow <- bh$hazard[findInterval(t10, bh$time)]
    # (from the origin: 0.54, 0.13 and 0.58 from the Breslow estimate, 0.32 to 0.72
    # from the truth)
    expect_lt(abs(log(est / breslow)), 0.25, label = lab)
    expect_lt(abs(log(est / H(t10))), 0.35, label = lab)
    expect_lt(abs(log(baseline_hazard(fit, t10)$estimate / h(t10))), 0.3, label = lab)
    expect_lt(abs(coef(fit) - 0.5), 3 * sqrt(vcov(fit)[1, 1]), label = lab)
  }
  # on request, from the origin
  origin <- velmora(Surv(time, status) ~ x, data = d, onset = FALSE)
  expect_identical(origin$basis$blocks[[1]]$boundary[1], 0)
})

# Under a hazard flat near the origin the events come as a Poisson process on the scale
# of the time at risk E(t) = sum_i min(t_i, t), so E(e_(1)) / E(e_(11)) is the smallest
# of 10 uniforms whatever the censoring, and the spline leaves the origin in a share of
# samples equal to the level of the rule (taken here at 2 %, so that 4000 samples
# measure it), also when most rows are censored among the first events (where the ratio
# of the event times alone held 0.8 %); a hazard that is zero near the origin (the
# times shifted) moves it at the default level in nearly all, to just before the first
# event.
test_that("the onset of the hazard moves from the origin at its level", {
  set.seed(7)
  flat <- vapply(seq_len(4000), function(i) {
    t <- rexp(400)
    cens <- ifelse(runif(400) < 0.6, runif(400, 0, 0.05), 5)
    x <- pmin(t, cens)
    velmora:::event_onset(x[t <= cens], x, p = 0.02)
  }, 0)
  share <- mean(flat > 0)
  expect_gt(share, 0.013)
  expect_lt(share, 0.026)
  shifted <- vapply(seq_len(200), function(i) {
    e <- 0.5 + rexp(200)
    c(velmora:::event_onset(e), min(e))
  }, c(0, 0))
  expect_gt(mean(shifted[1, ] > 0), 0.95)
  moved <- shifted[1, ] > 0
  expect_true(all(shifted[1, moved] < shifted[2, moved]))
  expect_true(all(shifted[1, moved] > shifted[2, moved] - 0.5))
  # too few events, or times recorded coarsely (whole days: the first events on days 1
  # and 2, e_(1) / e_(11) = 1/2, beyond the level for continuous times): the origin;
  # the same late onset recorded to 0.01 (tied times, a step far below e_(1)) moves it
  expect_identical(velmora:::event_onset(0.5 + rexp(5)), 0)
  expect_identical(velmora:::event_onset(c(1, 1, 1, rep(2, 8), 2 + ceiling(rexp(190)))), 0)
  rounded <- round(0.5 + rexp(200), 2)
  expect_gt(velmora:::event_onset(rounded), min(rounded) - 0.5)
  expect_lt(velmora:::event_onset(rounded), min(rounded) - 0.01 + 1e-12)
})

# A hazard falling from the origin, unbounded there (Weibull 0.5): the time map bends at
# the 0.2 % quantile of the event times, where the penalty's null family a + b /
# sqrt(t + tau) is close to the power law, and h0 at the 10 % quantile of follow-up
# follows the truth (with tau at the 1 % quantile it came out above it: +0.69 sd at
# n = 2000 in the harness); a flat hazard (the square roots of the same times) keeps the 1 %
# quantile.
test_that("a hazard falling from the origin takes a time map that bends closer to it", {
  for (seed in 1:3) {
    set.seed(300 + seed)
    n <- 2000
    x <- rnorm(n)
    t_ev <- (rexp(n) * exp(-0.5 * x))^2
    cens <- runif(n, 0, 6)
    d <- data.frame(time = pmin(t_ev, cens), status = as.integer(t_ev <= cens), x = x)
    fit <- velmora(Surv(time, status) ~ x, data = d)
    ev <- d$time[d$status == 1]
    expect_equal(fit$basis$blocks[[1]]$warp$tau, velmora:::quantile7(ev, 0.002))
    t10 <- unname(quantile(d$time, 0.1))
    ratio <- baseline_hazard(fit, t10)$estimate / (0.5 / sqrt(t10))
    expect_lt(abs(log(ratio)), 0.15, label = paste("seed", seed))
  }
  d$time <- sqrt(d$time)
  flat <- velmora(Surv(time, status) ~ x, data = d)
  expect_equal(flat$basis$blocks[[1]]$warp$tau,
               velmora:::quantile7(d$time[d$status == 1], 0.01))
})

test_that("the knots spread over a sparse stretch where the hazard falls after a late peak", {
  # two humps, then a long plateau at 0.1 with few events: with knots at the event
  # quantiles alone one knot interval spanned the fall and the plateau, and the hazard
  # at t = 3 came out 1.7 times the truth (log ratio 0.51-0.62 in each of these seeds)
  h <- function(t) 0.1 + 0.4 * dnorm(t, 0.5, 0.2) + 0.8 * dnorm(t, 2, 0.4)
  H <- function(t) 0.1 * t + 0.4 * (pnorm(t, 0.5, 0.2) - pnorm(0, 0.5, 0.2)) +
    0.8 * (pnorm(t, 2, 0.4) - pnorm(0, 2, 0.4))
  at <- c(3, 3.4)
  lr <- vapply(1:3, function(seed) {
    set.seed(seed)
    n <- 2000
    x <- runif(n, -1, 1)
    e <- rexp(n) / exp(0.8 * x)
    t_ev <- vapply(e, function(v) uniroot(function(u) H(u) - v, c(0, 1e4),
                                          tol = 1e-10)$root, 0)
    cens <- pmin(rexp(n, 0.1), 5.7)
    d <- data.frame(time = pmin(t_ev, cens), status = as.integer(t_ev <= cens), x = x)
    fit <- velmora(Surv(time, status) ~ x, data = d)
    b <- fit$basis$blocks[[1]]
    # the knots are the quantiles of the blend with the uniform, up to 10 of them
    ue <- velmora:::warp_u(b$warp, sort(d$time[d$status == 1]) - b$boundary[1L])
    expect_length(b$uknots, 10L)
    expect_equal(b$uknots, ref_knots(ue, b$uboundary[2L], 10L), tolerance = 1e-10)
    if (seed == 1) {
      # the stratum beside another (formed with all strata at once, then again) has
      # the same block
      d2 <- rbind(cbind(d, g = "a"), cbind(d[sample(n, 600), ], g = "b"))
      fs <- velmora(Surv(time, status) ~ x + strata(g), data = d2, lambda = 0.01)
      expect_equal(fs$basis$blocks[[1]][c("knots", "uknots", "warp")],
                   b[c("knots", "uknots", "warp")])
      expect_length(fs$basis$blocks[[2]]$uknots, 8L)
      # the follow-up split into counting-process rows: the same exposure in each half
      # of the sparse stretch, so the same knots and fit
      d$id <- seq_len(n)
      sp <- survSplit(Surv(time, status) ~ ., data = d, cut = c(1, 2.5), episode = "ep")
      fc <- velmora(Surv(tstart, time, status) ~ x, data = sp)
      expect_equal(fc$basis$blocks[[1]]$uknots, b$uknots)
      expect_equal(coef(fc), coef(fit), tolerance = 1e-6)
    }
    log(baseline_hazard(fit, at)$estimate / h(at))
  }, numeric(2))
  expect_lt(mean(lr[1, ]), 0.4)
  expect_lt(abs(mean(lr[2, ])), 0.15)
})

test_that("the knots stay at the event quantiles where the sparse stretch holds no fall", {
  # a rising Weibull hazard with uniform censoring: its last knot interval is about
  # three times the mean length, but the hazard there rises on as before; with the
  # events of that interval's second half thinned to a third the test fires. Its
  # decision against the crude levels of the halves recomputed by hand.
  set.seed(4)
  n <- 4000
  x <- rnorm(n)
  t_ev <- (rexp(n) / (0.5 * exp(0.5 * x)))^(1 / 1.5)
  d <- data.frame(time = pmin(t_ev, runif(n, 0, 4)), x = x)
  d$status <- as.integer(t_ev <= d$time)
  b <- velmora(Surv(time, status) ~ x, data = d)$basis$blocks[[1]]
  ue <- velmora:::warp_u(b$warp, sort(d$time[d$status == 1]))
  expect_equal(b$uknots, velmora:::quantile7(ue, seq_len(8) / 9))
  br <- c(0, b$uknots, b$uboundary[2L])
  long <- which(diff(br) > 2 * mean(diff(br)))
  expect_identical(long, 9L)
  u <- pmin(velmora:::warp_u(b$warp, d$time), br[10L])
  cut <- c(br[9L], (br[9L] + br[10L]) / 2, br[10L])
  by_hand <- function(status) {
    ev <- vapply(1:2, function(k) sum(status == 1 & u > cut[k] & u <= cut[k + 1L]), 0) + 0.5
    ex <- vapply(1:2, function(k) sum(pmax(pmin(u, cut[k + 1L]) - cut[k], 0)), 0)
    r <- log(ev[2] / ex[2]) - log(ev[1] / ex[1])
    r < -log(1.5) && r / sqrt(sum(1 / ev)) < -2.5
  }
  thinned <- d$status
  late <- which(d$status == 1 & u > cut[2L])
  thinned[late[seq_along(late) %% 3 != 0]] <- 0L
  for (st in list(d$status, thinned)) {
    expect_identical(velmora:::spread_knots(b, d$time, st == 1), by_hand(st))
  }
  expect_false(by_hand(d$status))
  expect_true(by_hand(thinned))
})
