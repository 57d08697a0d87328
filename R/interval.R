# Interval-censored data: responses Surv(left, right, type = "interval2") and
# Surv(time, time2, event, type = "interval"), rows of which may be exact, right-
# censored, left-censored or censored in an interval (L, R].
#
# The model is the one of right-censored data: the hazard of row i is
# h0(t) exp(x_i'beta + o_i) with h0 = psi' theta. With u = exp(eta) and S(t) =
# exp(-H0(t) u), row i contributes to the log-likelihood
#   exact at t:            log h0(t) + eta - H0(t) u
#   right-censored at L:   -H0(L) u
#   in (L, R]:             log(S(L) - S(R)) = -H0(L) u + log(1 - exp(-(H0(R) - H0(L)) u))
# (left-censored rows have L = 0). The increment H0(R) - H0(L) is (Psi(R) - Psi(L))'
# theta, so S(L) - S(R) is formed without cancellation; the compiled evaluation
# (src/engine/interval_loglik.cpp) gives the value, the gradient, the observed
# information and the cross-product of the per-row scores.
#
# The estimate at a fixed smoothing weight is found by a projected Newton method on
# (beta, theta) with the observed information (theta at its floor held there), and the
# smoothing weight by the same marginal-likelihood fixed point as for right-censored
# data (smoothing.R), by secant steps in log kappa. The covariance is the inverse
# penalized observed information and the sandwich built from the per-row scores
# (covariance.R).
#
# Basis: knots at quantiles of the midpoints of the finite intervals (the times of
# exact rows), on [0, largest finite end of a row with an event], so that exact rows
# give the basis of a right-censored fit of the same data.

# Rows of an interval response that cannot be fitted, named by the row names of the
# model frame: an error. Surv() marks an interval whose right end lies below its left
# end with a missing status.
interval_check_frame <- function(mf) {
  resp <- attr(stats::terms(mf), "response")
  Y <- if (resp > 0L) mf[[resp]]
  if (!inherits(Y, "Surv") || attr(Y, "type") != "interval") return(invisible(NULL))
  rows <- row.names(mf)
  t1 <- Y[, "time1"]
  t2 <- Y[, "time2"]
  s <- Y[, "status"]
  bad <- is.na(s) & !is.na(t1)
  if (any(bad)) {
    stop("the right end of the interval is smaller than its left end in row(s) ",
         na_rows(bad, rows), " of the data", call. = FALSE)
  }
  neg <- !is.na(s) & (t1 < 0 | (s == 3 & t2 < 0))
  if (any(neg)) {
    stop("interval end points must not be negative (row(s) ", na_rows(neg, rows),
         " of the data)", call. = FALSE)
  }
  empty <- !is.na(s) & ((s == 3 & t2 <= t1) | (s == 2 & t1 <= 0))
  if (any(empty)) {
    stop("the interval (L, R] is empty (R equal to L, or a left-censored time of 0) ",
         "in row(s) ", na_rows(empty, rows), " of the data", call. = FALSE)
  }
  invisible(NULL)
}

# The end points of an interval response: left (0 for left-censored rows), right (Inf
# for right-censored rows, the time itself for exact rows), the kind of each row (0
# right-censored, 1 exact, 2 left-censored, 3 in an interval), and one representative
# time per row (the exact time, the censoring time, or the midpoint of the interval)
# with the event indicator, for the methods that need one time per row.
interval_response <- function(Y) {
  kind <- as.integer(Y[, "status"])
  t1 <- as.numeric(Y[, "time1"])
  t2 <- as.numeric(Y[, "time2"])
  left <- ifelse(kind == 2L, 0, t1)
  right <- ifelse(kind == 0L, Inf, ifelse(kind == 3L, t2, t1))
  kind[kind == 3L & !is.finite(right)] <- 0L
  kind[kind == 3L & left == 0] <- 2L
  time <- ifelse(kind == 0L | kind == 1L, left, (left + right) / 2)
  list(left = left, right = right, kind = kind, time = time,
       status = as.integer(kind != 0L))
}

