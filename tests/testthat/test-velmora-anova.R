# Tests against the null model, analysis of deviance, AIC for drop1() and step(), and
# the guard against comparing velmora's likelihood with coxph's.

library(survival)

d <- na.omit(lung[c("time", "status", "age", "sex", "ph.ecog")])

test_that("the summary tests recompute and agree with coxph's", {
  f <- velmora(Surv(time, status) ~ age + sex + ph.ecog, data = d)
  cx <- coxph(Surv(time, status) ~ age + sex + ph.ecog, data = d)
  sm <- summary(f, type = "model")
  tab <- sm$tests
  expect_identical(rownames(tab), c("Likelihood ratio", "Wald", "Score"))
  # the null model is velmora's fit without covariates at the same smoothing weight
  f0 <- velmora(Surv(time, status) ~ 1, data = d, lambda = f$lambda)
  expect_equal(tab[1, "statistic"], 2 * (f$loglik - f0$loglik), tolerance = 1e-6)
  b <- coef(f)
  expect_equal(tab[2, "statistic"], sum(b * solve(vcov(f, type = "model"), b)),
               tolerance = 1e-10)
  expect_equal(tab[, "p"], pchisq(tab[, "statistic"], 3, lower.tail = FALSE))
  cs <- summary(cx)
  ref <- c(cs$logtest["test"], cs$waldtest["test"], cs$sctest["test"])
  expect_equal(unname(tab[, "statistic"]), unname(ref), tolerance = 0.05)
  expect_output(print(sm), "Score +=")
  expect_output(print(summary(f, type = "sandwich")), "assume independent rows")
  # the Wald test follows the covariance of the standard errors
  expect_equal(summary(f, type = "sandwich")$tests[2, "statistic"],
               sum(b * solve(vcov(f, type = "sandwich"), b)), tolerance = 1e-10)
  # one binary covariate: the score test is close to the log-rank test
  f1 <- velmora(Surv(time, status) ~ sex, data = d)
  lr <- survdiff(Surv(time, status) ~ sex, data = d)$chisq
  expect_equal(summary(f1)$tests[3, "statistic"], lr, tolerance = 0.05)
  expect_null(summary(f0)$tests)
})

test_that("the null model is refitted from the fit's data with strata, offsets and weights", {
  dw <- d
  dw$w <- rep_len(c(0.5, 1, 2), nrow(dw))
  dw$o <- dw$ph.ecog / 10
  f <- velmora(Surv(time, status) ~ age + ph.ecog + strata(sex) + offset(o), data = dw,
               weights = w)
  f0 <- velmora(Surv(time, status) ~ strata(sex) + offset(o), data = dw, weights = w,
                lambda = f$lambda)
  expect_equal(summary(f)$tests[1, "statistic"], 2 * (f$loglik - f0$loglik),
               tolerance = 1e-6)
  # without its data the summary keeps the coefficients and says why the tests are gone
  g <- local({
    dd <- d
    velmora(Surv(time, status) ~ age + sex, data = dd)
  })
  rm("dd", envir = environment(g$formula))
  expect_warning(sm <- summary(g), "data of the fit are not available")
  expect_null(sm$tests)
  expect_equal(sm$coefficients, summary(velmora(Surv(time, status) ~ age + sex,
                                                data = d))$coefficients)
})

