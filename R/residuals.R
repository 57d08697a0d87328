# Residuals of a velmora fit, and the risk-set sums behind the residuals that compare a
# row's covariates with the risk-weighted mean of the rows at risk.
#
# Row i (stratum s, interval (start_i, t_i], event delta_i, covariates x_i, offset o_i)
# has the fitted hazard h0_s(t) r_i with r_i = exp(x_i'beta + o_i). Its risk set at t
# is the rows of stratum s with start < t <= stop, and the risk-weighted mean of the
# covariates there is xbar(t) = sum r_j x_j / sum r_j. Then
#   martingale  M_i = delta_i - r_i (H0(t_i) - H0(start_i))
#   schoenfeld  x_i - xbar(t_i) for each event (every tied event sees the whole risk
#               set: the times are exact in the full likelihood)
#   score       L_i = int (x_i - xbar(s)) dM_i(s)
#                   = delta_i (x_i - xbar(t_i)) - r_i int_(start_i, t_i] (x_i - xbar(s)) dH0(s)
#               the row's share of the score for beta with the baseline profiled out,
#               integrated against the smooth baseline; xbar(s) is a step function, so
#               the integral is a sum over the intervals between observed times.
#   dfbeta      L_i V, V the model-based covariance of beta: the change in beta-hat
#               from dropping row i, to first order; dfbetas divides by the SEs.
# The residuals are computed with covariates centred at fit$xbar and the baseline for
# centred covariates (theta_centred): the quantities above do not change with the
# centre, and exp() stays in range.

