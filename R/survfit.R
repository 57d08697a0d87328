# Predicted survival curves of a velmora fit as survival's "survfit" objects, so that
# plot(), summary(times = ), quantile() and print() of the survival package apply.

# The most observed times of a stratum put on the default grid of its curves.
max_grid_times <- 10000L

#' Survival curves from a velmora fit
#'
#' Predicted survival curves, with pointwise confidence limits, as a
#' \code{\link[survival]{survfit.object}}: \code{plot()}, \code{lines()},
#' \code{summary(times = )}, \code{quantile()} (median survival with its confidence
#' interval), \code{print()} and subsetting work as for curves from
#' \code{\link[survival]{survfit.coxph}}.
#'
#' Without \code{newdata} there is one curve per stratum at the reference of
#' \code{\link[survival]{survfit.coxph}}: covariates at \code{coxph}'s \code{means}
#' (\code{fit$means}: the column means of the design over the rows of the fit, except
#' 0 for a column holding only -1, 0 and 1, so that factors sit at their reference
#' level and 0/1 indicators at 0) and the mean offset. With \code{newdata} there is one
#' curve per row;
#' for a stratified fit, rows that give the strata variables get the curve of their
#' stratum (the curves are then laid out as strata of the result, labelled by row name
#' and stratum), and rows without them get a curve in every stratum (surv is then a
#' matrix, one column per row).
#'
#' The curves are smooth; they are stored on a grid of times, by default 1001 equally
#' spaced times over the follow-up range of each stratum together with the observed
#' times of the stratum's rows (their entry times too, for counting-process data;
#' unless there are more than 10000 of them). \code{summary(times = )}
#' reads the value at the last grid time at or before each requested time, so give
#' \code{times} to get the curve exactly at chosen times. \code{n.risk},
#' \code{n.event} and \code{n.censor} count the rows of the fit's data (sum their case
#' weights, as for a weighted \code{coxph} fit) at risk at, and
#' with an event or censoring since the previous grid time up to, each grid time; with
#' the observed times on the grid, the risk sets and counts that \code{summary(times =
#' )} reports at any time are those of the data, as for a Kaplan-Meier curve.
#' The limits are pointwise, from the delta-method standard error of the cumulative
#' hazard (see \code{\link{predict.velmora}}); \code{std.err} holds the standard
#' error of the cumulative hazard, as in survfit objects with \code{logse = TRUE}.
#'
#' @param formula a \code{velmora} fit (named \code{formula} as in the generic).
#' @param newdata optional data frame of covariate values, see Details.
#' @param times optional non-negative times for the grid of the curves (or from the
#'   earliest entry time, for counting-process data entering before 0).
#' @param conf.int confidence level of the limits.
#' @param conf.type scale of the confidence limits: \code{"log-log"} (default, on
#'   \eqn{\log(-\log S)}), \code{"log"}, \code{"plain"}, \code{"logit"},
#'   \code{"arcsin"} (on \eqn{\arcsin\sqrt S}) or \code{"none"}. On each
#'   scale the interval also holds the one around the survival corrected for the
#'   pull of the penalty, as in \code{\link{predict.velmora}}.
#' @param vcov.type covariance behind the standard errors, see
#'   \code{\link{predict.velmora}}.
#' @param se.fit \code{FALSE} for curves without standard errors and limits (as
#'   \code{conf.type = "none"}).
#' @param censor \code{FALSE} to leave the times at which rows are only censored off
#'   the default grid.
#' @param start.time optional time \eqn{s}: the curves are then those of survival
#'   given survival to \eqn{s}, \eqn{S(t) / S(s)} for \eqn{t \ge s}, with
#'   standard errors of \eqn{H(t) - H(s)}, and the counts are those of the rows
#'   whose (stop) time is at or after \eqn{s}, as in \code{survfit.coxph}.
#' @param ... not used: any other argument (such as \code{id} or \code{ctype} of
#'   \code{survfit.coxph}) is an error naming it.
#' @return An object of class \code{c("survfitcox", "survfit")}, laid out as the
#'   curves of \code{\link[survival]{survfit.coxph}} (with \code{newdata}, the
#'   covariates of the curves' rows, which \code{summary(data.frame = TRUE)} shows).
#' @examples
#' library(survival)
#' fit <- velmora(Surv(time, status) ~ age + sex, data = lung)
#' sf <- survfit(fit)
#' sf
#' summary(survfit(fit, times = c(180, 365)), times = c(180, 365))
#' quantile(sf, probs = 0.5)
#' plot(sf, xlab = "days", ylab = "survival")
#' lines(survfit(Surv(time, status) ~ 1, data = lung), col = "grey50", conf.int = FALSE)
#'
#' # two patients
#' sf2 <- survfit(fit, newdata = data.frame(age = c(50, 70), sex = c(2, 1)))
#' plot(sf2, col = 1:2)
#' @importFrom survival survfit
#' @export
survfit.velmora <- function(formula, newdata, times, conf.int = 0.95,
                            conf.type = c("log-log", "log", "plain", "none", "logit",
                                          "arcsin"),
                            vcov.type = c("model", "sandwich"), se.fit = TRUE,
                            censor = TRUE, start.time, ...) {
  refuse_dots(list(...), survfit.velmora)
  fit <- formula
  conf.type <- match_choice(conf.type)
  check_flag(se.fit, "se.fit")
  check_flag(censor, "censor")
  if (!se.fit) conf.type <- "none"
  vcov.type <- vcov_choice(formula, vcov.type, missing(vcov.type))
  check_number(conf.int, "conf.int", lower = 0, upper = 1, strict = TRUE)
  if (conf.int >= 1) stop("`conf.int` must be below 1", call. = FALSE)
  z <- stats::qnorm((1 + conf.int) / 2)
  times <- if (missing(times) || is.null(times)) NULL else
    sort(unique(check_times(times, origin = time_origin(fit))))
  nstrata <- length(fit$basis$blocks)
  stratified <- !is.null(fit$strata_levels)
  resp <- fit_response(fit)
  # Curves given survival to start.time: S(t) / S(start.time) = exp(-(H(t) - H(s)))
  # from s on, the counts those of the rows still followed at s (survfit.coxph keeps
  # the rows whose stop time is at or after it).
  s0 <- NULL
  weights <- fit$weights
  if (!missing(start.time) && !is.null(start.time)) {
    check_number(start.time, "start.time")
    s0 <- check_times(start.time, "start.time", origin = time_origin(fit))
    keep <- resp$time >= s0
    if (!any(resp$status[keep] == 1L)) {
      stop("`start.time` (", format(s0), ") is after the last event time",
           call. = FALSE)
    }
    resp <- lapply(resp, function(v) if (length(v) == length(keep)) v[keep] else v)
    if (!is.null(weights)) weights <- weights[keep]
    # the curves start at s0, where they are 1
    if (!is.null(times)) times <- c(s0, times[times > s0])
  }

  if (missing(newdata) || is.null(newdata)) {
    k <- 1L
    des <- reference_design(fit, 1L, centered = TRUE)
    des$stratum <- NULL
    per_row <- FALSE
  } else {
    des <- new_design(fit, newdata, strata = "optional")
    k <- nrow(des$X)
    per_row <- !is.null(des$stratum)
  }

  grid_of <- function(s) {
    if (!is.null(times)) return(times)
    b <- block_span(fit$basis$blocks[[s]])
    if (!is.null(s0)) b <- c(s0, max(s0, b[2L]))
    grid <- seq(b[1L], b[2L], length.out = if (b[2L] > b[1L]) 1001L else 1L)
    # With every time at which a row leaves or enters the risk set on the grid,
    # survival's summary(times = ) reads the risk set and the events at any time
    # right (the counts of the next grid time); up to a bound that keeps the curves
    # of many rows small.
    if (is_interval_fit(fit)) return(grid)
    rows <- resp$stratum == s
    # without censoring marks (censor = FALSE), the times of censoring alone are left
    # off, as survfit.coxph leaves them out of its curves
    stops <- if (censor) resp$time[rows] else resp$time[rows & resp$status == 1L]
    obs <- unique(c(stops, resp$start[rows]))
    obs <- obs[obs > b[1L] & obs < b[2L]]
    if (length(obs) > max_grid_times) return(grid)
    sort(unique(c(grid, obs)))
  }

  # One piece per curve block: (stratum, columns of design rows).
  pieces <- if (per_row) {
    lapply(seq_len(k), function(i) list(s = des$stratum[i], rows = i))
  } else {
    lapply(seq_len(nstrata), function(s) list(s = s, rows = seq_len(k)))
  }
  parts <- lapply(pieces, function(pc) {
    tt <- grid_of(pc$s)
    d <- list(X = des$X[pc$rows, , drop = FALSE],
              stratum = if (stratified) rep.int(pc$s, length(pc$rows)) else NULL,
              offset = des$offset[pc$rows])
    cv <- curve_values(fit, d, tt, paired = FALSE, which = "cumhaz",
                       se = conf.type != "none", vcov_type = vcov.type, start = s0)
    H <- t(cv$est)
    S <- exp(-H)
    seH <- lim <- NULL
    if (!is.null(cv$se)) {
      sel <- t(cv$se)
      seH <- H * sel
      # the limits on the chosen scale around the estimate and around the value
      # corrected for the pull of the penalty (band_limits()), the wider of the two
      lim <- survival_limits(H, sel, conf.type, z)
      mid <- survival_limits(t(cv$band$mid), t(cv$band$mid_se), conf.type, z)
      lim <- list(lower = pmin(lim$lower, mid$lower), upper = pmax(lim$upper, mid$upper))
      if (!is.null(cv$pre)) {
        # before the onset of the hazard: S from 1 down to exp(-(upper limit of H))
        pre <- t(cv$pre)
        at <- !is.na(pre)
        lim$upper[at] <- 1
        lim$lower[at] <- exp(-onset_quantile(z) * pre[at])
      }
    }
    cnt <- risk_counts(resp, pc$s, tt, weights, from_previous = is_interval_fit(fit))
    list(time = tt, surv = S, cumhaz = H, std.err = seH, lower = lim$lower,
         upper = lim$upper, n.risk = cnt$n.risk, n.event = cnt$n.event,
         n.censor = cnt$n.censor, n = cnt$n)
  })

  bind <- function(name) {
    v <- lapply(parts, `[[`, name)
    if (is.null(v[[1L]])) return(NULL)
    if (is.matrix(v[[1L]])) {
      out <- do.call(rbind, v)
      if (ncol(out) == 1L) out <- as.vector(out)
      out
    } else {
      unlist(v, use.names = FALSE)
    }
  }
  out <- list(n = vapply(parts, `[[`, integer(1), "n"), time = bind("time"),
              n.risk = bind("n.risk"), n.event = bind("n.event"),
              n.censor = bind("n.censor"), surv = bind("surv"), cumhaz = bind("cumhaz"),
              type = "right")
  if (conf.type != "none") {
    out$std.err <- bind("std.err")
    out$std.chaz <- out$std.err
    out$lower <- bind("lower")
    out$upper <- bind("upper")
    out$conf.type <- conf.type
    out$conf.int <- conf.int
  }
  out$logse <- TRUE
  if (!is.null(s0)) out$start.time <- s0
  if (per_row) {
    out$strata <- stats::setNames(vapply(parts, function(p) length(p$time), integer(1)),
                                  paste0(des$rows, ", ", fit$strata_levels[des$stratum]))
  } else if (stratified) {
    out$strata <- stats::setNames(vapply(parts, function(p) length(p$time), integer(1)),
                                  fit$strata_levels)
  } else {
    out$n <- out$n[1L]
  }
  # the covariates of each column's row, as survival's summary(data.frame = TRUE)
  # labels the columns of a matrix of curves by them
  if (!per_row && !missing(newdata) && !is.null(newdata)) {
    nd <- as.data.frame(newdata)[des$rows, , drop = FALSE]
    out$newdata <- nd[intersect(all.vars(fit$terms_x), names(nd))]
  }
  out$call <- match.call()
  # "survfitcox" marks curves of a Cox model for survival's methods: a matrix surv
  # has one column per row of the new data.
  class(out) <- c("survfitcox", "survfit")
  out
}

