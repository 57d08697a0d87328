# Covariance, effective degrees of freedom and the smoothing criterion, checked against
# finite-difference derivatives of an R re-computation of the likelihood.

library(survival)

# Log-likelihood contributions of each row in the reported parametrization
# (beta, theta): h0 = psi'theta and H0 = Psi'theta for covariates at 0.
row_loglik <- function(par, fit, X, time, status) {
  p <- ncol(X)
  beta <- par[seq_len(p)]
  theta <- par[-seq_len(p)]
  bv <- velmora:::basis_values(fit$basis, time)
  eta <- as.vector(X %*% beta)
  status * (log(as.vector(bv$psi %*% theta)) + eta) - as.vector(bv$Psi %*% theta) *
    exp(eta)
}

# The penalty acts on the baseline for covariates at their centre.
penalty_value <- function(par, fit, p) {
  beta <- par[seq_len(p)]
  u <- par[-seq_len(p)] * exp(sum(fit$xbar * beta))
  fit$kappa * sum(u * (fit$penalty %*% u))
}

lung01 <- transform(lung, status = status - 1L)

lung_fit <- function(...) {
  velmora(Surv(time, status) ~ age + sex, data = lung01, df = 6, ...)
}

test_that("covariances equal the finite-difference versions in the reported parametrization", {
  skip_if_not_installed("numDeriv")
  fit <- lung_fit(tol = 1e-10)
  X <- as.matrix(lung01[, c("age", "sex")])
  par <- c(coef(fit), fit$theta)
  p <- 2L
  n <- nrow(X)
  pl <- function(q) sum(row_loglik(q, fit, X, lung01$time, lung01$status)) -
    penalty_value(q, fit, p)
  A <- solve(-numDeriv::hessian(pl, par))
  expect_equal(unname(vcov(fit, type = "model", which = "all")), unname(A),
               tolerance = 1e-4)
  # sandwich: scores of each row with an equal share of the penalty gradient
  S_rows <- numDeriv::jacobian(function(q) row_loglik(q, fit, X, lung01$time, lung01$status),
                               par)
  pen_grad <- numDeriv::grad(function(q) penalty_value(q, fit, p), par)
  S_pen <- S_rows - rep(pen_grad / n, each = n)
  expect_lt(max(abs(colSums(S_pen))), 1e-4 * max(abs(S_pen)) * n)  # at the optimum
  V <- A %*% crossprod(S_pen) %*% A
  expect_equal(unname(vcov(fit, type = "sandwich", which = "all")), unname(V),
               tolerance = 1e-4)
  expect_equal(vcov(fit), vcov(fit, which = "all")[1:2, 1:2])
})

test_that("the baseline covariance moves with the covariate origin as the delta method says", {
  # Measuring the covariates from x0 leaves the fit unchanged and makes its reported
  # baseline the one at x0: theta0 = theta exp(x0'beta). Its covariance must be the
  # first fit's covariance of (beta, theta) carried through that map, whose
  # beta-theta cross terms matter most far from the centre.
  d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog")])
  f <- Surv(time, status) ~ age + sex + ph.ecog
  x0 <- c(age = 70, sex = 2, ph.ecog = 2)
  moved <- d
  moved[names(x0)] <- sweep(as.matrix(d[names(x0)]), 2, x0)
  fit <- velmora(f, data = d, tol = 1e-11)
  fit0 <- velmora(f, data = moved, tol = 1e-11)
  expect_equal(coef(fit0), coef(fit), tolerance = 1e-7)
  scale <- exp(sum(x0 * coef(fit)))
  expect_equal(unname(fit0$theta), unname(fit$theta * scale), tolerance = 1e-6)
  p <- length(x0)
  J <- cbind(outer(fit$theta * scale, x0), diag(scale, length(fit$theta)))
  for (type in c("model", "sandwich")) {
    V <- vcov(fit, type = type, which = "all")
    expect_equal(unname(vcov(fit0, type = type, which = "theta")),
                 unname(J %*% V %*% t(J)), tolerance = 1e-5, label = type)
  }
})

