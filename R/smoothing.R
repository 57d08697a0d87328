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
# Coefficients held at their floor (active constraints) are left out of R and M2. L
# then steps each time a coefficient reaches or leaves the floor (by 1-5 on small
# samples: a coefficient near the floor has a large information, and its term in
# log|M2| vanishes at once), so that it can have several near-equal local maxima
# between which the search's start decides. velmora_control(smooth_keep_floor = TRUE)
# keeps every coefficient in R and M2 instead, which makes L continuous in kappa
# (bench/README.md, "the criterion of a small sample"). At a bound the information is
# not the curvature of a maximum: the cross terms of a coefficient at the floor with
# the regression coefficients can make M2 indefinite (as in the covariance,
# covariance.R), and are left out of it; at the moment a coefficient reaches the
# floor their share of log|M2| is small (its event information is large there), so L
# stays continuous. At the optimum the penalized log-likelihood's slope in kappa is
# -t'R t for the constrained estimate as well (the floor does not depend on kappa), so
# the fixed point below holds over all m coefficients. It is not the default: on the
# right-censored harness it chose less smoothing for hazards that are zero at the
# origin (their coefficients at the floor there carry no event information) and
# lowered the ISE of h0 in as many cells as it raised it. The edf a fit reports counts
# the free coefficients either way.
# Setting dL/dkappa = 0 (the estimate's own dependence on kappa drops out of the first
# two terms at the optimum; that of H inside log|M2| is neglected, as usual) gives the
# fixed point
#   kappa = (r - 2 kappa tr(M2^{-1}_theta R)) / (2 t'R t) = (edf - (m - r)) / (2 t'R t),
# with edf = m - 2 kappa tr(M2^{-1}_theta R) = tr(M2^{-1} H)_theta the effective
# degrees of freedom of the baseline and m - r the dimension of the unpenalized
# (linear hazard) space (the Fellner-Schall update). The compiled engine
# (src/engine/engine_run.cpp) finds its root first on a reduced problem (beta fixed at
# its start value, the event term on at most 2000 groups of event times; cheap), then
# by secant steps on the joint estimate on all rows (warm-started joint Newton solves),
# until the step in log kappa is below `smooth_tol`; the compiled fit runs once, at the
# chosen kappa, and its own matrices give the reported edf and marginal likelihood
# (smooth_stats() below, the same statistics the engine forms).
#
# When the data favour a hazard in the null space of the penalty (for the square-root
# time scale, a + b / sqrt(t + tau)), F stays positive however large kappa
# grows: the criterion rises towards its limit for kappa -> infinity, where theta lies
# in the null space of R. The penalized directions then carry `excess` = r - 2 kappa
# tr(M2^{-1}_theta R) effective degrees of freedom, which falls like 1 / kappa; once it
# is below `limit_excess` the fit is the null-space fit to that precision and the
# criterion is within about that much of its limit, so the search stops there instead
# of driving kappa to its numerical bound, where the information becomes too
# ill-conditioned for the fit and for log|M2|.

# The default weight is not the maximiser itself: the criterion is often flat over
# a wide range of kappa (small samples; data whose hazard the unpenalized family fits
# nearly as well as a curved one), and across such a range the heavier weights pull
# the baseline towards the null space more than the data support, biasing the bands
# there and any time-dependent covariate whose share of the risk set changes over
# follow-up. The engine takes kappa below the maximiser, where L has fallen by
# control$smooth_margin below L at the maximiser (or at the limit): first on the
# reduced problem (a parabola through the maximum for the first trial, then
# interpolation in the squared distance), then on all rows, starting at the reduced
# problem's point and ending there when F on all rows is that of the reduced problem
# and beta moves by less than 0.1 standard errors over the stretch (beta_drift.cpp);
# otherwise, with at least 2000 events, F on all rows (predicted before that solve from
# the pass at its start and one Newton step, or measured after it) gives the maximiser
# by one Newton step in log kappa (the reduced problem's slope of F), and the margin's
# point below it by the curvature -(excess / 2) dF/drho, where the next joint solve
# ends the search when it predicts the same maximiser to within 0.05 (one more with the
# slope of F between the two points when it does not). Where those steps do not apply
# (fewer events, no margin, a slope that is not negative), the secant steps find the
# maximiser on all rows and the same search runs there by joint solves.

