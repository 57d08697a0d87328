# Hazard, cumulative hazard and survival predictions against an independent
# evaluation of the fitted spline, their delta-method standard errors against
# numerical Jacobians, and the closed-form relations between the three.

library(survival)

# Fits, covariate rows and times for the comparisons (times include 0, points
# between knots and points beyond the last follow-up time).
curve_cases <- function() {
  d <- pred_lung()
  list(
    lung = list(fit = "lung", new = data.frame(age = c(45, 62, 75), sex = c(1, 2, 1),
                                               ph.ecog = c(0, 1, 3)),
                X = cbind(c(45, 62, 75), c(1, 2, 1), c(0, 1, 3)),
                stratum = c(1, 1, 1), offset = c(0, 0, 0),
                times = c(0, 5, 180, 400, 1022, 1300)),
    factor = list(fit = "factor", new = data.frame(age = c(50, 70),
                                                   sexf = c("female", "male")),
                  X = cbind(c(50, 70), c(1, 0)), stratum = c(1, 1), offset = c(0, 0),
                  times = c(30, 365, 1500)),
    strata = list(fit = "strata", new = data.frame(age = c(55, 66, 70),
                                                   ph.ecog = c(1, 0, 2),
                                                   sex = c(2, 1, 2)),
                  X = cbind(c(55, 66, 70), c(1, 0, 2)), stratum = c(2, 1, 2),
                  offset = c(0, 0, 0), times = c(10, 300, 900, 1100)),
    offset = list(fit = "offset", new = data.frame(age = c(60, 60), sex = c(1, 1),
                                                   o = c(0, log(2))),
                  X = cbind(c(60, 60), c(1, 1)), stratum = c(1, 1),
                  offset = c(0, log(2)), times = c(100, 500)),
    counting = list(fit = "counting", new = data.frame(x = c(-1, 0.5)),
                    X = cbind(c(-1, 0.5)), stratum = c(1, 1), offset = c(0, 0),
                    times = c(0.01, 0.3, 1, 2.5, 4)),
    floor = list(fit = "floor", new = data.frame(x = c(-0.5, 1)), X = cbind(c(-0.5, 1)),
                 stratum = c(1, 1), offset = c(0, 0), times = c(0.3, 1.2, 2, 3.5))
  )
}

test_that("curves match the spline evaluated from its coefficients", {
  for (nm in names(curve_cases())) {
    cs <- curve_cases()[[nm]]
    fit <- pred_fit(cs$fit)
    for (type in c("hazard", "cumhaz", "survival")) {
      got <- predict(fit, cs$new, type = type, times = cs$times)
      ref <- ref_curve(ref_par(fit), fit, cs$X, cs$stratum, cs$offset, cs$times, type)
      expect_equal(as.vector(got), ref, tolerance = 1e-10,
                   label = paste(nm, type))
    }
  }
})

test_that("delta-method standard errors match numerical Jacobians", {
  skip_if_not_installed("numDeriv")
  for (nm in names(curve_cases())) {
    cs <- curve_cases()[[nm]]
    fit <- pred_fit(cs$fit)
    par <- ref_par(fit)
    for (vt in c("sandwich", "model")) {
      V <- vcov(fit, type = vt, which = "all")
      for (type in c("hazard", "cumhaz", "survival")) {
        times <- cs$times
        got <- predict(fit, cs$new, type = type, times = times, se.fit = TRUE,
                       vcov.type = vt)
        J <- numDeriv::jacobian(ref_curve, par, fit = fit, X = cs$X,
                                stratum = cs$stratum, offset = cs$offset,
                                times = times, type = type)
        ref_se <- sqrt(pmax(rowSums((J %*% V) * J), 0))
        expect_equal(as.vector(got$se.fit), ref_se, tolerance = 1e-6,
                     label = paste(nm, vt, type))
      }
    }
  }
})

