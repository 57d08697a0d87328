# Case weights: whole numbers act as repeated rows; other weights are sampling weights
# with sandwich standard errors, as for coxph.

library(survival)

test_that("whole-number weights give the fit to the repeated rows", {
  d <- na.omit(lung[c("time", "status", "age", "sex", "ph.ecog")])
  set.seed(3)
  d$w <- sample(1:3, nrow(d), replace = TRUE)
  d$off <- rnorm(nrow(d), sd = 0.1)
  dr <- d[rep(seq_len(nrow(d)), d$w), ]
  cases <- list(Surv(time, status) ~ age + sex + ph.ecog,
                Surv(time, status) ~ age + strata(sex) + offset(off),
                Surv(time, status) ~ 1)
  for (fm in cases) {
    fw <- velmora(fm, data = d, weights = w)
    fr <- velmora(fm, data = dr)
    lab <- deparse(fm)
    # the same computation on the same numbers, up to rounding of sums in another order
    expect_equal(fw$lambda, fr$lambda, tolerance = 1e-8, label = lab)
    expect_equal(coef(fw, "all"), coef(fr, "all"), tolerance = 1e-8, label = lab)
    expect_equal(fw$loglik, fr$loglik, tolerance = 1e-8, label = lab)
    expect_equal(fw$edf, fr$edf, tolerance = 1e-8, label = lab)
    expect_equal(vcov(fw, type = "model", which = "all"),
                 vcov(fr, type = "model", which = "all"), tolerance = 1e-8, label = lab)
    expect_false(fw$robust)
    expect_equal(predict(fw, type = "lp"), predict(fr, type = "lp")[!duplicated(
      rep(seq_len(nrow(d)), d$w))], tolerance = 1e-8, ignore_attr = TRUE, label = lab)
    expect_equal(summary(survfit(fw), times = c(100, 300))$surv,
                 summary(survfit(fr), times = c(100, 300))$surv, tolerance = 1e-8,
                 label = lab)
  }
  # the summary tests too: the null model of the weighted fit is the weighted null fit
  fw <- velmora(cases[[1]], data = d, weights = w)
  f0 <- velmora(Surv(time, status) ~ 1, data = d, weights = w, lambda = fw$lambda)
  expect_equal(summary(fw)$tests[1, 1], 2 * (fw$loglik - f0$loglik), tolerance = 1e-6)
  fr <- velmora(cases[[1]], data = dr)
  expect_equal(summary(fw, type = "model")$tests[, 1],
               summary(fr, type = "model")$tests[, 1], tolerance = 1e-8)
})

test_that("sampling weights agree with coxph: coefficients within 0.1 SE, robust SEs 10%", {
  d <- na.omit(lung[c("time", "status", "age", "sex", "ph.ecog")])
  set.seed(4)
  d$sw <- runif(nrow(d), 0.2, 3)
  d$se <- rexp(nrow(d))
  for (w in c("sw", "se")) {
    fv <- velmora(Surv(time, status) ~ age + sex + ph.ecog, data = d, weights = d[[w]])
    fc <- coxph(Surv(time, status) ~ age + sex + ph.ecog, data = d, weights = d[[w]])
    expect_true(fv$robust)
    se <- sqrt(diag(vcov(fc)))
    expect_true(all(abs(coef(fv) - coef(fc)) / se < 0.1),
                label = paste(format((coef(fv) - coef(fc)) / se), collapse = " "))
    ratio <- sqrt(diag(vcov(fv))) / se
    expect_true(all(abs(ratio - 1) < 0.1), label = paste(format(ratio), collapse = " "))
  }
  expect_output(print(summary(fv)), "sandwich")
})

