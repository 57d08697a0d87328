# Legal inputs from a coxph user's toolbox that once failed: each case is checked
# against coxph on the same data, or against the fit built the plain way.

library(survival)

test_that("a formula passed down through a function argument rebuilds the fit's rows", {
  d <- pred_lung()
  inner <- function(dat, fml) velmora(fml, data = dat)
  outer <- function(dat) inner(dat, Surv(time, status) ~ age + sex)
  fit <- outer(d)
  # the same model fitted at the top level, where the call's names resolve
  ref <- velmora(Surv(time, status) ~ age + sex, data = d, x = TRUE)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
  expect_equal(dim(model.frame(fit)), c(nrow(d), 3L))
  expect_equal(model.matrix(fit), model.matrix(ref), ignore_attr = TRUE)
  # each of these rebuilds the fit's rows from the data
  expect_equal(predict(fit, type = "expected"), predict(ref, type = "expected"))
  expect_equal(residuals(fit, type = "score"), residuals(ref, type = "score"))
  expect_equal(residuals(fit, type = "schoenfeld"), residuals(ref, type = "schoenfeld"))
  expect_equal(velmora_zph(fit)$table, velmora_zph(ref)$table)
  expect_equal(anova(fit)$Chisq, anova(ref)$Chisq)
  expect_no_warning(tst <- summary(fit)$tests)
  expect_equal(tst, summary(ref)$tests)
  expect_equal(nrow(generics::augment(fit)), nrow(d))
  # coxph reads its own terms in the same situation
  inner_cox <- function(dat, fml) coxph(fml, data = dat)
  cf <- (function(dat) inner_cox(dat, Surv(time, status) ~ age + sex))(d)
  expect_equal(dim(model.frame(fit)), dim(model.frame(cf)))
})

test_that("linear predictors of a stratified fit need no strata in newdata", {
  fs <- pred_fit("strata")
  d <- pred_lung()
  nd <- data.frame(age = c(50, 62, 71), ph.ecog = c(0, 1, 2))
  b <- coef(fs)
  lp_sample <- drop(as.matrix(nd) %*% b) - sum(fs$means * b)
  # coxph at velmora's coefficients, reference "sample"
  cf <- coxph(Surv(time, status) ~ age + ph.ecog + strata(sex), data = d, init = b,
              iter.max = 0)
  expect_equal(unname(predict(cf, nd, type = "lp", reference = "sample")), lp_sample,
               tolerance = 1e-10)
  V <- vcov(fs, which = "beta")
  Xc <- sweep(as.matrix(nd), 2, fs$means)
  se <- sqrt(rowSums((Xc %*% V) * Xc))
  for (ref in c("strata", "sample")) {
    p <- predict(fs, nd, type = "lp", reference = ref, se.fit = TRUE)
    expect_equal(unname(p$fit), lp_sample, tolerance = 1e-10, label = ref)
    expect_equal(unname(p$se.fit), se, tolerance = 1e-10, label = ref)
    expect_equal(unname(predict(fs, nd, type = "risk", reference = ref)), exp(lp_sample),
                 tolerance = 1e-10)
  }
  expect_equal(unname(predict(fs, nd, type = "lp", reference = "zero")),
               drop(as.matrix(nd) %*% b), tolerance = 1e-10)
  tm <- predict(fs, nd, type = "terms")
  expect_equal(unname(rowSums(tm)), lp_sample, tolerance = 1e-10)
})

test_that("the concordance weighs pairs by the case weights and groups by the clusters", {
  d <- pred_lung()
  set.seed(3)
  d$w <- rep(1:3, length.out = nrow(d))
  d$w2 <- stats::runif(nrow(d), 0.5, 2)
  d$inst <- survival::lung$inst[!is.na(survival::lung$ph.ecog)]
  d <- d[!is.na(d$inst), ]
  # each case against coxph at velmora's coefficients, whose concordance uses both
  cases <- list(
    list(Surv(time, status) ~ age + sex, quote(w)),
    list(Surv(time, status) ~ age + sex, quote(w2)),
    list(Surv(time, status) ~ age + sex + cluster(inst), NULL),
    list(Surv(time, status) ~ age + strata(sex) + cluster(inst), quote(w2))
  )
  for (cs in cases) {
    f <- eval(bquote(velmora(.(cs[[1]]), data = d, weights = .(cs[[2]]))))
    cf <- eval(bquote(coxph(.(cs[[1]]), data = d, weights = .(cs[[2]]), init = .(coef(f)),
                            iter.max = 0)))
    a <- concordance(f)
    b <- concordance(cf)
    lab <- paste(deparse(cs[[1]]), deparse(cs[[2]]))
    expect_equal(a$concordance, b$concordance, tolerance = 1e-12, label = lab)
    expect_equal(a$var, b$var, tolerance = 1e-10, label = lab)
    expect_equal(a$count, b$count, tolerance = 1e-12, label = lab)
  }
  # the cluster argument given by the caller still decides
  f <- velmora(Surv(time, status) ~ age + sex + cluster(inst), data = d)
  expect_equal(concordance(f, cluster = seq_len(nrow(d)))$var,
               concordance(coxph(Surv(time, status) ~ age + sex, data = d,
                                 init = coef(f), iter.max = 0))$var, tolerance = 1e-10)
})

