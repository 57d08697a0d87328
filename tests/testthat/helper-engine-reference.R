# The estimator in R that the compiled engine replaced, kept as its reference: the
# reduced problem for theta at fixed beta, its projected Newton method, the joint
# projected Newton method on all rows and the search for kappa, as velmora() ran them
# (written with base R and the package's basis and smoothing statistics).
basis_block_eval <- velmora:::basis_block_eval
smooth_stats <- velmora:::smooth_stats
active_set <- velmora:::active_set
kappa_bounds <- velmora:::kappa_bounds
limit_excess <- velmora:::limit_excess
kappa_step <- velmora:::kappa_step

# Reduced problem for theta at fixed beta. `eta` is the centred linear predictor
# (offsets are already inside psi and Psi; they cancel in the curvature of the event
# term and add a constant to its value, so the grouped rows leave them out).
reduced_problem <- function(prob, basis, time, eta, max_groups = 2000L) {
  c(group_events(prob, basis, time, max_groups),
    list(a = as.vector(crossprod(prob$Psi, exp(eta))), R = prob$R))
}

# The event rows as at most `max_groups` weighted rows E (basis at the mean time of a
# group of consecutive event times of a stratum) with counts `cnt`; every event row
# when there are no more than that.
group_events <- function(prob, basis, time, max_groups) {
  ev <- prob$ev
  if (length(ev) <= max_groups) {
    return(list(E = prob$psi[ev, , drop = FALSE], cnt = rep(1, length(ev)),
                exact = TRUE))
  }
  st <- prob$stratum[ev]
  tt <- time[ev]
  E <- list()
  cnt <- list()
  for (s in seq_along(basis$blocks)) {
    ts <- sort(tt[st == s])
    if (!length(ts)) next
    g <- max(1, round(max_groups * (length(ts) / length(ev))))
    grp <- ceiling(seq_along(ts) * g / length(ts))
    size <- tabulate(grp)
    keep <- size > 0L
    mt <- as.vector(rowsum(ts, grp, reorder = TRUE)) / size[keep]
    full <- matrix(0, length(mt), ncol(prob$psi))
    full[, basis$cols[[s]]] <- basis_block_eval(basis$blocks[[s]], mt, which = "psi")$psi
    E[[s]] <- full
    cnt[[s]] <- size[keep]
  }
  list(E = do.call(rbind, E), cnt = unlist(cnt), exact = FALSE)
}

# Value of the reduced objective (theta part of l, minus the penalty).
reduced_value <- function(red, theta, kappa) {
  h <- as.vector(red$E %*% theta)
  if (any(!(h > 0))) return(-Inf)
  sum(red$cnt * log(h)) - sum(red$a * theta) - kappa * sum(theta * (red$R %*% theta))
}

# Projected Newton maximisation of the reduced objective over theta >= floor. The
# curvature may come from another (grouped) version of the problem, `curv`: on all
# events the gradient is exact and the grouped curvature, nearly the same, keeps each
# step at O(d m) instead of O(d m^2).
theta_given_beta <- function(red, kappa, theta, floor, max_iter = 100L,
                             tol = 1e-10, curv = red) {
  theta <- pmax(theta, floor)
  f <- reduced_value(red, theta, kappa)
  m <- length(theta)
  for (it in seq_len(max_iter)) {
    h <- as.vector(red$E %*% theta)
    g <- as.vector(crossprod(red$E, red$cnt / h)) - red$a -
      2 * kappa * as.vector(red$R %*% theta)
    hc <- if (identical(curv, red)) h else as.vector(curv$E %*% theta)
    Hs <- crossprod(curv$E * (sqrt(curv$cnt) / hc)) + 2 * kappa * red$R
    free <- theta > floor * (1 + 1e-8) | g > 0
    if (!any(free)) break
    d <- numeric(m)
    d[free] <- newton_solve(Hs[free, free, drop = FALSE], g[free],
                            red$R[free, free, drop = FALSE], 0L)
    t <- 1
    repeat {
      cand <- pmax(theta + t * d, floor)
      fc <- reduced_value(red, cand, kappa)
      if (is.finite(fc) && fc >= f - 1e-12 * abs(f)) break
      t <- t / 2
      if (t < 1e-10) {
        cand <- theta
        fc <- f
        break
      }
    }
    change <- max(abs(cand - theta))
    theta <- cand
    f <- fc
    if (change < tol * max(1, max(theta))) break
  }
  theta
}

