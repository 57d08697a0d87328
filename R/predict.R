# Prediction from a velmora fit: linear predictors and relative risks, and hazards,
# cumulative hazards and survival probabilities of given covariate rows at given times,
# with delta-method standard errors from the joint covariance of (beta, theta).
#
# For a row with covariates x (uncentred), offset o and stratum s, at time t:
#   h(t | x) = psi_s(t)' theta_s exp(x'beta + o),  H(t | x) = Psi_s(t)' theta_s exp(x'beta + o),
#   S(t | x) = exp(-H(t | x)).
# On the log scale, log H = log(Psi' theta) + x'beta + o has the gradient
#   d/d beta = x,   d/d theta = Psi / (Psi' theta),
# so var(log H) = x'V_bb x + 2 x'V_bt a + a'V_tt a with a = Psi / (Psi' theta); the same
# with psi for the hazard. Intervals are formed on that scale and carried back:
# H exp(+- z se), h exp(+- z se), and S = exp(-H) with the bounds of H, i.e. on the
# log(-log S) scale. Coefficients held at their floor count as free in V, so the
# band stays open where the hazard is near its floor.

#' Predictions from a velmora fit
#'
#' Linear predictors and relative risks as for \code{\link[survival]{coxph}}, and the
#' hazard, cumulative hazard or survival probability of each row of \code{newdata} at
#' the given \code{times}, with delta-method standard errors and confidence intervals.
#'
#' @section Linear predictor and risk:
#' \code{type = "lp"} follows \code{\link[survival]{predict.coxph}}. With \eqn{o}
#' the offset of the row (0 without offset terms) and \eqn{\bar o} the mean offset
#' over the rows of the fit, it is \eqn{(x - m)'\hat\beta + o} for
#' \code{reference = "sample"}, with \eqn{m} = \code{fit$means} (the column means of
#' the design over all rows of the fit, except 0 for a column holding only -1, 0 and
#' 1: factor dummies, 0/1 indicators), which is \code{fit$linear.predictors} on the
#' fit's own rows; \eqn{(x - m_s)'\hat\beta + o - \bar o} for \code{"strata"} (the
#' default), \eqn{m_s} the plain column means of the row's stratum in the fit (this
#' is \code{"sample"} for an unstratified fit or rows without the strata variables);
#' and \eqn{x'\hat\beta + o - \bar o} for \code{"zero"}.
#' \code{type = "risk"} is \eqn{\exp} of the linear
#' predictor; its standard error is the delta-method one, risk times the standard
#' error of the linear predictor, and its interval is \eqn{\exp} of the interval of
#' the linear predictor.
#'
#' @section Terms:
#' \code{type = "terms"} gives a matrix with one column per model term (strata and
#' offset excluded): the term's columns of the design, centred at \code{reference},
#' times their coefficients. As for \code{\link[survival]{predict.coxph}}, the centre
#' is the overall means unless \code{reference} is given (\code{"strata"} centres each
#' row at the means of its stratum), so the row sums are the \code{"sample"} linear
#' predictor without the offset. The contribution \eqn{\bar x'\hat\beta} of the
#' overall means is the attribute \code{"constant"}, and \code{se.fit} gives the
#' standard error of each term (from the covariance of the term's coefficients), as
#' \code{\link[survival]{predict.coxph}} does.
#'
#' @section Hazard, cumulative hazard and survival:
#' These are absolute quantities for the covariate values of each row (\code{reference}
#' does not apply): \eqn{h(t|x) = h_0(t) e^{x'\beta + o}}, \eqn{H(t|x) = H_0(t)
#' e^{x'\beta + o}} and \eqn{S(t|x) = e^{-H(t|x)}}, with the baseline of the row's
#' stratum. The standard error of \eqn{\log h} or \eqn{\log H} comes from the joint
#' covariance of \eqn{(\beta, \theta)} by the delta method (basis coefficients held at
#' their floor count as free, with a one-sided spread, see \code{\link{vcov.velmora}}).
#' Intervals are symmetric on that log scale, so hazards and cumulative hazards stay
#' positive, and survival intervals are formed on the \eqn{\log(-\log S)} scale so
#' they stay inside \eqn{[0, 1]}. Where the standard error of the logarithm exceeds
#' 1 (an estimate near zero, smaller than its standard error) the limits are taken on
#' the scale \eqn{\log(h + c)}, \eqn{c = h (\mathrm{se} - 1)}, so that the upper
#' limit stays within a few standard errors and the lower one may reach zero. The returned
#' \code{se.fit} is on the scale of the prediction (for example \eqn{S H
#' \mathrm{se}(\log H)} for survival).
#'
#' Beyond the last event time of the stratum (the upper boundary knot of its spline)
#' the hazard is held at its value at the boundary, so the cumulative hazard grows
#' linearly there; before the time origin (0, or the earliest
#' entry time for counting-process data) the hazard and cumulative hazard are 0.
#' Where the spline starts at the onset of the hazard (right-censored data whose
#' events begin well after the origin, see \code{\link{velmora}}) they are 0 from
#' the origin to the onset too, where no event came; the interval there runs from 0
#' to the upper limit of a rate from no events in the time at risk before it (each
#' row's time weighted by its case weight and relative risk): with \eqn{a = 1 -}
#' \code{level}, \eqn{-\log(a) / E} for the hazard, \eqn{E} that time from the
#' origin to the onset, and \eqn{-\log(a) (t - origin) / E(t)} for the cumulative
#' hazard, \eqn{E(t)} that time up to \eqn{t}, times the curve's relative risk
#' (survival from \eqn{\exp} of minus that limit up to 1); \code{se.fit} is 0 there.
#'
#' The intervals also allow for the smoothing bias where the penalty, not the data,
#' sets the shape. The covariance of the baseline coefficients is the posterior one
#' under the prior the penalty implies, so its spread already holds the squared bias
#' that prior expects; in addition each interval is stretched on one side so that it
#' also holds the interval around the value corrected for the pull of the penalty on
#' the coefficients (about \eqn{-V 2\kappa R u}). The interval of the hazard opens
#' further beyond the last event time, with the distance from that time, as the
#' hazard may go on changing at the rate it had there. \code{se.fit} stays the
#' delta-method standard error.
#'
#' With \code{times} given, every row is evaluated at every time and the result is a
#' matrix with one row per row of \code{newdata} and one column per time. Without
#' \code{times}, each row is evaluated at its own observed time taken from the
#' response (the fit's data, or the response variables in \code{newdata}); for
#' counting-process rows \code{(start, stop]} the cumulative hazard and survival are
#' those of the interval and the hazard is taken at \code{stop}.
#'
#' @param object a \code{velmora} fit.
#' @param newdata a data frame with the covariates of the model (and the strata and
#'   offset variables, if the model has them). Rows with a missing value in any of
#'   them get \code{NA}, as with \code{predict.coxph}; factor levels or strata not
#'   seen in the fit are errors. If omitted, the rows of the fit's data are used.
#' @param type the quantity to predict: \code{"lp"} (linear predictor), \code{"risk"}
#'   (relative risk), \code{"hazard"}, \code{"cumhaz"} (cumulative hazard),
#'   \code{"survival"}, \code{"expected"} (the expected number of events of each row
#'   over its own follow-up, as for \code{\link[survival]{predict.coxph}}: the
#'   cumulative hazard at the row's observed time, or over its \code{(start, stop]}
#'   interval; the response variables must be in \code{newdata}) or \code{"terms"}
#'   (the linear predictor split by model term, see the section on terms).
#' @param times non-negative times (or from the earliest entry time, for
#'   counting-process data entering before 0) at which to evaluate \code{"hazard"},
#'   \code{"cumhaz"} and \code{"survival"} (ignored for \code{"lp"} and
#'   \code{"risk"}).
#' @param se.fit whether to return standard errors.
#' @param interval \code{"confidence"} to return pointwise confidence limits.
#' @param level confidence level of the intervals.
#' @param reference centring of \code{"lp"} and \code{"risk"}: \code{"strata"}
#'   (default), \code{"sample"} or \code{"zero"}, see the section on the linear
#'   predictor.
#' @param vcov.type covariance behind the standard errors: \code{"model"}
#'   (default, as for \code{\link{vcov.velmora}} and \code{summary()}), the inverse
#'   penalized information (for the baseline, the posterior covariance under the
#'   Gaussian prior that the penalty implies), or \code{"sandwich"}.
#' @param ... not used: any other argument is an error naming it.
#' @return Without standard errors and intervals, a numeric vector (one value per row)
#'   or, when \code{times} is given, a matrix with one row per row of \code{newdata}
#'   and one column per time. Otherwise a list with the estimate \code{fit} and, as
#'   requested, \code{se.fit}, \code{lower} and \code{upper}, each of that shape.
#' @seealso \code{\link{baseline_hazard}}, \code{\link{survfit.velmora}},
#'   \code{\link{plot.velmora}}.
#' @examples
#' library(survival)
#' fit <- velmora(Surv(time, status) ~ age + sex, data = lung)
#' new <- data.frame(age = c(50, 70), sex = c(1, 2))
#' predict(fit, new, type = "lp", se.fit = TRUE)
#' predict(fit, new, type = "survival", times = c(180, 365, 730))
#' predict(fit, new, type = "survival", times = 365, interval = "confidence")
#' predict(fit, new, type = "hazard", times = c(100, 500), se.fit = TRUE)
#' head(predict(fit, type = "terms"))
#' head(predict(fit, type = "expected"))
#' @importFrom stats predict
#' @export
predict.velmora <- function(object, newdata,
                            type = c("lp", "risk", "hazard", "cumhaz", "survival",
                                     "expected", "terms"),
                            times, se.fit = FALSE, interval = c("none", "confidence"),
                            level = 0.95, reference = c("strata", "sample", "zero"),
                            vcov.type = c("model", "sandwich"), ...) {
  refuse_dots(list(...), predict.velmora)
  type <- match_choice(type)
  asked <- type
  interval <- match_choice(interval)
  # coxph centres terms at the overall means unless a reference is asked for
  reference <- if (type == "terms" && missing(reference)) "sample" else
    match_choice(reference)
  vcov.type <- vcov_choice(object, vcov.type, missing(vcov.type))
  check_flag(se.fit, "se.fit")
  check_number(level, "level", lower = 0, upper = 1, strict = TRUE)
  if (level >= 1) stop("`level` must be below 1", call. = FALSE)
  need_se <- se.fit || interval == "confidence"
  z <- stats::qnorm((1 + level) / 2)
  if (type == "expected") {
    if (!missing(times)) {
      stop("type = \"expected\" is over each row's own follow-up; for given `times` ",
           "use type = \"cumhaz\"", call. = FALSE)
    }
    if (is_interval_fit(object)) {
      stop("type = \"expected\" needs each row's follow-up time, which interval-",
           "censored rows do not have; residuals() gives observed minus expected ",
           "events given the intervals", call. = FALSE)
    }
    type <- "cumhaz"
  }
  own_rows <- missing(newdata) || is.null(newdata)
  if (own_rows) {
    des <- tryCatch(fit_design(object), error = function(e) {
      # The fit's own linear predictors, centred at coxph's means, need none of its
      # data (as predict.coxph returns them): a fit read back without its data
      # still gives them, and the risks.
      if (type %in% c("lp", "risk") && !need_se && !is.null(object$linear.predictors) &&
          (reference == "sample" || is.null(object$strata_levels))) {
        return(NULL)
      }
      stop(e)
    })
    if (is.null(des)) {
      lp <- object$linear.predictors
      if (length(object$row_names) == length(lp)) names(lp) <- object$row_names
      return(stats::naresid(object$na.action, if (type == "lp") lp else exp(lp)))
    }
  } else {
    # the linear predictor needs no baseline: rows without the strata variables are
    # centred at the overall means (see linear_predictor())
    des <- new_design(object, newdata,
                      strata = if (type %in% c("lp", "risk", "terms")) "optional" else
                        "require",
                      response = type %in% c("hazard", "cumhaz", "survival") &&
                        missing(times),
                      # a term of a row is missing only when its own variables are
                      na_pass = if (type == "terms") "keep" else TRUE)
  }
  # rows of the fit's data left out by na.exclude, or rows of `newdata` with missing
  # values (as predict.coxph's na.pass), come back as NA
  pad <- function(v) {
    stats::naresid(if (own_rows) object$na.action else des$omit, v)
  }

  if (type == "terms") {
    out <- term_predictions(object, des, reference, need_se, vcov.type, z)
    out <- lapply(out, function(v) {
      cst <- attr(v, "constant")
      rownames(v) <- des$rows
      v <- pad(v)
      attr(v, "constant") <- cst
      v
    })
  } else if (type %in% c("lp", "risk")) {
    lp <- linear_predictor(object, des, reference, need_se, vcov.type)
    est <- lp$fit
    se_lp <- lp$se
    out <- if (!need_se) {
      list(fit = if (type == "lp") est else exp(est))
    } else if (type == "lp") {
      list(fit = est, se.fit = se_lp, lower = est - z * se_lp, upper = est + z * se_lp)
    } else {
      list(fit = exp(est), se.fit = exp(est) * se_lp, lower = exp(est - z * se_lp),
           upper = exp(est + z * se_lp))
    }
    out <- lapply(out, function(v) pad(stats::setNames(v, des$rows)))
  } else {
    if (missing(times)) {
      if (is.null(des$time)) {
        if (asked == "expected") {
          stop("type = \"expected\" needs the response variables in `newdata`, for ",
               "each row's own follow-up", call. = FALSE)
        }
        stop("`times` is needed for type = \"", type, "\": give it, or include the ",
             "response variables in `newdata` to predict at each row's own time",
             call. = FALSE)
      }
      cv <- curve_values(object, des, des$time, paired = TRUE, start = des$start,
                         which = if (type == "hazard") "hazard" else "cumhaz",
                         se = need_se, vcov_type = vcov.type)
    } else {
      times <- check_times(times, origin = time_origin(object))
      cv <- curve_values(object, des, times, paired = FALSE,
                         which = if (type == "hazard") "hazard" else "cumhaz",
                         se = need_se, vcov_type = vcov.type)
    }
    out <- curve_scale(cv, type, z)
    shape <- function(v) {
      if (is.null(v)) return(NULL)
      if (is.matrix(v)) {
        dimnames(v) <- list(des$rows, format(times, trim = TRUE))
        pad(v)
      } else {
        pad(stats::setNames(v, des$rows))
      }
    }
    out <- lapply(out, shape)
  }
  if (!se.fit) out$se.fit <- NULL
  if (interval == "none") out$lower <- out$upper <- NULL
  if (length(out) == 1L) out$fit else out
}