# The fit of interval-censored data on prepared pieces (see velmora_design()), with
# the fields of a right-censored fit (velmora_fit()).
interval_fit <- function(des, lambda, df, knots, control, keep_x = FALSE,
                         keep_y = TRUE, robust = FALSE) {
  iv <- des$interval
  n <- length(iv$kind)
  lambda_fixed <- !is.null(lambda)
  str <- fit_strata(des, n, knots)
  sidx <- str$sidx
  slev <- str$slev
  nstrata <- str$nstrata
  meta <- fit_meta(des)
  weights <- des$weights

  blocks <- vector("list", nstrata)
  for (s in seq_len(nstrata)) {
    rows <- which(sidx == s)
    ev <- rows[iv$kind[rows] != 0L]
    lab <- if (is.null(slev)) NULL else slev[s]
    if (!length(ev)) {
      stop("stratum ", lab, " has no events: its baseline hazard cannot be estimated",
           call. = FALSE)
    }
    # the spline ends at the last finite end of a row with an event (as at the last
    # event time for right-censored data); the hazard is held beyond it
    ends <- c(iv$left[ev], iv$right[ev])
    kn <- if (is.list(knots)) knots[[s]] else knots
    all_ends <- c(iv$left[rows], iv$right[rows])
    blocks[[s]] <- basis_block(weighted_events(iv$time, ev, weights), 0,
                               max(ends[is.finite(ends)]), df = df, knots = kn,
                               label = lab,
                               followup = max(all_ends[is.finite(all_ends)]))
  }
  basis <- basis_assemble(blocks, 3L)
  status <- iv$status
  offset_mean <- offset_centre(des)
  mats <- interval_basis_rows(basis, iv, sidx,
                              if (is.null(des$offset)) NULL else des$offset - offset_mean)
  m <- ncol(mats$A)
  theta_names <- theta_labels(slev, blocks)

  # Design centred at the (weighted) mean over the rows with an event (exact or
  # censored in an interval), as for right-censored data.
  nevent <- sum(status)
  means <- if (is.null(weights)) colMeans(des$X) else
    colSums(des$X * weights) / sum(weights)
  strata_means <- if (!is.null(des$strata)) {
    strata_column_means(des$X, des$strata, weights)
  }
  xbar <- stats::setNames(event_mean(des$X, status, weights), colnames(des$X))
  Xc <- des$X - rep(xbar, each = n)
  dimnames(Xc) <- list(NULL, names(xbar))
  aliased <- drop_aliased(Xc, means, xbar)
  if (any(aliased)) Xc <- Xc[, !aliased, drop = FALSE]
  p <- ncol(Xc)
  prob <- list(kind = iv$kind, X = Xc, A = mats$A, C = mats$C, weights = weights,
               R = basis_penalty_full(basis))
  floor <- control$theta_min

  theta <- interval_theta_start(basis, iv, sidx, weights)
  beta <- numeric(p)
  newton_tol <- control$tol / 100
  if (lambda_fixed) {
    kappa <- lambda / (1 - lambda)
    nt <- interval_newton(prob, beta, theta, kappa, floor, newton_tol)
    n_fits <- 1L
    limit <- FALSE
  } else {
    sel <- interval_select_kappa(prob, beta, theta, basis$cols, floor, control,
                                 newton_tol)
    nt <- sel$newton
    kappa <- sel$kappa
    n_fits <- sel$n_fits
    limit <- sel$limit
    lambda <- kappa / (1 + kappa)
  }
  beta <- nt$beta
  theta_c <- nt$theta
  if (!nt$converged) {
    warning("the fit did not converge in ", nt$iter, " Newton iterations",
            call. = FALSE)
  }

  # Inference at the estimate: observed information, scores, smoothing statistics.
  cluster <- des$cluster
  by_row <- !is.null(cluster) || !is.null(weights)
  ev <- interval_native(prob, beta, theta_c, if (by_row) 4L else 3L)
  tb <- p + seq_len(m)
  Rt <- as.vector(prob$R %*% theta_c)
  g <- ev$gradient
  g[tb] <- g[tb] - 2 * kappa * Rt
  active <- active_set(theta_c, g[tb], interval_theta_scale(prob, beta), basis$cols,
                       floor)
  M2 <- ev$information
  M2[tb, tb] <- M2[tb, tb] + 2 * kappa * prob$R
  # per-row penalized negative scores s~_i = -score_i + (0, 2 kappa R theta) w_i / W,
  # the penalty's gradient shared in proportion to the case weights (1 / n each
  # without them): sum_i s~_i (-score_i)' = Q - share gradient'
  pen <- c(numeric(p), 2 * kappa * Rt)
  M1 <- if (!by_row) {
    ev$cross - outer(pen / n, ev$gradient)
  } else {
    w <- if (is.null(weights)) rep(1, n) else weights
    cluster_meat(list(scores = -ev$scores, share = outer(w / sum(w), pen)), cluster)
  }
  ev$scores <- NULL
  stats <- smooth_stats(ev$information, prob$R, theta_c, kappa, p, !active, M2 = M2)
  # the exposure before each row's left end is what bounds a coefficient at the floor
  wu <- exp(drop(prob$X %*% beta)) * if (is.null(weights)) 1 else weights
  cov <- fit_covariance(list(M2 = M2, M1 = M1), p, active, g[tb],
                        as.vector(crossprod(prob$A, wu)), n, weight_scale(weights))
  if (cov$singular) {
    warning("the penalized information matrix is singular; standard errors may be ",
            "unreliable", call. = FALSE)
  }
  lp <- drop(Xc %*% beta)
  expected <- interval_expected_cumhaz(prob, lp, theta_c)
  post <- list(theta_centred = theta_c, active = active, loglik = ev$value,
               ploglik = ev$value - kappa * sum(theta_c * Rt), cumhaz = expected,
               stats = stats)
  null <- if (p) interval_null(prob, kappa, floor, theta_c, basis$cols, newton_tol)
  fit_object(meta, des, cov, beta, post, Xc, basis, theta_names, aliased, xbar,
             coxph_means(des$X, weights), strata_means, offset_mean, prob$R, list(
    strata_levels = slev, lambda = lambda, kappa = kappa, lambda_fixed = lambda_fixed,
    n = n, nevent = nevent, converged = nt$converged, iter = nt$iter,
    flag = c(as.integer(cov$singular), 0L, 0L), n_fits = n_fits, smooth_limit = limit,
    native = ev, control = control, type = "interval",
    robust = robust, weights = weights,
    n_cluster = if (!is.null(cluster)) max(cluster), null = null,
    interval_counts = table(factor(iv$kind, 0:3,
                                   c("right", "exact", "left", "interval")))),
    keep_y, if (keep_x) des$X)
}

