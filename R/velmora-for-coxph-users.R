# The help page ?velmora_for_coxph_users: each habit of a survival::coxph user and
# its velmora form.

#' velmora for coxph users
#'
#' \code{velmora()} takes the formula and data of \code{\link[survival]{coxph}} and
#' fits the same proportional hazards model, with the baseline hazard estimated as a
#' smooth spline instead of being left unspecified. Most of what surrounds a
#' \code{coxph} fit works the same way; this page lists each habit, followed by its
#' velmora form.
#'
#' @section Fitting:
#' \describe{
#' \item{\code{coxph(Surv(time, status) ~ x, data)}}{\code{velmora(Surv(time, status) ~
#'   x, data)}: same formula, data, \code{subset}, \code{na.action}}
#' \item{\code{Surv(start, stop, event)}}{the same (entry times, time-varying
#'   covariates)}
#' \item{\code{Surv(l, r, type = "interval2")} (not in coxph)}{interval censoring, see
#'   \code{\link{velmora}}}
#' \item{\code{strata(g)}}{the same: one smooth baseline per stratum}
#' \item{\code{offset(o)}}{the same}
#' \item{\code{weights = w}}{the same: whole numbers as repeated rows, others as
#'   sampling weights (sandwich standard errors)}
#' \item{\code{cluster(id)}, \code{cluster = id}, \code{robust = TRUE}}{the same:
#'   cluster-robust sandwich}
#' \item{\code{ties = "efron"} / \code{"breslow"} / \code{"exact"}}{not needed: the full
#'   likelihood treats tied times exactly; a \code{ties} argument stops saying so}
#' \item{\code{Surv(time, status) ~ 1}}{the same: a smooth alternative to the
#'   Kaplan-Meier curve, with \code{survfit} and \code{plot}}
#' \item{\code{tt()}, \code{frailty()}, \code{pspline()}, \code{ridge()}}{not supported:
#'   an error names the term}
#' \item{\code{coxph.control(iter.max =)}, \code{init =}}{\code{velmora_control(max_iter
#'   =)}; start values are chosen internally}
#' \item{(no counterpart)}{\code{lambda =}, \code{df =}, \code{knots =}: smoothness and
#'   basis of the baseline (chosen automatically by default)}
#' }
#'
#' @section Results and inference:
#' \describe{
#' \item{\code{print(fit)}, \code{summary(fit)}}{the same: coefficients, hazard ratios,
#'   intervals, likelihood-ratio, Wald and score tests}
#' \item{\code{coef(fit)}, \code{vcov(fit)}, \code{confint(fit)}}{the same;
#'   \code{vcov(fit, type = "sandwich")} for the robust one; \code{coef(fit, which =
#'   "theta")} for the spline coefficients}
#' \item{\code{fit$linear.predictors}, \code{fit$means}}{the same conventions (coxph's
#'   means, offset included)}
#' \item{\code{logLik(fit)}, \code{AIC(fit)}}{the full (not partial) log-likelihood,
#'   with the baseline's effective degrees of freedom counted; not comparable with
#'   \code{coxph}'s (\code{AIC(coxph_fit, velmora_fit)} warns)}
#' \item{\code{anova(fit)}, \code{anova(fit0, fit1)}, \code{drop1}, \code{step}}{the
#'   same, on the full likelihood}
#' \item{\code{concordance(fit)}}{the same (\code{\link{concordance.velmora}}),
#'   identical to \code{coxph}'s at the same coefficients}
#' \item{\code{cox.zph(fit)}, \code{plot(cox.zph(fit))}}{\code{velmora_zph(fit)},
#'   \code{plot(velmora_zph(fit))}}
#' \item{\code{residuals(fit, type = )}}{the same types: martingale, deviance, score,
#'   schoenfeld, scaledsch, dfbeta, dfbetas; \code{collapse =}}
#' \item{\code{broom::tidy(fit)}, \code{glance}, \code{augment}}{the same}
#' }
#'
#' @section Prediction and curves:
#' \describe{
#' \item{\code{predict(fit, type = "lp" / "risk" / "terms" / "expected")}}{the same,
#'   with \code{reference =} and \code{se.fit =}}
#' \item{\code{basehaz(fit)}}{\code{\link{baseline_hazard}(fit)}: a smooth curve with
#'   pointwise intervals; \code{\link{baseline_spline}(fit)} for the spline itself}
#' \item{(step functions only)}{\code{predict(fit, newdata, type = "hazard" / "cumhaz" /
#'   "survival", times =)}: the hazard itself, at any time}
#' \item{\code{survfit(fit, newdata)}}{the same, a \code{survfit} object for
#'   \code{plot}, \code{summary(times = )}, \code{quantile} (median survival)}
#' \item{\code{plot(survfit(fit))}}{the same, or \code{\link{plot.velmora}(fit, type =
#'   "hazard")} for the hazard with its band (\code{log = "y"} for the log hazard), over
#'   the Kaplan-Meier estimate of each stratum}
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
