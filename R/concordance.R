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
#' Several fits (velmora or \code{coxph} fits of the same rows) given together are
#' compared as \code{concordance(fit1, fit2)} compares \code{coxph} fits: one
#' concordance per fit, and \code{var} their joint covariance, from the
#' per-observation influence of each (summed within \code{cluster} when given), so
#' that \code{contrast \%*\% var \%*\% contrast} is the variance of a difference.
#'
#' @param object a \code{velmora} fit.
#' @param ... further velmora or \code{coxph} fits of the same rows, to compare.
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
#' # does ph.ecog add discrimination? (same rows in both fits)
#' d <- na.omit(lung[c("time", "status", "age", "sex", "ph.ecog")])
#' small <- velmora(Surv(time, status) ~ age + sex, data = d)
#' large <- velmora(Surv(time, status) ~ age + sex + ph.ecog, data = d)
#' cc <- concordance(small, large)
#' cc
#' contrast <- c(-1, 1)
#' c(difference = sum(contrast * cc$concordance),
#'   se = sqrt(drop(contrast %*% cc$var %*% contrast)))
#' @importFrom survival concordance
#' @export
concordance.velmora <- function(object, ..., newdata, cluster, ymin, ymax,
                                timewt = c("n", "S", "S/G", "n/G2", "I"),
                                influence = 0, ranks = FALSE, timefix = TRUE,
                                keepstrata = 10) {
  timewt <- match_choice(timewt)
  # (survival's compiled code reads a missing flag as it stands and crashes R)
  check_flag(ranks, "ranks")
  check_flag(timefix, "timefix")
  check_number(influence, "influence", lower = 0, upper = 3)
  if (influence != round(influence)) {
    stop("`influence` must be one of 0, 1, 2 and 3", call. = FALSE)
  }
  if (!(isTRUE(keepstrata) || isFALSE(keepstrata) ||
        (is.numeric(keepstrata) && length(keepstrata) == 1L && !is.na(keepstrata)))) {
    stop("`keepstrata` must be TRUE, FALSE or a number of strata", call. = FALSE)
  }
  if (...length()) {
    Call <- match.call()
    fits <- c(list(object), list(...))
    # a fit given by value (do.call(), a list of fits) is no expression to show:
    # it is named by its place
    at <- c(2L, which(names(Call)[-1L] == "") + 1L)[seq_along(fits)]
    exprs <- as.list(Call)[at]
    by_value <- !vapply(exprs, function(e) is.name(e) || is.call(e), logical(1))
    labels <- vapply(seq_along(fits), function(k) {
      if (by_value[k]) paste("fit", k) else paste(deparse(exprs[[k]]), collapse = "")
    }, "")
    # (nor is it printed whole in the call)
    for (k in which(by_value)) Call[[at[k]]] <- as.name(labels[k])
    args <- list(timewt = timewt, ranks = ranks, timefix = timefix,
                 keepstrata = keepstrata)
    if (!missing(newdata)) args$newdata <- newdata
    if (!missing(ymin)) args$ymin <- ymin
    if (!missing(ymax)) args$ymax <- ymax
    out <- concordance_of_fits(fits, labels, args,
                               if (missing(cluster)) NULL else cluster)
    out$call <- Call
    return(out)
  }
  if (missing(newdata) || is.null(newdata)) {
    resp <- fit_response(object)
    y <- if (is.null(resp$start)) survival::Surv(resp$time, resp$status) else
      survival::Surv(resp$start, resp$time, resp$status)
    lp <- object$linear.predictors
    strata <- object$strata
    # as for a coxph fit: the fit's case weights weigh the pairs, and its clusters
    # (rebuilt from the data) group the influence behind the variance
    weights <- object$weights
    if (missing(cluster) && !is.null(object$n_cluster)) {
      cl <- tryCatch(rebuilt_design(object)$cluster,
                     error = function(e) NULL)
      if (!is.null(cl)) cluster <- cl
    }
  } else {
    weights <- NULL
    des <- new_design(object, newdata, strata = "optional")
    resp_call <- term_calls(object)$response
    y <- tryCatch(eval(resp_call, as.data.frame(newdata),
                       survival_specials_env(environment(object$terms))),
                  error = function(e) NULL)
    if (!inherits(y, "Surv")) {
      stop("`newdata` must hold the response variables of the model (",
           paste(deparse(resp_call), collapse = ""), ")", call. = FALSE)
    }
    lp <- drop(des$X %*% object$coefficients[!object$aliased]) + des$offset
    strata <- if (is.null(des$stratum)) NULL else
      factor(object$strata_levels[des$stratum], levels = object$strata_levels)
  }
  # counts summed over the strata (keepstrata FALSE, or fewer than there are strata)
  # are summed here: survival's concordancefit() stops on them for stratified data
  pooled <- !is.null(strata) &&
    (isFALSE(keepstrata) || length(unique(strata)) > keepstrata)
  args <- list(y = y, x = lp, timewt = timewt, influence = influence, ranks = ranks,
               reverse = TRUE, timefix = timefix,
               keepstrata = if (pooled) TRUE else keepstrata)
  if (!is.null(strata)) args$strata <- strata
  if (!is.null(weights)) args$weights <- weights
  if (!missing(cluster)) args$cluster <- cluster
  if (!missing(ymin)) args$ymin <- ymin
  if (!missing(ymax)) args$ymax <- ymax
  cfit <- do.call(survival::concordancefit, args)
  if (pooled && is.matrix(cfit$count)) cfit$count <- colSums(cfit$count)
  cfit$call <- match.call()
  cfit$n <- length(lp)
  class(cfit) <- "concordance"
  cfit
}