# Constant-hazard start for the Newton method (the basis's own nearly constant
# hazard, the start the engine gets).
theta_constant <- function(basis, prob, a) {
  th <- velmora:::theta_spans(basis)
  # Scaled per stratum to the exponential maximum likelihood: events over the
  # expected count of the unit-rate hazard (a = Psi' exp(eta)).
  for (s in seq_along(basis$blocks)) {
    cols <- basis$cols[[s]]
    d <- sum(prob$stratum[prob$ev] == s)
    th[cols] <- th[cols] * d / sum(a[cols] * th[cols])
  }
  th
}


# Joint projected Newton method for (beta, theta) on all rows at a fixed kappa: the
# penalized log-likelihood
#   f = sum_i delta_i (eta_i + log h_i) - sum_i H0_i exp(eta_i) - kappa theta'R theta,
#   eta = X beta, h = psi theta, H0 = Psi theta,
# has the exact gradient
#   d/d beta  = X'(delta - w),  w_i = H0_i exp(eta_i),
#   d/d theta = sum_i delta_i psi_i / h_i - Psi' exp(eta) - 2 kappa R theta
# and the information [X'WX, G; G', T + 2 kappa R], G = X' diag(exp(eta)) Psi,
# T = sum_i delta_i psi_i psi_i' / h_i^2. T is taken from finely grouped event times
# `curv` (group_events(); O(groups m^2) instead of O(d m^2)), and X'WX and G, which
# cost O(n p (p + m)), are formed again only while the steps are long (`H` may pass
# them in from an earlier call): near the optimum the information barely changes,
# and an approximate one only slows the convergence to the linear rate of its error.
# The stopping rule estimates that rate from the last two step lengths. Coefficients
# at the floor whose gradient points down are held there (projected Newton), and a
# step is halved until f does not fall. An iteration streams X, psi and Psi a few
# times and makes no n x m temporary; the events' sum of eta is beta'(sum of their
# x), fixed.
#
# Returns beta, theta, the unpenalized information "H" (as the compiled fit returns
# it, with the grouped T, formed at the last step, for the smoothing statistics), the
# theta gradient `g`, `a` = Psi' exp(eta), f and the number of iterations.
joint_newton <- function(prob, curv, beta, theta, kappa, floor, H = NULL,
                         max_iter = 50L, tol = 1e-10,
                         refresh = if (length(prob$X) < 1e5) 0 else 1e-3) {
  X <- prob$X
  psi <- prob$psi
  Psi <- prob$Psi
  R <- prob$R
  ev <- prob$ev
  n <- nrow(X)
  p <- length(beta)
  m <- length(theta)
  tb <- p + seq_len(m)
  xsum <- as.vector(crossprod(X, prob$status))
  state <- function(beta, theta) {
    er <- exp(drop(X %*% beta))
    he <- drop(psi %*% theta)[ev]
    if (any(!(he > 0)) || any(!is.finite(er))) return(list(f = -Inf))
    H0 <- drop(Psi %*% theta)
    w <- H0 * er
    f <- sum(beta * xsum) + sum(log(he)) - sum(w) - kappa * sum(theta * (R %*% theta))
    list(f = f, er = er, he = he, H0 = H0, w = w)
  }
  grad <- function(s, theta) {
    u <- numeric(n)
    u[ev] <- 1 / s$he
    a <- as.vector(crossprod(Psi, s$er))
    list(b = xsum - as.vector(crossprod(X, s$w)),
         t = as.vector(crossprod(psi, u)) - a - 2 * kappa * as.vector(R %*% theta),
         a = a)
  }
  theta <- pmax(theta, floor)
  s <- state(beta, theta)
  if (!is.finite(s$f)) stop("the fit failed: the start values give a zero hazard at ",
                            "an event time", call. = FALSE)
  g <- grad(s, theta)
  prev_change <- Inf
  fresh <- is.null(H)
  iter <- 0L
  for (iter in seq_len(max_iter)) {
    if (fresh) {
      H <- matrix(0, p + m, p + m)
      H[seq_len(p), seq_len(p)] <- crossprod(X, X * s$w)
      H[seq_len(p), tb] <- crossprod(X * s$er, Psi)
      H[tb, seq_len(p)] <- t(H[seq_len(p), tb])
    }
    hc <- drop(curv$E %*% theta)
    H[tb, tb] <- crossprod(curv$E * (sqrt(curv$cnt) / hc))
    M <- H
    M[tb, tb] <- M[tb, tb] + 2 * kappa * R
    free <- c(rep(TRUE, p), theta > floor * (1 + 1e-8) | g$t > 0)
    M <- M[free, free, drop = FALSE]
    gf <- c(g$b, g$t)[free]
    step <- newton_solve(M, gf, R[free[tb], free[tb], drop = FALSE], p)
    d <- numeric(p + m)
    d[free] <- step
    t <- 1
    repeat {
      beta_c <- beta + t * d[seq_len(p)]
      theta_c <- pmax(theta + t * d[tb], floor)
      sc <- state(beta_c, theta_c)
      if (is.finite(sc$f) && sc$f >= s$f - 1e-12 * abs(s$f)) break
      t <- t / 2
      if (t < 1e-10) break
    }
    if (t < 1e-10) break
    change <- max(abs(beta_c - beta), abs(theta_c - theta) / max(1, theta_c))
    beta <- beta_c
    theta <- theta_c
    s <- sc
    g <- grad(s, theta)
    # the error left after this step is about change * (change / prev_change)
    if (change < tol || (is.finite(prev_change) && change^2 < tol * prev_change)) break
    prev_change <- change
    fresh <- change > refresh
  }
  if (getOption("velmora.trace", FALSE)) message("joint_newton iterations: ", iter)
  list(beta = beta, theta = theta, H = H, g = g$t, a = g$a, f = s$f, iter = iter)
}

