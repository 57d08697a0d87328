# Centring: results do not depend on where the covariates or a constant offset sit, and
# the reference points that users see follow coxph.

library(survival)

centring_data <- function(n = 200, seed = 21) {
  set.seed(seed)
  z <- rnorm(n)
  g <- factor(sample(c("a", "b", "c"), n, replace = TRUE))
  ev <- rexp(n, 0.1 * exp(0.4 * z + 0.5 * (g == "b")))
  cens <- runif(n, 0, 20)
  data.frame(time = pmin(ev, cens), status = as.integer(ev <= cens), z = z, g = g)
}

# Everything a user reads off two fits of the same model, at matching covariate rows.
fit_readings <- function(fit, nd) {
  pdf(NULL)
  on.exit(grDevices::dev.off())
  list(beta = unname(coef(fit)), vcov = unname(vcov(fit)),
       vcov_model = unname(vcov(fit, type = "model")),
       theta_centred = unname(fit$theta_centred), loglik = fit$loglik,
       lp = predict(fit, nd, type = "lp", se.fit = TRUE),
       surv = predict(fit, nd, type = "survival", times = c(2, 8), se.fit = TRUE,
                      interval = "confidence"),
       hazard = predict(fit, nd, type = "hazard", times = 5, se.fit = TRUE),
       survfit = unclass(survfit(fit, times = c(1, 5, 10)))[c("surv", "std.err",
                                                               "lower", "upper")],
       baseline = baseline_hazard(fit, times = c(1, 5), type = "cumhaz",
                                  centered = TRUE)[-1],
       spline = baseline_spline(fit, centered = TRUE)[[1]]$coefficients[-1],
       plot = plot(fit, type = "survival", times = c(1, 5))[-1],
       resid = unname(residuals(fit)))
}

test_that("a covariate far from zero gives the fit and predictions of its centred form", {
  # xbar'beta near 1200: the baseline for covariates at zero is exp(-1200) times the
  # centred one, which used to underflow to zero survival or stop the fit.
  d <- centring_data()
  d$year <- 3000 + d$z
  nd <- d[c(3, 50, 120), ]
  f0 <- velmora(Surv(time, status) ~ z + g, data = d)
  f1 <- velmora(Surv(time, status) ~ year + g, data = d)
  expect_gt(abs(f1$xbar[["year"]] * coef(f1)[["year"]]), 745)
  # the smoothing weight, found only to the tolerances of its search, moves a little
  # with the rounding of the centred column (3000 * eps); at the same weight that
  # rounding is all that differs
  expect_equal(f1$lambda, f0$lambda, tolerance = 1e-4)
  expect_equal(fit_readings(f1, nd), fit_readings(f0, nd), tolerance = 1e-6)
  f1 <- velmora(Surv(time, status) ~ year + g, data = d, lambda = f0$lambda)
  expect_equal(fit_readings(f1, nd), fit_readings(f0, nd), tolerance = 1e-8)
  # the baseline at zero is exp(-xbar'beta) times smaller: zero in double precision
  expect_true(all(f1$theta == 0))
})

test_that("a constant offset only moves the baseline, for any finite offset", {
  d <- centring_data(seed = 22)
  nd <- d[c(3, 50, 120), ]
  f0 <- velmora(Surv(time, status) ~ z + g, data = d)
  r0 <- fit_readings(f0, nd)
  for (o in c(20, 720, 1000, -746, 1e300)) {
    d$o <- o
    nd$o <- o
    fo <- velmora(Surv(time, status) ~ z + g + offset(o), data = d)
    ro <- fit_readings(fo, nd)
    # the linear predictor carries the offset, as coxph's does (and so holds no more
    # than the offset when that is 1e300)
    if (abs(o) < 1e10) {
      expect_equal(ro$lp$fit - o, r0$lp$fit, tolerance = 1e-8, label = paste("lp at", o))
    }
    ro$lp$fit <- r0$lp$fit
    expect_equal(ro, r0, tolerance = 1e-8, label = paste("offset", o))
    expect_equal(fo$lambda, f0$lambda, tolerance = 1e-8)
  }
  # the baseline for no offset is exp(-o) times that of the fit without it
  d$o <- 20
  fo <- velmora(Surv(time, status) ~ z + g + offset(o), data = d)
  h0 <- baseline_hazard(f0, times = c(1, 5), type = "cumhaz")$estimate
  expect_equal(baseline_hazard(fo, times = c(1, 5), type = "cumhaz")$estimate,
               h0 * exp(-20), tolerance = 1e-8)
})

