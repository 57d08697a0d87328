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

# The display list of a base plot: the calls of its drawing primitives with their
# arguments, for checking what was drawn in which colour.
drawn_calls <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  force(expr)
  usr <- graphics::par("usr")
  ylog <- graphics::par("ylog")
  dl <- grDevices::recordPlot()[[1]]
  calls <- lapply(dl, function(e) list(name = e[[2]][[1]]$name, args = e[[2]][-1L]))
  list(calls = calls, usr = usr, ylog = ylog)
}
xy_calls <- function(dc, type) {
  Filter(function(cl) identical(cl$name, "C_plotXY") && identical(cl$args[[2]], type),
         dc$calls)
}

test_that("the Kaplan-Meier steps of each stratum are drawn in that stratum's colour", {
  fs <- pred_fit("strata")
  dc <- drawn_calls(plot(fs, type = "survival", col = c("red", "blue")))
  steps <- xy_calls(dc, "s")
  cols <- vapply(steps, function(cl) cl$args[[5]], "")
  npts <- vapply(steps, function(cl) length(cl$args[[1]]$x), 1L)
  d <- pred_lung()
  km_n <- vapply(1:2, function(s) {
    1L + length(survfit(Surv(time, status) ~ 1, data = d[d$sex == s, ])$time)
  }, 1L)
  # estimate and two limits per stratum
  expect_equal(cols, rep(c("red", "blue"), each = 3))
  expect_equal(npts, rep(km_n, each = 3))
  dc <- drawn_calls(plot(fs, type = "cumhaz", col = c("red", "blue"),
                         compare.col = "grey40"))
  expect_equal(vapply(xy_calls(dc, "s"), function(cl) cl$args[[5]], ""),
               c("grey40", "grey40"))
})

test_that("curves of many rows each get a colour of their own, without a warning", {
  fit <- pred_fit("lung")
  nd <- pred_lung()[1:12, ]
  expect_no_warning(dc <- drawn_calls(plot(fit, type = "survival", newdata = nd,
                                           conf.int = FALSE)))
  lines_drawn <- xy_calls(dc, "l")
  cols <- unique(vapply(lines_drawn, function(cl) cl$args[[5]], ""))
  expect_length(cols, nrow(nd))
})

test_that("axis limits hold the bands, log = 'y' draws a log-hazard plot, labels reach the legend", {
  fit <- pred_fit("lung")
  for (type in c("hazard", "cumhaz")) {
    dc <- drawn_calls(drawn <- plot(fit, type = type))
    expect_lte(dc$usr[3], min(drawn$lower))
    expect_gte(dc$usr[4], max(drawn$upper))
  }
  expect_no_warning(dc <- drawn_calls(drawn <- plot(fit, type = "hazard", log = "y")))
  expect_true(dc$ylog)
  # usr holds log10 limits on a log axis
  expect_lte(dc$usr[3], log10(min(drawn$lower)))
  expect_gte(dc$usr[4], log10(max(drawn$upper)))
  expect_no_warning(drawn_calls(plot(pred_fit("strata"), type = "cumhaz", log = "y")))
  legend_text <- function(dc) {
    unlist(lapply(Filter(function(cl) identical(cl$name, "C_text"), dc$calls),
                  function(cl) cl$args[[2]]))
  }
  new <- data.frame(age = c(50, 70), sex = c(2, 1), ph.ecog = c(0, 2))
  dc <- drawn_calls(plot(fit, type = "survival", newdata = new))
  expect_equal(legend_text(dc), c("age=50, sex=2, ph.ecog=0", "age=70, sex=1, ph.ecog=2"))
  dc <- drawn_calls(plot(fit, type = "survival", newdata = new, labels = c("A", "B")))
  expect_equal(legend_text(dc), c("A", "B"))
  rownames(new) <- c("young", "old")
  expect_equal(legend_text(drawn_calls(plot(fit, "survival", newdata = new))),
               c("young", "old"))
  fs <- pred_fit("strata")
  expect_equal(legend_text(drawn_calls(plot(fs, "survival", newdata = new[, 1:3]))),
               c("young, sex=2", "old, sex=1"))
  expect_equal(legend_text(drawn_calls(plot(fit, "survival"))),
               c("Fitted, covariates at their means", "Kaplan-Meier"))
  expect_error(plot(fit, newdata = new, labels = "one"), "`labels`")
  expect_error(plot(fit, log = "z"), "`log`")
})

test_that("survfit curves draw with plot() and ggsurvfit, on the values of the fit", {
  fs <- pred_fit("strata")
  sf <- survfit(fs)
  dc <- drawn_calls(plot(sf, col = c("red", "blue")))
  expect_gte(sum(vapply(dc$calls, function(cl) identical(cl$name, "C_plotXY"), TRUE)), 2L)
  skip_if_not_installed("ggsurvfit")
  p <- ggsurvfit::ggsurvfit(sf) + ggsurvfit::add_confidence_interval()
  built <- ggplot2::ggplot_build(p)$data
  curve <- built[[which(vapply(built, function(b) "y" %in% names(b) &&
                                 !"ymin" %in% names(b), TRUE))[1]]]
  ribbon <- built[[which(vapply(built, function(b) "ymin" %in% names(b), TRUE))[1]]]
  expect_equal(curve$y, as.vector(sf$surv))
  # the ribbon is drawn as steps: each limit appears, some twice
  expect_setequal(signif(ribbon$ymin, 10), signif(as.vector(sf$lower), 10))
})

test_that("rows without the strata variables get a curve in every stratum", {
  fs <- pred_fit("strata")
  nd <- data.frame(age = c(50, 70), ph.ecog = 1)
  tt <- c(50, 200, 400)
  drawn <- with_null_device(plot(fs, type = "survival", newdata = nd, times = tt))
  # the same curves as for the rows given with each stratum, row by row
  each <- data.frame(age = rep(nd$age, each = 2), ph.ecog = 1, sex = rep(1:2, 2))
  ref <- predict(fs, each, type = "survival", times = tt)
  expect_equal(length(unique(drawn$curve)), 4L)
  got <- t(vapply(split(drawn$estimate, factor(drawn$curve, unique(drawn$curve))),
                  identity, numeric(3)))
  expect_equal(unname(got), unname(ref), tolerance = 1e-12)
})
