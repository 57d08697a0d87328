# Test of proportional hazards for a velmora fit, from the Schoenfeld residuals.
#
# Under the alternative h(t | x) = h0(t) exp(x'beta + g(t) x'gamma), with g a transform
# of time, the score test of gamma = 0 uses, over the events k (time t_k, stratum of
# the event) with the Schoenfeld residuals s_k = x_k - xbar(t_k) and the risk-weighted
# covariance V(t_k) of the covariates:
#   U_beta = sum s_k,  U_gamma = sum g_k s_k,
#   I = sum over events of [V, g V; g V, g^2 V](t_k)
# and the statistic U'I^{-1}U - U_beta' I_bb^{-1} U_beta (the score for gamma with beta
# free; the second part takes out the small partial-likelihood score left at
# velmora's beta, and is zero when U_beta = 0). The baseline hazard drops out of this
# efficient score, so the test is the same whether the baseline is the smooth one or
# unspecified. One test per model term (the gamma of its columns), and a global one.

#' Test the proportional hazards assumption of a velmora fit
#'
#' A score test, per model term and globally, of coefficients that change with a
#' transform \eqn{g(t)} of time, \eqn{\beta + \gamma g(t)}, from the Schoenfeld
#' residuals at the fitted coefficients, in the spirit of
#' \code{\link[survival]{cox.zph}}. The scaled Schoenfeld residuals, plotted against
#' \eqn{g(t)} with \code{plot()}, show the estimated \eqn{\beta(t)}: a horizontal band
#' supports proportional hazards.
#'
#' @details Under the alternative \eqn{h_0(t)\exp\{x'\beta + g(t)x'\gamma\}}, the
#'   score for \eqn{\gamma} is \eqn{\sum_k g(t_k)\{x_k - \bar x(t_k)\}} over the events,
#'   with \eqn{\bar x(t)} the risk-weighted mean of the covariates at risk; its
#'   variance comes from the risk-weighted covariances of the covariates at the event
#'   times, with \eqn{\beta} as a nuisance parameter. The test does not involve the
#'   baseline, so it is the test of the Cox model at velmora's \eqn{\hat\beta} (tied
#'   events each see the whole risk set, as the full likelihood treats their times as
#'   exact). Each term's statistic has as many degrees of freedom as the term has
#'   columns; the global test has one per coefficient. Strata have their own risk
#'   sets; the transform \code{"km"} uses the Kaplan-Meier estimate of all rows.
#'   Case weights weight the risk sets, the events and the Kaplan-Meier estimate, so
#'   that whole-number weights act as repeated rows (\code{cox.zph} leaves them out
#'   of its Kaplan-Meier transform; with \code{transform = "identity"} the two agree).
#'
#' @param fit a \code{velmora} fit.
#' @param transform the transform of time: \code{"km"} (default, one minus the
#'   left-continuous Kaplan-Meier estimate, which spreads the events evenly),
#'   \code{"rank"} (the rank among the observed times of all rows),
#'   \code{"identity"}, \code{"log"}, or a function of time.
#' @param terms \code{TRUE} (default) for one test per model term, \code{FALSE} for one
#'   per coefficient.
#' @param global whether to add the global test.
#' @return An object of class \code{"velmora_zph"}: \code{table} (a matrix with columns
#'   \code{chisq}, \code{df} and \code{p}), \code{x} (the transformed event times),
#'   \code{time} (the event times), \code{strata} (of the events, stratified fits
#'   only), \code{y} (the scaled Schoenfeld residuals, one column per coefficient),
#'   \code{var} (the covariance used to scale them), \code{transform} and \code{call}.
#' @seealso \code{\link{residuals.velmora}} for the residuals.
#' @examples
#' library(survival)
#' fit <- velmora(Surv(time, status) ~ age + sex + ph.karno, data = lung)
#' zp <- velmora_zph(fit)
#' zp
#' oldpar <- par(mfrow = c(1, 3))
#' plot(zp)
#' par(oldpar)
#' cox.zph(coxph(Surv(time, status) ~ age + sex + ph.karno, data = lung))
#' @export
velmora_zph <- function(fit, transform = "km", terms = TRUE, global = TRUE) {
  check_fit(fit)
  check_flag(terms, "terms")
  check_flag(global, "global")
  if (!any(!fit$aliased)) {
    stop("the model has no covariates: there is no proportional hazards assumption ",
         "to test", call. = FALSE)
  }
  need_risk_sets(fit, "velmora_zph() and the Schoenfeld residuals it uses")
  rows <- risk_rows(fit)
  gfun <- zph_transform(transform, rows)
  rp <- risk_pass(fit, info = TRUE, rows = rows)
  s <- rp$schoenfeld
  p <- ncol(s)
  g_ev <- gfun(rp$event_time)
  # a transform constant over the events (one distinct event time, say) makes the
  # time-varying coefficients the fixed ones again: nothing to test
  if (diff(range(g_ev)) <= 1e-12 * max(abs(g_ev), 1)) {
    stop("the transform of time takes one value at every event time (",
         length(unique(rp$event_time)), " distinct event time(s)): a coefficient ",
         "changing with it cannot be told from a fixed one", call. = FALSE)
  }
  w <- rp$event_weight
  Ub <- colSums(w * s)
  Ug <- colSums(w * g_ev * s)
  Ibb <- Ibg <- Igg <- numeric(p * p)
  for (blk in rp$info) {
    g <- gfun(blk$time)
    dV <- blk$d * blk$V
    Ibb <- Ibb + colSums(dV)
    Ibg <- Ibg + colSums(g * dV)
    Igg <- Igg + colSums(g^2 * dV)
  }
  Ibb <- matrix(Ibb, p, p)
  Ibg <- matrix(Ibg, p, p)
  Igg <- matrix(Igg, p, p)
  base <- inverse_quadratic(Ibb, Ub)
  stat <- function(cols) {
    U <- c(Ub, Ug[cols])
    I <- rbind(cbind(Ibb, Ibg[, cols, drop = FALSE]),
               cbind(t(Ibg[, cols, drop = FALSE]), Igg[cols, cols, drop = FALSE]))
    max(inverse_quadratic(I, U) - base, 0)
  }
  ok <- !fit$aliased
  cols_of <- if (terms) {
    assign <- fit$assign[ok]
    used <- sort(unique(assign))
    stats::setNames(lapply(used, function(k) which(assign == k)),
                    attr(fit$terms_x, "term.labels")[used])
  } else {
    stats::setNames(as.list(seq_len(p)), colnames(s))
  }
  if (global) cols_of$GLOBAL <- seq_len(p)
  chisq <- vapply(cols_of, stat, numeric(1))
  df <- lengths(cols_of)
  tab <- cbind(chisq = chisq, df = df,
               p = stats::pchisq(chisq, df, lower.tail = FALSE))
  V <- vcov.velmora(fit, type = "model", which = "beta")
  y <- sweep(rp$nevent * s %*% V, 2L, rp$beta, `+`)
  dimnames(y) <- list(as.character(rp$event_time), colnames(s))
  structure(list(table = tab, x = g_ev, time = rp$event_time,
                 strata = if (!is.null(fit$strata_levels)) {
                   factor(fit$strata_levels[rp$event_stratum], levels = fit$strata_levels)
                 },
                 y = y, var = V, columns = cols_of[names(cols_of) != "GLOBAL"],
                 transform = if (is.function(transform)) "user" else transform,
                 call = match.call()),
            class = "velmora_zph")
}