# Limits of S = exp(-H) from H and the standard error `sel` of log H, on the scale of
# `conf.type`.
survival_limits <- function(H, sel, conf.type, z) {
  S <- exp(-H)
  seH <- H * sel
  switch(conf.type,
    "log-log" = {
      lh <- log_limits(H, sel, z)
      list(lower = exp(-lh$upper), upper = exp(-lh$lower))
    },
    "log" = list(lower = S * exp(-z * seH), upper = pmin(S * exp(z * seH), 1)),
    "plain" = list(lower = pmax(S - z * seH * S, 0), upper = pmin(S + z * S * seH, 1)),
    # the standard error of log S carried to logit(S) and to asin(sqrt(S)); where it
    # is zero (at the start of the curve) the limits are the estimate
    "logit" = {
      d <- z * seH / (1 - S)
      lg <- stats::qlogis(S)
      lim <- list(lower = stats::plogis(lg - d), upper = stats::plogis(lg + d))
      lapply(lim, function(v) ifelse(seH > 0, v, S))
    },
    "arcsin" = {
      d <- z * seH * sqrt(S / (1 - S)) / 2
      a <- asin(sqrt(S))
      lim <- list(lower = sin(pmax(a - d, 0))^2, upper = sin(pmin(a + d, pi / 2))^2)
      lapply(lim, function(v) ifelse(seH > 0, v, S))
    })
}