# Several fits compared: the concordance of each and their joint covariance from the
# per-observation influences (survival's concordancefit() returns them as dfbeta).
concordance_of_fits <- function(fits, labels, args, cluster) {
  one <- lapply(seq_along(fits), function(k) {
    f <- fits[[k]]
    if (!inherits(f, c("velmora", "coxph"))) {
      nm <- names(fits)[k]
      if (!is.null(nm) && nzchar(nm)) {
        stop("`", nm, "` is not an argument of concordance() for velmora fits",
             call. = FALSE)
      }
      stop("`...` must hold velmora or coxph fits; argument ", k, " is not one",
           call. = FALSE)
    }
    if (inherits(f, "velmora")) {
      do.call(concordance.velmora, c(list(f), args, influence = 1))
    } else {
      do.call(survival::concordance, c(list(f), args, influence = 1))
    }
  })
  n <- vapply(one, function(z) as.numeric(z$n), 1)
  if (length(unique(n)) > 1L) {
    stop("the fits to compare must have the same rows (their numbers of rows are ",
         paste(n, collapse = ", "), ")", call. = FALSE)
  }
  D <- vapply(one, function(z) as.numeric(z$dfbeta), numeric(n[1L]))
  D <- matrix(D, ncol = length(one))
  if (!is.null(cluster)) {
    if (length(cluster) != n[1L] || anyNA(cluster)) {
      stop("`cluster` must have one non-missing value per row (", n[1L], ")",
           call. = FALSE)
    }
    D <- rowsum(D, cluster, reorder = FALSE)
  }
  V <- crossprod(D)
  dimnames(V) <- list(labels, labels)
  # (a stratified fit's counts come per stratum: one row of totals per fit)
  count <- do.call(rbind, lapply(one, function(z) {
    if (is.matrix(z$count)) colSums(z$count) else z$count
  }))
  rownames(count) <- labels
  structure(list(concordance = stats::setNames(vapply(one, `[[`, 1, "concordance"),
                                               labels),
                 count = count, n = one[[1L]]$n, var = V,
                 cvar = stats::setNames(vapply(one, `[[`, 1, "cvar"), labels)),
            class = "concordance")
}
