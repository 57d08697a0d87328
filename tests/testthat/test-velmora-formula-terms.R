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
    list(Surv(time, status) ~ age + strata(sex):ph.ecog, "strata()"),
    # a random effect would otherwise be read as the logical or of two columns
    list(Surv(time, status) ~ age + (1 | inst), "(1 | group)")
  )
  for (cs in cases) {
    expect_error(velmora(cs[[1]], data = d), cs[[2]], fixed = TRUE,
                 label = deparse(cs[[1]]))
  }
  # inside I() the bar is the logical or of a covariate, which is fitted
  expect_identical(names(coef(velmora(Surv(time, status) ~ age + I(sex == 1 | age > 70),
                                      data = d))),
                   c("age", "I(sex == 1 | age > 70)TRUE"))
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

test_that("Surv(), strata() and cluster() are read without survival attached", {
  # a formula whose environment does not reach survival, as in a session that only
  # loaded it; coxph() reads such a formula, and so must velmora()
  d <- lung
  d$id <- rep(1:57, length.out = nrow(d))
  fo <- Surv(time, status) ~ age + strata(sex) + cluster(id)
  detached <- fo
  environment(detached) <- new.env(parent = baseenv())
  f_att <- velmora(fo, data = d)
  f_det <- velmora(detached, data = d)
  cx <- coxph(detached, data = d)
  expect_identical(coef(f_det), coef(f_att))
  expect_identical(vcov(f_det), vcov(f_att))
  expect_identical(names(coef(f_det)), names(coef(cx)))
  expect_equal(predict(f_det, newdata = d[1:5, ], type = "survival"),
               predict(f_att, newdata = d[1:5, ], type = "survival"))
  # a function of the user's own is not replaced
  env <- new.env(parent = baseenv())
  env$strata <- function(...) stop("the user's strata()")
  mine <- fo
  environment(mine) <- env
  expect_error(velmora(mine, data = d), "the user's strata")
})

test_that("arguments of coxph that velmora does not take are refused by name", {
  d <- lung
  args <- list(ties = "breslow", method = "efron", tt = function(x, t, ...) x * t,
               id = quote(inst), istate = quote(inst), init = 0.1, nocenter = 0,
               singular.ok = TRUE, iter.max = 5)
  for (nm in names(args)) {
    cl <- as.call(c(list(quote(velmora), Surv(time, status) ~ age, data = quote(d)),
                    args[nm]))
    expect_error(eval(cl), paste0("`", nm, "` is an argument of coxph"), fixed = TRUE,
                 label = nm)
  }
})

test_that("model.matrix() is the covariate design, as for coxph", {
  d <- na.omit(lung[c("time", "status", "age", "sex", "ph.ecog", "inst")])
  fm <- Surv(time, status) ~ age + factor(ph.ecog) + strata(sex) + cluster(inst)
  f <- velmora(fm, data = d)
  cx <- coxph(fm, data = d)
  expect_equal(model.matrix(f), model.matrix(cx), ignore_attr = TRUE)
  expect_identical(colnames(model.matrix(f)), colnames(model.matrix(cx)))
  expect_identical(model.matrix(velmora(fm, data = d, x = TRUE)), model.matrix(f))
  # interactions, factors and subset: coxph's columns, coefficients close to coxph's
  fi <- Surv(time, status) ~ age * sex + factor(ph.ecog)
  vi <- velmora(fi, data = d, subset = age > 50)
  ci <- coxph(fi, data = d, subset = age > 50)
  expect_identical(names(coef(vi)), names(coef(ci)))
  expect_equal(model.matrix(vi), model.matrix(ci), ignore_attr = TRUE)
  expect_lt(max(abs(coef(vi) - coef(ci)) / sqrt(diag(vcov(ci)))), 0.2)
  # terms() leave the clusters out, as coxph's do: drop1() keeps them in every refit
  fc <- velmora(Surv(time, status) ~ age + sex + cluster(inst), data = d)
  cc <- coxph(Surv(time, status) ~ age + sex + cluster(inst), data = d)
  expect_identical(attr(terms(fc), "term.labels"), attr(terms(cc), "term.labels"))
  dr <- drop1(fc)
  expect_identical(rownames(dr), c("<none>", "age", "sex"))
  refit <- velmora(Surv(time, status) ~ sex + cluster(inst), data = d)
  expect_equal(dr["age", "AIC"], AIC(refit), tolerance = 1e-8)
  # survival's basehaz() takes coxph fits only; it stops rather than misreading
  expect_error(basehaz(f), "coxph")
})

test_that("arguments of coxph's methods that velmora's ignore would be are refused", {
  f <- velmora(Surv(time, status) ~ age, data = lung)
  expect_error(survfit(f, ctype = 2), "`ctype` is not an argument")
  expect_error(survfit(f, id = lung$inst), "`id` is not an argument")
  expect_error(predict(f, collapse = lung$inst), "`collapse` is not an argument")
})
