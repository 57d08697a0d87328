# The fitted baseline: its hazard, cumulative hazard and survival with pointwise
# intervals, and the spline itself (knots and coefficients) for reporting.

#' Baseline hazard of a velmora fit
#'
#' The fitted baseline hazard \eqn{h_0(t)}, cumulative hazard \eqn{H_0(t)} or survival
#' \eqn{\exp(-H_0(t))} of each stratum at given times, with delta-method standard
#' errors and pointwise confidence limits (on the log scale for the hazard and
#' cumulative hazard, on the \eqn{\log(-\log S)} scale for survival; see
#' \code{\link{predict.velmora}}).
#'
#' @param fit a \code{velmora} fit.
#' @param times non-negative times (or from the earliest entry time, for
#'   counting-process data entering before 0); by default 101 equally spaced times
#'   over the follow-up range of each stratum.
#' @param type \code{"hazard"}, \code{"cumhaz"} or \code{"survival"}.
#' @param centered \code{FALSE} (default) for the baseline of covariates at zero (and
#'   no offset), \code{TRUE} for covariates at \code{coxph}'s \code{means} (the
#'   column means of the design over the rows of the fit, 0 for a column holding only
#'   -1, 0 and 1, such as a factor's dummies) and the mean offset, the reference of
#'   \code{\link{survfit.velmora}}.
#' @param level confidence level of the limits.
#' @param vcov.type covariance behind the standard errors, see
#'   \code{\link{predict.velmora}}.
#' @return A data frame with columns \code{strata} (stratified fits only),
#'   \code{time}, \code{estimate}, \code{std.error}, \code{lower} and \code{upper}.
#' @seealso \code{\link{baseline_spline}} for the knots and coefficients.
#' @examples
#' library(survival)
#' fit <- velmora(Surv(time, status) ~ age + sex, data = lung)
#' head(baseline_hazard(fit))
#' baseline_hazard(fit, times = c(180, 365), type = "survival", centered = TRUE)
#' @export
baseline_hazard <- function(fit, times, type = c("hazard", "cumhaz", "survival"),
                            centered = FALSE, level = 0.95,
                            vcov.type = c("model", "sandwich")) {
  check_fit(fit)
  type <- match.arg(type)
  vcov.type <- vcov_choice(fit, vcov.type, missing(vcov.type))
  check_flag(centered, "centered")
  check_number(level, "level", lower = 0, upper = 1, strict = TRUE)
  if (level >= 1) stop("`level` must be below 1", call. = FALSE)
  z <- stats::qnorm((1 + level) / 2)
  if (!missing(times)) times <- check_times(times, origin = time_origin(fit))
  blocks <- fit$basis$blocks
  out <- vector("list", length(blocks))
  for (s in seq_along(blocks)) {
    tt <- if (missing(times)) {
      b <- block_span(blocks[[s]])
      seq(b[1L], b[2L], length.out = 101L)
    } else {
      times
    }
    des <- reference_design(fit, s, centered)
    cv <- curve_values(fit, des, tt, paired = FALSE,
                       which = if (type == "hazard") "hazard" else "cumhaz",
                       se = TRUE, vcov_type = vcov.type)
    cs <- curve_scale(cv, type, z)
    df <- data.frame(time = tt, estimate = as.vector(cs$fit),
                     std.error = as.vector(cs$se.fit), lower = as.vector(cs$lower),
                     upper = as.vector(cs$upper))
    if (!is.null(fit$strata_levels)) {
      df <- cbind(strata = factor(fit$strata_levels[s], levels = fit$strata_levels), df)
    }
    out[[s]] <- df
  }
  out <- do.call(rbind, out)
  rownames(out) <- NULL
  out
}

# A one-row design of covariates at zero (and no offset), or at coxph's means with the
# mean offset (the reference of coxph's survival curves), in stratum s.
reference_design <- function(fit, s, centered, n = 1L) {
  ok <- !fit$aliased
  x <- if (centered) sample_means(fit)[ok] else rep(0, sum(ok))
  X <- matrix(x, n, length(x), byrow = TRUE,
              dimnames = list(NULL, names(fit$coefficients)[ok]))
  list(X = X, stratum = if (is.null(fit$strata_levels)) NULL else rep.int(s, n),
       offset = rep(if (centered) sample_offset(fit) else 0, n),
       rows = as.character(seq_len(n)))
}

check_fit <- function(fit, name = "fit") {
  if (!inherits(fit, "velmora")) {
    stop("`", name, "` must be a velmora fit", call. = FALSE)
  }
  invisible(TRUE)
}

