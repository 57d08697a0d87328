# The fitted baseline: values and standard errors against the spline evaluated from
# its coefficients, the written-out spline re-evaluated with splines2, and agreement
# with the Breslow estimate of coxph.

library(survival)

test_that("baseline curves match the spline at zero and at mean covariates", {
  skip_if_not_installed("numDeriv")
  d <- pred_lung()
  fit <- pred_fit("strata")
  means <- colMeans(as.matrix(d[, c("age", "ph.ecog")]))
  tt <- c(0, 60, 365, 800, 1200)
  for (centered in c(FALSE, TRUE)) {
    x <- if (centered) means else c(0, 0)
    for (type in c("hazard", "cumhaz", "survival")) {
      bh <- baseline_hazard(fit, times = tt, type = type, centered = centered)
      expect_named(bh, c("strata", "time", "estimate", "std.error", "lower", "upper"))
      expect_equal(levels(bh$strata), fit$strata_levels)
      X <- rbind(x, x)
      ref <- ref_curve(ref_par(fit), fit, X, 1:2, c(0, 0), tt, type)
      # ref is rows within times; the data frame is times within strata
      expect_equal(bh$estimate, as.vector(t(matrix(ref, 2))), tolerance = 1e-10,
                   label = paste(type, centered))
      J <- numDeriv::jacobian(ref_curve, ref_par(fit), fit = fit, X = X,
                              stratum = 1:2, offset = c(0, 0), times = tt, type = type)
      se <- sqrt(pmax(rowSums((J %*% vcov(fit, which = "all")) * J), 0))
      expect_equal(bh$std.error, as.vector(t(matrix(se, 2))), tolerance = 1e-6,
                   label = paste(type, centered))
    }
  }
  S <- baseline_hazard(fit, times = tt, type = "survival", level = 0.9)
  H <- baseline_hazard(fit, times = tt, type = "cumhaz", level = 0.9)
  expect_equal(S$estimate, exp(-H$estimate))
  expect_equal(S$lower, exp(-H$upper))
  expect_equal(S$upper, exp(-H$lower))
})

test_that("by default the baseline is tabulated over each stratum's follow-up", {
  fit <- pred_fit("strata")
  bh <- baseline_hazard(fit)
  expect_equal(nrow(bh), 101 * 2)
  d <- pred_lung()
  for (s in 1:2) {
    # from 0 to the last follow-up time, after the last event of the stratum
    last <- max(d$time[d$sex == s])
    expect_gt(last, fit$basis$blocks[[s]]$boundary[2])
    expect_equal(bh$time[bh$strata == fit$strata_levels[s]],
                 seq(0, last, length.out = 101))
  }
  expect_false("strata" %in% names(baseline_hazard(pred_fit("lung"), times = 1)))
})

test_that("the written-out spline reproduces the baseline with splines2", {
  for (nm in c("strata", "floor")) {
    fit <- pred_fit(nm)
    hi <- min(vapply(fit$basis$blocks, function(b) b$boundary[2], 1))
    tt <- hi * c(0.02, 0.3, 0.7, 1)
    for (centered in c(FALSE, TRUE)) {
      sp <- baseline_spline(fit, centered = centered)
      expect_s3_class(sp, "velmora_spline")
      expect_length(sp, length(fit$basis$blocks))
      got <- unlist(lapply(unname(sp), function(b) {
        x <- tt - b$boundary[1]
        M <- splines2::mSpline(ref_warp(b$warp, x), knots = b$uknots,
                               Boundary.knots = b$uboundary, degree = b$degree,
                               intercept = TRUE)
        as.vector(M %*% b$coefficients$estimate) * ref_warp(b$warp, x, deriv = TRUE)
      }))
      bh <- baseline_hazard(fit, times = tt, centered = centered)
      expect_equal(got, bh$estimate, tolerance = 1e-10, label = paste(nm, centered))
    }
    sp <- baseline_spline(fit)
    cf <- do.call(rbind, lapply(sp, `[[`, "coefficients"))
    expect_equal(cf$estimate, unname(fit$theta))
    expect_equal(cf$std.error, unname(sqrt(diag(vcov(fit, which = "theta")))))
    expect_equal(cf$at_floor, unname(fit$active))
    out <- capture.output(print(sp))
    expect_true(any(grepl("interior knots", out)))
  }
  expect_true(any(pred_fit("floor")$active))
})

test_that("the cumulative baseline at mean covariates follows the Breslow estimate", {
  d <- pred_lung()
  fit <- pred_fit("lung")
  cf <- coxph(Surv(time, status) ~ age + sex + ph.ecog, data = d)
  br <- basehaz(cf, centered = TRUE)
  central <- br$time >= quantile(d$time, 0.05) & br$time <= quantile(d$time, 0.95)
  bh <- baseline_hazard(fit, times = br$time[central], type = "cumhaz",
                        centered = TRUE)
  inside <- br$hazard[central] >= bh$lower & br$hazard[central] <= bh$upper
  expect_gt(mean(inside), 0.95)
  expect_lt(max(abs(log(bh$estimate / br$hazard[central]))), 0.25)
})
