# Tidy summaries of a velmora fit for the generics package's tidy(), glance() and
# augment() (and so for broom). The methods are registered when generics is loaded
# (see zzz.R), so generics stays optional.

#' Tidy summaries of a velmora fit
#'
#' Methods for the \code{tidy()}, \code{glance()} and \code{augment()} generics of the
#' \pkg{generics} package (re-exported by \pkg{broom}); they are registered when
#' \pkg{generics} is loaded and can also be called directly.
#'
#' \code{tidy} gives one row per regression coefficient with \code{term},
#' \code{estimate}, \code{std.error}, \code{statistic} (Wald z) and \code{p.value},
#' and with \code{conf.int = TRUE} the limits \code{conf.low}, \code{conf.high}; with
#' \code{exponentiate = TRUE} the estimate and limits are hazard ratios (the standard
#' error stays on the coefficient scale), as for coxph fits in \pkg{broom}.
#'
#' \code{glance} gives one row: \code{n}, \code{nevent}, the Wald test of all
#' coefficients (\code{statistic.wald}, \code{p.value.wald}), the concordance with its
#' standard error, \code{logLik}, \code{AIC}, \code{BIC}, \code{edf} (of the baseline),
#' \code{lambda} (smoothing weight) and \code{nobs} (events).
#'
#' \code{augment} adds \code{.fitted} and \code{.se.fit} (from
#' \code{\link{predict.velmora}}) to the data, and \code{.resid} (martingale or
#' deviance residuals) when the data are those of the fit; rows that
#' \code{na.action = na.exclude} left out of the fit stay, with missing values.
#'
#' @param x a \code{velmora} fit.
#' @param conf.int whether to add confidence limits.
#' @param conf.level their confidence level.
#' @param exponentiate whether to report hazard ratios.
#' @param vcov.type covariance behind the standard errors, see
#'   \code{\link{vcov.velmora}} (by default, as in \code{summary()}, the model-based
#'   covariance, or the sandwich for a robust fit).
#' @param data the data of the fit (default: its model frame, rebuilt when not kept).
#' @param newdata new data to predict for (no residuals).
#' @param type.predict,type.residuals type of prediction (passed to
#'   \code{\link{predict.velmora}}; one value per row, so not \code{"terms"}) and of
#'   residuals (\code{"martingale"} or \code{"deviance"}).
#' @param ... passed to \code{\link{predict.velmora}} by \code{augment} (for example
#'   \code{reference}); unused otherwise.
#' @return A data frame.
#' @examples
#' library(survival)
#' fit <- velmora(Surv(time, status) ~ age + sex, data = lung)
#' tidy.velmora(fit, conf.int = TRUE, exponentiate = TRUE)
#' glance.velmora(fit)
#' head(augment.velmora(fit, data = lung))
#' if (requireNamespace("generics", quietly = TRUE)) generics::tidy(fit)
#' @name velmora_tidiers
#' @rawNamespace export(tidy.velmora, glance.velmora, augment.velmora)
NULL

#' @rdname velmora_tidiers
#' @usage tidy.velmora(x, conf.int = FALSE, conf.level = 0.95, exponentiate = FALSE,
#'   vcov.type = c("model", "sandwich"), ...)
tidy.velmora <- function(x, conf.int = FALSE, conf.level = 0.95, exponentiate = FALSE,
                         vcov.type = c("model", "sandwich"), ...) {
  check_fit(x, "x")
  vcov.type <- vcov_choice(x, vcov.type, missing(vcov.type))
  check_flag(conf.int, "conf.int")
  check_flag(exponentiate, "exponentiate")
  check_number(conf.level, "conf.level", lower = 0, upper = 1, strict = TRUE)
  beta <- x$coefficients
  se <- rep(NA_real_, length(beta))
  se[!x$aliased] <- sqrt(pmax(diag(vcov.velmora(x, type = vcov.type)), 0))
  stat <- beta / se
  out <- data.frame(term = names(beta), estimate = unname(beta), std.error = se,
                    statistic = unname(stat), p.value = unname(2 * stats::pnorm(-abs(stat))),
                    stringsAsFactors = FALSE)
  if (conf.int) {
    q <- stats::qnorm((1 + conf.level) / 2)
    out$conf.low <- out$estimate - q * se
    out$conf.high <- out$estimate + q * se
  }
  if (exponentiate) {
    out$estimate <- exp(out$estimate)
    if (conf.int) {
      out$conf.low <- exp(out$conf.low)
      out$conf.high <- exp(out$conf.high)
    }
  }
  out
}

