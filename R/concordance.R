# Concordance of a velmora fit: survival's concordance() applied to its linear
# predictor, with the same options as for a coxph fit.

#' Concordance of a velmora fit
#'
#' Harrell's concordance between the linear predictor and the observed survival
#' (with its standard error), as \code{\link[survival]{concordance}} computes it for
#' a \code{coxph} fit: a higher risk score should go with a shorter survival, the
#' comparisons are made within strata, and tied times and predictions count as
#' described there. The value depends only on the ordering of the linear predictor,
#' so a \code{coxph} fit with the same coefficients gives the same result. For an
#' interval-censored fit, each interval with an event stands for its midpoint (an
#' approximation: the order of overlapping intervals is not known).
#'
#' @param object a \code{velmora} fit.
#' @param ... not used; comparing several fits in one call is not supported (call
#'   \code{concordance()} on each).
#' @param newdata optional data frame with the response and covariates of new rows;
#'   the concordance is then that of the predictions on these rows.
#' @param cluster,ymin,ymax,timewt,influence,ranks,timefix,keepstrata as for
#'   \code{\link[survival]{concordance}}.
#' @return An object of class \code{"concordance"} (see
#'   \code{\link[survival]{concordance}}), with \code{concordance}, \code{count},
#'   \code{n}, \code{var} (its variance) and \code{cvar}.
#' @examples
#' library(survival)
#' fit <- velmora(Surv(time, status) ~ age + sex + ph.ecog, data = lung)
#' concordance(fit)
#' concordance(coxph(Surv(time, status) ~ age + sex + ph.ecog, data = lung))
#' @importFrom survival concordance
#' @export
concordance.velmora <- function(object, ..., newdata, cluster, ymin, ymax,
                                timewt = c("n", "S", "S/G", "n/G2", "I"),
                                influence = 0, ranks = FALSE, timefix = TRUE,
                                keepstrata = 10) {
  if (...length()) {
    stop("concordance() of a velmora fit takes one fit; `...` is not used (call ",
         "concordance() on each fit to compare them)", call. = FALSE)
  }
  timewt <- match.arg(timewt)
  if (missing(newdata) || is.null(newdata)) {
    resp <- fit_response(object)
    y <- if (is.null(resp$start)) survival::Surv(resp$time, resp$status) else
      survival::Surv(resp$start, resp$time, resp$status)
    lp <- object$linear.predictors
    strata <- object$strata
  } else {
    des <- new_design(object, newdata, strata = "optional")
    resp_call <- term_calls(object)$response
    y <- tryCatch(eval(resp_call, as.data.frame(newdata), environment(object$terms)),
                  error = function(e) NULL)
    if (!inherits(y, "Surv")) {
      stop("`newdata` must hold the response variables of the model (",
           paste(deparse(resp_call), collapse = ""), ")", call. = FALSE)
    }
    lp <- drop(des$X %*% object$coefficients[!object$aliased]) + des$offset
    strata <- if (is.null(des$stratum)) NULL else
      factor(object$strata_levels[des$stratum], levels = object$strata_levels)
  }
  args <- list(y = y, x = lp, timewt = timewt, influence = influence, ranks = ranks,
               reverse = TRUE, timefix = timefix, keepstrata = keepstrata)
  if (!is.null(strata)) args$strata <- strata
  if (!missing(cluster)) args$cluster <- cluster
  if (!missing(ymin)) args$ymin <- ymin
  if (!missing(ymax)) args$ymax <- ymax
  cfit <- do.call(survival::concordancefit, args)
  cfit$call <- match.call()
  cfit$n <- length(lp)
  class(cfit) <- "concordance"
  cfit
}
