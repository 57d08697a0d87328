# Methods of a fit: printing, coefficients, likelihood, residuals, model handling.

library(survival)

fit <- velmora(Surv(time, status) ~ age + sex, data = lung)

test_that("print and summary show the coefficient table and the smoothing", {
  out <- capture.output(print(fit))
  expect_true(any(grepl("age", out)) && any(grepl("edf", out)))
  s <- summary(fit)
  expect_equal(unname(s$coefficients[, "coef"]), unname(coef(fit)))
  expect_equal(unname(s$coefficients[, "se(coef)"]), unname(sqrt(diag(vcov(fit)))))
  expect_equal(unname(s$coefficients[, "Pr(>|z|)"]),
               unname(2 * pnorm(-abs(coef(fit) / sqrt(diag(vcov(fit)))))))
  # laid out as coxph's summary: the table's columns, the tests as c(test, df, pvalue)
  cs <- summary(coxph(Surv(time, status) ~ age + sex, data = lung, robust = TRUE))
  ss <- summary(update(fit, robust = TRUE), type = "sandwich")
  expect_identical(colnames(ss$coefficients), colnames(cs$coefficients))
  expect_identical(colnames(s$coefficients), colnames(cs$coefficients)[-4])
  b <- coef(fit)
  wald <- sum(b * solve(vcov(fit, type = "model"), b))
  expect_equal(s$waldtest, c(test = wald, df = 2, pvalue = pchisq(wald, 2,
                                                                 lower.tail = FALSE)))
  for (k in c("logtest", "waldtest", "sctest")) {
    expect_identical(names(s[[k]]), names(cs[[k]]), label = k)
    # the same tests, on the same data, as coxph's (df and size)
    expect_equal(s[[k]][["df"]], cs[[k]][["df"]], label = k)
    expect_equal(s[[k]][["test"]], cs[[k]][["test"]], tolerance = 0.1, label = k)
  }
  expect_identical(names(ss$robscore), names(cs$robscore))
  expect_equal(unname(s$conf.int[, 3:4]), unname(exp(confint(fit))))
  expect_equal(colnames(s$conf.int), c("exp(coef)", "exp(-coef)", "lower .95",
                                       "upper .95"))
  out <- capture.output(print(s))
  for (what in c("lambda", "edf", "events", "Convergence", "sandwich")) {
    expect_true(any(grepl(what, out)), label = what)
  }
  sm <- summary(fit, type = "model", conf.int = 0.9)
  expect_equal(unname(sm$coefficients[, "se(coef)"]),
               unname(sqrt(diag(vcov(fit, type = "model")))))
  expect_equal(colnames(sm$conf.int)[3], "lower .9")
})

test_that("coef and confint select the parts asked for", {
  expect_named(coef(fit), c("age", "sex"))
  expect_length(coef(fit, "theta"), length(fit$theta))
  expect_equal(coef(fit, "all"), c(coef(fit), fit$theta))
  ci <- confint(fit, "sex", level = 0.9)
  se <- sqrt(vcov(fit)["sex", "sex"])
  expect_equal(unname(ci[1, ]), unname(coef(fit)["sex"] + c(-1, 1) * qnorm(0.95) * se))
  expect_equal(confint(fit, 2), confint(fit)["sex", , drop = FALSE])
  expect_error(confint(fit, "nope"), "parm")
  expect_equal(dim(vcov(fit, which = "theta")), rep(length(fit$theta), 2))
})

test_that("logLik, AIC and BIC use the likelihood recomputed from the estimates", {
  d <- lung$status - 1
  bv <- velmora:::basis_values(fit$basis, lung$time)
  eta <- as.vector(as.matrix(lung[, c("age", "sex")]) %*% coef(fit))
  l <- sum(d * (log(bv$psi %*% fit$theta) + eta)) - sum((bv$Psi %*% fit$theta) * exp(eta))
  ll <- logLik(fit)
  expect_equal(as.numeric(ll), l, tolerance = 1e-10)
  expect_equal(attr(ll, "df"), 2 + fit$edf)
  expect_equal(AIC(fit), -2 * l + 2 * (2 + fit$edf), tolerance = 1e-10)
  expect_equal(BIC(fit), -2 * l + log(sum(d)) * (2 + fit$edf), tolerance = 1e-10)
  expect_equal(nobs(fit), sum(d))
  # the penalized likelihood the fit maximises
  expect_equal(fit$ploglik, l - fit$kappa * sum(fit$theta_centred *
                                                 (fit$penalty %*% fit$theta_centred)),
               tolerance = 1e-10)
})

test_that("martingale residuals solve the score equations of an unpenalized fit", {
  flat <- velmora(Surv(time, status) ~ age + sex, data = lung, lambda = 0, df = 6,
                  tol = 1e-10)
  r <- residuals(flat)
  X <- as.matrix(lung[, c("age", "sex")])
  # score for beta: sum_i x_i (d_i - w_i) = 0; for the baseline scale: sum r_i = 0
  expect_lt(max(abs(crossprod(X, r))), 1e-4 * sum(abs(X)))
  expect_lt(abs(sum(r)), 1e-5 * length(r))
  dev <- residuals(flat, "deviance")
  d <- lung$status - 1
  expect_equal(sign(dev), sign(r))
  expect_equal(dev^2, -2 * (r + ifelse(d == 1, log(d - r), 0)), tolerance = 1e-10)
  expect_equal(unname(residuals(fit)), fit$residuals)
})

