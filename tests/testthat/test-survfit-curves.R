# survfit() of a fit: a survival-package survfit object whose methods (summary with
# times, quantile, print, plot, subsetting) agree with predict(), with the
# Kaplan-Meier estimate on lung, and with direct counts of the risk sets.

library(survival)

mean_row <- function(d, vars) as.data.frame(lapply(d[vars], mean))

test_that("on lung the curve at mean covariates lies in the Kaplan-Meier band", {
  d <- pred_lung()
  km <- survfit(Surv(time, status) ~ 1, data = d)
  qkm <- quantile(km, probs = 0.5)
  grid <- seq(quantile(d$time, 0.05), quantile(d$time, 0.95), length.out = 400)
  band <- summary(km, times = grid, extend = TRUE)
  fits <- list(lung = pred_fit("lung"),
               age_sex = velmora(Surv(time, status) ~ age + sex, data = d))
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    vars <- names(coef(fit))
    S <- predict(fit, mean_row(d, vars), type = "survival", times = grid)
    expect_true(all(S >= band$lower & S <= band$upper), label = nm)
    # the smooth curve of survfit() is the same curve
    expect_equal(survfit(fit, times = grid)$surv, as.vector(S), tolerance = 1e-12)

    # median survival within the Kaplan-Meier interval, and the interval of the
    # median where the band crosses 1/2
    sf <- survfit(fit)
    med <- quantile(sf, probs = 0.5)
    expect_true(med$quantile >= qkm$lower && med$quantile <= qkm$upper, label = nm)
    expect_true(med$lower < med$quantile && med$quantile < med$upper)
    at <- predict(fit, mean_row(d, vars), type = "survival",
                  times = c(med$lower, med$quantile, med$upper), interval = "confidence")
    slope <- 0.003 * diff(sf$time[1:2]) # |dS/dt| on lung stays below 0.003 per day
    expect_equal(at$lower[1, 1], 0.5, tolerance = slope / 0.5)
    expect_equal(at$fit[1, 2], 0.5, tolerance = slope / 0.5)
    expect_equal(at$upper[1, 3], 0.5, tolerance = slope / 0.5)
    out <- capture.output(print(sf))
    expect_true(any(grepl("median", out)))
  }
})

