# The null model (no covariates, with or without an offset), and the formulas of the
# final pass written in R (helper-final-pass.R) against the compiled module's.

library(survival)

# The fixed inputs of the R pass from the arguments of the compiled routine.
prob_of <- function(a) {
  list(status = a$status, ev = which(a$status == 1L), X = a$X, xbar = a$xbar, R = a$R,
       psi = a$psi, Psi = a$Psi)
}

test_that("the matrices formed in R equal the compiled post-fit matrices", {
  # a penalized hat basis with two covariates, an unpenalized step basis with one
  settings <- data.frame(p = 2:1, m = 5:4, basis = c("hat", "step"),
                         lambda = c(0.4, 0), seed = 41:42)
  for (k in seq_len(nrow(settings))) {
    st <- settings[k, ]
    a <- make_problem(n = 120, p = st$p, m = st$m, seed = st$seed, basis = st$basis,
                      lambda = st$lambda, penalty_scale = 20, tol = 1e-12,
                      max_iter = 5000L)
    r <- call_native(a)
    u <- unname(r$coef$Theta / r$ploglik[2])
    beta <- unname(r$coef$Beta)
    kappa <- a$lambda / (1 - a$lambda)
    mine <- r_final_fit(prob_of(a), beta, u, kappa)
    # the compiled scores use the residuals of the start of the last iteration, equal
    # to the final ones to about the convergence tolerance
    for (nm in c("M1", "M2", "Q", "H", "HessianBeta")) {
      expect_equal(mine$matrices[[nm]], r$matrices[[nm]], tolerance = 1e-7,
                   ignore_attr = TRUE, label = nm)
    }
    expect_equal(mine$ploglik, c(r$ploglik[1] / (1 - a$lambda), r$ploglik[2]),
                 tolerance = 1e-10)
    expect_equal(unname(mine$coef$Theta), unname(r$coef$Theta), tolerance = 1e-12)
  }
})

test_that("an offset-only fit equals the covariate fit whose offset it takes", {
  d <- na.omit(lung[c("time", "status", "age", "sex")])
  f1 <- velmora(Surv(time, status) ~ age + sex, data = d, lambda = 0.1)
  d$lp <- drop(as.matrix(d[c("age", "sex")]) %*% coef(f1))
  f0 <- velmora(Surv(time, status) ~ offset(lp), data = d, lambda = 0.1)
  expect_length(coef(f0), 0L)
  # the baseline given beta is the same maximiser in both parametrizations
  expect_equal(f0$theta, f1$theta, tolerance = 1e-6)
  expect_equal(f0$loglik, f1$loglik, tolerance = 1e-9)
  # the theta covariance of the null fit is that of theta with beta known: the
  # inverse of the theta block of the penalized information of the covariate fit
  M2 <- f1$native$matrices$M2
  tb <- 2 + seq_along(f1$theta)
  free <- !f1$active
  V <- matrix(0, length(tb), length(tb))
  V[free, free] <- solve(M2[tb, tb][free, free])
  expect_equal(unname(vcov(f0, type = "model", which = "theta")),
               exp(-2 * f0$offset_mean) * V,
               tolerance = 1e-4)
  nd <- data.frame(age = 60, sex = 1, lp = sum(c(60, 1) * coef(f1)))
  expect_equal(predict(f0, nd, type = "survival", times = c(100, 400)),
               predict(f1, nd, type = "survival", times = c(100, 400)),
               tolerance = 1e-6)
})

test_that("the null model's curve is a smooth band around the Kaplan-Meier curve", {
  f <- velmora(Surv(time, status) ~ 1, data = lung)
  expect_output(print(f), "Null model")
  expect_output(print(summary(f)), "Null model")
  tt <- unname(quantile(lung$time, c(0.2, 0.4, 0.6, 0.8)))
  km <- summary(survfit(Surv(time, status) ~ 1, data = lung), times = tt)
  sm <- summary(survfit(f, times = tt), times = tt)
  # the smooth estimate lies inside the Kaplan-Meier band and vice versa
  expect_true(all(sm$surv > km$lower & sm$surv < km$upper))
  expect_true(all(km$surv > sm$lower & km$surv < sm$upper))
  expect_equal(unname(predict(f, data.frame(z = 1), type = "survival", times = tt)[1, ]),
               sm$surv, tolerance = 1e-8)
  expect_equal(unname(predict(f, type = "lp")), rep(0, nrow(lung)))
  # a separate curve per stratum, each near its own Kaplan-Meier curve
  fs <- velmora(Surv(time, status) ~ strata(sex), data = lung)
  s2 <- summary(survfit(fs, times = 300), times = 300)
  k2 <- summary(survfit(Surv(time, status) ~ sex, data = lung), times = 300)
  expect_equal(s2$surv, k2$surv, tolerance = 0.1)
  expect_true(all(abs(s2$surv - k2$surv) < 2 * k2$std.err))
})