test_that("standard errors of the linear predictor and risk follow vcov()", {
  skip_if_not_installed("numDeriv")
  fit <- pred_fit("lung")
  cs <- curve_cases()$lung
  b <- fit$coefficients
  V <- vcov(fit)
  d <- pred_lung()
  means <- colMeans(as.matrix(d[, c("age", "sex", "ph.ecog")]))
  for (ref in c("sample", "zero")) {
    Z <- if (ref == "sample") sweep(cs$X, 2, means) else cs$X
    lp <- predict(fit, cs$new, type = "lp", reference = ref, se.fit = TRUE)
    expect_equal(unname(lp$fit), as.vector(Z %*% b), tolerance = 1e-12)
    expect_equal(unname(lp$se.fit), sqrt(rowSums((Z %*% V) * Z)), tolerance = 1e-10)
    rk <- predict(fit, cs$new, type = "risk", reference = ref, se.fit = TRUE,
                  interval = "confidence", level = 0.9)
    J <- numDeriv::jacobian(function(bb) exp(as.vector(Z %*% bb)), b)
    expect_equal(unname(rk$fit), exp(as.vector(Z %*% b)), tolerance = 1e-12)
    expect_equal(unname(rk$se.fit), sqrt(rowSums((J %*% V) * J)), tolerance = 1e-6)
    z <- stats::qnorm(0.95)
    expect_equal(unname(rk$lower), exp(unname(lp$fit) - z * unname(lp$se.fit)))
    expect_equal(unname(rk$upper), exp(unname(lp$fit) + z * unname(lp$se.fit)))
  }
})

test_that("the centring of lp and risk is that of coxph", {
  # coxph centres at the column means of all rows; the same model fitted by the
  # partial likelihood gives nearly the same linear predictors under both references.
  d <- pred_lung()
  fit <- pred_fit("lung")
  cf <- survival::coxph(Surv(time, status) ~ age + sex + ph.ecog, data = d)
  X <- as.matrix(d[, c("age", "sex", "ph.ecog")])
  expect_equal(unname(cf$means), unname(colMeans(X)))
  new <- curve_cases()$lung$new
  for (ref in c("sample", "zero")) {
    diff <- predict(fit, new, type = "lp", reference = ref) -
      predict(cf, new, type = "lp", reference = ref)
    expect_lt(max(abs(diff)), 0.08, label = ref)
  }
  # Without newdata, the rows of the fit, centred at the column means of all rows.
  lp <- as.vector(sweep(X, 2, colMeans(X)) %*% coef(fit))
  expect_equal(unname(predict(fit)), lp, tolerance = 1e-12)
  expect_equal(unname(predict(fit, d)), lp, tolerance = 1e-12)
  # the fit's own linear predictors differ from these by a constant
  expect_equal(sd(predict(fit) - fit$linear.predictors), 0, tolerance = 1e-12)
})

test_that("the cumulative hazard integrates the hazard and S = exp(-H)", {
  for (nm in c("lung", "strata", "counting", "floor")) {
    cs <- curve_cases()[[nm]]
    fit <- pred_fit(cs$fit)
    i <- length(cs$stratum)
    row <- cs$new[i, , drop = FALSE]
    h <- function(u) as.vector(predict(fit, row, type = "hazard", times = u))
    H <- predict(fit, row, type = "cumhaz", times = cs$times)
    num <- vapply(cs$times, function(t) {
      if (t == 0) return(0)
      stats::integrate(h, 0, t, rel.tol = 1e-10, subdivisions = 500L)$value
    }, numeric(1))
    expect_equal(as.vector(H), num, tolerance = 1e-7, label = nm)
    S <- predict(fit, row, type = "survival", times = cs$times)
    expect_equal(S, exp(-H), tolerance = 1e-14, label = nm)
  }
})

test_that("beyond the last follow-up time the hazard stays at its boundary value", {
  for (nm in c("lung", "strata")) {
    fit <- pred_fit(nm)
    cs <- curve_cases()[[nm]]
    row <- cs$new[1, , drop = FALSE]
    hi <- fit$basis$blocks[[cs$stratum[1]]]$boundary[2]
    tt <- hi * c(1, 1.5, 3)
    h <- as.vector(predict(fit, row, type = "hazard", times = tt))
    H <- as.vector(predict(fit, row, type = "cumhaz", times = tt))
    expect_equal(h, rep(h[1], 3), tolerance = 1e-12)
    expect_true(h[1] > 0)
    expect_equal(H[-1] - H[1], h[1] * (tt[-1] - hi), tolerance = 1e-10)
  }
})