test_that("means, linear predictors and predict(reference =) follow coxph", {
  # coxph run for zero iterations from velmora's coefficients applies its own
  # conventions to the same beta.
  l <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog")])
  l$ph <- droplevels(factor(l$ph.ecog, levels = 0:2))
  l <- l[!is.na(l$ph), ]
  l$bin <- as.integer(l$age > 60)
  l$o <- (l$age - 60) / 100
  nd <- l[c(2, 40, 90, 150), ]
  models <- list(Surv(time, status) ~ age + sex + ph + bin + offset(o),
                 Surv(time, status) ~ age + ph + bin + strata(sex) + offset(o))
  for (fm in models) {
    fit <- velmora(fm, data = l)
    cf <- coxph(fm, data = l, init = coef(fit), control = coxph.control(iter.max = 0))
    lab <- deparse(fm)
    expect_equal(fit$means, cf$means, tolerance = 1e-12, label = lab)
    expect_equal(fit$linear.predictors, unname(cf$linear.predictors), tolerance = 1e-10,
                 label = lab)
    for (ref in c("strata", "sample", "zero")) {
      expect_equal(unname(predict(fit, type = "lp", reference = ref)),
                   unname(predict(cf, type = "lp", reference = ref)), tolerance = 1e-10,
                   label = paste(lab, ref))
      expect_equal(unname(predict(fit, nd, type = "lp", reference = ref)),
                   unname(predict(cf, nd, type = "lp", reference = ref)),
                   tolerance = 1e-10, label = paste(lab, ref, "newdata"))
    }
    # the default is coxph's "strata"
    expect_identical(predict(fit, nd, type = "lp"),
                     predict(fit, nd, type = "lp", reference = "strata"))
  }
})

test_that("the default survfit curve is at coxph's reference, factors at the first level", {
  l <- lung
  l$sex <- factor(l$sex)
  fit <- velmora(Surv(time, status) ~ age + sex, data = l)
  cf <- coxph(Surv(time, status) ~ age + sex, data = l)
  s_default <- summary(survfit(fit, times = 365), times = 365)$surv
  ref_row <- data.frame(age = mean(l$age), sex = factor("1", levels = levels(l$sex)))
  s_ref <- predict(fit, ref_row, type = "survival", times = 365)
  expect_equal(s_default, unname(s_ref[1]), tolerance = 1e-10)
  # close to coxph's curve at its own reference (0.34); the dummy at its mean gave 0.45
  expect_lt(abs(s_default - summary(survfit(cf), times = 365)$surv), 0.05)
})

test_that("the compiled centring of the design gives the values of the R expression", {
  set.seed(3)
  n <- 70000  # two blocks of rows per column
  X <- cbind(rnorm(n, 1e4, 3), rexp(n), rbinom(n, 1, 0.4))
  sc <- c(8192, 2, 1)
  centre <- colMeans(X) / sc
  ref <- X
  for (j in 1:3) ref[, j] <- X[, j] / sc[j] - centre[j]
  X0 <- X + 0
  expect_identical(velmora:::native_centred_design(X, sc, centre), ref)
  expect_identical(velmora:::native_centred_design(X, sc, centre, 3L), ref)
  expect_identical(X, X0)  # the argument is not written
  expect_error(velmora:::native_centred_design(X, sc[1:2], centre), "`scale`")
  expect_error(velmora:::native_centred_design(1:3, 1, 1), "`X`")
})