#' The fitted baseline spline of a velmora fit
#'
#' Writes out the spline of the baseline hazard of each stratum so that it can be
#' reported or re-evaluated elsewhere. The splines live on a warped time scale
#' \eqn{u(t)}, by default \eqn{u = \sqrt{t - lower + \tau} - \sqrt{\tau}}, or, for a
#' baseline that rises over follow-up, \eqn{u = (t - lower + \tau)^p - \tau^p}
#' with a power \eqn{p > 1/2} (\code{warp$type} \code{"power"}, \code{warp$power}):
#' \eqn{h_0(t) = u'(t) \sum_j \theta_j M_j(u(t))} on \eqn{[lower, upper]} and
#' \eqn{H_0(t) = \sum_j \theta_j I_j(u(t))}, with \eqn{M_j} the M-splines of the
#' given degree on the knots of the u scale, including the function that is positive
#' at the lower boundary (in \pkg{splines2}: \code{mSpline(u, knots = uknots,
#' Boundary.knots = uboundary, degree, intercept = TRUE)}), and \eqn{I_j} their
#' integrals. The upper boundary is the last event time; beyond it the hazard is held
#' at its value there. The lower boundary is the time origin, or the onset of the
#' hazard when the events begin well after the origin (see \code{velmora()}); below it
#' the hazard is 0.
#'
#' @param fit a \code{velmora} fit.
#' @param centered \code{FALSE} (default) for the coefficients of the baseline of
#'   covariates at zero, \code{TRUE} for covariates at their means as in
#'   \code{\link{baseline_hazard}} (the coefficients scale by
#'   \eqn{\exp(\bar x'\hat\beta)}).
#' @param vcov.type covariance behind the standard errors.
#' @return An object of class \code{"velmora_spline"}: a list with one element per
#'   stratum, each with \code{knots} (interior) and \code{boundary} in the time unit,
#'   \code{warp} (the map: \code{type}, \code{tau} and, for \code{"power"},
#'   \code{power}), \code{uknots} and
#'   \code{uboundary} (the knots on the u scale), \code{degree} and
#'   \code{coefficients}, a data frame with \code{term}, \code{estimate},
#'   \code{std.error} and \code{at_floor} (coefficients held at their floor; their
#'   standard errors treat them as free).
#' @examples
#' library(survival)
#' fit <- velmora(Surv(time, status) ~ age + sex, data = lung)
#' sp <- baseline_spline(fit)
#' sp
#' # the spline re-evaluated with splines2 gives the baseline hazard
#' b <- sp[[1]]
#' t <- c(100, 400)
#' tau <- b$warp$tau
#' p <- if (b$warp$type == "power") b$warp$power else 1 / 2  # "sqrt": p = 1/2
#' x <- t - b$boundary[1] + tau
#' M <- splines2::mSpline(x^p - tau^p, knots = b$uknots, Boundary.knots = b$uboundary,
#'                        degree = b$degree, intercept = TRUE)
#' drop(M %*% b$coefficients$estimate) * p * x^(p - 1)
#' baseline_hazard(fit, times = t)$estimate
#' @export
baseline_spline <- function(fit, centered = FALSE, vcov.type = c("model", "sandwich")) {
  check_fit(fit)
  check_flag(centered, "centered")
  vcov.type <- vcov_choice(fit, vcov.type, missing(vcov.type))
  ok <- !fit$aliased
  p <- sum(ok)
  ref <- reference_design(fit, 1L, centered)
  at <- theta_at(fit$theta_centred, fit$coefficients[ok], fit$xbar[ok],
                 centre_offset(fit), centred_var(fit, vcov.type), ref$X[1L, ],
                 ref$offset[1L])
  th <- stats::setNames(at$theta, fit$theta_names)
  se <- sqrt(pmax(var_diag(at$var)[p + seq_along(th)], 0))
  out <- lapply(seq_along(fit$basis$blocks), function(s) {
    blk <- fit$basis$blocks[[s]]
    cols <- fit$basis$cols[[s]]
    list(stratum = if (is.null(fit$strata_levels)) NULL else fit$strata_levels[s],
         knots = blk$knots, boundary = blk$boundary, warp = blk$warp,
         uknots = blk$uknots, uboundary = blk$uboundary, degree = blk$degree,
         coefficients = data.frame(term = fit$theta_names[cols],
                                   estimate = unname(th[cols]),
                                   std.error = unname(se[cols]),
                                   at_floor = unname(fit$active[cols])))
  })
  if (!is.null(fit$strata_levels)) names(out) <- fit$strata_levels
  structure(out, centered = centered, class = "velmora_spline")
}

#' @rdname baseline_spline
#' @param x a \code{velmora_spline} object.
#' @param digits number of significant digits.
#' @param ... unused.
#' @export
print.velmora_spline <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Baseline hazard spline", if (isTRUE(attr(x, "centered")))
    " (covariates at their means)" else " (covariates at zero)", "\n", sep = "")
  for (b in x) {
    if (!is.null(b$stratum)) cat("\nStratum ", b$stratum, "\n", sep = "")
    cat("  degree ", b$degree, ", boundary knots ",
        paste(format(b$boundary, digits = digits), collapse = ", "), "\n", sep = "")
    cat("  time scale u = ", switch(b$warp$type, none = "t - lower",
        sqrt = "sqrt(t - lower + tau) - sqrt(tau)", log = "log(1 + (t - lower) / tau)",
        power = paste0("(t - lower + tau)^p - tau^p, p = ",
                       format(b$warp$power, digits = digits))),
        if (b$warp$type != "none") paste0(", tau = ", format(b$warp$tau, digits = digits)),
        "\n", sep = "")
    cat("  interior knots ", if (length(b$knots))
      paste(format(b$knots, digits = digits), collapse = ", ") else "(none)", "\n",
      sep = "")
    cf <- b$coefficients
    cf$estimate <- signif(cf$estimate, digits)
    cf$std.error <- signif(cf$std.error, digits)
    print(cf, row.names = FALSE)
  }
  invisible(x)
}
