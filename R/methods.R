# Methods for "velmora" fits: printing, coefficients, likelihood (residuals are in
# residuals.R).

# Coefficient table of the regression part. With the sandwich, the model-based
# standard error stays in `se(coef)` and the one used for z and p is `robust se`, as
# in coxph's table.
beta_table <- function(object, type = "model") {
  beta <- object$coefficients
  se_of <- function(tp) {
    se <- rep(NA_real_, length(beta))
    se[!object$aliased] <- sqrt(diag(vcov.velmora(object, type = tp)))
    se
  }
  se <- se_of(type)
  z <- beta / se
  tab <- cbind(coef = beta, `exp(coef)` = exp(beta),
               `se(coef)` = if (type == "model") se else se_of("model"))
  if (type == "sandwich") tab <- cbind(tab, `robust se` = se)
  cbind(tab, z = z, p = 2 * stats::pnorm(-abs(z)))
}

# The standard errors behind z and p of a coefficient table.
used_se <- function(tab) {
  # named by coefficient even for a one-row table (whose column drops its names)
  stats::setNames(tab[, if ("robust se" %in% colnames(tab)) "robust se" else "se(coef)"],
                  rownames(tab))
}

#' Print a velmora fit
#'
#' @param x a \code{velmora} fit.
#' @param digits number of significant digits.
#' @param ... passed to \code{\link[stats]{printCoefmat}}.
#' @return \code{x}, invisibly.
#' @examples
#' fit <- velmora(survival::Surv(time, status) ~ age + sex, data = survival::lung)
#' print(fit, digits = 3)
#' @export
print.velmora <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  dput(x$call)
  cat("\n")
  if (length(x$coefficients)) {
    stats::printCoefmat(beta_table(x), digits = digits, P.values = TRUE,
                        has.Pvalue = TRUE, signif.legend = FALSE, ...)
  } else {
    cat("Null model (no covariates)\n")
  }
  cat("\nBaseline hazard: ", sum(vapply(x$basis$blocks, `[[`, 1L, "m")),
      " cubic M-spline coefficients", if (!is.null(x$strata_levels))
        paste0(" in ", length(x$strata_levels), " strata"), ", edf = ",
      format(x$edf, digits = 3), ", lambda = ", format_lambda(x$lambda, 3),
      if (!x$lambda_fixed) smoothing_note(x), "\n", sep = "")
  cat("Log-likelihood = ", format(x$loglik, digits = digits + 2), ", df = ",
      format(x$df, digits = 3), "\n", sep = "")
  cat("n = ", x$n, ", number of events = ", x$nevent, "\n", sep = "")
  if (length(x$na.action)) cat("   (", stats::naprint(x$na.action), ")\n", sep = "")
  if (!x$converged) cat("The fit did not converge.\n")
  invisible(x)
}