# The model without covariates at the same smoothing weight: its log-likelihood and
# the score statistic of beta = 0, U' (I_bb - I_bt M_tt^-1 I_tb)^-1 U with U and I
# the beta score and the observed information there (M_tt penalized, over the
# coefficients off the floor), as null_tests() reads them.
interval_null <- function(prob, kappa, floor, theta, cols, tol) {
  p <- ncol(prob$X)
  p0 <- prob
  p0$X <- prob$X[, 0L, drop = FALSE]
  nt <- interval_newton(p0, numeric(0), theta, kappa, floor, tol)
  ev <- interval_native(prob, numeric(p), nt$theta, 2L)
  tb <- p + seq_along(theta)
  g <- ev$gradient[tb] - 2 * kappa * as.vector(prob$R %*% nt$theta)
  free <- p + which(!active_set(nt$theta, g, interval_theta_scale(prob, numeric(p)),
                                cols, floor))
  I <- ev$information
  Mtt <- I[free, free, drop = FALSE] + 2 * kappa * prob$R[free - p, free - p, drop = FALSE]
  Ibt <- I[seq_len(p), free, drop = FALSE]
  eff <- I[seq_len(p), seq_len(p), drop = FALSE] - Ibt %*% solve(Mtt, t(Ibt))
  U <- ev$gradient[seq_len(p)]
  score <- tryCatch(sum(U * solve(eff, U)), error = function(e) NA_real_)
  list(loglik = nt$eval$value, score = score)
}

