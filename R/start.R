# Start values and the estimate at a fixed smoothing weight, computed in R so that the
# compiled fit, which also forms the matrices of inference, starts at its optimum and
# runs a single pass.
#
# beta: the partial-likelihood estimate of the same model (survival's compiled Cox
# fit), which is close to the penalized full-likelihood estimate.
#
# theta: with beta fixed, the penalized log-likelihood is concave in theta,
#   f(theta) = sum_i delta_i log(psi_i' theta) - a' theta - kappa theta'R theta,
#   a = sum_i exp(eta_i) Psi_i,
# and is maximised under theta >= floor by a projected Newton method. The event term
# is evaluated on at most `max_groups` groups of event times (consecutive event times
# of a stratum pooled, the basis taken at the mean time of the group, weighted by the
# group size); `a` is exact. This "reduced problem" serves the first search for the
# smoothing weight (see smoothing.R) and gives the curvature of the event term in the
# joint Newton method on all rows, joint_newton(), whose gradient is exact.

start_beta <- function(des, X, control) {
  init <- rep(0, ncol(X))
  if (!ncol(X)) return(init)
  ctrl <- survival::coxph.control(iter.max = 30)
  strata <- if (is.null(des$strata)) NULL else as.integer(des$strata)
  # centred as in the fit: a constant offset then gives exactly the fit without it
  off <- if (is.null(des$offset)) rep(0, nrow(X)) else des$offset - offset_centre(des)
  w <- rep(1, nrow(X))
  y <- des$Y
  fit <- tryCatch(
    suppressWarnings(
      if (des$type == "right") {
        survival::coxph.fit(X, y, strata, off, init, ctrl, w, "efron", NULL,
                            resid = FALSE)
      } else {
        survival::agreg.fit(X, y, strata, off, init, ctrl, w, "efron", NULL,
                            resid = FALSE)
      }),
    error = function(e) NULL)
  beta <- if (is.null(fit)) init else as.numeric(fit$coefficients)
  beta[!is.finite(beta)] <- 0
  beta
}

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

# Constant-hazard start for the Newton method: an M-spline of the block with
# coefficients proportional to the knot spans reproduces a constant hazard.
theta_constant <- function(basis, prob, a) {
  th <- numeric(ncol(prob$psi))
  for (s in seq_along(basis$blocks)) {
    blk <- basis$blocks[[s]]
    k <- blk$degree + 1L
    brk <- c(rep(blk$boundary[1L], k), blk$knots, rep(blk$boundary[2L], k))
    span <- (brk[seq_len(blk$m) + k] - brk[seq_len(blk$m)]) / k
    th[basis$cols[[s]]] <- span
  }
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