#' Summarise a velmora fit
#'
#' @param object a \code{velmora} fit.
#' @param conf.int confidence level of the intervals for the hazard ratios.
#' @param scale the unit change of the covariates behind the hazard ratios of
#'   \code{conf.int}, as for \code{summary.coxph}: one number, or one per
#'   coefficient (\code{exp(scale * coef)} and its limits).
#' @param type covariance used for the standard errors, see
#'   \code{\link{vcov.velmora}}.
#' @param ... not used: any other argument is an error naming it.
#' @return An object of class \code{"summary.velmora"} with the coefficient table
#'   \code{coefficients}, the hazard-ratio intervals \code{conf.int}, the fit
#'   statistics and \code{tests}, the likelihood-ratio, Wald and score tests of all
#'   regression coefficients being zero (statistic, df, p-value), also as
#'   \code{logtest}, \code{waldtest}, \code{sctest} (and \code{robscore}) laid out
#'   as in \code{summary.coxph} (test, df, pvalue). The last column of
#'   \code{coefficients} is \code{Pr(>|z|)}, as there.
#' @details The null model of the tests sets the regression coefficients to zero
#'   and refits the baseline hazard with the same basis, strata, offsets and smoothing
#'   weight. The likelihood-ratio test compares the (unpenalized) log-likelihoods of
#'   the two fits; the Wald test uses the covariance of the standard errors
#'   (\code{type}); the score test is taken at the null fit, with the baseline as
#'   nuisance parameter (its penalized information). Fits with robust standard
#'   errors (clusters, \code{robust = TRUE}, sampling weights) add the robust score
#'   test, whose variance is the cross-product of the per-cluster (or per-row)
#'   efficient scores; the likelihood-ratio and score tests assume independent rows.
#'   All are referred to the chi-squared distribution on as many df as there are
#'   coefficients.
#' @examples
#' fit <- velmora(survival::Surv(time, status) ~ age + sex, data = survival::lung)
#' summary(fit)
#' @export
summary.velmora <- function(object, conf.int = 0.95, scale = 1,
                            type = c("model", "sandwich"), ...) {
  refuse_dots(list(...), summary.velmora)
  type <- vcov_choice(object, type, missing(type))
  check_number(conf.int, "conf.int", lower = 0, upper = 1, strict = TRUE)
  tab <- beta_table(object, type)
  if (!is.numeric(scale) || !length(scale) || any(!is.finite(scale)) ||
      !length(scale) %in% c(1L, nrow(tab))) {
    stop("`scale` must be one finite number or one per coefficient (", nrow(tab), ")",
         call. = FALSE)
  }
  # named as in coxph's summary (its print, as print(fit) here, says "p")
  colnames(tab)[ncol(tab)] <- "Pr(>|z|)"
  zq <- stats::qnorm((1 + conf.int) / 2)
  b <- scale * tab[, "coef"]
  half <- zq * abs(scale) * used_se(tab)
  ci <- cbind(exp(b), exp(-b), exp(b - half), exp(b + half))
  lev <- format(conf.int)
  colnames(ci) <- c("exp(coef)", "exp(-coef)", paste0("lower .", substring(lev, 3)),
                    paste0("upper .", substring(lev, 3)))
  rownames(ci) <- rownames(tab)
  tests <- null_tests(object, type)
  # the tests also as coxph's summary holds them, c(test, df, pvalue)
  as_coxph <- function(row) {
    if (is.null(tests) || !row %in% rownames(tests)) return(NULL)
    stats::setNames(tests[row, ], c("test", "df", "pvalue"))
  }
  structure(list(call = object$call, coefficients = tab, conf.int = ci, type = type,
                 n = object$n, nevent = object$nevent, lambda = object$lambda,
                 lambda_fixed = object$lambda_fixed, smooth_limit = object$smooth_limit,
                 kappa = object$kappa, kappa_max = object$kappa_max,
                 smooth_margin = if (is.null(object$smooth_margin))
                   object$control$smooth_margin else object$smooth_margin,
                 edf = object$edf, df = object$df,
                 loglik = object$loglik, laplace = object$laplace,
                 converged = object$converged, iter = object$iter,
                 n_fits = object$n_fits, active = sum(object$active),
                 m = length(object$theta), strata = object$strata_levels,
                 n_cluster = object$n_cluster, tests = tests,
                 logtest = as_coxph("Likelihood ratio"), waldtest = as_coxph("Wald"),
                 sctest = as_coxph("Score"), robscore = as_coxph("Robust score")),
            class = "summary.velmora")
}

#' @rdname summary.velmora
#' @param x a \code{summary.velmora} object.
#' @param digits number of significant digits.
#' @export
print.summary.velmora <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Call:\n")
  dput(x$call)
  cat("\n  n = ", x$n, ", number of events = ", x$nevent, "\n\n", sep = "")
  if (nrow(x$coefficients)) {
    stats::printCoefmat(x$coefficients, digits = digits, P.values = TRUE,
                        has.Pvalue = TRUE, ...)
    cat("\n")
    print(signif(x$conf.int, digits))
  } else {
    cat("Null model (no covariates)\n")
  }
  print_null_tests(x$tests, x$type, digits)
  cat("\nStandard errors:", if (x$type == "sandwich") {
    paste0("robust se from the ", if (is.null(x$n_cluster)) "sandwich" else
      paste0("cluster-robust sandwich over ", x$n_cluster, " clusters"),
      " (z and p use it); se(coef) model-based")
  } else {
    "model-based (inverse penalized information); type = \"sandwich\" for robust ones"
  }, "\n")
  cat("Baseline hazard: ", x$m, " M-spline coefficients",
      if (!is.null(x$strata)) paste0(" in ", length(x$strata), " strata"),
      if (x$active) paste0(" (", x$active, " held at the floor)"), "\n", sep = "")
  cat("Smoothing: lambda = ", format_lambda(x$lambda, digits), if (x$lambda_fixed)
    " (fixed)" else smoothing_note(x), ", edf = ",
    format(x$edf, digits = digits), "\n", sep = "")
  cat("Log-likelihood = ", format(x$loglik, digits = digits + 3), " on ",
      format(x$df, digits = digits), " df; log marginal likelihood = ",
      format(x$laplace, digits = digits + 3), "\n", sep = "")
  cat("Convergence: ", if (x$converged) "yes" else "NO", " (", x$iter,
      " iterations in the final fit)\n", sep = "")
  invisible(x)
}