# The basis rows of the likelihood: A = Psi(left) (the exact time for exact rows) and
# C = psi(t) for exact rows, Psi(right) - Psi(left) for rows censored in an interval,
# 0 for right-censored rows; both scaled by exp(offset) when `offset` is given.
interval_basis_rows <- function(basis, iv, stratum, offset = NULL) {
  bl <- basis_values(basis, iv$left, stratum)
  A <- bl$Psi
  C <- matrix(0, nrow(A), ncol(A))
  ex <- iv$kind == 1L
  C[ex, ] <- bl$psi[ex, , drop = FALSE]
  rm(bl)
  int <- which(iv$kind >= 2L)
  if (length(int)) {
    br <- basis_values(basis, iv$right[int], stratum[int])
    C[int, ] <- br$Psi - A[int, , drop = FALSE]
  }
  if (!is.null(offset)) {
    eo <- exp(offset)
    A <- A * eo
    C <- C * eo
  }
  list(A = A, C = C)
}

# Constant-hazard start per stratum (see constant_coefficients()), here the number of
# events over the total time (censoring times, exact times and midpoints of the
# intervals).
interval_theta_start <- function(basis, iv, stratum, weights = NULL) {
  th <- numeric(sum(vapply(basis$blocks, `[[`, integer(1), "m")))
  w <- if (is.null(weights)) rep(1, length(stratum)) else weights
  for (s in seq_along(basis$blocks)) {
    rows <- stratum == s
    rate <- sum((w * iv$status)[rows]) / max(sum((w * iv$time)[rows]), 1e-300)
    th[basis$cols[[s]]] <- rate * constant_coefficients(basis$blocks[[s]])
  }
  th
}

# Size of the likelihood part of the theta gradient (for the active set): the
# expected number of events that each basis function accounts for.
interval_theta_scale <- function(prob, beta) {
  u <- exp(drop(prob$X %*% beta))
  if (!is.null(prob$weights)) u <- u * prob$weights
  as.vector(crossprod(prob$A + prob$C, u))
}

# Projected Newton maximisation of l(beta, theta) - kappa theta'R theta over theta >=
# floor, with the observed information. Coefficients at the floor whose gradient
# points down are held there; a step is halved until the objective does not fall.
# Stops when the largest change (theta relative to its largest element) is below
# `tol`, or when the last two changes say that the error left is (the convergence is
# quadratic). Returns beta, theta, the objective f, iterations and convergence.
interval_newton <- function(prob, beta, theta, kappa, floor, tol = 1e-9,
                            max_iter = 200L) {
  p <- length(beta)
  m <- length(theta)
  tb <- p + seq_len(m)
  R <- prob$R
  objective <- function(b, th) {
    e <- interval_native(prob, b, th, 2L)
    e$f <- if (e$status == 0L) e$value - kappa * sum(th * (R %*% th)) else -Inf
    e
  }
  theta <- pmax(theta, floor)
  cur <- objective(beta, theta)
  if (!is.finite(cur$f)) {
    stop("the fit failed: the start values give a row of zero probability",
         call. = FALSE)
  }
  prev_change <- Inf
  converged <- FALSE
  iter <- 0L
  for (iter in seq_len(max_iter)) {
    g <- cur$gradient
    g[tb] <- g[tb] - 2 * kappa * as.vector(R %*% theta)
    M <- cur$information
    M[tb, tb] <- M[tb, tb] + 2 * kappa * R
    free <- c(rep(TRUE, p), theta > floor * (1 + 1e-8) | g[tb] > 0)
    d <- numeric(p + m)
    d[free] <- interval_step(M[free, free, drop = FALSE], g[free],
                             R[free[tb], free[tb], drop = FALSE], p)
    t <- 1
    repeat {
      beta_c <- beta + t * d[seq_len(p)]
      theta_c <- pmax(theta + t * d[tb], floor)
      cand <- objective(beta_c, theta_c)
      if (is.finite(cand$f) && cand$f >= cur$f - 1e-12 * abs(cur$f)) break
      t <- t / 2
      if (t < 1e-10) break
    }
    if (t < 1e-10) {
      # no ascent left along the Newton direction: at the optimum to rounding
      converged <- max(abs(g[free])) < 1e-6 * max(1, abs(cur$f))
      break
    }
    change <- max(abs(beta_c - beta), abs(theta_c - theta) / max(theta_c))
    beta <- beta_c
    theta <- theta_c
    cur <- cand
    if (change < tol || (is.finite(prev_change) && change^2 < tol * prev_change)) {
      converged <- TRUE
      break
    }
    prev_change <- change
  }
  list(beta = beta, theta = theta, f = cur$f, eval = cur, iter = iter,
       converged = converged)
}