# Estimate, standard error and limits of a curve on its natural scale, from the
# estimate and the standard error on the log scale (of h or H).
curve_scale <- function(cv, type, z) {
  est <- cv$est
  se <- cv$se
  lim <- if (is.null(se)) NULL else
    if (is.null(cv$band)) log_limits(est, se, z) else band_limits(est, cv$band, z)
  if (!is.null(lim)) lim <- onset_limits(lim, cv, z)
  if (type == "survival") {
    S <- exp(-est)
    if (is.null(se)) return(list(fit = S))
    return(list(fit = S, se.fit = S * est * se, lower = exp(-lim$upper),
                upper = exp(-lim$lower)))
  }
  if (is.null(se)) return(list(fit = est))
  c(list(fit = est, se.fit = est * se), lim)
}

# Limits est * exp(-+ z se) for a positive estimate with standard error `se` of its
# logarithm. Where se > 1 (the estimate is smaller than its standard error, as where
# baseline coefficients sit at their floor) the log scale stretches the upper limit
# without bound; there the limits are taken on the scale log(est + c), c = est (se -
# 1), which is continuous at se = 1 and tends to the plain scale as se grows: the
# upper limit stays within about 6 standard errors, the lower one is cut at zero.
log_limits <- function(est, se, z) {
  c0 <- est * pmax(se - 1, 0)
  s <- est * se / (est + c0)
  s[!is.finite(s)] <- 0
  list(lower = pmax((est + c0) * exp(-z * s) - c0, 0),
       upper = (est + c0) * exp(z * s) - c0)
}