test_that("residuals collapse by a grouping of the data's rows under na.exclude", {
  d <- survival::lung
  fit <- velmora(Surv(time, status) ~ age + ph.ecog, data = d, na.action = na.exclude)
  kept <- !is.na(d$ph.ecog)
  g <- d$inst
  g[is.na(g)] <- 0
  for (type in c("martingale", "deviance", "score", "dfbeta")) {
    r <- as.matrix(residuals(fit, type = type))
    # sums of the padded residuals over the data's groups, by rowsum() of the kept rows
    want <- rowsum(r[kept, , drop = FALSE], g[kept], reorder = FALSE)
    got <- as.matrix(residuals(fit, type = type, collapse = g))
    expect_equal(unname(got), unname(want), tolerance = 1e-12, label = type)
    expect_equal(residuals(fit, type = type, collapse = g),
                 residuals(fit, type = type, collapse = g[kept]), label = type)
  }
  expect_error(residuals(fit, collapse = g[-(1:2)]), "one non-missing value per row")
})

test_that("copies of the data's columns beside the formula are not read as new rows", {
  d <- pred_lung()
  n <- nrow(d)
  # vectors of the fit's data in the formula's environment, as a script leaves them
  sex <- d$sex
  age <- d$age
  time <- d$time
  status <- d$status
  kn <- c(55, 65)
  fit <- velmora(Surv(time, status) ~ age + strata(sex), data = d)
  # survfit() without the strata variable: a curve per stratum, as when each stratum
  # is given
  one <- survfit(fit, newdata = data.frame(age = 60), times = c(100, 300))
  each <- survfit(fit, newdata = data.frame(age = 60, sex = 1:2), times = c(100, 300))
  expect_equal(as.vector(one$surv), as.vector(each$surv), tolerance = 1e-12)
  # the covariate or the response is absent from the new rows: an error naming it,
  # not the fit's own values taken for them
  nd <- data.frame(sex = rep(1:2, length.out = n))
  expect_error(predict(fit, nd), "lacks the covariate.*`age`")
  nd$age <- 60
  expect_error(predict(fit, nd, type = "expected"), "needs the response variables")
  # the same with a fit on a subset of the data, and with a single value beside the
  # formula under the name of a column of the data
  fsub <- velmora(Surv(time, status) ~ age + sex, data = d, subset = ph.ecog < 2)
  nd <- data.frame(sex = rep(1:2, length.out = n))
  expect_error(predict(fsub, nd), "lacks the covariate.*`age`")
  age <- 60
  expect_error(predict(fsub, data.frame(sex = 1:2)), "lacks the covariate.*`age`")
  # a constant of the model beside the formula is still read from there
  fk <- velmora(Surv(time, status) ~ splines::bs(age, knots = kn), data = d)
  nd <- data.frame(age = c(50, 60, 70))
  X <- splines::bs(nd$age, knots = kn, Boundary.knots = range(d$age))
  b <- coef(fk)
  expect_equal(unname(predict(fk, nd, reference = "zero")), drop(X %*% b),
               tolerance = 1e-10)
})

