# The fitted baseline: its hazard, cumulative hazard and survival with pointwise
# intervals, and the spline itself (knots and coefficients) for reporting.

#' Baseline hazard of a velmora fit
#'
#' The fitted baseline hazard \eqn{h_0(t)}, cumulative hazard \eqn{H_0(t)} or survival
#' \eqn{\exp(-H_0(t))} of each stratum at given times, with delta-method standard
#' errors and pointwise confidence limits (on the log scale for the hazard and
#' cumulative hazard, on the \eqn{\log(-\log S)} scale for survival; see
#' \code{\link{predict.velmora}}). Before the onset of the hazard, where the spline
#' starts after the origin, the estimate is 0 and the interval one-sided, from 0 to
#' the upper limit of a rate from no events in the time at risk there (see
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
  type <- match_choice(type)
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

# The band before the onset of the hazard. Where the spline of a stratum starts at the
# onset (after its origin, event_onset()), no event comes before the start: the hazard
# is estimated as 0 there, and the data bound it from above only. With no events in
# the exposure E = sum_i w_i exp(eta_i) |(origin, min(t_i, t)]| of the rows before
# time t, the one-sided upper limit at level 1 - a of a rate from 0 events is
# -log(a) / E (P(no event) = exp(-rate E) = a): the cumulative hazard up to t is below
# -log(a) (t - origin) / E(t) (the mean rate over (origin, t]), and the hazard before
# the start below -log(a) / E(start) (its mean rate over the whole stretch). The
# lower limit is 0. The limits carry a curve's own relative risk exp(eta(x)).

# Per stratum whose spline starts after its origin: the stratum's rows and their
# follow-up within (origin, start], min(time, start) - origin; NULL for the others
# (counting-process and interval-censored fits start at their origin).
onset_early <- function(basis, time, stratum) {
  lapply(seq_along(basis$blocks), function(s) {
    b <- basis$blocks[[s]]
    if (is.null(b$origin) || !(b$boundary[1L] > b$origin)) return(NULL)
    rows <- if (length(basis$blocks) == 1L) seq_along(time) else which(stratum == s)
    list(rows = rows, x = pmin(time[rows], b$boundary[1L]) - b$origin,
         origin = b$origin, start = b$boundary[1L])
  })
}

# The exposure function of each such stratum at the fit's linear predictor `eta` (on
# the centred scale of theta_centred, offsets in) and case weights: the follow-up
# times x_j of the rows that leave before the start (sorted), the cumulative sums of
# their risk a_j = w_j exp(eta_j) and of a_j x_j, and the total risk of the stratum,
# so that E(t) = sum_{x_j <= t} a_j x_j + (total - sum_{x_j <= t} a_j) (t - origin).
onset_exposure <- function(early, eta, weights) {
  lapply(early, function(e) {
    if (is.null(e)) return(NULL)
    a <- exp(eta[e$rows])
    if (!is.null(weights)) a <- a * weights[e$rows]
    out <- e$x < e$start - e$origin
    o <- order(e$x[out])
    x <- e$x[out][o]
    list(origin = e$origin, start = e$start, x = x, a = cumsum(a[out][o]),
         ax = cumsum((a[out] * e$x[out])[o]), total = sum(a))
  })
}

# Upper limits per unit of -log(a) at times tt before the start of a stratum's spline
# (NA at and after it) for the baseline of centred covariates: 1 / E(start) for the
# hazard, (t - origin) / E(t) for the cumulative hazard (0 at the origin, where it is
# exactly 0).
onset_bound <- function(ex, tt, which) {
  out <- rep(NA_real_, length(tt))
  if (is.null(ex)) return(out)
  pre <- which(tt >= ex$origin & tt < ex$start)
  if (!length(pre)) return(out)
  exposure <- function(u) {
    k <- findInterval(u, ex$x)
    cax <- c(0, ex$ax)[k + 1L]
    ca <- c(0, ex$a)[k + 1L]
    cax + (ex$total - ca) * u
  }
  u <- tt[pre] - ex$origin
  out[pre] <- if (which == "hazard") {
    1 / exposure(ex$start - ex$origin)
  } else {
    ifelse(u > 0, u / exposure(u), 0)
  }
  out
}

# -log(a) of the one-sided limit at the level of a two-sided band of half-width z.
onset_quantile <- function(z) -log(2 * stats::pnorm(-z))

# The limits of a hazard or cumulative hazard `lim` (list(lower, upper), the layout of
# `cv$est`) with the points before the onset (cv$pre, NA elsewhere) set to [0, upper].
onset_limits <- function(lim, cv, z) {
  if (is.null(cv$pre)) return(lim)
  at <- which(!is.na(cv$pre))
  lim$lower[at] <- 0
  lim$upper[at] <- onset_quantile(z) * cv$pre[at]
  lim
}