test_that("sampling weights: scale invariance, and clusters of weighted rows", {
  sim <- simulate_survival(400, c(0.6, -0.8), seed = 5)
  set.seed(5)
  ds <- data.frame(time = sim$time, status = sim$status, x1 = sim$x[, 1],
                   x2 = sim$x[, 2], sw = rexp(400), id = rep(1:100, each = 4))
  # weights times c with kappa times c maximise c times the same criterion
  f1 <- velmora(Surv(time, status) ~ x1 + x2, data = ds, weights = sw, lambda = 0.2)
  k2 <- 2.5 * 0.2 / 0.8
  f2 <- velmora(Surv(time, status) ~ x1 + x2, data = ds, weights = 2.5 * sw,
                lambda = k2 / (1 + k2))
  expect_equal(coef(f2, "all"), coef(f1, "all"), tolerance = 1e-7)
  expect_equal(vcov(f2), vcov(f1), tolerance = 1e-6)
  expect_equal(vcov(f2, type = "model"), vcov(f1, type = "model") / 2.5,
               tolerance = 1e-6)
  # with clusters the weighted scores are summed per cluster
  fv <- velmora(Surv(time, status) ~ x1 + x2, data = ds, weights = sw, cluster = id)
  fc <- coxph(Surv(time, status) ~ x1 + x2, data = ds, weights = sw, cluster = id)
  ratio <- sqrt(diag(vcov(fv))) / sqrt(diag(vcov(fc)))
  expect_true(all(abs(ratio - 1) < 0.1), label = paste(format(ratio), collapse = " "))
})

test_that("the null model of the weighted tests is the weighted null fit", {
  # weights Exp(1) on a Weibull design: from the fit's baseline the null solve once
  # ended with the last coefficient at the floor against its gradient
  d <- weighted_weibull(2037)
  f <- velmora(Surv(time, status) ~ x1 + x2, data = d, weights = w)
  f0 <- velmora(Surv(time, status) ~ 1, data = d, weights = w, lambda = f$lambda)
  tab <- summary(f, type = "model")$tests
  expect_equal(tab[1, 1], 2 * (f$loglik - f0$loglik), tolerance = 1e-6)
  cs <- summary(coxph(Surv(time, status) ~ x1 + x2, data = d, weights = w))
  expect_equal(tab[c(1, 3), 1], c(cs$logtest[[1]], cs$sctest[[1]]), tolerance = 0.05,
               ignore_attr = TRUE)
})

test_that("the null model sits at the bounded maximum where coefficients reach the floor", {
  # designs with no events over a stretch of time: the null fit of the tests (from the
  # fit's baseline) and the intercept-only fit (from a constant one) once ended at
  # different points, one of them with a coefficient held at the floor against its
  # gradient or still growing from it (likelihood ratios 48.5 against 69.5, 12.5
  # against 115.7)
  for (case in list(c(12, 8), c(30, 10), c(6, 10))) {
    d <- weighted_weibull(case[1], 300, NULL, gap = TRUE)
    f <- velmora(Surv(time, status) ~ x1 + x2, data = d, weights = w, df = case[2])
    f0 <- velmora(Surv(time, status) ~ 1, data = d, weights = w, lambda = f$lambda,
                  df = case[2])
    tab <- summary(f, type = "model")$tests
    expect_equal(tab[1, 1], 2 * (f$loglik - f0$loglik), tolerance = 1e-6,
                 label = paste(case, collapse = " "))
  }
})

test_that("weights are checked", {
  d <- lung
  d$neg <- -1
  d$bad <- NA
  d$bad[-1] <- 1
  expect_error(velmora(Surv(time, status) ~ age, data = d, weights = neg), "weights")
  expect_warning(velmora(Surv(time, status) ~ age, data = d, cluster = inst,
                         robust = FALSE), "ignored")
})

test_that("a weighted fit of many tied events is the same for any order of the rows", {
  # more events than the smoothing search takes one by one: they are grouped by time,
  # and a group boundary falls inside a run of tied times, whose weights differ
  set.seed(4)
  n <- 3000
  d <- data.frame(x = rnorm(n), g = sample(1:3, n, TRUE), w = rpois(n, 1) + 1)
  d$time <- round(rexp(n, exp(0.4 * d$x)), 2) + 0.01
  d$status <- rbinom(n, 1, 0.8)
  o <- sample(n)
  for (f in c(Surv(time, status) ~ x, Surv(time, status) ~ x + strata(g))) {
    a <- velmora(f, data = d, weights = w)
    b <- velmora(f, data = d[o, ], weights = w)
    expect_equal(coef(b), coef(a), tolerance = 1e-10)
    expect_equal(b$loglik, a$loglik, tolerance = 1e-12)
    expect_equal(b$kappa, a$kappa, tolerance = 1e-9)
  }
})