test_that("summary(times =) of the curves reports the data's risk sets at any time", {
  # follow-up recorded in whole years (many ties), and counting-process data in strata
  set.seed(2)
  n <- 300
  x <- stats::rnorm(n)
  tev <- ceiling(stats::rexp(n, 0.4 * exp(0.5 * x)))
  cens <- sample(1:6, n, replace = TRUE)
  yr <- data.frame(time = pmin(tev, cens), status = as.integer(tev <= cens), x = x,
                   wt = stats::runif(n, 0.5, 2), grp = rep(1:2, length.out = n))
  fits <- list(
    years = list(velmora(Surv(time, status) ~ x, data = yr),
                 survfit(Surv(time, status) ~ 1, data = yr), c(1, 2, 2.5, 3, 4.7)),
    heart = list(suppressWarnings(velmora(Surv(start, stop, event) ~ age + strata(surgery),
                                          data = heart)),
                 survfit(Surv(start, stop, event) ~ strata(surgery), data = heart),
                 c(5, 30, 100, 500)),
    # sampling weights: the counts are sums of weights, as in a weighted survfit()
    weighted = list(velmora(Surv(time, status) ~ x + strata(grp), data = yr,
                            weights = wt),
                    survfit(Surv(time, status) ~ strata(grp), data = yr,
                            weights = wt),
                    c(1, 2.5, 4)))
  for (nm in names(fits)) {
    f <- fits[[nm]][[1]]
    tt <- fits[[nm]][[3]]
    sf <- survfit(f)
    sm <- summary(sf, times = tt)
    km <- summary(fits[[nm]][[2]], times = tt)
    for (v in c("n.risk", "n.event", "n.censor")) {
      expect_equal(sm[[v]], km[[v]], label = paste(nm, v))
    }
  }
  # the curve on its grid is the fitted curve at those times
  f <- fits$years[[1]]
  sf <- survfit(f)
  k <- seq(1, length(sf$time), length.out = 50)
  ref <- predict(f, data.frame(x = f$means), type = "survival", times = sf$time[k])
  expect_equal(sf$surv[k], as.vector(ref), tolerance = 1e-10)
  # the restricted mean's variance, formed from these counts, is a number
  expect_no_warning(tab <- summary(survfit(fits$years[[1]]), rmean = "common")$table)
  expect_true(is.finite(tab[["se(rmean)"]]))
})

test_that("anova() gives no test for a term whose columns are all aliased", {
  d <- pred_lung()
  d$age2 <- 2 * d$age
  d$one <- 1
  fit <- suppressWarnings(velmora(Surv(time, status) ~ age + sex + age2 + one, data = d))
  tab <- anova(fit)
  expect_equal(tab[c("age2", "one"), "Df"], c(0, 0))
  expect_true(all(is.na(tab[c("age2", "one"), "Pr(>|Chi|)"])))
  # the terms before them are tested as in the fit without the aliased ones
  ref <- anova(velmora(Surv(time, status) ~ age + sex, data = d))
  expect_equal(tab[c("age", "sex"), "Pr(>|Chi|)"], ref[c("age", "sex"), "Pr(>|Chi|)"],
               tolerance = 1e-6)
  small <- velmora(Surv(time, status) ~ age + sex, data = d)
  two <- anova(small, suppressWarnings(velmora(Surv(time, status) ~ age + sex + age2,
                                               data = d)))
  expect_equal(two$Df[2], 0)
  expect_true(is.na(two[["Pr(>|Chi|)"]][2]))
})

test_that("fitted() gives the linear predictors, as for a coxph fit", {
  d <- survival::lung
  fit <- velmora(Surv(time, status) ~ age + ph.ecog + strata(sex), data = d,
                 na.action = na.exclude)
  cf <- coxph(Surv(time, status) ~ age + ph.ecog + strata(sex), data = d,
              na.action = na.exclude, init = coef(fit), iter.max = 0)
  expect_equal(unname(fitted(fit)), unname(fitted(cf)), tolerance = 1e-10)
})

