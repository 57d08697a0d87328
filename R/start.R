# Start values of the compiled fit.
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
# group size); `a` is exact. This "reduced problem" also serves the first search for the
# smoothing weight (see smoothing.R). A last round on all events (reduced_exact())
# removes the grouping error, so that the compiled fit starts at its optimum up to
# rounding and runs few passes.

start_beta <- function(des, X, control) {
  init <- rep(0, ncol(X))
  ctrl <- survival::coxph.control(iter.max = 30)
  strata <- if (is.null(des$strata)) NULL else as.integer(des$strata)
  off <- if (is.null(des$offset)) rep(0, nrow(X)) else des$offset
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
# (offsets are already inside psi and Psi).
reduced_problem <- function(prob, basis, des, eta, max_groups = 2000L) {
  ev <- which(prob$status == 1L)
  a <- as.vector(crossprod(prob$Psi, exp(eta)))
  if (length(ev) <= max_groups) {
    E <- prob$psi[ev, , drop = FALSE]
    cnt <- rep(1, length(ev))
    exact <- TRUE
  } else {
    exact <- FALSE
    st <- if (is.null(des$strata)) rep.int(1L, length(ev)) else as.integer(des$strata)[ev]
    tt <- des$time[ev]
    nb <- length(basis$blocks)
    E <- list()
    cnt <- list()
    for (s in seq_len(nb)) {
      ts <- sort(tt[st == s])
      if (!length(ts)) next
      g <- max(1L, round(max_groups * length(ts) / length(ev)))
      grp <- ceiling(seq_along(ts) * g / length(ts))
      mt <- as.vector(rowsum(ts, grp)) / as.vector(table(grp))
      vals <- basis_block_eval(basis$blocks[[s]], mt, which = "psi")$psi
      full <- matrix(0, length(mt), ncol(prob$psi))
      full[, basis$cols[[s]]] <- vals
      E[[s]] <- full
      cnt[[s]] <- as.vector(table(grp))
    }
    E <- do.call(rbind, E)
    cnt <- unlist(cnt)
  }
  list(E = E, cnt = cnt, a = a, R = prob$R, exact = exact)
}

# The reduced problem with every event kept (no grouping).
reduced_exact <- function(prob, red) {
  ev <- which(prob$status == 1L)
  list(E = prob$psi[ev, , drop = FALSE], cnt = rep(1, length(ev)), a = red$a,
       R = prob$R, exact = TRUE)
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
    Hf <- Hs[free, free, drop = FALSE]
    step <- tryCatch(solve(Hf, g[free]), error = function(e) NULL)
    if (is.null(step) || any(!is.finite(step))) {
      step <- g[free] / pmax(diag(Hf), 1e-12)
    }
    d[free] <- step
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
theta_constant <- function(basis, prob, des, eta) {
  th <- numeric(ncol(prob$psi))
  for (s in seq_along(basis$blocks)) {
    blk <- basis$blocks[[s]]
    k <- blk$degree + 1L
    brk <- c(rep(blk$boundary[1L], k), blk$knots, rep(blk$boundary[2L], k))
    span <- (brk[seq_len(blk$m) + k] - brk[seq_len(blk$m)]) / k
    th[basis$cols[[s]]] <- span
  }
  # Scaled per stratum to the exponential maximum likelihood: events over the
  # expected count of the unit-rate hazard.
  a <- as.vector(crossprod(prob$Psi, exp(eta)))
  for (s in seq_along(basis$blocks)) {
    cols <- basis$cols[[s]]
    d <- sum(prob$status[prob$stratum == s])
    th[cols] <- th[cols] * d / sum(a[cols] * th[cols])
  }
  th
}

# Block-coordinate ascent on (beta, theta) before the compiled fit: theta from the
# reduced problem at the current beta, then Newton steps for beta at that theta, until
# beta settles. Each round costs O(n (m + p^2)); the compiled fit then starts near the
# optimum and its (linearly converging) baseline step has little left to do.
joint_start <- function(prob, red, beta, theta, kappa, floor, max_rounds = 30L,
                        tol = 1e-9, curv = red) {
  Psi <- prob$Psi
  X <- prob$X
  d <- prob$status
  for (round in seq_len(max_rounds)) {
    er <- exp(as.vector(X %*% beta))
    red$a <- curv$a <- as.vector(crossprod(Psi, er))
    theta <- theta_given_beta(red, kappa, theta, floor, curv = curv)
    H0 <- as.vector(Psi %*% theta)
    beta_old <- beta
    beta <- beta_given_theta(X, d, H0, beta)
    if (max(abs(beta - beta_old)) < tol) break
  }
  if (getOption("velmora.trace", FALSE)) message("joint_start rounds: ", round)
  er <- exp(as.vector(X %*% beta))
  red$a <- curv$a <- as.vector(crossprod(Psi, er))
  list(beta = beta, theta = theta_given_beta(red, kappa, theta, floor, curv = curv),
       red = red)
}

# Newton iterations for beta at a fixed cumulative baseline H0 (per row):
# l(beta) = sum_i d_i x_i'beta - sum_i H0_i exp(x_i'beta) + const, concave.
beta_given_theta <- function(X, d, H0, beta, max_iter = 20L, tol = 1e-10) {
  eta <- as.vector(X %*% beta)
  er <- exp(eta)
  f <- sum(d * eta) - sum(H0 * er)
  for (it in seq_len(max_iter)) {
    w <- H0 * er
    g <- as.vector(crossprod(X, d - w))
    step <- tryCatch(solve(crossprod(X * sqrt(w)), g), error = function(e) NULL)
    if (is.null(step) || any(!is.finite(step))) break
    t <- 1
    repeat {
      cand <- beta + t * step
      eta_c <- as.vector(X %*% cand)
      er_c <- exp(eta_c)
      fc <- sum(d * eta_c) - sum(H0 * er_c)
      if (is.finite(fc) && fc >= f) break
      t <- t / 2
      if (t < 1e-8) return(beta)
    }
    change <- max(abs(cand - beta))
    beta <- cand
    er <- er_c
    f <- fc
    if (change < tol) break
  }
  beta
}

# joint_start() on the grouped problem, then on all events when grouping was used.
polished_start <- function(prob, red, beta, theta, kappa, floor) {
  js <- joint_start(prob, red, beta, theta, kappa, floor,
                    tol = if (isTRUE(red$exact)) 1e-9 else 1e-5)
  if (!isTRUE(red$exact)) {
    ex <- joint_start(prob, reduced_exact(prob, js$red), js$beta, js$theta, kappa,
                      floor, curv = js$red)
    js$beta <- ex$beta
    js$theta <- ex$theta
  }
  js
}