# Limits of the band of a hazard or cumulative hazard (see band_values()): the
# spread around the estimate, stretched on one side to cover the same spread around
# the estimate corrected for the pull b of the penalty (the correction is itself
# estimated, so the band does not move off the estimate, it widens towards the
# correction).
band_limits <- function(est, band, z) {
  a <- log_limits(est, band$se, z)
  b <- log_limits(band$mid, band$mid_se, z)
  list(lower = pmin(a$lower, b$lower), upper = pmax(a$upper, b$upper))
}

check_times <- function(times, name = "times", origin = 0) {
  if (!is.numeric(times) || !length(times)) {
    stop("`", name, "` must be a non-empty numeric vector", call. = FALSE)
  }
  if (anyNA(times)) stop("`", name, "` must not contain missing values", call. = FALSE)
  if (any(!is.finite(times))) stop("`", name, "` must be finite", call. = FALSE)
  if (any(times < origin)) {
    stop("`", name, "` must not ", if (origin == 0) "be negative" else
      paste0("lie before the time origin of the fit, ", format(origin)), " (",
      format(min(times)), " given)", call. = FALSE)
  }
  as.numeric(times)
}

# The earliest time of a fit's curves: 0, or the earliest entry time of
# counting-process data that enter before 0 (times before it are refused).
time_origin <- function(fit) {
  min(0, vapply(fit$basis$blocks, function(b) b$boundary[1L], 1))
}