# Newton step M d = g. In the eigenbasis of the penalty with the diagonal scaled to
# one, the system stays well conditioned when a large kappa stiffens the penalized
# directions; where the observed information is not positive definite (away from the
# optimum) a multiple of the identity is added until it is (Levenberg).
interval_step <- function(M, g, R, p) {
  k <- nrow(R)
  Tm <- diag(1, p + k)
  if (k) Tm[p + seq_len(k), p + seq_len(k)] <- eigen(R, symmetric = TRUE)$vectors
  Mz <- crossprod(Tm, M %*% Tm)
  s <- 1 / sqrt(pmax(abs(diag(Mz)), 1e-300))
  Mz <- Mz * outer(s, s)
  gz <- s * as.vector(crossprod(Tm, g))
  tau <- 0
  repeat {
    ch <- tryCatch(chol(Mz + diag(tau, nrow(Mz))), error = function(e) NULL)
    if (!is.null(ch)) break
    tau <- if (tau == 0) 1e-8 else tau * 10
    if (tau > 1e8) return(g / pmax(abs(diag(M)), 1e-12))
  }
  y <- backsolve(ch, backsolve(ch, gz, transpose = TRUE))
  as.vector(Tm %*% (s * y))
}

# Smoothing weight by the marginal-likelihood fixed point kappa = kappa_new(kappa) of
# smooth_stats() (see smoothing.R), with secant steps on F = log(kappa_new / kappa) in
# log kappa, each a warm-started Newton fit. Stops at a step below `smooth_tol`, at the
# limit of infinite smoothing, or after smooth_max_iter fits.
interval_select_kappa <- function(prob, beta, theta, cols, floor, control, tol,
                                  kappa = 1) {
  p <- length(beta)
  tb <- p + seq_along(theta)
  slope <- NA_real_
  prev <- NULL
  n_fits <- 0L
  limit <- FALSE
  repeat {
    nt <- interval_newton(prob, beta, theta, kappa, floor, tol)
    n_fits <- n_fits + 1L
    beta <- nt$beta
    theta <- nt$theta
    g <- nt$eval$gradient[tb] - 2 * kappa * as.vector(prob$R %*% theta)
    active <- active_set(theta, g, interval_theta_scale(prob, beta), cols, floor)
    st <- smooth_stats(nt$eval$information, prob$R, theta, kappa, p, !active)
    f <- log(st$kappa_new / kappa)
    limit <- f > 0 && st$excess < limit_excess
    if (!is.null(prev) && f != prev$f) {
      slope <- (f - prev$f) / (log(kappa) - log(prev$kappa))
    }
    step <- kappa_step(f, slope)
    new_kappa <- min(max(kappa * exp(step), kappa_bounds[1L]), kappa_bounds[2L])
    if (limit || abs(step) < control$smooth_tol ||
        n_fits >= control$smooth_max_iter || new_kappa == kappa) break
    prev <- list(f = f, kappa = kappa)
    kappa <- new_kappa
  }
  list(kappa = kappa, newton = nt, n_fits = n_fits, limit = limit)
}

# Expected cumulative hazard H(T_i | x_i) at the event time given what is observed:
# H(t) for exact rows, 1 + H(L) for right-censored rows, and for T in (L, R], since
# H(T) is unit exponential, 1 + H(L) - D / expm1(D) with D = H(R) - H(L). The
# residual status - expected is the martingale residual for exact and right-censored
# rows.
interval_expected_cumhaz <- function(prob, eta, theta) {
  u <- exp(eta)
  hl <- drop(prob$A %*% theta) * u
  out <- hl
  int <- prob$kind >= 2L
  if (any(int)) {
    D <- drop(prob$C[int, , drop = FALSE] %*% theta) * u[int]
    out[int] <- 1 + hl[int] - ifelse(D > 0, D / expm1(D), 1)
  }
  out
}

# Whether a fit is one of interval-censored data.
is_interval_fit <- function(fit) identical(fit$type, "interval")

