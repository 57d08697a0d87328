# The post-fit matrices against finite-difference derivatives of the model's
# log-likelihood, written in R directly from the formulas.

# Split a parameter vector (beta, theta) of a problem.
split_par <- function(v, p) list(beta = v[seq_len(p)], theta = v[-seq_len(p)])

# Steps of the finite differences: 1% of each parameter (1e-3 where it is 0), so that
# Richardson's smallest step stays well above the rounding of l.
fd_args <- list(eps = 1e-3, d = 0.01, zero.tol = sqrt(.Machine$double.eps), r = 4, v = 2)

# Negative Hessian of a function of (beta, theta), by numDeriv.
neg_hessian <- function(f, beta, theta, args) {
  p <- length(beta)
  -numDeriv::hessian(function(v) {
    s <- split_par(v, p)
    f(s$beta, s$theta, args)
  }, c(beta, theta), method.args = fd_args)
}

# Jacobian of the per-observation log-likelihood terms (n x (p + m)); its rows are the
# negatives of the per-observation scores. `pen` adds the penalty's share per observation,
# -lambda theta'R theta / (n (1 - lambda)), whose gradient the penalized scores carry.
term_jacobian <- function(beta, theta, args, pen = FALSE) {
  p <- length(beta)
  n <- length(args$status)
  numDeriv::jacobian(function(v) {
    s <- split_par(v, p)
    share <- if (pen) {
      args$lambda * drop(crossprod(s$theta, args$R %*% s$theta)) / (n * (1 - args$lambda))
    } else {
      0
    }
    ref_loglik_terms(s$beta, s$theta, args) - share
  }, c(beta, theta), method.args = fd_args)
}

# Estimates in the parametrization of the loop (theta before the final rescaling).
loop_estimates <- function(r) {
  list(beta = unname(r$coef$Beta), theta = unname(r$coef$Theta / r$ploglik[2]))
}

# With these steps numDeriv's Richardson extrapolation is good to about 1e-8 relative
# on these smooth functions; 1e-6 leaves room and still catches any wrong term, which
# would be off by far more.
fd_tol <- 1e-6

test_that("at convergence H and M2 are negative Hessians of l and Phi / (1 - lambda)", {
  skip_if_not_installed("numDeriv")
  cases <- list(make_problem(n = 120, p = 2, m = 5, seed = 41, basis = "hat",
                             lambda = 0.4, penalty_scale = 20, tol = 1e-11,
                             max_iter = 5000L),
                make_problem(n = 100, p = 1, m = 4, seed = 42, tol = 1e-11,
                             max_iter = 5000L))
  for (a in cases) {
    r <- call_native(a)
    expect_lt(r$iter, 5000L)
    est <- loop_estimates(r)
    h <- neg_hessian(ref_loglik, est$beta, est$theta, a)
    expect_equal(r$matrices$H, h, tolerance = fd_tol)
    phi_scaled <- function(b, th, args) ref_phi(b, th, args) / (1 - args$lambda)
    expect_equal(r$matrices$M2, neg_hessian(phi_scaled, est$beta, est$theta, a),
                 tolerance = fd_tol)
  }
})

test_that("at convergence Q and M1 are cross-products of per-observation scores", {
  skip_if_not_installed("numDeriv")
  a <- make_problem(n = 120, p = 3, m = 4, seed = 43, basis = "hat", lambda = 0.3,
                    penalty_scale = 20, tol = 1e-11, max_iter = 5000L)
  r <- call_native(a)
  expect_lt(r$iter, 5000L)
  est <- loop_estimates(r)
  j <- term_jacobian(est$beta, est$theta, a)
  jp <- term_jacobian(est$beta, est$theta, a, pen = TRUE)
  expect_equal(r$matrices$Q, crossprod(j), tolerance = fd_tol)
  expect_equal(r$matrices$M1, crossprod(jp, j), tolerance = fd_tol)
})

test_that("the beta parts of H and Q use the state at the start of the last pass", {
  skip_if_not_installed("numDeriv")
  # After one pass the regression block of H, HessianBeta and the beta scores belong to
  # the start values, everything else to the returned estimates. With no pass at all,
  # every matrix describes the start values.
  a <- make_problem(n = 90, p = 2, m = 4, seed = 44, basis = "hat", lambda = 0.2,
                    penalty_scale = 10)
  ib <- 1:2
  it <- 3:6
  b0 <- unname(a$beta)
  t0 <- unname(a$theta)
  h0 <- neg_hessian(ref_loglik, b0, t0, a)
  j0 <- term_jacobian(b0, t0, a)

  one <- call_native(with_args(a, max_iter = 1L))
  expect_identical(one$iter, 1L)
  est <- loop_estimates(one)
  expect_gt(max(abs(est$theta - t0)), 1e-3)
  h1 <- neg_hessian(ref_loglik, est$beta, est$theta, a)
  j1 <- term_jacobian(est$beta, est$theta, a)
  mx <- one$matrices
  expect_equal(mx$H[ib, ib], h0[ib, ib], tolerance = fd_tol)
  expect_equal(matrix(mx$HessianBeta, 2, 2)[1, ], h0[1, ib], tolerance = fd_tol)
  expect_equal(mx$H[ib, it], h1[ib, it], tolerance = fd_tol)
  expect_equal(mx$H[it, it], h1[it, it], tolerance = fd_tol)
  expect_equal(mx$Q[ib, ib], crossprod(j0[, ib]), tolerance = fd_tol)
  expect_equal(mx$Q[ib, it], crossprod(j0[, ib], j1[, it]), tolerance = fd_tol)
  expect_equal(mx$Q[it, it], crossprod(j1[, it]), tolerance = fd_tol)

  none <- call_native(with_args(a, max_iter = 0L))
  expect_equal(none$matrices$H, h0, tolerance = fd_tol)
  expect_equal(none$matrices$Q, crossprod(j0), tolerance = fd_tol)
  expect_equal(none$matrices$M1, crossprod(term_jacobian(b0, t0, a, pen = TRUE), j0),
               tolerance = fd_tol)
})
