# More of a coxph user's toolbox on legal inputs that once failed or misread them:
# each result is checked against coxph on the same data or a plain re-computation.

library(survival)

test_that("concordance() compares stratified fits, and a velmora fit with a coxph one", {
  d <- na.omit(lung[c("time", "status", "age", "ph.karno", "sex")])
  # one covariate each: the linear predictors order the rows as coxph's do (the
  # coefficients have the same signs), so every count and variance is coxph's
  v1 <- velmora(Surv(time, status) ~ age + strata(sex), data = d)
  v2 <- velmora(Surv(time, status) ~ ph.karno + strata(sex), data = d)
  c1 <- coxph(Surv(time, status) ~ age + strata(sex), data = d)
  c2 <- coxph(Surv(time, status) ~ ph.karno + strata(sex), data = d)
  expect_equal(sign(c(coef(v1), coef(v2))), sign(c(coef(c1), coef(c2))))
  ours <- concordance(v1, v2)
  ref <- concordance(c1, c2)
  expect_equal(unname(ours$concordance), unname(ref$concordance), tolerance = 1e-12)
  expect_equal(unname(ours$count), unname(ref$count))
  expect_equal(unname(ours$var), unname(ref$var), tolerance = 1e-10)
  # a velmora fit beside a coxph one, each as it is alone
  mixed <- concordance(v1, c2)
  expect_equal(unname(mixed$concordance),
               c(concordance(v1)$concordance, concordance(c2)$concordance))
  expect_equal(unname(mixed$count[2, ]), unname(colSums(concordance(c2)$count)))
})

test_that("model.matrix() and model.frame() read the rows of `data` when it is given", {
  d <- lung
  fit <- velmora(Surv(time, status) ~ age + ph.karno + factor(ph.ecog), data = d)
  cf <- coxph(Surv(time, status) ~ age + ph.karno + factor(ph.ecog), data = d)
  # a few rows, one with a missing covariate, not every factor level among them
  i <- which(is.na(d$ph.karno))[1]
  nd <- d[c(1:3, i, 12), ]
  mm <- model.matrix(fit, data = nd)
  expect_equal(mm, model.matrix(cf, data = nd), ignore_attr = TRUE)
  expect_equal(colnames(mm), names(coef(fit)))
  # the covariates alone suffice, as for coxph
  nd_x <- nd[c("age", "ph.karno", "ph.ecog")]
  expect_equal(model.matrix(fit, data = nd_x), mm)
  # the frame of the rows, with the fit's missing-value action
  expect_equal(model.frame(fit, data = nd[-4, ]), model.frame(cf, data = nd[-4, ]),
               ignore_attr = TRUE)
  expect_equal(nrow(model.frame(fit, data = nd)), 4L)
  # without `data`: the fit's own rows, as before
  expect_equal(nrow(model.matrix(fit)), fit$n)
  expect_equal(nrow(model.frame(fit, data = NULL)), fit$n)
  expect_error(model.matrix(fit, data = as.matrix(nd_x)), "`data` must be a data frame")
})

test_that("velmora_zph() refuses a transform that is constant over the events", {
  set.seed(2)
  d <- data.frame(x = rnorm(40), t = rexp(40) + 2, e = 0)
  d$t[1:6] <- 1
  d$e[1:6] <- 1
  fit <- velmora(Surv(t, e) ~ x, data = d)
  for (tr in c("km", "identity", "rank")) {
    expect_error(velmora_zph(fit, transform = tr), "one value at every event time")
  }
  # two distinct event times are enough for the test
  d$t[4:6] <- 1.5
  zp <- velmora_zph(update(fit, data = d), transform = "identity")
  expect_true(all(is.finite(zp$table[, "chisq"])))
})

