# tidy(), glance() and augment(): the tables against the fit's own methods, a direct
# count of concordant pairs, and the registration for the generics package.

library(survival)

test_that("tidy gives the coefficient table of the fit", {
  fit <- pred_fit("lung")
  for (vt in c("sandwich", "model")) {
    td <- tidy.velmora(fit, conf.int = TRUE, conf.level = 0.9, vcov.type = vt)
    expect_named(td, c("term", "estimate", "std.error", "statistic", "p.value",
                       "conf.low", "conf.high"))
    expect_equal(td$term, names(coef(fit)))
    expect_equal(td$estimate, unname(coef(fit)))
    se <- unname(sqrt(diag(vcov(fit, type = vt))))
    expect_equal(td$std.error, se)
    expect_equal(td$statistic, td$estimate / se)
    expect_equal(td$p.value, 2 * pnorm(-abs(td$estimate / se)))
    expect_equal(cbind(td$conf.low, td$conf.high),
                 unname(confint(fit, level = 0.9, type = vt)))
    ex <- tidy.velmora(fit, conf.int = TRUE, conf.level = 0.9, exponentiate = TRUE,
                       vcov.type = vt)
    expect_equal(ex$estimate, exp(td$estimate))
    expect_equal(ex$conf.low, exp(td$conf.low))
    expect_equal(ex$std.error, td$std.error)
  }
  expect_named(tidy.velmora(fit), c("term", "estimate", "std.error", "statistic",
                                    "p.value"))
  # an aliased covariate keeps its row, with missing values
  d <- pred_lung()
  d$age2 <- 2 * d$age
  fa <- suppressWarnings(velmora(Surv(time, status) ~ age + age2 + sex, data = d))
  ta <- tidy.velmora(fa)
  expect_equal(ta$term, c("age", "age2", "sex"))
  expect_true(is.na(ta$estimate[2]) && is.na(ta$std.error[2]))
  expect_false(anyNA(ta$std.error[-2]))
})

test_that("glance gives the Wald test, concordance and likelihood summaries", {
  d <- pred_lung()[1:80, ]
  fit <- velmora(Surv(time, status) ~ age + sex, data = d)
  gl <- glance.velmora(fit)
  expect_equal(nrow(gl), 1L)
  b <- coef(fit)
  V <- vcov(fit)
  expect_equal(gl$statistic.wald, as.numeric(t(b) %*% solve(V) %*% b))
  expect_equal(gl$p.value.wald, pchisq(gl$statistic.wald, 2, lower.tail = FALSE))
  expect_equal(gl$logLik, as.numeric(logLik(fit)))
  expect_equal(gl$AIC, AIC(fit))
  expect_equal(gl$BIC, BIC(fit))
  expect_equal(c(gl$n, gl$nevent, gl$nobs), c(80, sum(d$status == 2), sum(d$status == 2)))
  # Harrell's C by counting pairs: i precedes j when i has an event before j's time
  # (or at it, j censored); concordant when i has the larger linear predictor.
  lp <- predict(fit)
  ev <- d$status == 2
  num <- den <- 0
  for (i in which(ev)) {
    j <- which(d$time > d$time[i] | (d$time == d$time[i] & !ev))
    den <- den + length(j)
    num <- num + sum(lp[i] > lp[j]) + 0.5 * sum(lp[i] == lp[j])
  }
  expect_equal(gl$concordance, num / den)
  expect_gt(gl$std.error.concordance, 0)
})

test_that("augment adds predictions and residuals to the data", {
  fit <- velmora(Surv(time, status) ~ age + ph.ecog, data = lung)
  au <- augment.velmora(fit, data = lung)
  keep <- !is.na(lung$ph.ecog)
  expect_equal(nrow(au), sum(keep))
  expect_equal(au$age, lung$age[keep])
  p <- predict(fit, lung[keep, ], se.fit = TRUE)
  expect_equal(au$.fitted, unname(p$fit))
  expect_equal(au$.se.fit, unname(p$se.fit))
  expect_equal(au$.resid, unname(residuals(fit)))
  dv <- augment.velmora(fit, data = lung, type.residuals = "deviance",
                        type.predict = "risk")
  expect_equal(dv$.resid, unname(residuals(fit, type = "deviance")))
  expect_equal(dv$.fitted, exp(au$.fitted))
  expect_equal(augment.velmora(fit)$.fitted, au$.fitted)
  new <- data.frame(age = c(50, 60), ph.ecog = c(1, 2))
  an <- augment.velmora(fit, newdata = new, type.predict = "lp", reference = "zero")
  expect_equal(an$.fitted, unname(predict(fit, new, reference = "zero")))
  expect_false(".resid" %in% names(an))
  expect_error(augment.velmora(fit, data = lung[1:10, ]), "`data` has 10 rows")
})

test_that("the methods are registered for the generics package", {
  skip_if_not_installed("generics")
  fit <- pred_fit("lung")
  expect_equal(generics::tidy(fit, conf.int = TRUE), tidy.velmora(fit, conf.int = TRUE))
  expect_equal(generics::glance(fit), glance.velmora(fit))
  new <- data.frame(age = 60, sex = 1, ph.ecog = 1)
  expect_equal(generics::augment(fit, newdata = new),
               augment.velmora(fit, newdata = new))
  # also when generics is loaded after velmora
  code <- paste("library(velmora)",
                "stopifnot(!'generics' %in% loadedNamespaces())",
                "f <- velmora(survival::Surv(time, status) ~ age, data = survival::lung)",
                "cat(generics::tidy(f)$term)", sep = "; ")
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                 stdout = TRUE, stderr = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  expect_identical(out[length(out)], "age")
})