#' Residuals of a velmora fit
#'
#' Residuals of the types that \code{\link[survival]{residuals.coxph}} offers, for the
#' full likelihood of the smooth baseline.
#'
#' @section Definitions:
#' With \eqn{r_i = \exp(x_i'\hat\beta + o_i)}, \eqn{\hat H_0} the fitted baseline
#' cumulative hazard of the row's stratum and \eqn{\bar x(t)} the mean of the
#' covariates of the rows at risk at \eqn{t}, weighted by \eqn{r}:
#' \describe{
#' \item{martingale}{\eqn{M_i = \delta_i - r_i \{\hat H_0(t_i) - \hat H_0(s_i)\}}
#'   (\eqn{s_i} the entry time of a counting-process row, else the origin): observed
#'   minus expected events.}
#' \item{deviance}{\eqn{\mathrm{sign}(M_i)\sqrt{-2\{M_i + \delta_i \log(\delta_i -
#'   M_i)\}}}, a more symmetric version.}
#' \item{schoenfeld}{one row per event, \eqn{x_i - \bar x(t_i)}, sorted by stratum and
#'   time (row names are the event times). These do not involve the baseline and are
#'   those of the Cox partial likelihood (Breslow's handling of ties) at
#'   \eqn{\hat\beta}; tied events each see the whole risk set, as the full likelihood
#'   treats tied times exactly.}
#' \item{scaledsch}{\eqn{\hat\beta + d\, V (x_i - \bar x(t_i))}, \eqn{d} the number of
#'   events and \eqn{V} the model-based covariance of \eqn{\hat\beta}: their smoothed
#'   plot against time estimates a time-varying coefficient \eqn{\beta(t)} (see
#'   \code{\link{velmora_zph}}).}
#' \item{score}{\eqn{L_i = \int (x_i - \bar x(t))\, d\hat M_i(t)}, with the increments
#'   of \eqn{\hat M_i} taken from the smooth baseline: each row's part of the score for
#'   \eqn{\beta} once the baseline is profiled out. Their sum is the Cox partial
#'   likelihood score at \eqn{\hat\beta}, close to zero.}
#' \item{dfbeta}{\eqn{L_i V}: to first order, the change in \eqn{\hat\beta} when row
#'   \eqn{i} is left out. \code{dfbetas} divides each column by the standard error.}
#' \item{partial}{one column per model term: the term's part of the linear predictor
#'   (as \code{predict(type = "terms")} gives it) plus \eqn{M_i}; plotted against a
#'   covariate, they show the form of its effect.}
#' }
#' Summed within \code{collapse} groups (subjects with several rows), the dfbeta
#' residuals give a cluster-robust covariance \eqn{D'D}, as for \code{coxph}. With
#' case weights the risk sets and \eqn{d} are weighted, and the dfbeta residuals are
#' multiplied by the row's weight, as \code{coxph} does.
#'
#' @param object a \code{velmora} fit.
#' @param type the type of residual, see Definitions.
#' @param collapse optional vector with one value per row of the fit (or per row of
#'   the data, when the missing-value action left rows out): the residuals of the
#'   types with one value per row are summed within its groups.
#' @param ... not used: other arguments (such as \code{weighted} of
#'   \code{residuals.coxph}) are refused by name.
#' @return For \code{"martingale"} and \code{"deviance"} a vector with one value per
#'   row of the fit (padded for \code{na.action = na.exclude}); for \code{"score"},
#'   \code{"dfbeta"}, \code{"dfbetas"} and \code{"partial"} a matrix with one row per
#'   row of the fit and one column per coefficient (per model term for
#'   \code{"partial"}); for \code{"schoenfeld"} and \code{"scaledsch"} a matrix with
#'   one row per event. With \code{collapse}, one row per group.
#' @examples
#' library(survival)
#' fit <- velmora(Surv(time, status) ~ age + sex, data = lung)
#' summary(residuals(fit))
#' head(residuals(fit, type = "dfbeta"))
#' # the Schoenfeld residuals are those of the Cox model at velmora's coefficients
#' cfit <- coxph(Surv(time, status) ~ age + sex, data = lung, ties = "breslow",
#'               init = coef(fit), control = coxph.control(iter.max = 0))
#' range(residuals(fit, type = "schoenfeld") - residuals(cfit, type = "schoenfeld"))
#' @export
residuals.velmora <- function(object, type = c("martingale", "deviance", "score",
                                               "schoenfeld", "scaledsch", "dfbeta",
                                               "dfbetas", "partial"),
                              collapse, ...) {
  refuse_dots(list(...), residuals.velmora)
  type <- match_choice(type)
  per_row <- !type %in% c("schoenfeld", "scaledsch")
  if (!missing(collapse) && !per_row) {
    stop("`collapse` applies to residuals with one value per row, not to type = \"",
         type, "\"", call. = FALSE)
  }
  if (type == "partial") {
    # each term's part of the linear predictor (centred as predict(type = "terms")
    # centres it) plus the row's martingale residual, as for coxph
    tm <- predict.velmora(object, type = "terms")
    if (inherits(object$na.action, "exclude")) {
      tm <- tm[-as.integer(object$na.action), , drop = FALSE]
    }
    r <- unclass(tm) + object$residuals
    attr(r, "constant") <- NULL
    rownames(r) <- fit_row_names(object, nrow(r))
  } else if (type %in% c("martingale", "deviance")) {
    r <- object$residuals
    names(r) <- fit_row_names(object, length(r))
    if (type == "deviance") {
      d <- round(r + object$cumhaz)
      r <- sign(r) * sqrt(-2 * (r + ifelse(d > 0, d * log(d - r), 0)))
    }
  } else {
    need_risk_sets(object, paste0("residuals of type \"", type, "\""))
    rs <- risk_pass(object, score = per_row)
    V <- vcov.velmora(object, type = "model", which = "beta")
    r <- switch(type,
      schoenfeld = rs$schoenfeld,
      scaledsch = sweep(rs$nevent * rs$schoenfeld %*% V, 2L, rs$beta, `+`),
      score = rs$score,
      dfbeta = rs$weights * rs$score %*% V,
      dfbetas = sweep(rs$weights * rs$score %*% V, 2L, sqrt(diag(V)), `/`))
    if (type %in% c("schoenfeld", "scaledsch")) {
      dimnames(r) <- list(as.character(rs$event_time), names(rs$beta))
      if (!is.null(object$strata_levels)) {
        attr(r, "strata") <- table(factor(object$strata_levels[rs$event_stratum],
                                          levels = object$strata_levels))
      }
      return(r)
    }
    dimnames(r) <- list(rs$row_names, names(rs$beta))
  }
  if (!missing(collapse)) {
    # one value per row of the data, as coxph takes it: the rows the missing-value
    # action left out are left out of the groups too
    dropped <- object$na.action
    if (length(dropped) && length(collapse) == object$n + length(dropped)) {
      collapse <- collapse[-as.integer(dropped)]
    }
    if (length(collapse) != object$n || anyNA(collapse)) {
      stop("`collapse` must have one non-missing value per row of the fit (", object$n,
           ")", call. = FALSE)
    }
    r <- rowsum(r, collapse, reorder = FALSE)
    if (type %in% c("martingale", "deviance")) r <- stats::setNames(r[, 1L], rownames(r))
    return(r)
  }
  stats::naresid(object$na.action, r)
}