# The margin of a fit with `nevent` events, from control$smooth_margin and the crude
# levels of the baseline on the knot intervals of each stratum (baseline_level()).
# Up to `margin_events` events it is the margin given; beyond, it shrinks as
# margin_events / nevent. The criterion grows more sharply curved with the events, but
# a fixed margin still takes kappa to a weight the criterion holds clearly worse than
# its best for the smooth hazards the penalty bends little, and so costs them variance
# (the median ISE of the baseline against the peers: bench/README.md, "Baseline
# hazard: a margin that shrinks with the events"). A stratum whose level is highest in
# its first knot interval (above the geometric mean over the intervals: a hazard
# falling from the origin, where the square-root scale leaves the penalty stiffest and
# the maximiser's bias sits) keeps the full margin for the fit.
margin_events <- 100
fit_margin <- function(margin, nevent, levels) {
  if (!(margin > 0) || !(nevent > margin_events)) return(margin)
  falling <- vapply(levels, level_falling, TRUE)
  if (any(falling)) margin else margin * margin_events / nevent
}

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
# theta the unrescaled basis coefficients, `free` the coefficients the statistics run
# over (all of them for the criterion, those not held at the floor for the edf) and
# `held` (logical, or NULL) those at the floor whose cross terms with beta are left
# out. M2 may be given (it then must equal H + 2 kappa R in the theta block); `cols`,
# the column sets of the strata, lets the penalty's eigenvalues be found block by block.
smooth_stats <- function(H, R, theta, kappa, p, free, M2 = NULL, cols = NULL,
                         held = NULL) {
  if (any(held) && p > 0) {
    ih <- p + which(held)
    H[seq_len(p), ih] <- H[ih, seq_len(p)] <- 0
    if (!is.null(M2)) M2[seq_len(p), ih] <- M2[ih, seq_len(p)] <- 0
  }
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
  # many strata: M's baseline block is block-diagonal over the free coefficients of
  # each stratum
  fblocks <- if (length(cols) > dense_strata) {
    pos_free <- cumsum(free)
    lapply(cols, function(cc) pos_free[cc[free[cc]]])
  }
  Minv <- if (!is.null(fblocks)) block_inverse(M, p, fblocks)
  if (is.null(Minv)) Minv <- safe_inverse(M)
  # R is block-diagonal over `cols` (the strata) when they are given
  ev <- if (is.null(cols)) penalty_eigenvalues(Rf) else {
    pos_free <- cumsum(free)
    penalty_eigenvalues(Rf, lapply(cols, function(cc) pos_free[cc[free[cc]]]))
  }
  trace_pen <- 2 * kappa * if (is.null(fblocks)) {
    sum(Minv$inv[tf, tf, drop = FALSE] * Rf)
  } else {
    # Rf is zero off the strata's blocks
    sum(vapply(fblocks, function(b) {
      sum(Minv$inv[p + b, p + b, drop = FALSE] * Rf[b, b, drop = FALSE])
    }, numeric(1)))
  }
  smooth_summary(ev, trace_pen, sum(free), sum(theta * (R %*% theta)), kappa,
                 Minv$logdet, Minv$singular)
}

# The statistics of smooth_stats() from the penalty's eigenvalues `ev` (free
# coefficients), 2 kappa tr(M2^{-1}_theta R), the number of free coefficients, the
# penalty theta'R theta and log|M2|.
smooth_summary <- function(ev, trace_pen, nfree, pen, kappa, logdet, singular) {
  pos <- ev > 1e-9 * max(ev, 0)
  r <- sum(pos)
  edf <- nfree - trace_pen
  kappa_new <- if (r > 0) max(r - trace_pen, 1e-8) / (2 * max(pen, 1e-300)) else kappa
  kappa_new <- min(max(kappa_new, kappa_bounds[1L]), kappa_bounds[2L])
  laplace_part <- if (r > 0) {
    0.5 * r * log(2 * kappa) + 0.5 * sum(log(ev[pos])) - 0.5 * logdet
  } else {
    -0.5 * logdet
  }
  list(edf = edf, rank = r, kappa_new = kappa_new, pen = pen, laplace_part = laplace_part,
       singular = singular, excess = r - trace_pen)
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

# Next log kappa: a secant (Newton) step on F with the slope estimated from the last
# two estimates. A slope that is not negative (no stable root in sight) gives the
# plain update. (The compiled engine takes the same step, engine_run.cpp.)
kappa_step <- function(f, slope) {
  step <- if (is.finite(slope) && slope < 0) -f / slope else f
  max(min(step, 2), -2)
}
