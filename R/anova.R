# Model comparison: analysis of deviance tables, AIC for drop1() and step(), and a
# guard against comparing the full likelihood of velmora with a partial likelihood.
#
# Every comparison is on the full (unpenalized) log-likelihood l, with each fit's
# degrees of freedom p + edf: the regression coefficients plus the effective degrees
# of freedom of its penalized baseline. Nested fits differ by 2 (l1 - l0) on
# (p1 + edf1) - (p0 + edf0) df, referred to the chi-squared distribution.

#' Analysis of deviance for velmora fits
#'
#' With one fit, the terms are added one at a time in the order of the formula, each
#' model fitted by velmora on the same rows (strata, offsets, clusters and case
#' weights kept; the smoothing weight chosen anew for each, or held at the fit's
#' value when it was fixed; the same basis). With several fits, they are compared in
#' the order given; each must be nested in the next, on the same data: its
#' coefficients among the next one's, and each stratum of the next fit within one of
#' its strata. With the full likelihood a fit with strata can be tested against the
#' same model with one baseline (the strata add baselines, not coefficients).
#'
#' The likelihood is the full likelihood with the smooth baseline, not the partial
#' likelihood of \code{\link[survival]{coxph}}: each model's degrees of freedom are
#' its number of coefficients plus the effective degrees of freedom of its
#' baseline, and the test of one model against the next is the likelihood-ratio
#' statistic on the difference of those (usually not a whole number). Should that
#' difference not be positive (the larger model's baseline chosen smoother by more than
#' its added coefficients), the test counts the added coefficients instead.
#'
#' @param object a \code{velmora} fit.
#' @param ... further \code{velmora} fits, nested in increasing order.
#' @param test only \code{"Chisq"} is available.
#' @return An object of class \code{c("anova", "data.frame")} with columns
#'   \code{loglik}, \code{df} (p + edf), \code{Chisq}, \code{Df} and
#'   \code{Pr(>|Chi|)}.
#' @examples
#' library(survival)
#' d <- na.omit(lung[c("time", "status", "age", "sex", "ph.ecog")])
#' fit <- velmora(Surv(time, status) ~ age + sex + ph.ecog, data = d)
#' anova(fit)
#' fit0 <- velmora(Surv(time, status) ~ sex, data = d)
#' anova(fit0, fit)
#' @export
anova.velmora <- function(object, ..., test = "Chisq") {
  if (!identical(test, "Chisq")) {
    stop("`test` must be \"Chisq\": the likelihood-ratio test", call. = FALSE)
  }
  dots <- list(...)
  if (length(dots)) {
    fits <- c(list(object), dots)
    ok <- vapply(fits, inherits, logical(1), what = "velmora")
    dot_names <- if (is.null(names(dots))) rep("", length(dots)) else names(dots)
    named <- nzchar(dot_names) & !ok[-1L]
    if (any(named)) {
      stop("`", dot_names[named][1L], "` is not an argument of anova() for velmora ",
           "fits (its arguments: the fits to compare and `test`)", call. = FALSE)
    }
    if (!all(ok)) {
      stop("anova() compares velmora fits with each other only: the full ",
           "likelihood of velmora and a partial likelihood cannot be compared",
           call. = FALSE)
    }
    labels <- vapply(fits, function(f) paste(deparse(formula(f)), collapse = " "),
                     character(1))
    check_nested(fits)
  } else {
    fits <- sequential_fits(object)
    labels <- c("NULL", attr(object$terms_x, "term.labels"))
  }
  ll <- vapply(fits, `[[`, 1, "loglik")
  df <- vapply(fits, `[[`, 1, "df")
  chisq <- c(NA, 2 * diff(ll))
  ddf <- c(NA, diff(df))
  # should the baseline of the larger model lose more edf than its coefficients add
  # (rare: a smoothing weight chosen anew), the test counts the added coefficients
  np <- vapply(fits, function(f) sum(!f$aliased), 1)
  ddf <- ifelse(ddf > 0, ddf, c(NA, diff(np)))
  # a model whose added coefficients are all aliased is the one before it: no test
  # (its df may differ from that of the model before by rounding alone)
  # (unless it splits the strata further: baselines of their own are added)
  ns <- vapply(fits, function(f) length(unique(f$strata)), 1)
  ddf[c(FALSE, diff(np) == 0 & diff(ns) <= 0)] <- 0
  pv <- ifelse(ddf > 0, stats::pchisq(pmax(chisq, 0), pmax(ddf, 1e-8),
                                      lower.tail = FALSE), NA)
  tab <- data.frame(loglik = ll, df = df, Chisq = chisq, Df = ddf, pv,
                    check.names = FALSE)
  names(tab)[5L] <- "Pr(>|Chi|)"
  if (length(dots)) {
    rownames(tab) <- paste("Model", seq_along(fits))
    heading <- c("Analysis of deviance table (full likelihood, df = p + edf)\n",
                 paste0("Model ", seq_along(fits), ": ", labels, collapse = "\n"))
  } else {
    rownames(tab) <- labels
    heading <- paste0("Analysis of deviance table (full likelihood, df = p + edf)\n",
                      "Terms added sequentially (first to last)\n")
  }
  structure(tab, heading = heading, class = c("anova", "data.frame"))
}

