# Terms of a Cox formula that velmora does not fit are refused by name, never turned
# into ordinary covariates.

library(survival)

test_that("unsupported formula terms are refused with a message naming them", {
  d <- lung
  d$id <- rep(1:38, length.out = nrow(d))
  ps <- survival::pspline
  cases <- list(
    list(Surv(time, status) ~ age + frailty(inst), "frailty()"),
    list(Surv(time, status) ~ age + frailty.gaussian(inst), "frailty.gaussian()"),
    list(Surv(time, status) ~ pspline(age), "pspline()"),
    list(Surv(time, status) ~ sex + survival::pspline(age, df = 3), "pspline()"),
    list(Surv(time, status) ~ ridge(age, sex, theta = 1), "ridge()"),
    list(Surv(time, status) ~ age + tt(age), "tt()"),
    list(Surv(time, status) ~ sex * tt(age), "tt()"),
    list(Surv(time, status) ~ age + cluster(id):sex, "cluster()"),
    list(Surv(time, status) ~ age + survival::strata(sex), "strata()"),
    list(Surv(time, status) ~ age + survival::cluster(id), "cluster()"),
    # a penalized term under another name is caught by the class of its columns
    list(Surv(time, status) ~ sex + ps(age), "penalized term"),
    list(Surv(time, status) ~ age + strata(sex):ph.ecog, "strata()")
  )
  for (cs in cases) {
    expect_error(velmora(cs[[1]], data = d), cs[[2]], fixed = TRUE,
                 label = deparse(cs[[1]]))
  }
  expect_error(velmora(Surv(time, status) ~ age + cluster(id), data = d, cluster = id),
               "either by cluster()", fixed = TRUE)
  expect_error(velmora(Surv(time, status) ~ age, data = d, robust = NA), "robust")
})

test_that("cluster() and strata() leave the design and the coefficients unchanged", {
  d <- lung
  d$id <- rep(1:57, length.out = nrow(d))
  f0 <- velmora(Surv(time, status) ~ age + strata(sex), data = d)
  f1 <- velmora(Surv(time, status) ~ age + strata(sex) + cluster(id), data = d)
  expect_identical(names(coef(f1)), "age")
  expect_equal(coef(f1), coef(f0), tolerance = 1e-10)
  expect_equal(vcov(f1, type = "model"), vcov(f0, type = "model"), tolerance = 1e-10)
})
