# plot() of a fit: the drawn curves are the predicted ones, and the step estimates
# underneath are the Kaplan-Meier and Breslow estimates of the data.

library(survival)

with_null_device <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  force(expr)
}

test_that("the drawn curves and bands are those of predict()", {
  d <- pred_lung()
  fit <- pred_fit("lung")
  mean_row <- as.data.frame(lapply(d[c("age", "sex", "ph.ecog")], mean))
  tt <- c(10, 200, 600)
  for (type in c("hazard", "cumhaz", "survival")) {
    drawn <- with_null_device(plot(fit, type = type, times = tt, level = 0.9))
    p <- predict(fit, mean_row, type = type, times = tt, interval = "confidence",
                 level = 0.9)
    expect_equal(drawn$estimate, as.vector(p$fit), label = type)
    expect_equal(drawn$lower, as.vector(p$lower), label = type)
    expect_equal(drawn$upper, as.vector(p$upper), label = type)
  }
  new <- data.frame(age = c(50, 70), sex = c(2, 1), ph.ecog = c(0, 2))
  drawn <- with_null_device(plot(fit, type = "survival", newdata = new, times = tt,
                                 conf.int = FALSE))
  expect_equal(drawn$estimate, as.vector(t(predict(fit, new, type = "survival",
                                                   times = tt))))
  expect_true(all(is.na(drawn$lower)))
  fs <- pred_fit("strata")
  drawn <- with_null_device(plot(fs, type = "hazard"))
  expect_equal(unique(drawn$curve), fs$strata_levels)
  expect_equal(nrow(drawn), 2 * 201)
  drawn <- with_null_device(plot(fs, type = "survival", col = c("red", "blue"),
                                 legend = "bottomleft", main = "by sex", add = FALSE))
  expect_equal(nrow(drawn), 2 * 201)
})

test_that("the Breslow steps are those of coxph with the coefficients held fixed", {
  d <- pred_lung()
  for (nm in c("lung", "strata", "counting")) {
    fit <- pred_fit(nm)
    steps <- velmora:::breslow_steps(fit)
    # coxph with the fitted linear predictor (at the mean covariates) as an offset
    dd <- if (nm == "counting") pred_counting() else d
    X <- model.matrix(fit$terms_x, model.frame(fit$terms_x, dd))[, -1, drop = FALSE]
    dd$eta <- as.vector(sweep(X, 2, colMeans(X)) %*% coef(fit))
    f <- switch(nm,
      lung = Surv(time, status) ~ offset(eta),
      strata = Surv(time, status) ~ offset(eta) + strata(sex),
      counting = Surv(start, stop, status) ~ offset(eta))
    cf <- coxph(f, data = dd, ties = "breslow")
    bh <- basehaz(cf, centered = FALSE)
    lab <- if (is.null(bh$strata)) rep("fit", nrow(bh)) else as.character(bh$strata)
    for (g in unique(lab)) {
      mine <- steps[steps$curve == g & steps$time > 0, ]
      ref <- bh[lab == g, ]
      ref <- ref[diff(c(0, ref$hazard)) > 0, ]  # the jumps, at event times
      expect_equal(mine$estimate, ref$hazard, tolerance = 1e-10, label = paste(nm, g))
      expect_equal(mine$time, ref$time, label = paste(nm, g))
    }
  }
})

test_that("the Kaplan-Meier steps are those of survfit per stratum", {
  d <- pred_lung()
  steps <- velmora:::km_steps(pred_fit("strata"))
  km <- survfit(Surv(time, status) ~ sex, data = d, conf.type = "log-log")
  expect_equal(steps$estimate[steps$time > 0], km$surv)
  expect_equal(steps$lower[steps$time > 0], km$lower)
})