test_that("summary(times = ) reads the curve and limits of predict()", {
  d <- pred_lung()
  fit <- pred_fit("lung")
  new <- rbind(mean_row(d, c("age", "sex", "ph.ecog")),
               data.frame(age = 70, sex = 1, ph.ecog = 2))
  tt <- c(180, 365, 500)
  skip_if_not_installed("numDeriv")
  X <- as.matrix(new[, c("age", "sex", "ph.ecog")])
  bH <- t(matrix(ref_pull(fit, X, c(1, 1), c(0, 0), tt, "cumhaz"), nrow(X)))
  for (ct in c("log-log", "log", "plain", "logit", "arcsin")) {
    sf <- survfit(fit, newdata = new, times = tt, conf.int = 0.9, conf.type = ct)
    expect_s3_class(sf, "survfit")
    sm <- summary(sf, times = tt)
    p <- predict(fit, new, type = "survival", times = tt, se.fit = TRUE,
                 interval = "confidence", level = 0.9)
    H <- predict(fit, new, type = "cumhaz", times = tt, se.fit = TRUE)
    expect_equal(sm$surv, t(p$fit), ignore_attr = TRUE)
    expect_equal(sm$std.err, t(p$se.fit), ignore_attr = TRUE)
    expect_equal(sf$std.err, t(H$se.fit), ignore_attr = TRUE)
    # the limits on each scale around S and around the value the pull b of the
    # penalty points to, exp(-H e^-b), with the same relative se of H
    z <- qnorm(0.95)
    rel <- t(H$se.fit / H$fit)
    on_scale <- function(Hv) {
      S <- exp(-Hv)
      seH <- Hv * rel
      switch(ct,
        "log-log" = list(exp(-Hv * exp(z * rel)), exp(-Hv * exp(-z * rel))),
        "log" = list(S * exp(-z * seH), pmin(S * exp(z * seH), 1)),
        "plain" = list(pmax(S - z * S * seH, 0), pmin(S + z * S * seH, 1)),
        # the se of log S carried to logit(S) and to asin(sqrt(S))
        "logit" = list(plogis(qlogis(S) - z * seH / (1 - S)),
                       plogis(qlogis(S) + z * seH / (1 - S))),
        "arcsin" = list(sin(pmax(asin(sqrt(S)) - z * seH * sqrt(S / (1 - S)) / 2, 0))^2,
                        sin(asin(sqrt(S)) + z * seH * sqrt(S / (1 - S)) / 2)^2))
    }
    a <- on_scale(t(H$fit))
    m <- on_scale(t(H$fit) * exp(-bH))
    expect_equal(sm$lower, pmin(a[[1]], m[[1]]), ignore_attr = TRUE, tolerance = 1e-6,
                 label = ct)
    expect_equal(sm$upper, pmax(a[[2]], m[[2]]), ignore_attr = TRUE, tolerance = 1e-6,
                 label = ct)
    if (ct == "log-log") {
      expect_equal(sm$lower, t(p$lower), ignore_attr = TRUE)
      expect_equal(sm$upper, t(p$upper), ignore_attr = TRUE)
    }
  }
  # the default grid gives the same values up to its spacing
  sm <- summary(survfit(fit), times = c(180, 365))
  ref <- predict(fit, new[1, ], type = "survival", times = c(180, 365))
  expect_equal(sm$surv, as.vector(ref), tolerance = 0.01)
  expect_null(survfit(fit, conf.type = "none")$lower)
  plain <- survfit(fit, se.fit = FALSE)
  expect_null(plain$lower)
  expect_null(plain$std.err)
  expect_equal(plain$surv, survfit(fit)$surv)
})

test_that("start.time gives the curves given survival to it, as survfit.coxph", {
  # survival from s on given survival to s, exp(-(H(t) - H(s))), with the
  # delta-method se of H(t) - H(s) and the risk sets of the rows still followed at s
  skip_if_not_installed("numDeriv")
  d <- pred_lung()
  s0 <- 150
  tt <- c(200, 365, 500)
  cases <- list(lung = list(fit = pred_fit("lung"), X = cbind(age = c(60, 70),
                  sex = c(1, 2), ph.ecog = c(0, 2)), stratum = c(1, 1)),
                strata = list(fit = pred_fit("strata"), X = cbind(age = c(60, 70),
                  ph.ecog = c(1, 1)), stratum = c(1, 2)))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    fit <- cs$fit
    new <- as.data.frame(cs$X)
    if (nm == "strata") new$sex <- cs$stratum
    sf <- survfit(fit, newdata = new, times = tt, start.time = s0)
    dH <- function(par) {
      ref_curve(par, fit, cs$X, cs$stratum, c(0, 0), tt, "cumhaz") -
        rep(ref_curve(par, fit, cs$X, cs$stratum, c(0, 0), s0, "cumhaz"), length(tt))
    }
    J <- numDeriv::jacobian(dH, ref_par(fit))
    # rows within times from ref_curve(), times within rows (as strata, or as the
    # columns of a matrix) from summary()
    by_row <- function(v) as.vector(t(matrix(v, 2L)))
    H <- by_row(dH(ref_par(fit)))
    se <- by_row(sqrt(rowSums((J %*% vcov(fit, which = "all")) * J)))
    sm <- summary(sf, times = tt)
    expect_equal(as.vector(sm$surv), exp(-H), tolerance = 1e-8, label = nm)
    expect_equal(as.vector(sm$std.err), exp(-H) * se, tolerance = 1e-5, label = nm)
    expect_equal(summary(sf, times = s0)$surv, rep(1, 2), ignore_attr = TRUE)
    cf <- coxph(fit$formula, data = d)
    sc <- summary(survfit(cf, newdata = new, start.time = s0), times = tt)
    expect_equal(as.vector(sm$n.risk), as.vector(sc$n.risk), label = nm)
    expect_equal(as.vector(sm$n.event), as.vector(sc$n.event), label = nm)
  }
  expect_error(survfit(pred_fit("lung"), start.time = 1e4), "`start.time`.*after the last")
})

