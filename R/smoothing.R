# Automatic choice of the smoothing weight.
#
# Write kappa = lambda / (1 - lambda); the fit maximises l(beta, theta) - kappa
# theta'R theta. Read the penalty as an (improper) Gaussian prior on theta with
# precision 2 kappa R, of rank r. The Laplace approximation of the marginal likelihood
# of kappa, with a flat prior on beta, is, up to a constant,
#   L(kappa) = l(b, t) - kappa t'R t + (r / 2) log(2 kappa) + (1/2) log|R|_+
#              - (1/2) log|M2|,
# where (b, t) is the penalized estimate, M2 = H + 2 kappa R (theta block) the
# penalized information and |R|_+ the product of the nonzero eigenvalues of R.
# Coefficients held at their floor (active constraints) are left out of R and M2.
# Setting dL/dkappa = 0 (the estimate's own dependence on kappa drops out of the first
# two terms at the optimum; that of H inside log|M2| is neglected, as usual) gives the
# fixed point
#   kappa = (r - 2 kappa tr(M2^{-1}_theta R)) / (2 t'R t) = (edf - (m - r)) / (2 t'R t),
# with edf = m - 2 kappa tr(M2^{-1}_theta R) = tr(M2^{-1} H)_theta the effective
# degrees of freedom of the baseline and m - r the dimension of the unpenalized
# (linear hazard) space (the Fellner-Schall update). Its root is found first on the
# reduced problem of start.R (beta fixed at its start value, cheap), then by secant
# steps on the joint estimate on all rows (joint_newton(), warm-started, with its
# information matrix), until the step in log kappa is below `smooth_tol`; the compiled
# fit runs once, at the chosen kappa, and its own matrices give the reported edf and
# marginal likelihood.
#
# When the data favour a straight-line hazard, F stays positive however large kappa
# grows: the criterion rises towards its limit for kappa -> infinity, where theta lies
# in the null space of R. The penalized directions then carry `excess` = r - 2 kappa
# tr(M2^{-1}_theta R) effective degrees of freedom, which falls like 1 / kappa; once it
# is below `limit_excess` the fit is the straight-line fit to that precision and the
# criterion is within about that much of its limit, so the search stops there instead
# of driving kappa to its numerical bound, where the information becomes too
# ill-conditioned for the fit and for log|M2|.

kappa_bounds <- c(1e-10, 1e8)
limit_excess <- 1e-3

# Which basis coefficients sit at the floor with the gradient pushing them down. `g`
# is the gradient of the penalized log-likelihood in theta, `scale` the size of its
# likelihood part (sum_i exp(eta_i) Psi_ij) and `blocks` the column sets of the strata.
active_set <- function(theta, g, scale, cols, floor) {
  active <- logical(length(theta))
  for (cc in cols) {
    big <- max(theta[cc])
    active[cc] <- theta[cc] <= max(100 * floor, 1e-3 * big) &
      g[cc] < -1e-2 * pmax(scale[cc], 1e-12)
  }
  active
}

# Smoothing statistics at a fit. H is the unpenalized information in the loop's
# parametrization (p regression coefficients first, may be p = 0), R the penalty,
# theta the unrescaled basis coefficients, `free` the coefficients not held at the
# floor. M2 may be given (it then must equal H + 2 kappa R in the theta block).
smooth_stats <- function(H, R, theta, kappa, p, free, M2 = NULL) {
  m <- length(theta)
  idx <- c(seq_len(p), p + which(free))
  tf <- p + seq_len(sum(free))
  Rf <- R[free, free, drop = FALSE]
  if (is.null(M2)) {
    M <- H[idx, idx, drop = FALSE]
    M[tf, tf] <- M[tf, tf] + 2 * kappa * Rf
  } else {
    M <- M2[idx, idx, drop = FALSE]
  }
  Minv <- safe_inverse(M)
  ev <- eigen(Rf, symmetric = TRUE, only.values = TRUE)$values
  pos <- ev > 1e-9 * max(ev, 0)
  r <- sum(pos)
  trace_pen <- 2 * kappa * sum(Minv$inv[tf, tf, drop = FALSE] * Rf)
  edf <- sum(free) - trace_pen
  pen <- sum(theta * (R %*% theta))
  kappa_new <- if (r > 0) max(r - trace_pen, 1e-8) / (2 * max(pen, 1e-300)) else kappa
  kappa_new <- min(max(kappa_new, kappa_bounds[1L]), kappa_bounds[2L])
  laplace_part <- if (r > 0) {
    0.5 * r * log(2 * kappa) + 0.5 * sum(log(ev[pos])) - 0.5 * Minv$logdet
  } else {
    -0.5 * Minv$logdet
  }
  list(edf = edf, rank = r, kappa_new = kappa_new, pen = pen, laplace_part = laplace_part,
       singular = Minv$singular, excess = r - trace_pen)
}

