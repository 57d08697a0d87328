# The main example: a smooth-baseline Cox model on survival::lung, printed beside the
# partial-likelihood fit of survival::coxph.
library(survival)
library(velmora)

fit <- velmora(Surv(time, status) ~ age + sex, data = lung)
print(summary(fit))

cat("\nsurvival::coxph on the same data:\n")
print(coxph(Surv(time, status) ~ age + sex, data = lung))

cat("\nSmooth baseline hazard and survival at the sample-average covariates:\n")
print(baseline_hazard(fit, times = c(90, 180, 365, 730), centered = TRUE))
print(summary(survfit(fit), times = c(180, 365)))