# Fits to compare must be on the same rows with the same case weights (a fit with
# every weight 2 has twice the log-likelihood), and each nested in the next: its
# coefficients a subset of the next one's (same strata and offsets are not checked
# beyond the number of rows and events and the response).
check_nested <- function(fits) {
  case_weights <- function(f) if (is.null(f$weights)) rep(1, f$n) else f$weights
  same <- vapply(fits[-1L], function(f) {
    f$n == fits[[1L]]$n && f$nevent == fits[[1L]]$nevent &&
      (is.null(f$y) || is.null(fits[[1L]]$y) || isTRUE(all.equal(
        unclass(f$y), unclass(fits[[1L]]$y), check.attributes = FALSE))) &&
      isTRUE(all.equal(case_weights(f), case_weights(fits[[1L]]),
                       check.attributes = FALSE))
  }, logical(1))
  if (!all(same)) {
    stop("the fits are not on the same rows (number of rows, events, response or ",
         "case weights differ): they cannot be compared", call. = FALSE)
  }
  strata_of <- function(f) if (is.null(f$strata)) rep(1L, f$n) else as.integer(f$strata)
  for (k in seq_along(fits)[-1L]) {
    small <- names(fits[[k - 1L]]$coefficients)
    big <- names(fits[[k]]$coefficients)
    s_small <- strata_of(fits[[k - 1L]])
    s_big <- strata_of(fits[[k]])
    # (the same coefficients with strata split further is a larger model too)
    more_strata <- length(unique(s_big)) > length(unique(s_small))
    if (!all(small %in% big) || (length(small) >= length(big) && !more_strata)) {
      stop("fit ", k - 1L, " is not nested in fit ", k, ": give the fits from the ",
           "smallest to the largest model, each with the coefficients of the one ",
           "before", call. = FALSE)
    }
    # a baseline of its own per stratum is the larger model: each stratum of the
    # larger fit lies within one of the smaller's
    if (length(unique(paste(s_small, s_big))) != length(unique(s_big))) {
      stop("fit ", k - 1L, " is not nested in fit ", k, ": its strata (baselines of ",
           "their own) are not those of fit ", k, " or unions of them", call. = FALSE)
    }
  }
  invisible()
}

# The fits of the sequence of models adding one term at a time, on the rows of the
# fit (its frame rebuilt from the data), with the fit's basis blocks as they are (the
# knots alone would start the spline at the origin and lose a far gap's penalty).
sequential_fits <- function(object) {
  des <- tryCatch(rebuilt_design(object), error = function(e) {
    stop("the data of the fit are not available to refit its submodels (",
         conditionMessage(e), ")", call. = FALSE)
  })
  labels <- attr(object$terms_x, "term.labels")
  knots <- lapply(object$basis$blocks, `[[`, "knots")
  warps <- lapply(object$basis$blocks, `[[`, "warp")
  lambda <- if (isTRUE(object$lambda_fixed)) object$lambda
  fits <- vector("list", length(labels) + 1L)
  X <- des$X
  assign <- des$assign
  for (k in seq_along(labels) - 1L) {
    sub <- des
    keep <- assign <= k
    sub$X <- X[, keep, drop = FALSE]
    sub$ranges <- des$ranges[, keep, drop = FALSE]
    sub$assign <- assign[keep]
    fits[[k + 1L]] <- suppressWarnings(
      velmora_fit(sub, lambda = lambda, df = NULL, knots = knots,
                  control = object$control, keep_y = FALSE, warps = warps,
                  blocks = object$basis$blocks))
  }
  fits[[length(fits)]] <- object
  fits
}

#' AIC of a velmora fit, for drop1() and step()
#'
#' @param fit a \code{velmora} fit.
#' @param scale unused (for the generic).
#' @param k the penalty per degree of freedom (2 for AIC).
#' @param ... unused.
#' @return \code{c(df, AIC)} with df = p + edf (see \code{\link{logLik.velmora}}).
#' @examples
#' library(survival)
#' d <- na.omit(lung[c("time", "status", "age", "sex", "ph.ecog")])
#' fit <- velmora(Surv(time, status) ~ age + sex + ph.ecog, data = d)
#' extractAIC(fit)
#' drop1(fit)
#' @export
extractAIC.velmora <- function(fit, scale = 0, k = 2, ...) {
  c(fit$df, -2 * fit$loglik + k * fit$df)
}

# The classes of the other fits in an AIC() or BIC() call that has asked for the
# log-likelihood of a velmora fit; NULL outside such a call. AIC() dispatches on its
# first argument only and then calls logLik() on each fit, so the comparison is
# visible only from the frame of the AIC or BIC method.
compared_classes <- function() {
  stats_ns <- asNamespace("stats")
  methods <- list(get("AIC.default", envir = stats_ns),
                  get("BIC.default", envir = stats_ns))
  for (i in rev(seq_len(sys.nframe()))) {
    fn <- sys.function(i)
    if (!any(vapply(methods, identical, logical(1), fn))) next
    frame <- sys.frame(i)
    objs <- tryCatch(eval(quote(list(object, ...)), frame), error = function(e) NULL)
    if (length(objs) < 2L) return(NULL)
    return(vapply(objs, function(o) class(o)[1L], character(1)))
  }
  NULL
}