# Risk sets need exact event times: refuse interval-censored fits by name.
need_risk_sets <- function(fit, what) {
  if (is_interval_fit(fit)) {
    stop(what, " compare each event with the rows at risk at its time, which ",
         "interval-censored data do not give", call. = FALSE)
  }
  invisible(TRUE)
}

# Sums over the rows at risk at each time of `at`: rows with start < at <= stop.
# W is a matrix of per-row values (n x q); returns length(at) x q.
risk_set_sums <- function(W, stop, start, at) {
  n <- nrow(W)
  tail_from <- function(key, k) {
    o <- order(key)
    C <- rbind(0, apply(W[o, , drop = FALSE], 2L, cumsum))
    C[rep(n + 1L, length(k)), , drop = FALSE] - C[k + 1L, , drop = FALSE]
  }
  o_stop <- sort(stop)
  S <- tail_from(stop, findInterval(at, o_stop, left.open = TRUE))
  if (!is.null(start)) {
    S <- S - tail_from(start, findInterval(at, sort(start), left.open = TRUE))
  }
  S
}

# Rows of the fit for the risk-set residuals: centred design of the estimated
# coefficients, relative risks r (for the centred baseline), interval, status, stratum.
risk_rows <- function(fit) {
  des <- fit_design(fit)
  resp <- fit_response(fit)
  ok <- !fit$aliased
  beta <- fit$coefficients[ok]
  X <- des$X
  X <- X - rep(fit$xbar[ok], each = nrow(X))
  off <- if (is.null(fit$offset)) 0 else fit$offset - fit$offset_mean
  list(X = X, beta = beta, r = exp(drop(X %*% beta) + off), time = resp$time,
       start = resp$start, status = resp$status, stratum = resp$stratum,
       weights = if (is.null(fit$weights)) rep(1, nrow(X)) else fit$weights,
       names = des$rows)
}