# The band of log H is the delta-method one around log H, stretched to hold the same
# band around log H - b, b the pull of the penalty (ref_pull(): its gradient by
# numDeriv); survival's band is that of H carried to exp(-H).
test_that("intervals sit on the log and log(-log) scales and stay in range", {
  skip_if_not_installed("numDeriv")
  fit <- pred_fit("strata")
  cs <- curve_cases()$strata
  tt <- c(cs$times, 2000)
  X <- as.matrix(cs$new[, c("age", "ph.ecog")])
  b <- matrix(ref_pull(fit, X, cs$stratum, rep(0, nrow(X)), tt, "cumhaz"), nrow(X))
  expect_gt(max(abs(b)), 1e-3)
  for (level in c(0.8, 0.95)) {
    z <- stats::qnorm((1 + level) / 2)
    H <- predict(fit, cs$new, type = "cumhaz", times = tt, se.fit = TRUE,
                 interval = "confidence", level = level)
    se_log <- H$se.fit / H$fit
    lo <- pmin(log(H$fit), log(H$fit) - b) - z * se_log
    hi <- pmax(log(H$fit), log(H$fit) - b) + z * se_log
    expect_equal(log(H$lower), lo, tolerance = 1e-6)
    expect_equal(log(H$upper), hi, tolerance = 1e-6)
    S <- predict(fit, cs$new, type = "survival", times = tt, se.fit = TRUE,
                 interval = "confidence", level = level)
    expect_equal(S$fit, exp(-H$fit))
    expect_equal(S$lower, exp(-H$upper))
    expect_equal(S$upper, exp(-H$lower))
    # the hazard's band within follow-up (before the last event, where it does not
    # open further) is built the same way: the pull widens one side only
    last <- min(vapply(fit$basis$blocks, function(b) b$boundary[2], 1))
    t_in <- c(cs$times[cs$times < last], 0.9 * last)
    bh <- matrix(ref_pull(fit, X, cs$stratum, rep(0, nrow(X)), t_in, "hazard"),
                 nrow(X))
    hz <- predict(fit, cs$new, type = "hazard", times = t_in, se.fit = TRUE,
                  interval = "confidence", level = level)
    sh <- hz$se.fit / hz$fit
    expect_equal(log(hz$lower), pmin(log(hz$fit), log(hz$fit) - bh) - z * sh,
                 tolerance = 1e-6)
    expect_equal(log(hz$upper), pmax(log(hz$fit), log(hz$fit) - bh) + z * sh,
                 tolerance = 1e-6)
    expect_equal(S$se.fit, S$fit * H$se.fit)
    expect_true(all(S$lower >= 0 & S$lower <= S$fit & S$fit <= S$upper & S$upper <= 1))
    hz <- predict(fit, cs$new, type = "hazard", times = tt, interval = "confidence",
                  level = level)
    # (the lower limit is cut at zero where the spread of log h exceeds 1, as far past
    # the last event of a stratum; log_limits())
    expect_true(all(hz$lower >= 0 & hz$lower < hz$fit & hz$fit < hz$upper))
    # within follow-up it stays above zero
    expect_true(all(hz$lower[, seq_along(cs$times)] > 0))
  }
  # wider at a higher level
  w <- function(l) {
    p <- predict(fit, cs$new, type = "survival", times = 300, interval = "confidence",
                 level = l)
    p$upper - p$lower
  }
  expect_true(all(w(0.99) > w(0.9)))
})

test_that("before the time origin of counting-process data nothing accrues", {
  fit <- pred_fit("counting")
  lo <- fit$basis$blocks[[1]]$boundary[1]
  expect_gt(lo, 0)
  p <- predict(fit, data.frame(x = 0.3), type = "survival", times = c(0, lo / 2),
               se.fit = TRUE, interval = "confidence")
  expect_equal(as.vector(p$fit), c(1, 1))
  expect_equal(as.vector(p$se.fit), c(0, 0))
  expect_equal(as.vector(p$lower), c(1, 1))
  expect_equal(as.vector(predict(fit, data.frame(x = 0.3), type = "hazard",
                                 times = lo / 2)), 0)
})