test_that("formula, model.frame and update reproduce the model", {
  expect_equal(formula(fit), Surv(time, status) ~ age + sex, ignore_attr = TRUE)
  mf <- model.frame(fit)
  expect_equal(nrow(mf), nrow(lung))
  kept <- velmora(Surv(time, status) ~ age + sex, data = lung, model = TRUE, x = TRUE)
  expect_identical(model.frame(kept), kept$model)
  expect_equal(kept$x, model.matrix(~ age + sex, lung)[, -1])
  smaller <- update(fit, . ~ . - age)
  expect_equal(coef(smaller), coef(velmora(Surv(time, status) ~ sex, data = lung)))
  fixed <- update(fit, lambda = 0.2)
  expect_equal(fixed$lambda, 0.2)
  expect_true(fixed$lambda_fixed)
})

test_that("stratified fits carry a baseline per stratum", {
  sfit <- velmora(Surv(time, status) ~ age + strata(sex), data = lung)
  expect_equal(sfit$strata_levels, c("sex=1", "sex=2"))
  expect_length(sfit$basis$blocks, 2L)
  expect_equal(length(sfit$theta), sum(vapply(sfit$basis$blocks, `[[`, 1L, "m")))
  cf <- coxph(Surv(time, status) ~ age + strata(sex), data = lung)
  expect_lt(abs(coef(sfit) - coef(cf)) / sqrt(vcov(cf)[1, 1]), 0.2)
  # each stratum's baseline follows its own Breslow estimate
  bh <- basehaz(cf, centered = FALSE)
  for (s in 1:2) {
    b <- bh[bh$strata == paste0("sex=", s), ]
    b <- b[b$time > quantile(b$time, 0.1) & b$time < quantile(b$time, 0.9), ]
    H <- velmora:::basis_block_eval(sfit$basis$blocks[[s]], b$time, "Psi")$Psi %*%
      sfit$theta[sfit$basis$cols[[s]]]
    expect_lt(max(abs(log(H) - log(b$hazard))), 0.35)
  }
})

test_that("the fit keeps the covariate means over all rows, the centre of sample predictions", {
  whole <- na.omit(lung[, c("time", "status", "age", "sex")])
  split <- survSplit(Surv(time, status) ~ ., data = whole, cut = c(100, 300),
                     episode = "ep")
  fit <- velmora(Surv(tstart, time, status) ~ age + sex, data = split)
  cf <- coxph(Surv(tstart, time, status) ~ age + sex, data = split)
  expect_equal(fit$means, cf$means)
  # the fit's own centre is the mean over the event rows, not over all rows
  expect_equal(fit$xbar, colMeans(split[split$status == 1, c("age", "sex")]))
  expect_gt(max(abs(fit$means - fit$xbar)), 0.01)
  # sample predictions need neither the data nor the design once fitted
  nd <- split[c(1, 40, 400), ]
  rm(split)
  expect_silent(lp <- predict(fit, newdata = nd, type = "lp"))
  expect_equal(unname(lp), unname(as.vector(
    sweep(as.matrix(nd[, c("age", "sex")]), 2, cf$means) %*% coef(fit))))
})

test_that("the default covariance is the model-based one, the sandwich on request", {
  fit <- pred_fit("lung")
  V <- vcov(fit, type = "model")
  expect_equal(vcov(fit), V)
  # as coxph's default, the model-based standard errors are close to coxph's
  cf <- coxph(Surv(time, status) ~ age + sex + ph.ecog, data = pred_lung())
  expect_lt(max(abs(sqrt(diag(V)) / sqrt(diag(vcov(cf))) - 1)), 0.1)
  expect_equal(unname(summary(fit)$coefficients[, "se(coef)"]), unname(sqrt(diag(V))))
  new <- data.frame(age = 60, sex = 1, ph.ecog = 1)
  for (vt in c("model", "sandwich")) {
    s <- summary(fit, type = vt)
    se_used <- if (vt == "sandwich") s$coefficients[, "robust se"] else
      s$coefficients[, "se(coef)"]
    expect_equal(unname(se_used), unname(sqrt(diag(vcov(fit, type = vt)))), label = vt)
    expect_equal(unname(s$coefficients[, "z"]), unname(coef(fit) / se_used), label = vt)
    out <- capture.output(print(s))
    expect_true(any(grepl(if (vt == "model") "model-based" else "robust se", out)),
                label = vt)
  }
  expect_false("robust se" %in% colnames(summary(fit)$coefficients))
  # the methods that take a covariance follow the default
  same <- function(a, b) expect_equal(a, b)
  same(predict(fit, new, type = "survival", times = 300, se.fit = TRUE),
       predict(fit, new, type = "survival", times = 300, se.fit = TRUE,
               vcov.type = "model"))
  same(baseline_hazard(fit, 200), baseline_hazard(fit, 200, vcov.type = "model"))
  same(confint(fit), confint(fit, type = "model"))
  same(survfit(fit, newdata = new)$std.err,
       survfit(fit, newdata = new, vcov.type = "model")$std.err)
  same(tidy.velmora(fit), tidy.velmora(fit, vcov.type = "model"))
  expect_false(isTRUE(all.equal(
    predict(fit, new, type = "survival", times = 300, se.fit = TRUE)$se.fit,
    predict(fit, new, type = "survival", times = 300, se.fit = TRUE,
            vcov.type = "sandwich")$se.fit)))
})