# Linear predictor (x - centre)'beta + o of the design rows, with its standard error
# when `se` is TRUE. The centre is coxph's means ("sample"), the plain means of the
# row's stratum in the fit ("strata"; "sample" for an unstratified fit or rows without
# strata), or zero ("zero").
linear_predictor <- function(fit, des, reference, se, vcov_type) {
  ok <- !fit$aliased
  beta <- fit$coefficients[ok]
  X <- des$X
  if (reference == "strata" && (is.null(fit$strata_levels) || is.null(des$stratum))) {
    reference <- "sample"
  }
  if (reference == "sample") X <- X - rep(sample_means(fit)[ok], each = nrow(X))
  if (reference == "strata") {
    X <- X - fit_strata_means(fit)[des$stratum, ok, drop = FALSE]
  }
  # predict.coxph takes the mean offset out of "strata" and "zero" predictions
  o <- if (reference == "sample") des$offset else des$offset - sample_offset(fit)
  est <- as.vector(X %*% beta) + o
  sd <- NULL
  if (se) {
    V <- vcov.velmora(fit, type = vcov_type, which = "beta")
    sd <- sqrt(pmax(rowSums((X %*% V) * X), 0))
  }
  list(fit = est, se = sd)
}

# Hazard or cumulative hazard of design rows at times, with the standard error of its
# logarithm.
#   paired = FALSE: every row at every time, n x length(times) matrices;
#   paired = TRUE:  row i at times[i] (and over (start[i], times[i]] for the
#                   cumulative hazard when `start` is given), vectors.
# Unpaired, a single `start` gives the cumulative hazard over (start, times].
curve_values <- function(fit, des, times, paired, which = c("hazard", "cumhaz"),
                         se = TRUE, vcov_type = "model", start = NULL) {
  which <- match.arg(which)
  ok <- !fit$aliased
  beta <- fit$coefficients[ok]
  p <- length(beta)
  n <- nrow(des$X)
  V <- if (se) centred_var(fit, vcov_type) else NULL
  # the band also reaches the value corrected for the pull of the penalty, and for the
  # hazard it opens beyond the last event (band_values(); the standard error stays the
  # delta-method one)
  pull <- if (se) penalty_pull(fit) else NULL
  # on the centred scale: exp(eta) and the centred theta stay finite however large
  # xbar'beta or the offsets are
  cr <- centred_rows(fit, des$X, des$offset)
  eta <- cr$eta
  stratum <- if (is.null(des$stratum)) rep.int(1L, n) else des$stratum
  nt <- if (paired) n else length(times)
  est <- if (paired) numeric(n) else matrix(0, n, nt)
  sdl <- if (!se) NULL else if (paired) numeric(n) else matrix(0, n, nt)
  bse <- bmid <- bmse <- if (is.null(pull)) NULL else sdl
  bname <- if (which == "hazard") "psi" else "Psi"
  # before the onset of the hazard: the unit upper limits (onset_bound())
  pre <- if (se && !is.null(fit$onset_exposure)) {
    if (paired) rep(NA_real_, n) else matrix(NA_real_, n, nt)
  }
  by_stratum <- split(seq_len(n), factor(stratum, seq_along(fit$basis$blocks)))
  for (s in seq_along(fit$basis$blocks)) {
    rows <- by_stratum[[s]]
    if (!length(rows)) next
    blk <- fit$basis$blocks[[s]]
    cols <- fit$basis$cols[[s]]
    th <- fit$theta_centred[cols]
    tt <- if (paired) times[rows] else times
    B <- basis_block_eval(blk, tt, which = bname)[[bname]]
    if (!is.null(start) && which == "cumhaz") {
      B0 <- basis_block_eval(blk, if (paired) start[rows] else start, which = "Psi")$Psi
      B <- if (paired) B - B0 else B - rep(B0[1L, ], each = nrow(B))
    }
    base <- as.vector(B %*% th)
    A <- B / base
    A[!(base > 0), ] <- 0
    Xs <- cr$X[rows, , drop = FALSE]
    r <- exp(eta[rows])
    if (paired) {
      est[rows] <- base * r
    } else {
      est[rows, ] <- outer(r, base)
    }
    if (!is.null(pre) && !is.null(ex <- fit$onset_exposure[[s]])) {
      ub <- onset_bound(ex, tt, which)
      if (paired) pre[rows] <- r * ub else pre[rows, ] <- outer(r, ub)
    }
    if (se) {
      Vbb <- V[seq_len(p), seq_len(p), drop = FALSE]
      Vbt <- V[seq_len(p), p + cols, drop = FALSE]
      Vtt <- V[p + cols, p + cols, drop = FALSE]
      q <- rowSums((Xs %*% Vbb) * Xs)
      XV <- Xs %*% Vbt
      cc <- rowSums((A %*% Vtt) * A)
      if (paired) {
        v <- q + 2 * rowSums(XV * A) + cc
        v[!(base > 0)] <- 0
        sdl[rows] <- sqrt(pmax(v, 0))
        if (!is.null(pull)) {
          bv <- band_values(pull, p, cols, blk, th, tt, base, A, Xs, Vtt, v, TRUE,
                            tail = which == "hazard")
          pb <- pull_move(bv$bias)
          bse[rows] <- bv$se
          bmid[rows] <- est[rows] * pb$factor
          bmse[rows] <- bv$se / pb$shrink
        }
      } else {
        v <- q + 2 * (XV %*% t(A)) + rep(cc, each = length(rows))
        v[, !(base > 0)] <- 0
        sdl[rows, ] <- sqrt(pmax(v, 0))
        if (!is.null(pull)) {
          bv <- band_values(pull, p, cols, blk, th, tt, base, A, Xs, Vtt, v, FALSE,
                            tail = which == "hazard")
          pb <- pull_move(bv$bias)
          bse[rows, ] <- bv$se
          bmid[rows, ] <- est[rows, , drop = FALSE] * pb$factor
          bmse[rows, ] <- bv$se / pb$shrink
        }
      }
    }
  }
  list(est = est, se = sdl,
       band = if (!is.null(pull)) list(mid = bmid, se = bse, mid_se = bmse), pre = pre)
}