test_that("counting-process data may enter before time 0", {
  # the same follow-up on a time scale shifted to negative entry times
  h <- survival::heart
  shift <- -40
  hs <- transform(h, start = start + shift, stop = stop + shift)
  f0 <- velmora(Surv(start, stop, event) ~ age + transplant, data = h)
  f <- velmora(Surv(start, stop, event) ~ age + transplant, data = hs)
  cf0 <- coxph(Surv(start, stop, event) ~ age + transplant, data = h)
  cf <- coxph(Surv(start, stop, event) ~ age + transplant, data = hs)
  # coxph is unchanged by the shift, and so is velmora
  expect_equal(coef(cf), coef(cf0), tolerance = 1e-10)
  expect_equal(coef(f), coef(f0), tolerance = 1e-10)
  expect_equal(f$lambda, f0$lambda, tolerance = 1e-8)
  expect_equal(residuals(f), residuals(f0), tolerance = 1e-10)
  expect_equal(predict(f, hs[1:5, ], type = "survival"),
               predict(f0, h[1:5, ], type = "survival"), tolerance = 1e-10)
  tt <- c(10, 100, 500)
  expect_equal(baseline_hazard(f, tt + shift)$estimate, baseline_hazard(f0, tt)$estimate,
               tolerance = 1e-10)
  expect_equal(summary(survfit(f), times = tt + shift)$n.risk,
               summary(survfit(f0), times = tt)$n.risk)
  # before the earliest entry no hazard accrues; times before it are refused
  expect_equal(predict(f, hs[1:2, ], type = "cumhaz", times = shift)[, 1], c(0, 0),
               ignore_attr = TRUE)
  expect_error(predict(f, hs[1:2, ], type = "cumhaz", times = shift - 1),
               "before the time origin of the fit")
  # right-censored times are measured from 0
  expect_error(velmora(Surv(stop + shift, event) ~ age, data = h), "must not be negative")
})

test_that("methods that rebuild the fit's rows refuse data changed since the fit", {
  d <- pred_lung()
  fit <- velmora(Surv(time, status) ~ age + sex, data = d)
  calls <- list(quote(predict(fit, type = "expected")),
                quote(residuals(fit, type = "score")),
                quote(residuals(fit, type = "schoenfeld")),
                quote(velmora_zph(fit)),
                quote(anova(fit)))
  # a few rows fewer, and the same rows with a covariate changed
  changes <- list(fewer = function(d) d[-(1:5), ],
                  values = function(d) transform(d, age = age / 2))
  for (nm in names(changes)) {
    d <- changes[[nm]](pred_lung())
    for (cl in calls) {
      expect_error(eval(cl), "changed since it was fitted",
                   label = paste(nm, deparse(cl)))
    }
    expect_warning(summary(fit), "changed since it was fitted")
  }
  # the data as they were: the rebuilt rows are the fit's (expected = status - martingale)
  d <- pred_lung()
  expect_equal(unname(predict(fit, type = "expected")),
               unname(d$status - 1 - residuals(fit)), tolerance = 1e-10)
})

test_that("augment() keeps the rows that na.exclude left out, with missing values", {
  d <- survival::lung
  fit <- velmora(Surv(time, status) ~ age + ph.ecog, data = d, na.action = na.exclude)
  cf <- coxph(Surv(time, status) ~ age + ph.ecog, data = d, na.action = na.exclude,
              init = coef(fit), iter.max = 0)
  au <- augment.velmora(fit, data = d)
  expect_equal(nrow(au), nrow(d))
  expect_equal(which(is.na(au$.fitted)), which(is.na(d$ph.ecog)))
  expect_equal(au$.fitted, unname(predict(cf, type = "lp")), tolerance = 1e-10)
  expect_equal(au$.resid, unname(residuals(fit)))
  # under na.omit the data's rows without a fit are left out
  fo <- velmora(Surv(time, status) ~ age + ph.ecog, data = d)
  expect_equal(nrow(augment.velmora(fo, data = d)), fo$n)
})

test_that("a fit read back where survival is not attached predicts on new data", {
  d <- pred_lung()
  # the formula's environment reaches Surv() and strata() when the fit is made, and
  # no longer afterwards (a fit saved, then read in a session without survival
  # attached)
  tools <- new.env(parent = baseenv())
  for (f in c("Surv", "strata", "cluster")) assign(f, getExportedValue("survival", f), tools)
  e <- new.env(parent = tools)
  e$d <- d
  fit <- eval(quote(velmora::velmora(Surv(time, status) ~ age + strata(sex), data = d)), e)
  rm(list = c("Surv", "strata", "cluster"), envir = tools)
  ref <- velmora(Surv(time, status) ~ age + strata(sex), data = d)
  nd <- data.frame(age = c(50, 70), sex = 1:2, time = c(100, 300), status = 1)
  expect_equal(predict(fit, nd, type = "survival", times = 100),
               predict(ref, nd, type = "survival", times = 100))
  expect_equal(predict(fit, nd, type = "expected"), predict(ref, nd, type = "expected"))
  expect_equal(concordance(fit, newdata = nd)$concordance,
               concordance(ref, newdata = nd)$concordance)
})