test_that("edf is the trace of the inverse penalized information times the information", {
  skip_if_not_installed("numDeriv")
  fit <- lung_fit(tol = 1e-10)
  X <- as.matrix(lung01[, c("age", "sex")])
  Xc <- sweep(X, 2, fit$xbar)
  # the fit's own parametrization: centred covariates, baseline at the centre
  loglik_c <- function(q) {
    sum(row_loglik(q, fit, Xc, lung01$time, lung01$status))
  }
  par_c <- c(coef(fit), fit$theta_centred)
  H <- -numDeriv::hessian(loglik_c, par_c)
  m <- length(fit$theta)
  P <- matrix(0, m + 2, m + 2)
  P[-(1:2), -(1:2)] <- 2 * fit$kappa * fit$penalty
  edf_all <- sum(diag(solve(H + P, H)))
  expect_equal(fit$edf, edf_all - 2, tolerance = 1e-4)
  expect_equal(fit$df, edf_all, tolerance = 1e-4)
  expect_equal(fit$loglik, loglik_c(par_c), tolerance = 1e-10)
})

# The fixed point neglects the change of the information with kappa through the
# estimate, so it sits close to, not exactly at, the maximum of the approximation.
# (smooth_margin = 0: the maximiser itself.)
# (Every other row of lung, 82 events: on all of it, the time scale's power holds the
# hazard in the null space of the penalty and the criterion rises to its limit.)
test_that("the chosen smoothing weight maximises the approximate marginal likelihood", {
  half <- lung[seq(1, nrow(lung), by = 2), ]
  fit <- velmora(Surv(time, status) ~ age + sex + ph.ecog, data = half,
                 smooth_tol = 1e-6, smooth_margin = 0)
  expect_false(fit$smooth_limit)
  for (k in fit$kappa * exp(c(-2, -1, 1, 2))) {
    other <- velmora(Surv(time, status) ~ age + sex + ph.ecog, data = half,
                     lambda = k / (1 + k))
    expect_gt(fit$laplace, other$laplace)
  }
  # more smoothing means fewer effective degrees of freedom
  stiff <- update(fit, lambda = 0.9)
  loose <- update(fit, lambda = 1e-7)
  expect_true(stiff$edf < fit$edf && fit$edf < loose$edf)
  expect_gt(loose$edf, 6)
})

# The documented criterion recomputed from its formula at a fit, in the fit's own
# parametrization (covariates centred at xbar): log-likelihood, penalty, rank and
# pseudo-determinant of R, and the penalized information of (beta, free theta); with
# keep_floor, of every coefficient (those at the floor without their cross terms with
# beta).
laplace_by_hand <- function(fit, X, time, status, stratum = NULL, keep_floor = FALSE) {
  p <- ncol(X)
  Xc <- sweep(X, 2, fit$xbar)
  th <- fit$theta_centred
  bv <- velmora:::basis_values(fit$basis, time, stratum)
  eta <- as.vector(Xc %*% coef(fit))
  er <- exp(eta)
  h <- as.vector(bv$psi %*% th)
  H0 <- as.vector(bv$Psi %*% th)
  R <- fit$penalty
  M2 <- rbind(cbind(crossprod(Xc * (H0 * er), Xc), crossprod(Xc * er, bv$Psi)),
              cbind(crossprod(bv$Psi * er, Xc),
                    crossprod(bv$psi * (sqrt(status) / h)) + 2 * fit$kappa * R))
  free <- !fit$active
  if (keep_floor) {
    ia <- p + which(fit$active)
    M2[seq_len(p), ia] <- M2[ia, seq_len(p)] <- 0
    free[] <- TRUE
  }
  idx <- c(seq_len(p), p + which(free))
  ev <- eigen(R[free, free], symmetric = TRUE, only.values = TRUE)$values
  pos <- ev > 1e-9 * max(ev)
  sum(status * (log(h) + eta)) - sum(H0 * er) - fit$kappa * sum(th * (R %*% th)) +
    sum(pos) / 2 * log(2 * fit$kappa) + sum(log(ev[pos])) / 2 -
    as.numeric(determinant(M2[idx, idx])$modulus) / 2
}