test_that("summary(scale =), coef(complete =) and vcov(complete =) act as for coxph", {
  d <- na.omit(lung[c("time", "status", "age", "sex", "ph.karno")])
  fit <- suppressWarnings(
    velmora(Surv(time, status) ~ age + sex + I(2 * age) + ph.karno, data = d))
  cf <- suppressWarnings(
    coxph(Surv(time, status) ~ age + sex + I(2 * age) + ph.karno, data = d))
  # hazard ratios per 10 years of age, per 10 points of the score
  sc <- c(10, 1, 1, 10)
  b <- coef(fit)
  se <- rep(NA_real_, 4)
  se[!is.na(b)] <- sqrt(diag(vcov(fit)))
  z <- qnorm(0.95)
  want <- cbind(exp(sc * b), exp(-sc * b), exp(sc * (b - z * se)), exp(sc * (b + z * se)))
  got <- summary(fit, conf.int = 0.9, scale = sc)$conf.int
  expect_equal(unname(got), unname(want), tolerance = 1e-12)
  expect_equal(rownames(got), rownames(summary(cf, conf.int = 0.9, scale = sc)$conf.int))
  expect_equal(summary(fit, scale = 1)$conf.int, summary(fit)$conf.int)
  expect_error(summary(fit, scale = 1:2), "`scale`")
  # the aliased coefficient: dropped, or an NA row and column where coxph has them
  expect_equal(coef(fit, complete = FALSE), b[!is.na(b)])
  full <- vcov(fit, complete = TRUE)
  # (coxph puts zeros there; NA keeps a variance of zero from being read as known)
  expect_equal(dimnames(full), dimnames(vcov(cf)))
  expect_equal(which(is.na(full[3, ])), 1:4, ignore_attr = TRUE)
  expect_equal(sum(is.na(full)), 7L)
  expect_equal(full[!is.na(b), !is.na(b)], vcov(fit))
  all <- vcov(fit, which = "all", complete = TRUE)
  expect_equal(all[-3, -3], vcov(fit, which = "all"))
  expect_true(all(is.na(all[3, ])))
  expect_error(vcov(fit, complete = NA), "`complete`")
})

test_that("arguments the methods do not take are refused by name, not ignored", {
  fit <- velmora(Surv(time, status) ~ age + sex, data = lung)
  calls <- list(
    summary = quote(summary(fit, digits = 3)),
    coef = quote(coef(fit, foo = 1)),
    vcov = quote(vcov(fit, foo = 1)),
    confint = quote(confint(fit, foo = 1)),
    anova = quote(anova(fit, foo = 1)),
    # not an argument of concordance() for a coxph fit either
    concordance = quote(concordance(fit, reverse = FALSE)))
  for (nm in names(calls)) {
    arg <- names(calls[[nm]])[3L]
    expect_error(eval(calls[[nm]]), paste0("`", arg, "` is not an argument"),
                 label = nm)
  }
})

test_that("plot() of velmora_zph() takes a model term's name for its coefficients", {
  d <- na.omit(lung[c("time", "status", "age", "ph.ecog")])
  d$ecog <- factor(d$ph.ecog)
  skip_if_not(capabilities("png"))
  zp <- velmora_zph(velmora(Surv(time, status) ~ age + ecog, data = d))
  pages <- function(var) {
    dir <- tempfile()
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE))
    grDevices::png(file.path(dir, "p%03d.png"))
    plot(zp, var = var)
    grDevices::dev.off()
    length(list.files(dir))
  }
  # one panel per coefficient of the term, as for the coefficients named one by one
  expect_equal(pages("ecog"), length(grep("^ecog", colnames(zp$y))))
  expect_equal(pages(c("age", "ecog2")), 2L)
  expect_error(plot(zp, var = "sex"), "name its terms \\(age, ecog\\)")
})

test_that("partial residuals are coxph's terms at the fit's coefficients plus its own martingales", {
  d <- lung
  d$ecog <- factor(d$ph.ecog)
  cases <- list(plain = list(Surv(time, status) ~ age + ecog, na.omit),
                strata = list(Surv(time, status) ~ age + ecog + strata(sex), na.exclude))
  for (nm in names(cases)) {
    fo <- cases[[nm]][[1]]
    fit <- velmora(fo, data = d, na.action = cases[[nm]][[2]])
    cf <- coxph(fo, data = d, na.action = cases[[nm]][[2]], init = coef(fit),
                iter.max = 0)
    pr <- residuals(fit, type = "partial")
    # the same layout as coxph's, NA rows of na.exclude included
    expect_equal(dimnames(pr), dimnames(residuals(cf, type = "partial")), label = nm)
    expect_equal(pr - residuals(fit), predict(cf, type = "terms"), tolerance = 1e-8,
                 ignore_attr = TRUE, label = nm)
  }
  g <- rep(1:20, length.out = fit$n)
  expect_equal(residuals(fit, type = "partial", collapse = g),
               rowsum(na.omit(pr), g, reorder = FALSE), ignore_attr = TRUE)
})