#' Coefficients of a velmora fit
#'
#' @param object a \code{velmora} fit.
#' @param which \code{"beta"} (default) for the regression coefficients,
#'   \code{"theta"} for the baseline coefficients (for covariates at 0), \code{"all"}
#'   for both.
#' @param complete whether the coefficients of aliased covariates are kept (as
#'   \code{NA}, the default) or left out.
#' @param ... not used: any other argument is an error naming it.
#' @return A named numeric vector.
#' @examples
#' fit <- velmora(survival::Surv(time, status) ~ age + sex, data = survival::lung)
#' coef(fit)
#' exp(coef(fit))   # hazard ratios
#' coef(fit, which = "theta")
#' @export
coef.velmora <- function(object, which = c("beta", "theta", "all"), complete = TRUE,
                         ...) {
  refuse_dots(list(...), coef.velmora)
  which <- match_choice(which)
  check_flag(complete, "complete")
  beta <- object$coefficients
  if (!complete) beta <- beta[!object$aliased]
  switch(which, beta = beta, theta = object$theta, all = c(beta, object$theta))
}

#' Confidence intervals for the regression coefficients of a velmora fit
#'
#' @param object a \code{velmora} fit.
#' @param parm names or indices of coefficients (default all).
#' @param level confidence level.
#' @param type covariance used, see \code{\link{vcov.velmora}}.
#' @param ... not used: any other argument is an error naming it.
#' @return A matrix with the lower and upper limits (on the coefficient scale).
#' @examples
#' fit <- velmora(survival::Surv(time, status) ~ age + sex, data = survival::lung)
#' confint(fit)
#' exp(confint(fit, "sex", level = 0.9, type = "sandwich"))
#' @export
confint.velmora <- function(object, parm, level = 0.95, type = c("model", "sandwich"),
                            ...) {
  refuse_dots(list(...), confint.velmora)
  type <- vcov_choice(object, type, missing(type))
  check_number(level, "level", lower = 0, upper = 1, strict = TRUE)
  tab <- beta_table(object, type)
  rn <- rownames(tab)
  if (missing(parm)) parm <- rn else if (is.numeric(parm)) parm <- rn[parm]
  if (anyNA(parm) || !all(parm %in% rn)) {
    stop("`parm` must name or index regression coefficients", call. = FALSE)
  }
  zq <- stats::qnorm((1 + level) / 2)
  se <- used_se(tab)[parm]
  ci <- cbind(tab[parm, "coef"] - zq * se, tab[parm, "coef"] + zq * se)
  pct <- paste(format(100 * c((1 - level) / 2, (1 + level) / 2), trim = TRUE,
                      digits = 3), "%")
  dimnames(ci) <- list(parm, pct)
  ci
}

#' Log-likelihood of a velmora fit
#'
#' The (unpenalized) log-likelihood at the estimate, with degrees of freedom the
#' number of regression coefficients plus the effective degrees of freedom of the
#' baseline. \code{AIC} and \code{BIC} use it; \code{BIC} counts the events as the
#' number of observations, as for the Cox model. The value carries the attribute
#' \code{likelihood = "full"}; \code{AIC()} or \code{BIC()} of a velmora fit together
#' with a fit of another class (such as \code{coxph}, whose partial likelihood is
#' not comparable) warns.
#' @param object a \code{velmora} fit.
#' @param ... unused.
#' @return An object of class \code{"logLik"}.
#' @examples
#' fit <- velmora(survival::Surv(time, status) ~ age + sex, data = survival::lung)
#' logLik(fit)
#' AIC(fit)
#' nobs(fit)
#' formula(fit)
#' @export
logLik.velmora <- function(object, ...) {
  others <- compared_classes()
  if (!is.null(others) && any(others != "velmora")) {
    warning("the log-likelihood of velmora is the full likelihood with a smooth ",
            "baseline hazard; that of ", paste(unique(others[others != "velmora"]),
                                                collapse = ", "),
            " is not comparable with it (coxph: a partial likelihood), so AIC and ",
            "BIC across these fits mean nothing", call. = FALSE)
  }
  structure(object$loglik, df = object$df, nobs = object$nevent,
            likelihood = "full", class = "logLik")
}

