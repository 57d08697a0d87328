# Agreement with the partial-likelihood Cox fit and its Breslow baseline.

library(survival)

cox_cases <- list(
  lung = list(formula = Surv(time, status) ~ age + sex + ph.ecog, data = lung),
  veteran = list(formula = Surv(time, status) ~ trt + karno + age + celltype,
                 data = veteran),
  simulated = local({
    s <- simulate_survival(400, c(0.6, -0.8), seed = 11)
    list(formula = Surv(time, status) ~ x1 + x2,
         data = data.frame(time = s$time, status = s$status, x1 = s$x[, 1],
                           x2 = s$x[, 2]))
  })
)

# The penalized full-likelihood estimate and the partial-likelihood estimate are two
# different estimators of beta. With a flexible, lightly penalized baseline the full
# likelihood profiles to the partial likelihood, so the two agree closely. With the
# smoothness chosen from the data the full likelihood is the more efficient of the two
# and they differ by about sqrt(1 - efficiency) standard errors: 0.1-0.2 in simulated
# Weibull data (median 0.14 over 60 replicates of n = 400), 0.27 on veteran, where
# proportional hazards are known not to hold for karno.
test_that("regression coefficients agree with coxph", {
  limits <- c(lung = 0.15, veteran = 0.35, simulated = 0.35)
  for (nm in names(cox_cases)) {
    cs <- cox_cases[[nm]]
    fit <- velmora(cs$formula, data = cs$data)
    cf <- coxph(cs$formula, data = cs$data)
    se <- sqrt(diag(vcov(cf)))
    expect_true(fit$converged, label = nm)
    expect_lt(max(abs(coef(fit) - coef(cf)) / se), limits[[nm]], label = nm)
    # a finite basis profiles only approximately (on veteran, with many ties, the gap
    # moves between 0.07 and 0.13 SE with df = 20 to 40)
    flexible <- velmora(cs$formula, data = cs$data, df = 30, lambda = 0)
    expect_lt(max(abs(coef(flexible) - coef(cf)) / se), 0.15,
              label = paste(nm, "flexible baseline"))
  }
})

# A time-dependent covariate whose share of the risk set rises over follow-up (on
# heart, from 2 % transplanted in the first days to 80 % after 100 days) takes up any
# misfit of the baseline's shape there: at the maximiser of the marginal likelihood,
# whose criterion is flat over a factor of 100 in kappa, the transplant coefficient
# is 0.3-0.45 coxph SE from coxph's (where in that flat stretch the maximiser lands
# moves with the last bits of the BLAS in use); the default choice, the margin below
# it on the side of less smoothing, lets the baseline follow Cox's (0.13).
test_that("counting-process data with a time-dependent covariate agree with coxph", {
  f <- Surv(start, stop, event) ~ age + year + surgery + transplant
  cf <- coxph(f, data = heart)
  se <- sqrt(diag(vcov(cf)))
  fit <- velmora(f, data = heart)
  expect_lt(max(abs(coef(fit) - coef(cf)) / se), 0.25)
  top <- velmora(f, data = heart, smooth_margin = 0)
  gap <- function(v) abs(coef(v)[["transplant1"]] - coef(cf)[["transplant1"]]) /
    se[["transplant1"]]
  expect_gt(gap(top), 0.25)
  expect_gt(gap(top), gap(fit) + 0.1)
})

test_that("standard errors agree with coxph within 10% on lung", {
  f <- Surv(time, status) ~ age + sex + ph.ecog
  fit <- velmora(f, data = lung)
  se_model <- sqrt(diag(vcov(coxph(f, data = lung))))
  se_robust <- sqrt(diag(vcov(coxph(f, data = lung, robust = TRUE))))
  expect_lt(max(abs(sqrt(diag(vcov(fit, type = "model"))) / se_model - 1)), 0.10)
  expect_lt(max(abs(sqrt(diag(vcov(fit, type = "sandwich"))) / se_robust - 1)), 0.10)
  # the model of the package's main example: both kinds against the model-based ones
  f2 <- Surv(time, status) ~ age + sex
  fit2 <- velmora(f2, data = lung)
  se2 <- sqrt(diag(vcov(coxph(f2, data = lung))))
  for (type in c("sandwich", "model")) {
    expect_lt(max(abs(sqrt(diag(vcov(fit2, type = type))) / se2 - 1)), 0.10,
              label = type)
  }
})

test_that("the cumulative baseline lies in the Breslow band over the central follow-up", {
  for (nm in names(cox_cases)) {
    cs <- cox_cases[[nm]]
    fit <- velmora(cs$formula, data = cs$data)
    cf <- coxph(cs$formula, data = cs$data, model = TRUE)
    # survfit() predicts at cf$means (covariate means, 0 for 0/1 covariates).
    sf <- survfit(cf, conf.type = "log")
    sel <- sf$time >= quantile(sf$time, 0.05) & sf$time <= quantile(sf$time, 0.95)
    tt <- sf$time[sel]
    H <- velmora:::basis_values(fit$basis, tt)$Psi %*% fit$theta *
      exp(sum(coef(fit) * cf$means))
    S <- exp(-as.vector(H))
    inside <- S >= sf$lower[sel] & S <= sf$upper[sel]
    expect_true(all(inside), label = paste(nm, ":", sum(!inside), "times outside"))
  }
})