#' @rdname velmora_zph
#' @param i terms (or coefficients, for \code{terms = FALSE}) to keep, by name or
#'   index, as in \code{cox.zph(fit)[i]}; the global test is dropped.
#' @export
`[.velmora_zph` <- function(x, i) {
  nm <- names(x$columns)
  if (is.character(i)) i <- match(i, nm)
  if (!is.numeric(i) || anyNA(i) || any(i < 1 | i > length(nm))) {
    stop("`i` must name or index the terms of the test (",
         paste(nm, collapse = ", "), ")", call. = FALSE)
  }
  cols <- unlist(x$columns[i])
  x$table <- x$table[nm[i], , drop = FALSE]
  x$y <- x$y[, cols, drop = FALSE]
  x$var <- x$var[cols, cols, drop = FALSE]
  at <- cumsum(lengths(x$columns[i]))
  x$columns <- stats::setNames(Map(function(k, e) seq.int(e - k + 1L, e),
                                   lengths(x$columns[i]), at), nm[i])
  x
}

# The transform of time as a function of event times.
zph_transform <- function(transform, rows) {
  if (is.function(transform)) {
    f <- transform
    return(function(t) {
      g <- f(t)
      if (!is.numeric(g) || length(g) != length(t) || any(!is.finite(g))) {
        stop("`transform` must return one finite number per time", call. = FALSE)
      }
      as.numeric(g)
    })
  }
  if (!is.character(transform) || length(transform) != 1L ||
      !transform %in% c("km", "rank", "identity", "log")) {
    stop("`transform` must be \"km\", \"rank\", \"identity\", \"log\" or a function",
         call. = FALSE)
  }
  switch(transform,
    identity = function(t) t,
    log = function(t) {
      if (any(t <= 0)) stop("transform = \"log\" needs positive event times",
                            call. = FALSE)
      log(t)
    },
    rank = function(t) {
      # mid-rank of each time among the observed times of all rows, as rank() gives
      # for ties
      o <- sort(rows$time)
      (findInterval(t, o, left.open = TRUE) + findInterval(t, o) + 1) / 2
    },
    km = {
      y <- if (is.null(rows$start)) survival::Surv(rows$time, rows$status) else
        survival::Surv(rows$start, rows$time, rows$status)
      km <- survival::survfit(y ~ 1, weights = rows$weights, se.fit = FALSE)
      function(t) 1 - c(1, km$surv)[findInterval(t, km$time, left.open = TRUE) + 1L]
    })
}