test_that("tests and diagnostics do not depend on the units or the origin of a covariate", {
  d <- na.omit(lung[c("time", "status", "age", "sex")])
  ref <- velmora(Surv(time, status) ~ age + sex, data = d)
  # the same model with age in other units or from another origin: the tests and the
  # residuals are the same numbers (a singular-system error or NA before)
  for (tr in list(scale = function(a) a * 1e10, shift = function(a) a + 1e10)) {
    dd <- d
    dd$age <- tr(d$age)
    fit <- velmora(Surv(time, status) ~ age + sex, data = dd)
    expect_equal(velmora_zph(fit)$table, velmora_zph(ref)$table, tolerance = 1e-6)
    expect_equal(summary(fit)$tests, summary(ref)$tests, tolerance = 1e-6)
    expect_equal(generics::glance(fit)$statistic.wald, generics::glance(ref)$statistic.wald,
                 tolerance = 1e-6)
    expect_equal(residuals(fit, type = "dfbeta")[, 2], residuals(ref, type = "dfbeta")[, 2],
                 tolerance = 1e-6)
  }
  # a changed column is still told from rounding
  dd$age[1] <- dd$age[1] + 1
  expect_error(residuals(fit, type = "score"), "changed since it was fitted")
})

test_that("concordance() of fits given by value names them by place", {
  d <- na.omit(lung[c("time", "status", "age", "sex")])
  fits <- lapply(c("age", "sex"), function(v) {
    velmora(stats::reformulate(v, quote(Surv(time, status))), data = d)
  })
  cc <- do.call(concordance, fits)
  expect_equal(names(cc$concordance), c("fit 1", "fit 2"))
  # the same numbers as with the fits named in the call
  a <- fits[[1]]
  b <- fits[[2]]
  named <- concordance(a, b)
  expect_equal(names(named$concordance), c("a", "b"))
  expect_equal(unname(cc$concordance), unname(named$concordance))
  expect_equal(unname(cc$var), unname(named$var))
  # the printed call shows the labels, not the fits deparsed
  expect_lt(sum(nchar(utils::capture.output(print(cc)))), 2000)
})

test_that("summary(data.frame = TRUE) of survfit() curves of new rows, as for coxph", {
  d <- na.omit(lung[c("time", "status", "age", "sex", "ph.ecog")])
  d$ecog <- factor(d$ph.ecog)
  nd <- data.frame(age = c(60, 70, 80), ecog = c("0", "1", "2"))
  tt <- c(100, 200)
  for (fo in list(Surv(time, status) ~ age + ecog,
                  Surv(time, status) ~ age + ecog + strata(sex))) {
    fit <- velmora(fo, data = d)
    # (the curves on a grid holding the times asked for)
    ours <- summary(survfit(fit, newdata = nd, times = tt), times = tt,
                    data.frame = TRUE)
    theirs <- summary(survfit(coxph(fo, data = d), newdata = nd), times = tt,
                      data.frame = TRUE)
    expect_equal(names(ours), names(theirs))
    expect_equal(ours[c("time", "age", "ecog")], theirs[c("time", "age", "ecog")],
                 ignore_attr = TRUE)
    # each row the curve of its covariates (and stratum) at its time
    nd_long <- ours[c("age", "ecog")]
    if (!is.null(ours$strata)) nd_long$sex <- as.integer(sub("sex=", "", ours$strata))
    want <- vapply(seq_len(nrow(ours)), function(i) {
      predict(fit, nd_long[i, , drop = FALSE], type = "survival", times = ours$time[i])
    }, 1)
    expect_equal(ours$surv, want, tolerance = 1e-10)
  }
})

test_that("confint() of a fit with one coefficient", {
  # (a one-row coefficient table lost its names, and every limit was NA)
  cases <- list(model = velmora(Surv(time, status) ~ age, data = lung),
                cluster = velmora(Surv(time, status) ~ age + cluster(inst), data = lung))
  for (nm in names(cases)) {
    fit <- cases[[nm]]
    se <- sqrt(diag(vcov(fit)))
    z <- qnorm(0.95)
    want <- cbind(coef(fit) - z * se, coef(fit) + z * se)
    expect_equal(unname(confint(fit, level = 0.9)), unname(want), label = nm)
    expect_equal(confint(fit, "age", level = 0.9), confint(fit, 1, level = 0.9),
                 label = nm)
  }
})

