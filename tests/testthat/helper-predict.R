# Fits shared by the prediction, baseline, survfit, plot and tidy tests, and an
# independent evaluation of fitted curves straight from splines2 and the coefficients.

# survival::lung without the row missing ph.ecog, a factor version of sex and an
# offset column.
pred_lung <- function() {
  d <- survival::lung[!is.na(survival::lung$ph.ecog),
                      c("time", "status", "age", "sex", "ph.ecog")]
  d$sexf <- factor(d$sex, levels = 1:2, labels = c("male", "female"))
  d$ecog2 <- as.integer(d$ph.ecog >= 2)
  d$o <- round(sin(seq_len(nrow(d))) / 4, 3)
  d
}

# Counting-process data with entries after time 0, and data whose hazard is zero
# before time 1 (so that the first basis coefficients sit at their floor).
pred_counting <- function(n = 250, seed = 3) {
  set.seed(seed)
  x <- stats::rnorm(n)
  start <- stats::runif(n, 0.05, 0.4)
  t <- start + stats::rexp(n, exp(0.4 * x))
  cens <- start + stats::runif(n, 0.2, 3)
  data.frame(start = start, stop = pmin(t, cens), status = as.integer(t <= cens), x = x)
}
pred_delayed <- function(n = 300, seed = 1) {
  set.seed(seed)
  x <- stats::rnorm(n)
  t <- 1 + stats::rexp(n, exp(0.5 * x))
  cens <- stats::runif(n, 0, 4)
  data.frame(time = pmin(t, cens), status = as.integer(t <= cens), x = x)
}

pred_fit_cache <- new.env(parent = emptyenv())

# A named fit, made once per test run.
pred_fit <- function(name) {
  if (!is.null(pred_fit_cache[[name]])) return(pred_fit_cache[[name]])
  d <- pred_lung()
  fit <- switch(name,
    lung = velmora(Surv(time, status) ~ age + sex + ph.ecog, data = d),
    factor = velmora(Surv(time, status) ~ age + sexf, data = d),
    strata = velmora(Surv(time, status) ~ age + ph.ecog + strata(sex),
                     data = d),
    strata2 = velmora(Surv(time, status) ~ age + strata(sex) + strata(ecog2),
                      data = d),
    offset = velmora(Surv(time, status) ~ age + sex + offset(o), data = d),
    counting = velmora(Surv(start, stop, status) ~ x, data = pred_counting()),
    # (the spline from the origin: from the onset of the hazard, near time 1, which
    # is the default, no coefficient sits at the floor)
    floor = velmora(Surv(time, status) ~ x, data = pred_delayed(), onset = FALSE),
    stop("unknown fit ", name))
  assign(name, fit, envir = pred_fit_cache)
  fit
}

# The documented time maps u(t) (from the lower boundary) and their derivatives.
ref_warp <- function(warp, x, deriv = FALSE) {
  tau <- warp$tau
  switch(warp$type,
         none = if (deriv) rep(1, length(x)) else x,
         sqrt = if (deriv) 0.5 / sqrt(x + tau) else sqrt(x + tau) - sqrt(tau),
         log = if (deriv) 1 / (tau + x) else log(1 + x / tau),
         power = if (deriv) warp$power * (x + tau)^(warp$power - 1) else
           (x + tau)^warp$power - tau^warp$power)
}

# Default interior knots of a block (u scale) recomputed: the quantiles k / (K + 1) of
# the blend (1 - a) F + a U(0, end), F the empirical distribution of the warped event
# times `ue` interpolated linearly between the order statistics (type 7), solved by
# root finding.
ref_knots <- function(ue, end, K, a = 0.3) {
  ue <- sort(ue)
  d <- length(ue)
  Fmix <- function(u) {
    Fe <- stats::approx(ue, (seq_len(d) - 1) / (d - 1), u, rule = 2, ties = "ordered")$y
    (1 - a) * Fe + a * u / end
  }
  vapply(seq_len(K) / (K + 1), function(p) {
    stats::uniroot(function(u) Fmix(u) - p, c(0, end), tol = 1e-14)$root
  }, 0)
}

# Basis of a block (or its integral) at times t: M-splines on the warped scale times
# u'(t), with the documented rules outside the boundary: nothing before the lower
# boundary, the hazard held at its boundary value beyond the upper one. The knots of
# the u scale are recomputed from those in the time unit.
ref_basis <- function(blk, t, integral) {
  lo <- blk$boundary[1L]
  hi <- blk$boundary[2L]
  ev <- function(x, integral) {
    u <- ref_warp(blk$warp, x - lo)
    b <- splines2::mSpline(u, knots = ref_warp(blk$warp, blk$knots - lo),
                           Boundary.knots = ref_warp(blk$warp, c(0, hi - lo)),
                           degree = blk$degree, intercept = TRUE, integral = integral)
    b <- matrix(as.numeric(b), length(x))
    if (integral) b else b * ref_warp(blk$warp, x - lo, deriv = TRUE)
  }
  B <- ev(pmin(pmax(t, lo), hi), integral)
  if (integral) {
    B <- B + outer(pmax(t - hi, 0), as.vector(ev(hi, FALSE)))
  }
  B[t < lo, ] <- 0
  B
}

# Hazard, cumulative hazard or survival of covariate rows X (uncentred design
# columns), offsets and strata at times, as a vector rows-within-times, for the
# parameter vector par = c(beta, theta) of the fit.
ref_curve <- function(par, fit, X, stratum, offset, times,
                      type = c("hazard", "cumhaz", "survival")) {
  type <- match.arg(type)
  p <- ncol(X)
  beta <- par[seq_len(p)]
  theta <- par[-seq_len(p)]
  out <- matrix(NA_real_, nrow(X), length(times))
  for (i in seq_len(nrow(X))) {
    s <- stratum[i]
    cols <- fit$basis$cols[[s]]
    B <- ref_basis(fit$basis$blocks[[s]], times, integral = type != "hazard")
    v <- as.vector(B %*% theta[cols]) * exp(sum(X[i, ] * beta) + offset[i])
    out[i, ] <- if (type == "survival") exp(-v) else v
  }
  as.vector(out)
}

# Parameters and their joint covariance as the fit reports them.
ref_par <- function(fit) c(fit$coefficients[!fit$aliased], fit$theta)

# The pull of the penalty on log h or log H of covariate rows at times (rows within
# times), b = g' d: g the gradient of the logarithm of ref_curve() in the centred
# parameters (beta, u) of the fit (theta = u exp(-xbar'beta - mean offset)), by
# numDeriv, and d = -V (0, 2 kappa R u) with V the fit's centred model covariance
# and the coefficients held at the floor left out of the penalty's score.
ref_pull <- function(fit, X, stratum, offset, times, type = c("hazard", "cumhaz")) {
  type <- match.arg(type)
  ok <- !fit$aliased
  p <- sum(ok)
  om <- if (is.null(fit$offset_mean)) 0 else fit$offset_mean
  logcurve <- function(par) {
    beta <- par[seq_len(p)]
    u <- par[-seq_len(p)]
    log(ref_curve(c(beta, u * exp(-sum(fit$xbar[ok] * beta) - om)), fit, X, stratum,
                  offset, times, type))
  }
  par <- c(fit$coefficients[ok], fit$theta_centred)
  J <- numDeriv::jacobian(logcurve, par)
  u <- fit$theta_centred
  g <- 2 * fit$kappa * as.vector(as.matrix(fit$penalty) %*% u)
  g[fit$active] <- 0
  d <- -as.vector(as.matrix(fit$var_centred$model) %*% c(numeric(p), g))
  as.vector(J %*% d)
}