test_that("risk sets and event counts are those of the data", {
  d <- pred_lung()
  fit <- pred_fit("lung")
  tt <- c(100, 250, 400, 700)
  sm <- summary(survfit(fit, times = tt), times = tt)
  expect_equal(sm$n.risk, vapply(tt, function(t) sum(d$time >= t), 1))
  ev <- vapply(tt, function(t) sum(d$time <= t & d$status == 2), 1)
  expect_equal(sm$n.event, diff(c(0, ev)))
  expect_equal(survfit(fit)$n, nrow(d))

  fc <- pred_fit("counting")
  dc <- pred_counting()
  tt <- c(0.2, 0.5, 1.5)
  sf <- survfit(fc, times = tt)
  expect_equal(sf$n.risk, vapply(tt, function(t) sum(dc$start < t & dc$stop >= t), 1))
  expect_equal(sf$n.event, diff(c(0, vapply(tt, function(t)
    sum(dc$stop <= t & dc$status == 1), 1))))
})

test_that("curves for rows and strata are laid out as survfit objects", {
  d <- pred_lung()
  fit <- pred_fit("lung")
  new <- data.frame(age = c(50, 60, 70), sex = c(2, 1, 1), ph.ecog = c(0, 1, 2))
  sf <- survfit(fit, newdata = new)
  expect_equal(dim(sf$surv), c(length(sf$time), 3L))
  expect_equal(sf$surv[, 2], as.vector(predict(fit, new[2, ], type = "survival",
                                               times = sf$time)))
  expect_equal(sf[2]$surv, sf$surv[, 2])
  expect_equal(nrow(quantile(sf, 0.5)$quantile), 3L)

  fs <- pred_fit("strata")
  means <- colMeans(d[, c("age", "ph.ecog")])
  sfs <- survfit(fs)
  expect_equal(names(sfs$strata), fs$strata_levels)
  for (s in 1:2) {
    part <- sfs[s]
    bh <- baseline_hazard(fs, times = part$time, type = "survival", centered = TRUE)
    expect_equal(part$surv, bh$estimate[bh$strata == fs$strata_levels[s]])
    # the grid runs from 0 to the last follow-up time of the stratum
    expect_equal(range(part$time), c(0, max(d$time[d$sex == s])))
  }
  # rows giving the stratum: one curve each; rows without: a curve in every stratum
  one <- survfit(fs, newdata = data.frame(age = c(60, 50), ph.ecog = 1, sex = c(2, 1)))
  expect_equal(names(one$strata), c("1, sex=2", "2, sex=1"))
  expect_equal(one[1]$surv, as.vector(predict(fs, data.frame(age = 60, ph.ecog = 1,
                                                             sex = 2),
                                              type = "survival", times = one[1]$time)))
  all <- survfit(fs, newdata = data.frame(age = c(60, 50), ph.ecog = 1))
  expect_equal(names(all$strata), fs$strata_levels)
  expect_equal(ncol(all$surv), 2L)
  expect_equal(dim(all), c(strata = 2L, data = 2L))
  expect_equal(all[2, 1]$surv, one[1]$surv)
  expect_equal(all[1, 2]$surv, one[2]$surv)
})

test_that("survival's plot and lines accept the curves", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  sf <- survfit(pred_fit("strata"))
  expect_silent(plot(sf, conf.int = TRUE, col = 1:2))
  expect_silent(lines(survfit(pred_fit("lung")), conf.int = FALSE))
})