# Inverse and log-determinant of a symmetric positive (semi)definite matrix; a
# singular matrix gets a generalized inverse and is flagged.
safe_inverse <- function(M) {
  ch <- tryCatch(chol(M), error = function(e) NULL)
  if (!is.null(ch)) {
    return(list(inv = chol2inv(ch), logdet = 2 * sum(log(diag(ch))), singular = FALSE))
  }
  e <- eigen((M + t(M)) / 2, symmetric = TRUE)
  tolv <- max(abs(e$values)) * 1e-12
  keep <- e$values > tolv
  V <- e$vectors[, keep, drop = FALSE]
  list(inv = V %*% (t(V) / e$values[keep]), logdet = sum(log(e$values[keep])),
       singular = TRUE)
}

# Reduced-problem gradient and information in theta.
reduced_derivs <- function(red, theta, kappa) {
  h <- as.vector(red$E %*% theta)
  Ew <- red$E / h
  g <- as.vector(crossprod(Ew, red$cnt)) - red$a - 2 * kappa * as.vector(red$R %*% theta)
  list(g = g, H = crossprod(Ew * sqrt(red$cnt)))
}

# Root of the fixed-point residual F(rho) = log(kappa_new(e^rho)) - rho on the reduced
# problem. Near a stationary point the plain update often moves kappa very little per
# step (F has a slope close to 0 in the update map), so the root is bracketed in log
# kappa and found by uniroot(). Returns kappa, theta (warm, for the compiled fit) and
# the slope dF/drho at the root, used by the secant steps on all rows.
select_kappa_reduced <- function(red, theta, cols, floor, kappa = 1, tol = 1e-6) {
  last_theta <- theta
  last_excess <- Inf
  resid <- function(rho) {
    kappa <- exp(rho)
    last_theta <<- theta_given_beta(red, kappa, last_theta, floor)
    d <- reduced_derivs(red, last_theta, kappa)
    free <- !active_set(last_theta, d$g, red$a, cols, floor)
    st <- smooth_stats(d$H, red$R, last_theta, kappa, 0L, free)
    last_excess <<- st$excess
    log(st$kappa_new) - rho
  }
  at_limit <- function(f) f > 0 && last_excess < limit_excess
  lo_b <- log(kappa_bounds[1L])
  hi_b <- log(kappa_bounds[2L])
  # a few plain updates bring kappa to the right order of magnitude
  rho <- log(kappa)
  limit <- FALSE
  for (it in 1:5) {
    f <- resid(rho)
    if (at_limit(f)) {
      limit <- TRUE
      break
    }
    rho <- min(max(rho + f, lo_b), hi_b)
    if (abs(f) < tol) break
  }
  if (limit) {
    root <- rho
  } else {
    f <- resid(rho)
    limit <- at_limit(f)
    # bracket the root by steps of growing length
    a <- rho
    fa <- f
    b <- rho
    fb <- f
    step <- if (f > 0) 0.5 else -0.5
    while (!limit && sign(fb) == sign(fa) && fa != 0) {
      a <- b
      fa <- fb
      b <- min(max(b + step, lo_b), hi_b)
      if (b == a) break
      fb <- resid(b)
      limit <- at_limit(fb)
      step <- step * 2
    }
    if (limit) {
      root <- b
    } else if (fa == 0) {
      root <- a
    } else if (sign(fb) == sign(fa)) {
      root <- b  # no root inside the bounds: kappa at the bound
    } else {
      # F can jump where a coefficient joins or leaves the floor; uniroot() then
      # still ends at the jump, which is where the update changes direction.
      lo <- min(a, b)
      hi <- max(a, b)
      flo <- if (lo == a) fa else fb
      fhi <- if (hi == a) fa else fb
      root <- tryCatch(
        stats::uniroot(resid, c(lo, hi), f.lower = flo, f.upper = fhi, tol = tol)$root,
        error = function(e) (lo + hi) / 2)
    }
  }
  f0 <- resid(root)
  h <- 1e-3
  slope <- (resid(root + h) - resid(root - h)) / (2 * h)
  theta <- theta_given_beta(red, exp(root), last_theta, floor)
  list(kappa = exp(root), theta = theta, slope = slope, resid = f0, limit = limit)
}

# Next log kappa on all rows: a secant (Newton) step on F with the slope estimated
# from the last two joint estimates, or from the reduced problem at first.
# A slope that is not negative (no stable root in sight) gives the plain update.
kappa_step <- function(f, slope) {
  step <- if (is.finite(slope) && slope < 0) -f / slope else f
  max(min(step, 2), -2)
}
