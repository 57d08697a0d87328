# Transformations of the data that must leave the fit unchanged, or change it in a
# known way.

library(survival)

tight <- velmora_control(smooth_tol = 1e-8, tol = 1e-9)

same_fit <- function(a, b, tolerance = 1e-6) {
  expect_equal(unname(coef(a)), unname(coef(b)), tolerance = tolerance)
  expect_equal(unname(a$theta), unname(b$theta), tolerance = tolerance)
  expect_equal(a$loglik, b$loglik, tolerance = tolerance)
  expect_equal(a$lambda, b$lambda, tolerance = 1e-4)
}

test_that("counting-process data split at arbitrary times fit as the unsplit data", {
  d <- na.omit(lung[, c("time", "status", "age", "sex")])
  d$id <- seq_len(nrow(d))
  split <- survSplit(Surv(time, status) ~ ., data = d, cut = c(45.5, 170, 333, 600),
                     episode = "ep")
  expect_gt(nrow(split), nrow(d))
  whole <- velmora(Surv(time, status) ~ age + sex, data = d, control = tight)
  parts <- velmora(Surv(tstart, time, status) ~ age + sex, data = split,
                   control = tight)
  same_fit(whole, parts)
  expect_equal(unname(vcov(whole, type = "model")), unname(vcov(parts, type = "model")),
               tolerance = 1e-5)
  # martingale residuals add up over the pieces of a subject
  expect_equal(unname(rowsum(residuals(parts), split$id)[, 1]), unname(residuals(whole)),
               tolerance = 1e-6)
})

test_that("a single stratum gives the fit without strata", {
  d <- lung
  d$one <- "all"
  plain <- velmora(Surv(time, status) ~ age + sex, data = d, control = tight)
  strat <- velmora(Surv(time, status) ~ age + sex + strata(one), data = d,
                   control = tight)
  same_fit(plain, strat)
  expect_equal(strat$strata_levels, "all")
})

test_that("an offset c * x with x in the model moves the coefficient of x by -c", {
  for (c0 in c(0.02, -0.5)) {
    base <- velmora(Surv(time, status) ~ age + sex, data = lung, control = tight)
    off <- velmora(Surv(time, status) ~ age + sex + offset(c0 * age), data = lung,
                   control = tight)
    expect_equal(unname(coef(off)), unname(coef(base) - c(c0, 0)), tolerance = 1e-6)
    # the baseline for x = 0 and zero offset is the same function
    expect_equal(unname(off$theta), unname(base$theta), tolerance = 1e-6)
    expect_equal(unname(sqrt(diag(vcov(off)))), unname(sqrt(diag(vcov(base)))),
                 tolerance = 1e-5)
  }
})

test_that("changing the time unit rescales the baseline and nothing else", {
  d <- lung
  d$years <- d$time / 365.25
  days <- velmora(Surv(time, status) ~ age + sex, data = d)
  years <- velmora(Surv(years, status) ~ age + sex, data = d)
  expect_equal(coef(years), coef(days), tolerance = 1e-6)
  expect_equal(years$lambda, days$lambda, tolerance = 1e-4)
  tt <- c(30, 200, 500)
  H_days <- velmora:::basis_values(days$basis, tt)$Psi %*% days$theta
  H_years <- velmora:::basis_values(years$basis, tt / 365.25)$Psi %*% years$theta
  expect_equal(H_years, H_days, tolerance = 1e-6)
})

test_that("event codings 0/1, FALSE/TRUE and 1/2 give the same fit", {
  d <- lung
  d$ev01 <- d$status - 1L
  d$evlgl <- d$status == 2L
  ref <- velmora(Surv(time, ev01) ~ age + sex, data = d)
  for (fit in list(velmora(Surv(time, evlgl) ~ age + sex, data = d),
                   velmora(Surv(time, status) ~ age + sex, data = d))) {
    expect_equal(coef(fit), coef(ref))
    expect_equal(fit$theta, ref$theta)
  }
})