# Rows of the fit's data in stratum s at risk at each time, and with an event or
# censoring in (previous time, time]; with case weights (`weights`, one per row of the
# fit) the sums of the rows' weights, as survfit() of a weighted coxph fit counts them.
#
# The rows' times of an interval-censored fit (one per row, see fit_response()) are
# not on the grid: there the rows at risk are those at the start of each grid step,
# after the previous grid time, so that the events of a step are among them (counted
# at its end, more events than rows at risk made survival's summary() take the
# square root of a negative variance).
risk_counts <- function(resp, s, times, weights = NULL, from_previous = FALSE) {
  rows <- resp$stratum == s
  stop_t <- resp$time[rows]
  status <- resp$status[rows]
  w <- if (is.null(weights)) rep.int(1, length(stop_t)) else weights[rows]
  # the weight of the rows whose x lies at or before each time (before it: `open`)
  upto <- function(x, wx, open = FALSE) {
    o <- order(x)
    c(0, cumsum(wx[o]))[findInterval(times, x[o], left.open = open) + 1L]
  }
  total <- sum(w)
  at_risk <- if (from_previous) {
    total - c(0, utils::head(upto(stop_t, w), -1L))
  } else {
    total - upto(stop_t, w, open = TRUE)
  }
  if (!is.null(resp$start)) {
    at_risk <- at_risk - (total - upto(resp$start[rows], w, open = TRUE))
  }
  ev <- status == 1L
  list(n.risk = at_risk, n.event = diff(c(0, upto(stop_t[ev], w[ev]))),
       n.censor = diff(c(0, upto(stop_t[!ev], w[!ev]))), n = length(stop_t))
}