#' @rdname velmora_zph
#' @param x a \code{velmora_zph} object.
#' @param digits number of significant digits.
#' @param ... further arguments passed to \code{\link[graphics]{plot.default}}
#'   (\code{plot}) or unused (\code{print}).
#' @export
print.velmora_zph <- function(x, digits = max(3L, getOption("digits") - 4L), ...) {
  tab <- x$table
  out <- cbind(chisq = format(signif(tab[, "chisq"], digits)),
               df = format(tab[, "df"]), p = format.pval(tab[, "p"], digits = digits))
  rownames(out) <- rownames(tab)
  print(out, quote = FALSE, right = TRUE)
  invisible(x)
}

#' @rdname velmora_zph
#' @param resid whether to draw the scaled residuals.
#' @param se whether to draw a band of two standard errors around the smooth.
#' @param df degrees of freedom of the natural spline that smooths the residuals.
#' @param nsmo number of points at which the smooth is drawn.
#' @param var coefficients to plot (names or indices; default all), or names of model
#'   terms, each standing for its coefficients.
#' @param xlab,ylab axis labels (\code{ylab} defaults to "Beta(t) for" the
#'   coefficient).
#' @param col,lty colour and line type of the smooth and its band.
#' @param hr whether to plot on the hazard ratio scale, \eqn{\exp\{\beta(t)\}}.
#' @return \code{plot}: \code{x}, invisibly.
#' @export
plot.velmora_zph <- function(x, resid = TRUE, se = TRUE, df = 4, nsmo = 40, var,
                             xlab = "Time", ylab = NULL, col = 1, lty = 1:2,
                             hr = FALSE, ...) {
  check_flag(resid, "resid")
  check_flag(se, "se")
  check_flag(hr, "hr")
  check_number(df, "df", lower = 1)
  y <- x$y
  vars <- if (missing(var)) seq_len(ncol(y)) else var
  if (is.character(vars)) {
    # a model term's name (as cox.zph's plot takes it) stands for its coefficients
    vars <- unlist(lapply(vars, function(v) {
      if (v %in% colnames(y)) match(v, colnames(y)) else
        if (!is.null(x$columns[[v]])) x$columns[[v]] else NA_integer_
    }))
  }
  if (!is.numeric(vars) || !length(vars) || anyNA(vars) ||
      any(vars < 1 | vars > ncol(y))) {
    stop("`var` must name or index coefficients of the fit (",
         paste(colnames(y), collapse = ", "), ") or name its terms (",
         paste(names(x$columns), collapse = ", "), ")", call. = FALSE)
  }
  gx <- x$x
  df <- min(df, length(unique(gx)) - 1L)
  B <- splines2::naturalSpline(gx, df = df)
  grid <- seq(min(gx), max(gx), length.out = nsmo)
  Bg <- cbind(1, stats::predict(B, grid))
  lty <- rep_len(lty, 2L)
  # axis in time units at the transformed positions
  ticks <- NULL
  if (x$transform != "identity") {
    o <- order(gx)
    tt <- pretty(range(x$time), n = 8L)
    tt <- tt[tt >= min(x$time) & tt <= max(x$time)]
    at <- stats::approx(x$time[o], gx[o], xout = tt, ties = mean)$y
    ticks <- list(at = at[!is.na(at)], labels = tt[!is.na(at)])
  }
  for (v in vars) {
    fitlm <- stats::lm.fit(cbind(1, B), y[, v])
    cf <- fitlm$coefficients
    pred <- drop(Bg %*% cf)
    band <- NULL
    if (se) {
      rdf <- length(gx) - length(cf)
      s2 <- sum(fitlm$residuals^2) / max(rdf, 1)
      XtXi <- chol2inv(qr.R(fitlm$qr))[order(fitlm$qr$pivot), order(fitlm$qr$pivot)]
      sdev <- sqrt(pmax(rowSums((Bg %*% XtXi) * Bg), 0) * s2)
      band <- cbind(pred - 2 * sdev, pred + 2 * sdev)
    }
    tr <- if (hr) exp else identity
    yy <- c(if (resid) y[, v], pred, band)
    lab <- if (is.null(ylab)) paste0(if (hr) "HR(t) for " else "Beta(t) for ",
                                     colnames(y)[v]) else ylab
    graphics::plot(range(gx), range(tr(yy)), type = "n", xlab = xlab, ylab = lab,
                   xaxt = if (is.null(ticks)) "s" else "n", log = if (hr) "y" else "",
                   ...)
    if (!is.null(ticks)) graphics::axis(1, at = ticks$at, labels = ticks$labels)
    if (resid) graphics::points(gx, tr(y[, v]))
    graphics::lines(grid, tr(pred), col = col, lty = lty[1L])
    if (se) graphics::matlines(grid, tr(band), col = col, lty = lty[2L])
  }
  invisible(x)
}