# Nonparametric maximum-likelihood (Turnbull) estimate of the survival function from
# intervals (left, right] (right = Inf for right-censored rows, left == right for
# exact times). The estimate puts its mass on the innermost intervals (q_j, p_j]:
# a left end immediately followed, in the sorted end points, by a right end. Each row
# covers a run of consecutive innermost intervals, so an EM (self-consistency) step
#   w_j <- mean over rows i covering j of w_j / (sum of w over the run of row i)
# costs O(n + J) with cumulative sums. Returns the innermost intervals, their masses
# and the number of (extrapolated) iterations.
turnbull_npmle <- function(left, right, tol = 1e-8, max_iter = 5000L) {
  n <- length(left)
  exact <- left == right
  # an exact time t is the interval (t - e, t] with e below any spacing of the data
  lo <- left
  if (any(exact)) {
    pts <- sort(unique(c(left, right[is.finite(right)])))
    gap <- if (length(pts) > 1L) min(diff(pts)) else max(1, abs(pts))
    lo[exact] <- left[exact] - gap / 4
  }
  # sorted end points, right ends before left ends at equal values (half-open
  # intervals (L, R] that meet at a point do not overlap)
  val <- c(lo, right)
  is_right <- c(rep(FALSE, n), rep(TRUE, n))
  o <- order(val, !is_right)
  val <- val[o]
  is_right <- is_right[o]
  k <- which(!is_right[-length(is_right)] & is_right[-1L])
  q <- val[k]
  p <- val[k + 1L]
  J <- length(q)
  # run of innermost intervals covered by each row: q_j >= lo_i and p_j <= right_i
  first <- findInterval(lo, q, left.open = TRUE) + 1L
  last <- findInterval(right, p)
  ok <- first <= last
  first <- first[ok]
  last <- last[ok]
  # the EM map and the log-likelihood of masses w
  ll <- function(w) {
    cw <- c(0, cumsum(w))
    sum(log(cw[last + 1L] - cw[first]))
  }
  em <- function(w) {
    cw <- c(0, cumsum(w))
    inv <- 1 / (cw[last + 1L] - cw[first])
    add <- numeric(J + 1L)
    r <- rowsum(inv, first, reorder = TRUE)
    add[as.integer(rownames(r))] <- r[, 1L]
    r <- rowsum(-inv, last + 1L, reorder = TRUE)
    idx <- as.integer(rownames(r))
    add[idx] <- add[idx] + r[, 1L]
    w * cumsum(add)[seq_len(J)] / length(first)
  }
  # EM converges slowly where mass must travel far; squared extrapolation (SQUAREM)
  # of two EM steps, kept only when the likelihood does not fall, is much faster.
  w <- rep(1 / J, J)
  f <- ll(w)
  iter <- 0L
  for (iter in seq_len(max_iter)) {
    w1 <- em(w)
    w2 <- em(w1)
    r <- w1 - w
    v <- w2 - w1 - r
    nv <- sqrt(sum(v * v))
    cand <- w2
    if (nv > 0) {
      a <- -sqrt(sum(r * r)) / nv
      if (a < -1) {
        ext <- pmax(w - 2 * a * r + a * a * v, 0)
        ext <- em(ext / sum(ext))
        fe <- ll(ext)
        if (is.finite(fe) && fe >= ll(w2)) cand <- ext
      }
    }
    done <- max(abs(cand - w)) < tol
    w <- cand
    if (done) break
  }
  list(lower = q, upper = p, mass = w, iter = iter)
}

# The Turnbull estimate of each stratum of an interval fit, as steps for plot():
# survival (or cumulative hazard -log S) at 0 and at the ends of the innermost
# intervals, the drop drawn at their right ends.
turnbull_steps <- function(fit, type) {
  resp <- fit_response(fit)
  lab <- if (is.null(fit$strata_levels)) "fit" else fit$strata_levels
  out <- lapply(seq_along(lab), function(s) {
    rows <- resp$stratum == s
    tb <- turnbull_npmle(resp$left[rows], resp$right[rows])
    S <- 1 - cumsum(tb$mass)
    surv <- c(1, rbind(c(1, S[-length(S)]), S))
    tt <- c(0, rbind(tb$lower, tb$upper))
    fin <- is.finite(tt)
    est <- if (type == "survival") surv[fin] else -log(pmax(surv[fin], 1e-300))
    data.frame(curve = lab[s], time = tt[fin], estimate = est, lower = NA_real_,
               upper = NA_real_)
  })
  do.call(rbind, out)
}