test_that("a single distinct event time gives a finite fit at any smoothing weight", {
  # every event at t = 1, every censoring after 2: neither the likelihood nor the
  # penalty curbs a straight-line hazard vanishing at 1, and a Newton step along it
  # once grew the baseline to 1e30 (survival 0 everywhere, log-likelihood -1e32)
  set.seed(2)
  d <- data.frame(x = rnorm(60), z = rbinom(60, 1, 0.5), t = rexp(60) + 2, e = 0)
  d$t[1:12] <- 1
  d$e[1:12] <- 1
  km <- summary(survfit(Surv(t, e) ~ 1, data = d), times = 3)$surv
  br <- coxph(Surv(t, e) ~ x + z, data = d, ties = "breslow")
  fits <- list(chosen = velmora(Surv(t, e) ~ x + z, data = d),
               lambda_0.6 = velmora(Surv(t, e) ~ x + z, data = d, lambda = 0.6),
               lambda_0.9 = velmora(Surv(t, e) ~ x + z, data = d, lambda = 0.9))
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    expect_gt(logLik(fit), -60, label = nm)
    expect_lt(max(coef(fit, "theta")), 10, label = nm)
    s3 <- summary(survfit(fit, newdata = data.frame(x = 0, z = 0)), times = 3)$surv
    expect_equal(s3, km, tolerance = 0.1, label = nm)
    expect_lt(max(abs(coef(fit) - coef(br)) / sqrt(diag(vcov(br)))), 1, label = nm)
  }
})

test_that("anova() of fits whose strata are not nested is refused", {
  d <- na.omit(lung[c("time", "status", "age", "sex", "ph.karno")])
  by_strata <- velmora(Surv(time, status) ~ age + strata(sex), data = d)
  by_term <- velmora(Surv(time, status) ~ age + sex, data = d)
  # a baseline per sex holds proportional baselines as a special case, not the other
  # way round: the "test" of the term against the strata came out with Chisq < 0
  expect_error(anova(by_strata, by_term), "its strata")
  # a single baseline is nested in one per stratum
  small <- velmora(Surv(time, status) ~ age, data = d)
  big <- velmora(Surv(time, status) ~ age + ph.karno + strata(sex), data = d)
  tab <- anova(small, big)
  expect_equal(tab$Chisq[2], 2 * (big$loglik - small$loglik))
  # the strata alone add baselines, and their edf, to the same coefficients
  split <- velmora(Surv(time, status) ~ age + strata(sex), data = d)
  tab <- anova(small, split)
  expect_equal(tab$Chisq[2], 2 * (split$loglik - small$loglik))
  expect_equal(tab$Df[2], split$df - small$df)
})

test_that("concordance() of a stratified fit with its counts pooled over the strata", {
  # (survival's concordancefit() stops on keepstrata = FALSE with strata, for coxph too)
  d <- na.omit(lung[c("time", "status", "age", "sex")])
  fit <- velmora(Surv(time, status) ~ age + strata(sex), data = d)
  per <- concordance(fit)
  for (ks in list(FALSE, 1)) {
    pooled <- concordance(fit, keepstrata = ks)
    expect_equal(pooled$count, colSums(per$count))
    expect_equal(pooled$concordance, per$concordance)
    expect_equal(pooled$var, per$var)
  }
  expect_equal(dim(concordance(fit, keepstrata = 2)$count), c(2L, 5L))
  expect_error(concordance(fit, keepstrata = "a"), "`keepstrata`")
})

test_that("augment() refuses residual and prediction types without one value per row", {
  fit <- velmora(Surv(time, status) ~ age + ph.karno, data = lung, na.action = na.exclude)
  # (a matrix of residuals or terms stopped with "invalid argument to unary operator")
  for (tr in c("score", "dfbeta", "schoenfeld", "partial")) {
    expect_error(generics::augment(fit, type.residuals = tr), "`type.residuals` must be one of",
                 label = tr)
  }
  expect_error(generics::augment(fit, type.predict = "terms"), "`type.predict` must be one of")
  # the per-row types as residuals() and predict() give them on the fit's rows
  a <- generics::augment(fit, type.residuals = "deviance", type.predict = "risk")
  expect_equal(a$.resid, unname(stats::na.omit(residuals(fit, type = "deviance"))),
               ignore_attr = TRUE)
  expect_equal(a$.fitted, unname(stats::na.omit(predict(fit, type = "risk"))),
               ignore_attr = TRUE)
})