#' @rdname logLik.velmora
#' @return \code{nobs}: the number of events.
#' @export
nobs.velmora <- function(object, ...) object$nevent

#' @rdname logLik.velmora
#' @return \code{fitted}: the linear predictors of the rows of the fit
#'   (\code{linear.predictors}), as for \code{coxph}.
#' @importFrom stats fitted
#' @export
fitted.velmora <- function(object, ...) object$linear.predictors

#' @rdname logLik.velmora
#' @param x a \code{velmora} fit.
#' @return \code{formula}: the model formula.
#' @export
formula.velmora <- function(x, ...) x$formula

#' @rdname logLik.velmora
#' @param formula a \code{velmora} fit.
#' @return \code{model.frame}: the model frame (kept, or rebuilt from the call; with
#'   \code{data} or \code{na.action} given, rebuilt from those instead of the fit's).
#' @export
model.frame.velmora <- function(formula, ...) {
  dots <- list(...)
  given <- dots[intersect(names(dots), c("data", "na.action"))]
  given <- given[!vapply(given, is.null, logical(1))]
  if (!is.null(formula$model) && !length(given)) return(formula$model)
  # the fit's own formula, not the call's expression for it: a formula passed to
  # velmora() through an argument of the caller's function is a name there that its
  # environment does not hold (as model.frame() of a coxph fit reads its terms)
  Call <- formula$call
  Call$formula <- formula$formula
  if (!is.null(given$data) && !is.data.frame(given$data)) {
    stop("`data` must be a data frame", call. = FALSE)
  }
  Call[names(given)] <- given
  velmora_frame(Call, environment(formula$formula))
}

#' @rdname logLik.velmora
#' @return \code{terms}: the terms of the model without its \code{cluster()} term,
#'   as for \code{coxph} (so that \code{drop1()} and \code{step()} keep the clusters).
#' @export
terms.velmora <- function(x, ...) {
  Terms <- x$terms
  if (!length(attr(Terms, "specials")$cluster)) return(Terms)
  Terms[-survival::untangle.specials(Terms, "cluster")$terms]
}

#' @rdname logLik.velmora
#' @param data optional data frame: the design matrix of its rows (those without
#'   missing covariates), coded as in the fit, instead of the fit's own.
#' @return \code{model.matrix}: the design matrix of the covariates, as for
#'   \code{coxph}: no intercept column, strata and cluster terms left out, aliased
#'   columns kept (kept by \code{x = TRUE}, or rebuilt from the data).
#' @export
model.matrix.velmora <- function(object, data = NULL, ...) {
  if (!is.null(data)) {
    if (!is.data.frame(data)) stop("`data` must be a data frame", call. = FALSE)
    return(covariate_columns(object, data, stats::na.omit))
  }
  if (!is.null(object[["x"]])) return(object[["x"]])
  velmora_design(stats::model.frame(object))$X
}

# The smoothing weight for printing: a weight in [0, 1) that rounds to 1 is shown as
# 1 minus its distance from 1.
format_lambda <- function(lambda, digits) {
  shown <- format(lambda, digits = digits)
  if (lambda < 1 && as.numeric(shown) >= 1) {
    shown <- paste0("1 - ", format(1 - lambda, digits = digits))
  }
  shown
}

# How the smoothing weight of a fit (or of its summary) was chosen: by the marginal
# likelihood, at the margin below its maximum when it lies there, and whether that
# maximum is the limit of infinite smoothing.
smoothing_note <- function(x) {
  margin <- if (is.null(x$smooth_margin)) x$control$smooth_margin else x$smooth_margin
  below <- isTRUE(x$kappa < x$kappa_max)
  paste0(" (chosen by marginal likelihood",
         if (below) {
           paste0(", where it lies ", format(margin, digits = 2), " below its maximum")
         },
         if (isTRUE(x$smooth_limit)) {
           if (below) ", which is the limit of infinite smoothing" else
             ", at the limit of infinite smoothing"
         }, ")")
}