# The band of a hazard or cumulative hazard where the penalty, not the data, sets
# its shape.
#
# Smoothing bias: the penalty pulls the maximum away from the truth by about
# -V 2 kappa R u in the centred parametrization (beta, u), V the inverse penalized
# information (penalty_pull()); it is largest where the data are thin and the curve
# bends, at the ends of follow-up. V itself is the posterior covariance under the
# Gaussian prior the penalty implies, so its spread already holds the squared bias
# the prior expects; on top of it the band only has to reach the value the pull
# points to: with b the pull along the gradient of log h (or log H), the band is the
# one of log h stretched by |b| towards log h - b (band_limits()), its spread that of
# V.
#
# Beyond the last event time t_e of a stratum the hazard is held at its value there,
# and the data say only that no event came in the exposure left: the band of the
# hazard (`tail`) lets it go on changing at the rate s of log h at t_e, with the
# uncertainty of that rate, adding (s^2 + var s) (t - t_e)^2 to the variance of log h.
#
# `v` is the delta-method variance of the logarithm at each (row, time), rows x times
# (or a vector for paired rows and times); returns the spread and b of the same
# layout.
band_values <- function(pull, p, cols, blk, th, tt, base, A, Xs, Vtt, v, paired,
                        tail = TRUE) {
  bx <- drop(Xs %*% pull[seq_len(p)])
  bt <- drop(A %*% pull[p + cols])
  ex <- if (tail) tail_spread(blk, th, tt, base, Vtt) else numeric(length(tt))
  if (paired) {
    bias <- bx + bt
    w <- v + ex
  } else {
    bias <- outer(bx, bt, `+`)
    w <- v + rep(ex, each = length(bx))
  }
  pos <- if (paired) base > 0 else rep(base > 0, each = length(bx))
  w[!pos] <- 0
  bias[!pos] <- 0
  list(se = sqrt(pmax(w, 0)), bias = bias)
}