test_that("shapes: rows by times, names kept, vectors at own times", {
  fit <- pred_fit("factor")
  set.seed(5)
  new <- data.frame(age = round(stats::runif(100, 40, 80)),
                    sexf = sample(c("male", "female"), 100, TRUE),
                    row.names = paste0("p", 1:100))
  tt <- seq(1, 1000, length.out = 200)
  p <- predict(fit, new, type = "survival", times = tt, se.fit = TRUE,
               interval = "confidence")
  expect_named(p, c("fit", "se.fit", "lower", "upper"))
  for (v in p) {
    expect_equal(dim(v), c(100L, 200L))
    expect_equal(rownames(v), rownames(new))
    expect_equal(as.numeric(colnames(v)), tt)
  }
  # column j of the matrix is the prediction at that time alone
  one <- predict(fit, new, type = "survival", times = tt[17])
  expect_equal(dim(one), c(100L, 1L))
  expect_equal(one[, 1], p$fit[, 17])
  single <- predict(fit, new[3, ], type = "hazard", times = tt)
  expect_equal(dim(single), c(1L, 200L))
  expect_null(dim(predict(fit, new, type = "risk")))
  expect_named(predict(fit, new, type = "lp"), rownames(new))
})

test_that("at own times the curves reproduce the fitted cumulative hazards", {
  d <- pred_lung()
  for (nm in c("lung", "strata", "offset", "counting")) {
    fit <- pred_fit(nm)
    expect_equal(unname(predict(fit, type = "cumhaz")), fit$cumhaz, tolerance = 1e-10,
                 label = nm)
  }
  fit <- pred_fit("strata")
  S <- predict(fit, d, type = "survival", se.fit = TRUE)
  expect_equal(unname(S$fit), exp(-fit$cumhaz), tolerance = 1e-10)
  expect_length(S$se.fit, nrow(d))
  fc <- pred_fit("counting")
  dc <- pred_counting()
  expect_equal(unname(predict(fc, dc, type = "survival")), exp(-fc$cumhaz),
               tolerance = 1e-10)
  # the hazard at own times is the hazard at the stop time
  expect_equal(unname(predict(fc, dc[1:4, ], type = "hazard")),
               diag(predict(fc, dc[1:4, ], type = "hazard", times = dc$stop[1:4])))
})

test_that("strata and offsets of newdata select the baseline and scale the hazard", {
  d <- pred_lung()
  fit <- pred_fit("strata2")
  expect_length(fit$strata_levels, 4)
  idx <- c(1, 5, 9, 40, 120, 200)
  # newdata rows taken from the data get the stratum the fit gave them
  H_new <- predict(fit, d[idx, ], type = "cumhaz", times = c(100, 400))
  H_own <- predict(fit, type = "cumhaz", times = c(100, 400))[idx, ]
  expect_equal(unname(H_new), unname(H_own))
  st <- as.integer(fit$strata)[idx]
  ref <- ref_curve(ref_par(fit), fit, cbind(d$age[idx]), st, rep(0, 6), c(100, 400),
                   "cumhaz")
  expect_equal(as.vector(H_new), ref, tolerance = 1e-10)

  fo <- pred_fit("offset")
  new <- data.frame(age = 60, sex = 1, o = c(0, log(2), -1))
  H <- predict(fo, new, type = "cumhaz", times = c(50, 500))
  expect_equal(H[2, ], 2 * H[1, ])
  expect_equal(H[3, ], exp(-1) * H[1, ])
  lp <- predict(fo, new, type = "lp")
  expect_equal(unname(lp - lp[1]), c(0, log(2), -1))
})

test_that("rows removed by na.exclude come back as NA", {
  d <- survival::lung
  fit <- velmora(Surv(time, status) ~ age + ph.ecog, data = d,
                 na.action = na.exclude)
  p <- predict(fit, type = "risk", se.fit = TRUE)
  expect_length(p$fit, nrow(d))
  expect_identical(unname(which(is.na(p$fit))), which(is.na(d$ph.ecog)))
  expect_identical(unname(which(is.na(p$se.fit))), which(is.na(d$ph.ecog)))
  H <- predict(fit, type = "cumhaz", times = c(100, 200))
  expect_equal(nrow(H), nrow(d))
})