# Maximum log-likelihood in the null space of the penalty (the limit of infinite
# smoothing): per stratum h0(t) = g(u) u'(t) with g linear in u = sqrt(t + tau) -
# sqrt(tau), i.e. h0(t) = a + b / sqrt(t + tau), positive on [0, T] (T the last event
# time, tau of the fit's basis), H0(t) = g0 u + (g1 - g0) u^2 / (2 U), and held at
# h0(T) after T.
null_family_loglik <- function(fit, X, time, status, stratum) {
  p <- ncol(X)
  tau <- vapply(fit$basis$blocks, function(b) b$warp$tau, 1)[stratum]
  last <- vapply(fit$basis$blocks, function(b) b$boundary[2], 1)[stratum]
  u_of <- function(t) sqrt(t + tau) - sqrt(tau)
  U <- u_of(last)
  nll <- function(par) {
    eta <- as.vector(X %*% par[seq_len(p)])
    g <- matrix(exp(par[-seq_len(p)]), 2)
    g0 <- g[1, stratum]
    slope <- (g[2, stratum] - g0) / U
    tin <- pmin(time, last)
    u <- u_of(tin)
    h_in <- (g0 + slope * u) / (2 * sqrt(tin + tau))
    H <- g0 * u + slope * u^2 / 2 + h_in * (time - tin)
    sum(H * exp(eta)) - sum(status * (log(h_in) + eta))
  }
  par <- c(rep(0, p), rep(log(sum(status) / sum(time)), 2 * max(stratum)))
  for (method in c("BFGS", "Nelder-Mead", "BFGS")) {
    par <- stats::optim(par, nll, method = method,
                        control = list(maxit = 5000, reltol = 1e-14))$par
  }
  -nll(par)
}

test_that("the chosen smoothing weight is at the grid maximum of the documented criterion", {
  # curved (Gompertz) baseline, positive at 0: an interior maximum
  set.seed(7)
  n <- 250
  x <- rnorm(n)
  z <- rbinom(n, 1, 0.5)
  t_ev <- log(1 + 0.8 * rexp(n) / (0.1 * exp(0.5 * x - 0.5 * z))) / 0.8
  t_cens <- runif(n, 0, 5)
  sim <- data.frame(time = pmin(t_ev, t_cens), status = as.integer(t_ev <= t_cens),
                    x = x, z = z)
  X <- as.matrix(sim[, c("x", "z")])
  fit <- velmora(Surv(time, status) ~ x + z, data = sim, smooth_margin = 0)
  expect_false(fit$smooth_limit)
  grid <- 10^seq(-5, 3, by = 0.5)
  L <- vapply(grid, function(k) {
    laplace_by_hand(velmora(Surv(time, status) ~ x + z, data = sim,
                            lambda = k / (1 + k)), X, sim$time, sim$status)
  }, numeric(1))
  best <- which.max(L)
  expect_true(best > 1 && best < length(grid))
  L_fit <- laplace_by_hand(fit, X, sim$time, sim$status)
  expect_equal(fit$laplace, L_fit, tolerance = 1e-8)
  expect_gt(L_fit, max(L) - 1e-3)
  expect_lt(abs(log10(fit$kappa / grid[best])), 0.5)

  # criteria that rise up to the limit of infinite smoothing (exponential data): the
  # search stops there with the fit in the null space of the penalty, not at a
  # numerical bound
  set.seed(1)
  n <- 400
  x <- rnorm(n)
  g <- rbinom(n, 1, 0.5)
  t_ev <- rexp(n, exp(0.5 * x + 0.7 * g))
  t_cens <- runif(n, 0, 3)
  expo <- data.frame(time = pmin(t_ev, t_cens), status = as.integer(t_ev <= t_cens),
                     x = x, g = g)
  cases <- list(
    strata = list(f = Surv(time, status) ~ x + strata(g), data = expo, df = NULL,
                  X = as.matrix(expo[, "x", drop = FALSE]), stratum = expo$g + 1L),
    veteran = list(f = Surv(time, status) ~ trt + celltype + karno + diagtime + age +
                     prior, data = veteran, df = 8,
                   X = model.matrix(~ trt + celltype + karno + diagtime + age + prior,
                                    veteran)[, -1],
                   stratum = rep(1L, nrow(veteran))))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    fit <- velmora(cs$f, data = cs$data, df = cs$df, smooth_margin = 0)
    expect_true(fit$smooth_limit, label = nm)
    y <- cs$data[, c("time", "status")]
    lin <- null_family_loglik(fit, cs$X, y$time, y$status, cs$stratum)
    expect_lt(abs(fit$loglik - lin), 0.01, label = nm)
    # a heavier fixed penalty gives the same fit
    stiff <- velmora(cs$f, data = cs$data, df = cs$df, lambda = 1e4 / (1 + 1e4))
    expect_lt(abs(stiff$loglik - lin), 0.01, label = paste(nm, "kappa 1e4"))
    grid <- 10^seq(-3, 3, by = 1)
    L <- vapply(grid, function(k) {
      laplace_by_hand(velmora(cs$f, data = cs$data, df = cs$df, lambda = k / (1 + k)),
                      cs$X, y$time, y$status, cs$stratum)
    }, numeric(1))
    expect_true(all(diff(L) > -1e-6), label = nm)
    expect_gt(laplace_by_hand(fit, cs$X, y$time, y$status, cs$stratum), max(L) - 1e-3,
              label = nm)
  }
  expect_output(print(fit), "limit of infinite smoothing")
})