# The move of an estimate by the pull b of the penalty on the log scale
# (band_values()): the factor exp(-b), and the spread of the log at the moved value,
# that of the estimate divided by `shrink` (1). Where the pull raises the estimate by
# more than e, the factor goes on linearly with its slope and the spread keeps its
# size on the plain scale: the hazard is linear in theta, so the pull moves it by a
# bounded amount, whereas b = (psi' pull) / h grows without bound where the estimate h
# is close to zero (a stretch without events inside the spline), and exp(-b) with the
# spread of log h made the band's upper limit infinite there, or NaN.
pull_move <- function(b) {
  factor <- exp(-b)
  shrink <- b
  shrink[] <- 1
  up <- which(b < -1)
  factor[up] <- exp(1) * -b[up]
  shrink[up] <- -b[up]
  list(factor = factor, shrink = shrink)
}

# Coefficient pull of the penalty (see band_values()); floor-held coefficients out.
penalty_pull <- function(fit) {
  p <- sum(!fit$aliased)
  u <- fit$theta_centred
  if (!(fit$kappa > 0) || is.null(fit$penalty)) return(numeric(p + length(u)))
  g <- 2 * fit$kappa * drop(var_mult(fit$penalty, u))
  g[fit$active] <- 0
  -drop(var_mult(fit$var_centred$model, c(numeric(p), g)))
}

# The added variance of log h beyond the last event time (see band_values()), the
# rate of log h at t_e by a one-sided difference inside the spline.
tail_spread <- function(blk, th, tt, base, Vtt) {
  te <- blk$boundary[2L]
  out <- numeric(length(tt))
  beyond <- which(tt > te & base > 0)
  if (!length(beyond)) return(out)
  dt <- 1e-4 * (te - blk$boundary[1L])
  P <- basis_block_eval(blk, c(te - dt, te), which = "psi")$psi
  hv <- drop(P %*% th)
  if (!all(hv > 0)) return(out)
  grad <- (P[2L, ] / hv[2L] - P[1L, ] / hv[1L]) / dt
  s2 <- (log(hv[2L] / hv[1L]) / dt)^2 + sum((grad %*% Vtt) * grad)
  out[beyond] <- s2 * (tt[beyond] - te)^2
  out
}