#' @rdname velmora_tidiers
#' @usage glance.velmora(x, vcov.type = c("model", "sandwich"), ...)
glance.velmora <- function(x, vcov.type = c("model", "sandwich"), ...) {
  check_fit(x, "x")
  vcov.type <- vcov_choice(x, vcov.type, missing(vcov.type))
  ok <- !x$aliased
  b <- x$coefficients[ok]
  V <- vcov.velmora(x, type = vcov.type)
  wald <- tryCatch(inverse_quadratic(V, b), error = function(e) NA_real_)
  conc <- fit_concordance(x)
  ll <- logLik.velmora(x)
  data.frame(n = x$n, nevent = x$nevent, statistic.wald = wald,
             p.value.wald = stats::pchisq(wald, sum(ok), lower.tail = FALSE),
             concordance = conc[1L], std.error.concordance = conc[2L],
             logLik = as.numeric(ll), AIC = stats::AIC(ll), BIC = stats::BIC(ll),
             edf = x$edf, lambda = x$lambda, nobs = x$nevent, row.names = NULL)
}

# Harrell's concordance of the linear predictor with the response and its standard
# error (NA when the response is not available).
fit_concordance <- function(x) {
  cf <- tryCatch(concordance.velmora(x), error = function(e) NULL)
  if (is.null(cf)) return(c(NA_real_, NA_real_))
  c(unname(cf$concordance), sqrt(unname(cf$var[1L])))
}

#' @rdname velmora_tidiers
#' @usage augment.velmora(x, data = NULL, newdata = NULL, type.predict = "lp",
#'   type.residuals = "martingale", ...)
augment.velmora <- function(x, data = NULL, newdata = NULL, type.predict = "lp",
                            type.residuals = "martingale", ...) {
  check_fit(x, "x")
  # one value per row for the columns .fitted and .resid
  type.predict <- match_choice(type.predict,
                               setdiff(eval(formals(predict.velmora)$type), "terms"),
                               "type.predict")
  type.residuals <- match_choice(type.residuals, c("martingale", "deviance"),
                                 "type.residuals")
  if (!is.null(newdata)) {
    p <- predict.velmora(x, newdata, type = type.predict, se.fit = TRUE, ...)
    out <- as.data.frame(newdata)
    out$.fitted <- unname(p$fit)
    out$.se.fit <- unname(p$se.fit)
    return(out)
  }
  if (is.null(data)) {
    data <- tryCatch(stats::model.frame(x), error = function(e) {
      stop("the data of the fit are not available; give `data` or `newdata`",
           call. = FALSE)
    })
  }
  data <- as.data.frame(data)
  dropped <- x$na.action
  # the rows that na.exclude left out stay, with missing values, as for coxph fits
  keep_all <- inherits(dropped, "exclude") && nrow(data) == x$n + length(dropped)
  if (nrow(data) != x$n && !keep_all) {
    if (length(dropped) && nrow(data) == x$n + length(dropped)) {
      data <- data[-dropped, , drop = FALSE]
    } else {
      stop("`data` has ", nrow(data), " rows, the fit ", x$n, " (give the data the ",
           "model was fitted on)", call. = FALSE)
    }
  }
  unpad <- function(v) if (length(v) > x$n && !keep_all) v[-dropped] else v
  p <- predict.velmora(x, type = type.predict, se.fit = TRUE, ...)
  data$.fitted <- unname(unpad(p$fit))
  data$.se.fit <- unname(unpad(p$se.fit))
  data$.resid <- unname(unpad(residuals.velmora(x, type = type.residuals)))
  data
}