# Newton step M d = g with M = [A, B; B', C + 2 kappa R] (p regression coefficients
# first). A large kappa makes M ill-conditioned along the null space of R (straight
# lines), where only the likelihood curvature is left; in the eigenbasis of R and with
# the diagonal scaled to one the system is well conditioned.
newton_solve <- function(M, g, R, p) {
  k <- nrow(R)
  U <- eigen(R, symmetric = TRUE)$vectors
  Tm <- diag(1, p + k)
  Tm[p + seq_len(k), p + seq_len(k)] <- U
  Mz <- crossprod(Tm, M %*% Tm)
  s <- 1 / sqrt(pmax(abs(diag(Mz)), 1e-300))
  y <- tryCatch(solve(Mz * outer(s, s), s * as.vector(crossprod(Tm, g))),
                error = function(e) NULL)
  if (is.null(y) || any(!is.finite(y))) return(g / pmax(diag(M), 1e-12))
  as.vector(Tm %*% (s * y))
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

# The estimate of the former velmora() from the inputs of engine_estimate(): kappa
# fixed (given) or chosen.
reference_estimate <- function(a) {
  prob <- a$prob
  basis <- a$basis
  control <- a$control
  floor <- control$theta_min
  beta <- a$beta
  red <- reduced_problem(prob, basis, a$time, drop(prob$X %*% beta))
  curv <- if (red$exact) red else group_events(prob, basis, a$time, 20000L)
  theta <- theta_constant(basis, prob, red$a)
  newton_tol <- control$tol / 100
  if (!is.null(a$kappa)) {
    kappa <- a$kappa
    theta <- theta_given_beta(red, kappa, theta, floor)
    jn <- joint_newton(prob, curv, beta, theta, kappa, floor, tol = newton_tol)
    return(list(beta = jn$beta, theta = jn$theta, kappa = kappa, limit = FALSE))
  }
  sel <- select_kappa_reduced(red, theta, basis$cols, floor,
                              tol = min(1e-6, control$smooth_tol))
  kappa <- sel$kappa
  theta <- sel$theta
  slope <- sel$slope
  prev <- NULL
  n_eval <- 0L
  jn <- NULL
  repeat {
    jn <- joint_newton(prob, curv, beta, theta, kappa, floor, H = jn$H, tol = newton_tol)
    n_eval <- n_eval + 1L
    beta <- jn$beta
    theta <- jn$theta
    active <- active_set(theta, jn$g, jn$a, basis$cols, floor)
    st <- smooth_stats(jn$H, prob$R, theta, kappa, ncol(prob$X), !active)
    f <- log(st$kappa_new / kappa)
    limit <- f > 0 && st$excess < limit_excess
    if (!is.null(prev) && f != prev$f) {
      slope <- (f - prev$f) / (log(kappa) - log(prev$kappa))
    }
    step <- kappa_step(f, slope)
    new_kappa <- min(max(kappa * exp(step), kappa_bounds[1L]), kappa_bounds[2L])
    if (limit || abs(step) < control$smooth_tol ||
        n_eval >= control$smooth_max_iter || new_kappa == kappa) break
    prev <- list(f = f, kappa = kappa)
    kappa <- new_kappa
  }
  list(beta = beta, theta = theta, kappa = kappa, limit = limit)
}