# The default choice takes kappa below the maximiser, where the documented criterion
# (recomputed by hand) has fallen by the fit's margin, to within a tenth of it; on data
# whose criterion rises to the limit of infinite smoothing the drop is taken from that
# limit, so the fit leaves the null space of the penalty. Both data sets have more
# than 100 events and a hazard not highest at the origin, so the margin is
# smooth_margin * 100 / events.
test_that("the chosen smoothing weight lies the margin below the criterion's maximum", {
  d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog")])
  d$status <- d$status - 1L
  cases <- list(
    lung = list(f = Surv(time, status) ~ age + sex + ph.ecog, data = d, df = NULL,
                X = as.matrix(d[, c("age", "sex", "ph.ecog")])),
    veteran = list(f = Surv(time, status) ~ trt + celltype + karno + diagtime + age +
                     prior, data = veteran, df = 8,
                   X = model.matrix(~ trt + celltype + karno + diagtime + age + prior,
                                    veteran)[, -1]))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    y <- cs$data[, c("time", "status")]
    top <- velmora(cs$f, data = cs$data, df = cs$df, smooth_margin = 0)
    L_top <- laplace_by_hand(top, cs$X, y$time, y$status)
    for (given in c(0.5, 1)) {
      fit <- velmora(cs$f, data = cs$data, df = cs$df, smooth_margin = given)
      margin <- given * 100 / sum(y$status == 1)
      L_fit <- laplace_by_hand(fit, cs$X, y$time, y$status)
      lab <- paste(nm, given)
      expect_equal(fit$smooth_margin, margin, label = lab)
      expect_equal(fit$laplace, L_fit, tolerance = 1e-8, label = lab)
      expect_lt(fit$kappa, top$kappa)
      expect_lt(abs(L_top - L_fit - margin), 0.1 * margin + 1e-3, label = lab)
      expect_gt(fit$edf, top$edf)
    }
  }
  expect_true(top$smooth_limit)
  expect_false(isTRUE(all.equal(fit$loglik, top$loglik, tolerance = 1e-4)))
})

