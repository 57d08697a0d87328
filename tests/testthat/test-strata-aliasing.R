# Covariates that the strata absorb (constant within every stratum, or nested in the
# strata together with other columns) are dropped as coxph drops them, not estimated
# as coefficients that run off to -70 with standard errors of 1e-17.

library(survival)

test_that("columns aliased with the strata are dropped with a warning, as coxph leaves them NA", {
  d <- pred_lung()
  d$k <- ifelse(d$sex == 1, 3, 7)
  # varies within the strata, but only as age does: collinear with age there
  d$age_k <- d$age + 10 * d$sex
  cases <- list(
    Surv(time, status) ~ age + factor(ph.ecog) + strata(ecog2),
    Surv(time, status) ~ age + k + strata(sex),
    Surv(time, status) ~ age + age_k + ph.ecog + strata(sex),
    Surv(time, status) ~ age + sexf + ph.ecog + strata(sex, ecog2))
  for (f in cases) {
    expect_warning(fit <- velmora(f, data = d), "dropped")
    cf <- coxph(f, data = d)
    expect_equal(is.na(coef(fit)), is.na(coef(cf)), label = deparse(f))
    se <- sqrt(diag(vcov(fit)))
    expect_true(all(se > 1e-3 & se < 10))
    ok <- !is.na(coef(cf))
    # the kept coefficients near coxph's (a few tenths of its SE at most)
    se_cox <- sqrt(diag(vcov(cf)))[names(coef(cf))[ok]]
    expect_lt(max(abs(coef(fit)[ok] - coef(cf)[ok]) / se_cox), 0.5)
  }
  # a covariate that varies within the strata stays
  expect_silent(fit <- velmora(Surv(time, status) ~ age + ph.ecog + strata(ecog2),
                               data = d))
  expect_false(anyNA(coef(fit)))
})

test_that("the design centred within strata and its sums of squares are those of the R expressions", {
  # columns of very different magnitudes, strata of unequal sizes
  set.seed(3)
  n <- 3000
  X <- matrix(rnorm(n * 4) * 10^runif(4 * n, -3, 3), n, 4)
  g <- sample(1:7, n, TRUE, prob = 1:7)
  mu <- rowsum(X, g, reorder = TRUE) / tabulate(g, 7)
  dimnames(mu) <- NULL
  cc <- .Call(velmora:::C_strata_centred_columns, X, mu, g)
  Xw <- X - mu[g, , drop = FALSE]
  expect_identical(cc$Xw, Xw)
  expect_identical(cc$ssw, colSums(Xw^2))
  expect_identical(cc$ss, colSums(X^2))
  expect_error(.Call(velmora:::C_strata_centred_columns, X, mu, replace(g, 2, 8L)),
               "`stratum`")
})