# One pass over the risk sets of every stratum. Returns the Schoenfeld residuals (in
# stratum and time order), their event times and strata, and with `score` the score
# residuals in the row order of the fit. With `info`, also the risk-weighted
# covariance of the covariates at each distinct event time (k x p^2, one row per
# time, a column per element of the p x p matrix), with the time, stratum and
# (weighted) number of events of each.
risk_pass <- function(fit, score = FALSE, info = FALSE, rows = risk_rows(fit)) {
  X <- rows$X
  p <- ncol(X)
  n <- nrow(X)
  sch <- list()
  sc <- if (score) matrix(0, n, p) else NULL
  inf <- list()
  for (s in seq_along(fit$basis$blocks)) {
    idx <- which(rows$stratum == s)
    if (!length(idx)) next
    tt <- rows$time[idx]
    st <- if (is.null(rows$start)) NULL else rows$start[idx]
    r <- rows$r[idx]
    wr <- rows$weights[idx] * r
    Xs <- X[idx, , drop = FALSE]
    ev <- which(rows$status[idx] == 1L)
    ev <- ev[order(tt[ev])]
    et <- sort(unique(tt[ev]))
    W <- cbind(wr, wr * Xs)
    if (info) {
      W2 <- wr * Xs[, rep(seq_len(p), p), drop = FALSE] * Xs[, rep(seq_len(p), each = p),
                                                            drop = FALSE]
      W <- cbind(W, W2)
    }
    S <- risk_set_sums(W, tt, st, et)
    xm <- S[, 1L + seq_len(p), drop = FALSE] / S[, 1L]
    k <- match(tt[ev], et)
    sch[[length(sch) + 1L]] <- list(res = Xs[ev, , drop = FALSE] - xm[k, , drop = FALSE],
                                    time = tt[ev], stratum = rep.int(s, length(ev)),
                                    weight = rows$weights[idx][ev])
    if (info) {
      # column (j, l) of V holds the covariance of x_j and x_l at each event time
      v <- S[, 1L + p + seq_len(p * p), drop = FALSE] / S[, 1L] -
        xm[, rep(seq_len(p), p), drop = FALSE] * xm[, rep(seq_len(p), each = p),
                                                    drop = FALSE]
      d_w <- as.vector(rowsum(rows$weights[idx][ev], k, reorder = TRUE))
      inf[[length(inf) + 1L]] <- list(V = v, time = et, stratum = rep.int(s, length(et)),
                                      d = d_w, xm = xm)
    }
    if (score && p > 0L) {
      sc[idx, ] <- score_block(fit, s, Xs, r, tt, st, rows$status[idx],
                               W[, 1L + 0:p, drop = FALSE], et, xm[k, , drop = FALSE], ev)
    }
  }
  out <- list(schoenfeld = do.call(rbind, lapply(sch, `[[`, "res")),
              event_time = unlist(lapply(sch, `[[`, "time")),
              event_stratum = unlist(lapply(sch, `[[`, "stratum")),
              event_weight = unlist(lapply(sch, `[[`, "weight")),
              nevent = sum(rows$weights * rows$status), beta = rows$beta, score = sc,
              weights = rows$weights, row_names = rows$names)
  if (info) out$info <- inf
  out
}

# Score residuals of the rows of stratum s: x_i M_i - delta_i xbar(t_i) + r_i (A(t_i) -
# A(start_i)), A(t) = int_0^t xbar dH0 accumulated over the intervals between the
# observed times of the stratum, on each of which the risk set does not change.
score_block <- function(fit, s, Xs, r, tt, st, status, W, et, xm_ev, ev) {
  p <- ncol(Xs)
  blk <- fit$basis$blocks[[s]]
  u <- fit$theta_centred[fit$basis$cols[[s]]]
  tau <- sort(unique(c(tt, st)))
  H0 <- drop(basis_block_eval(blk, tau, which = "Psi")$Psi %*% u)
  dH <- diff(c(0, H0))
  S <- risk_set_sums(W, tt, st, tau)
  xm <- S[, -1L, drop = FALSE] / S[, 1L]
  xm[!(S[, 1L] > 0), ] <- 0
  A <- apply(xm * dH, 2L, cumsum)
  if (!is.matrix(A)) A <- matrix(A, ncol = p)
  kt <- match(tt, tau)
  dA <- A[kt, , drop = FALSE]
  Hi <- H0[kt]
  if (!is.null(st)) {
    ks <- match(st, tau)
    dA <- dA - A[ks, , drop = FALSE]
    Hi <- Hi - H0[ks]
  }
  M <- status - r * Hi
  L <- Xs * M + r * dA
  L[ev, ] <- L[ev, , drop = FALSE] - xm_ev
  L
}

# Names of the fit's rows from the model frame's row names as the fit keeps them
# (velmora_design(): compact c(NA, -n) when automatic); NULL when it keeps none for
# these n rows.
fit_row_names <- function(fit, n) {
  rn <- fit$row_names
  if (is.integer(rn) && length(rn) == 2L && is.na(rn[1L])) rn <- seq_len(abs(rn[2L]))
  if (length(rn) != n) return(NULL)
  as.character(rn)
}