# A rising hazard (Weibull 3) at n = 100: from lambda = 1e-6 to 0.3 the basis
# coefficients near the origin reach the floor one by one (3 -> 2 -> 1 here). Left out
# of the criterion, each change moves it by 1.1-3.5 against the curve through its
# neighbours; kept (smooth_keep_floor), by less than 0.2.
test_that("the criterion is continuous in lambda where coefficients reach the floor", {
  set.seed(1)
  n <- 100
  x <- rnorm(n)
  t_ev <- (rexp(n) * exp(-0.5 * x))^(1 / 3)
  t_cens <- runif(n, 0, 2)
  d <- data.frame(time = pmin(t_ev, t_cens), status = as.integer(t_ev <= t_cens), x = x)
  X <- as.matrix(d["x"])
  grid <- 10^seq(-6, -0.5, by = 0.125)
  steps_at_changes <- function(keep) {
    fits <- lapply(grid, function(l) {
      velmora(Surv(time, status) ~ x, data = d, lambda = l, smooth_keep_floor = keep)
    })
    L <- vapply(fits, `[[`, 1, "laplace")
    at_floor <- vapply(fits, function(f) sum(f$active), 1L)
    steps <- diff(L)
    change <- which(diff(at_floor) != 0)
    change <- change[change > 1 & change < length(steps)]
    # at the weight with the most coefficients at the floor: the documented criterion
    f <- fits[[which.max(at_floor)]]
    expect_gt(sum(f$active), 0L)
    expect_equal(f$laplace, laplace_by_hand(f, X, d$time, d$status, keep_floor = keep),
                 tolerance = 1e-8)
    list(jump = abs(steps[change] - (steps[change - 1] + steps[change + 1]) / 2),
         fit = f)
  }
  kept <- steps_at_changes(TRUE)
  left <- steps_at_changes(FALSE)
  expect_gte(length(kept$jump), 2L)
  expect_lt(max(kept$jump), 0.5)
  expect_gt(min(left$jump), 0.5)
  # the edf counts the free coefficients with either criterion
  f <- kept$fit
  bv <- velmora:::basis_values(f$basis, d$time)
  Xc <- sweep(X, 2, f$xbar)
  er <- exp(as.vector(Xc %*% coef(f)))
  h <- as.vector(bv$psi %*% f$theta_centred)
  H0 <- as.vector(bv$Psi %*% f$theta_centred)
  H <- rbind(cbind(crossprod(Xc * (H0 * er), Xc), crossprod(Xc * er, bv$Psi)),
             cbind(crossprod(bv$Psi * er, Xc), crossprod(bv$psi * (sqrt(d$status) / h))))
  P <- H * 0
  P[-1, -1] <- 2 * f$kappa * f$penalty
  keep <- c(TRUE, !f$active)
  edf_free <- sum(diag(solve((H + P)[keep, keep], H[keep, keep]))) - 1
  expect_equal(f$edf, edf_free, tolerance = 1e-6)
  # the engine's search (at the maximiser: no margin) ends at the grid maximum of the
  # criterion that keeps them
  top <- velmora(Surv(time, status) ~ x, data = d, smooth_margin = 0,
                 smooth_keep_floor = TRUE)
  expect_gt(sum(top$active), 0L)
  kgrid <- 10^seq(-5, -1, by = 0.25)
  L <- vapply(kgrid, function(k) {
    g <- velmora(Surv(time, status) ~ x, data = d, lambda = k / (1 + k),
                 smooth_keep_floor = TRUE)
    laplace_by_hand(g, X, d$time, d$status, keep_floor = TRUE)
  }, numeric(1))
  best <- which.max(L)
  expect_true(best > 1 && best < length(kgrid))
  expect_gt(laplace_by_hand(top, X, d$time, d$status, keep_floor = TRUE), max(L) - 1e-3)
  expect_lt(abs(log10(top$kappa / kgrid[best])), 0.25)
})

# Beyond 100 events the margin shrinks, except for a hazard falling from the origin
# (known Weibull truths, a few hundred events each; shape 0.5 falls from infinity,
# 1.5 and 3 rise from zero); at most 100 events it is the margin given.
test_that("the margin shrinks with the events unless the hazard falls from the origin", {
  # the last case has 89 events
  cases <- data.frame(shape = c(0.5, 1.5, 3, 1.5), n = c(400, 400, 400, 120),
                      full = c(TRUE, FALSE, FALSE, TRUE))
  for (i in seq_len(nrow(cases))) {
    s <- simulate_survival(cases$n[i], c(0.5, -0.5), seed = 20 + i,
                           shape = cases$shape[i], censor_max = 6)
    d <- data.frame(time = s$time, status = s$status, x1 = s$x[, 1], x2 = s$x[, 2])
    events <- sum(d$status)
    expect_equal(events > 100, cases$n[i] > 120)
    fit <- velmora(Surv(time, status) ~ x1 + x2, data = d, smooth_margin = 0.8)
    expect_equal(fit$smooth_margin,
                 if (cases$full[i]) 0.8 else 0.8 * 100 / events,
                 label = paste("shape", cases$shape[i], "n", cases$n[i]))
  }
})