test_that("anova() tables recompute from separate fits", {
  f <- velmora(Surv(time, status) ~ age + sex + ph.ecog, data = d)
  a <- anova(f)
  expect_identical(rownames(a), c("NULL", "age", "sex", "ph.ecog"))
  subs <- list(Surv(time, status) ~ 1, Surv(time, status) ~ age,
               Surv(time, status) ~ age + sex)
  sep <- c(lapply(subs, velmora, data = d), list(f))
  expect_equal(a$loglik, vapply(sep, `[[`, 1, "loglik"), tolerance = 1e-8)
  expect_equal(a$df, vapply(sep, `[[`, 1, "df"), tolerance = 1e-6)
  expect_equal(a$Chisq[-1], 2 * diff(a$loglik))
  expect_equal(a[["Pr(>|Chi|)"]][-1], pchisq(a$Chisq[-1], a$Df[-1], lower.tail = FALSE))
  # nested fits
  g <- anova(sep[[2]], f)
  expect_equal(g$Chisq[2], 2 * (f$loglik - sep[[2]]$loglik))
  expect_equal(g$Df[2], f$df - sep[[2]]$df)
  # a larger model whose baseline is much smoother: its df are fewer, and the test
  # counts the one added coefficient
  rough <- velmora(Surv(time, status) ~ age, data = d, lambda = 1e-6)
  smooth <- velmora(Surv(time, status) ~ age + sex, data = d, lambda = 0.9)
  expect_lt(smooth$df, rough$df)
  h <- anova(rough, smooth)
  expect_identical(h$Df[2], 1)
  expect_equal(h[["Pr(>|Chi|)"]][2], pchisq(h$Chisq[2], 1, lower.tail = FALSE))
  expect_error(anova(f, sep[[2]]), "not nested")
  expect_error(anova(f, coxph(Surv(time, status) ~ age, data = d)), "partial")
  expect_error(anova(sep[[2]], velmora(Surv(time, status) ~ age + sex, data = lung)),
               "same rows")
  # every weight 2 doubles the log-likelihood: compared, the chi-square was -2284
  expect_error(anova(sep[[2]], velmora(Surv(time, status) ~ age + sex, data = d,
                                       weights = rep(2, nrow(d)))), "case weights")
})

test_that("extractAIC() serves drop1() and step()", {
  f <- velmora(Surv(time, status) ~ age + sex + ph.ecog, data = d)
  expect_equal(extractAIC(f), c(f$df, AIC(f)))
  expect_equal(AIC(f), -2 * f$loglik + 2 * f$df)
  dr <- drop1(f)
  sub <- velmora(Surv(time, status) ~ sex + ph.ecog, data = d)
  expect_equal(dr["age", "AIC"], AIC(sub), tolerance = 1e-8)
  s <- step(f, trace = 0)
  aics <- c(full = AIC(f), no_age = AIC(sub))
  expect_identical(names(coef(s)), if (aics[2] < aics[1]) c("sex", "ph.ecog") else
    names(coef(f)))
})

test_that("AIC and BIC warn when a velmora fit meets a coxph fit", {
  f <- velmora(Surv(time, status) ~ age + sex, data = d)
  g <- velmora(Surv(time, status) ~ sex, data = d)
  cx <- coxph(Surv(time, status) ~ age + sex, data = d)
  expect_warning(AIC(cx, f), "not comparable")
  expect_warning(AIC(f, cx), "not comparable")
  expect_warning(BIC(cx, f), "not comparable")
  expect_no_warning(a <- AIC(f, g))
  expect_equal(a$AIC, c(AIC(f), AIC(g)))
  expect_identical(attr(logLik(f), "likelihood"), "full")
  expect_equal(BIC(f), -2 * f$loglik + log(f$nevent) * f$df)
})

test_that("anova()'s submodels keep a basis that starts at the onset or has a far gap", {
  # events from time 3 on (the spline starts at the onset of the hazard) and one event
  # far beyond the others (knots of its own and a light penalty over the gap): the
  # submodels are the separate fits, which form the same basis from the same events
  set.seed(11)
  n <- 400
  x1 <- rnorm(n)
  x2 <- rnorm(n)
  t <- 3 + rexp(n, exp(0.5 * x1))
  cens <- 3 + rexp(n, 0.2)
  dd <- data.frame(time = pmin(t, cens), status = as.integer(t <= cens), x1, x2)
  dd$time[1] <- max(dd$time) * 6
  dd$status[1] <- 1L
  f <- velmora(Surv(time, status) ~ x1 + x2, data = dd)
  b <- f$basis$blocks[[1]]
  expect_gt(b$boundary[1], 0)
  expect_false(is.null(b$gap))
  a <- anova(f)
  sep <- lapply(list(Surv(time, status) ~ 1, Surv(time, status) ~ x1), velmora,
                data = dd)
  expect_equal(a$loglik[1:2], vapply(sep, `[[`, 1, "loglik"), tolerance = 1e-8)
  expect_equal(a$df[1:2], vapply(sep, `[[`, 1, "df"), tolerance = 1e-6)
})
