# The help page ?velmora_for_coxph_users: each habit of a survival::coxph user and
# its velmora form.

#' velmora for coxph users
#'
#' \code{velmora()} takes the formula and data of \code{\link[survival]{coxph}} and
#' fits the same proportional hazards model, with the baseline hazard estimated as a
#' smooth spline instead of being left unspecified. Most of what surrounds a
#' \code{coxph} fit works the same way; this page lists each habit and its velmora
#' form.
#'
#' @section Fitting:
#' \tabular{ll}{
#' \strong{coxph} \tab \strong{velmora} \cr
#' \code{coxph(Surv(time, status) ~ x, data)} \tab \code{velmora(Surv(time, status) ~ x,
#'   data)}: same formula, data, \code{subset}, \code{na.action} \cr
#' \code{Surv(start, stop, event)} \tab the same (entry times, time-varying
#'   covariates) \cr
#' \code{Surv(l, r, type = "interval2")} (not in coxph) \tab interval censoring, see
#'   \code{\link{velmora}} \cr
#' \code{strata(g)} \tab the same: one smooth baseline per stratum \cr
#' \code{offset(o)} \tab the same \cr
#' \code{weights = w} \tab the same: whole numbers as repeated rows, others as
#'   sampling weights (sandwich standard errors) \cr
#' \code{cluster(id)}, \code{cluster = id}, \code{robust = TRUE} \tab the same:
#'   cluster-robust sandwich \cr
#' \code{ties = "efron"} / \code{"breslow"} / \code{"exact"} \tab not needed: the full
#'   likelihood treats tied times exactly; a \code{ties} argument stops saying so \cr
#' \code{Surv(time, status) ~ 1} \tab the same: a smooth alternative to the
#'   Kaplan-Meier curve, with \code{survfit} and \code{plot} \cr
#' \code{tt()}, \code{frailty()}, \code{pspline()}, \code{ridge()} \tab not supported:
#'   an error names the term \cr
#' \code{coxph.control(iter.max =)}, \code{init =} \tab \code{velmora_control(max_iter
#'   =)}; start values are chosen internally \cr
#' (no counterpart) \tab \code{lambda =}, \code{df =}, \code{knots =}: smoothness and
#'   basis of the baseline (chosen automatically by default) \cr
#' }
#'
#' @section Results and inference:
#' \tabular{ll}{
#' \strong{coxph} \tab \strong{velmora} \cr
#' \code{print(fit)}, \code{summary(fit)} \tab the same: coefficients, hazard ratios,
#'   intervals, likelihood-ratio, Wald and score tests \cr
#' \code{coef(fit)}, \code{vcov(fit)}, \code{confint(fit)} \tab the same;
#'   \code{vcov(fit, type = "sandwich")} for the robust one; \code{coef(fit, which =
#'   "theta")} for the spline coefficients \cr
#' \code{fit$linear.predictors}, \code{fit$means} \tab the same conventions
#'   (coxph's means, offset included) \cr
#' \code{logLik(fit)}, \code{AIC(fit)} \tab the full (not partial) log-likelihood,
#'   with the baseline's effective degrees of freedom counted; not comparable with
#'   \code{coxph}'s (\code{AIC(coxph_fit, velmora_fit)} warns) \cr
#' \code{anova(fit)}, \code{anova(fit0, fit1)}, \code{drop1}, \code{step} \tab the
#'   same, on the full likelihood \cr
#' \code{concordance(fit)} \tab the same (\code{\link{concordance.velmora}}),
#'   identical to \code{coxph}'s at the same coefficients \cr
#' \code{cox.zph(fit)}, \code{plot(cox.zph(fit))} \tab \code{velmora_zph(fit)},
#'   \code{plot(velmora_zph(fit))} \cr
#' \code{residuals(fit, type = )} \tab the same types: martingale, deviance, score,
#'   schoenfeld, scaledsch, dfbeta, dfbetas; \code{collapse =} \cr
#' \code{broom::tidy(fit)}, \code{glance}, \code{augment} \tab the same \cr
#' }
#'
#' @section Prediction and curves:
#' \tabular{ll}{
#' \strong{coxph} \tab \strong{velmora} \cr
#' \code{predict(fit, type = "lp" / "risk" / "terms" / "expected")} \tab the same,
#'   with \code{reference =} and \code{se.fit =} \cr
#' \code{basehaz(fit)} \tab \code{\link{baseline_hazard}(fit)}: a smooth curve with
#'   pointwise intervals; \code{\link{baseline_spline}(fit)} for the spline itself \cr
#' (step functions only) \tab \code{predict(fit, newdata, type = "hazard" / "cumhaz" /
#'   "survival", times =)}: the hazard itself, at any time \cr
#' \code{survfit(fit, newdata)} \tab the same, a \code{survfit} object for
#'   \code{plot}, \code{summary(times = )}, \code{quantile} (median survival) \cr
#' \code{plot(survfit(fit))} \tab the same, or \code{\link{plot.velmora}(fit, type =
#'   "hazard")} for the hazard with its band (\code{log = "y"} for the log hazard),
#'   over the Kaplan-Meier estimate of each stratum \cr
#' }
#'
#' @section What differs:
#' The baseline hazard is smooth and estimated, so the model gives hazards, not only
#' hazard ratios; the log-likelihood is the full one. The regression coefficients
#' are usually within a small fraction of a standard error of \code{coxph}'s
#' (Efron), as the examples show. The model-based standard errors are the default,
#' as in \code{coxph}.
#'
#' @examples
#' library(survival)
#' cfit <- coxph(Surv(time, status) ~ age + sex + ph.ecog, data = lung)
#' vfit <- velmora(Surv(time, status) ~ age + sex + ph.ecog, data = lung)
#' cbind(coxph = coef(cfit), velmora = coef(vfit),
#'       difference_in_se = (coef(vfit) - coef(cfit)) / sqrt(diag(vcov(cfit))))
#' concordance(vfit)
#' velmora_zph(vfit)
#' head(residuals(vfit, type = "dfbeta"))
#' predict(vfit, newdata = data.frame(age = 60, sex = 1:2, ph.ecog = 1),
#'         type = "survival", times = c(180, 365))
#' summary(survfit(vfit, newdata = data.frame(age = 60, sex = 1:2, ph.ecog = 1)),
#'         times = 365)
#' @name velmora_for_coxph_users
#' @aliases velmora_for_coxph_users
NULL