test_that("coefficients held at the floor are free in the covariance, so bands stay open", {
  s <- simulate_survival(300, c(0.5, -0.5), seed = 3)
  # no event can happen before time 1: the hazard is zero there
  d <- data.frame(time = s$time + 1, status = s$status, x1 = s$x[, 1], x2 = s$x[, 2])
  d$time[d$status == 0] <- runif(sum(d$status == 0), 0, max(d$time))
  # (the spline from the origin, not from the onset of the hazard near time 1)
  fit <- velmora(Surv(time, status) ~ x1 + x2, data = d, tol = 1e-10, onset = FALSE)
  expect_true(fit$active[1])
  for (vt in c("model", "sandwich")) {
    V <- vcov(fit, type = vt, which = "all")
    ev <- eigen(V, symmetric = TRUE, only.values = TRUE)$values
    expect_gt(min(ev), -1e-10 * max(ev), label = vt)
    expect_true(all(diag(V)[2 + which(fit$active)] > 0), label = vt)
    # where the hazard sits at the floor, the band is wider relative to the estimate
    # than where the events are, reaching down towards zero, and its upper limit
    # stays of the order that 300 subjects at risk without an event allow (a few
    # events per 300 time units)
    bh <- baseline_hazard(fit, times = c(0.1, 0.3, 1.5), vcov.type = vt)
    expect_true(all(bh$lower >= 0 & bh$upper > bh$estimate), label = vt)
    expect_lt(bh$lower[1], bh$estimate[1] / 2, label = vt)
    expect_gt(bh$lower[3], bh$estimate[3] / 2, label = vt)
    expect_lt(max(bh$upper[1:2]), 0.1, label = vt)
  }
  # the regression part hardly moves from the fit with those coefficients fixed
  expect_lt(max(abs(sqrt(diag(vcov(fit))) / sqrt(diag(vcov(coxph(
    Surv(time, status) ~ x1 + x2, data = d)))) - 1)), 0.1)
  expect_output(print(summary(fit)), "held at the floor")
})

test_that("intervals cover the truth in a few simulated replicates", {
  beta_true <- c(0.5, -0.5)
  z <- NULL
  ise <- matrix(NA, 6, 2)
  for (r in 1:15) {
    s <- simulate_survival(300, beta_true, seed = 100 + r, shape = 1.5, rate = 0.5)
    d <- data.frame(time = s$time, status = s$status, x1 = s$x[, 1], x2 = s$x[, 2])
    fit <- velmora(Surv(time, status) ~ x1 + x2, data = d)
    z <- c(z, (coef(fit) - beta_true) / sqrt(diag(vcov(fit))))
    if (r <= nrow(ise)) {
      flat <- update(fit, lambda = 0)
      grid <- seq(quantile(d$time, 0.05), quantile(d$time, 0.95), length.out = 200)
      truth <- 0.5 * 1.5 * grid^0.5
      for (k in 1:2) {
        f <- list(fit, flat)[[k]]
        h <- velmora:::basis_values(f$basis, grid)$psi %*% f$theta
        ise[r, k] <- mean((h - truth)^2)
      }
    }
  }
  expect_gt(mean(abs(z) < qnorm(0.975)), 0.85)
  expect_lt(abs(mean(z)), 0.6)
  # the smoothed baseline is closer to the truth than the unpenalized one
  expect_lt(mean(ise[, 1]), mean(ise[, 2]))
})

test_that("the block-wise inverse and sandwich of many strata equal the dense ones", {
  set.seed(5)
  p <- 2
  blocks <- list(1:3, 4:5, 6:9)
  m <- 9
  Dm <- matrix(0, m, m)
  for (b in blocks) {
    X <- matrix(rnorm(length(b)^2), length(b))
    Dm[b, b] <- crossprod(X) + diag(length(b))
  }
  C <- matrix(rnorm(p * m, sd = 0.3), p, m)
  M <- rbind(cbind(diag(3, p), C), cbind(t(C), Dm))
  S <- crossprod(matrix(rnorm(40 * (p + m)), 40))
  for (pp in c(p, 0)) {
    keep <- if (pp) seq_len(p + m) else p + seq_len(m)
    Mk <- M[keep, keep]
    inv <- velmora:::block_inverse(Mk, pp, blocks)
    expect_equal(inv$inv, solve(Mk), tolerance = 1e-10)
    expect_equal(inv$logdet, as.numeric(determinant(Mk)$modulus), tolerance = 1e-10)
    A <- solve(Mk)
    expect_equal(velmora:::block_sandwich(inv, S[keep, keep], pp, blocks),
                 A %*% S[keep, keep] %*% A, tolerance = 1e-10)
  }
  # a block that is not positive definite leaves the dense generalized inverse to it
  M[p + 4, p + 4] <- -1
  expect_null(velmora:::block_inverse(M, p, blocks))
})
