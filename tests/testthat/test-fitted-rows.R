# The per-row pass after the final fit (cumulative hazards, log-likelihood and the two
# basis sums) against the same quantities from R's matrix arithmetic.

test_that("the fitted rows equal their R re-computation, for any thread count", {
  set.seed(21)
  n <- 10000  # three chunks of rows, the last one short
  p <- 3
  m <- 6
  X <- matrix(rnorm(n * p), n)
  psi <- matrix(rexp(n * m), n)
  Psi <- matrix(rexp(n * m), n)
  beta <- c(0.5, -0.3, 0.1)
  theta <- rexp(m)
  status <- rbinom(n, 1, 0.6)
  for (w in list(NULL, runif(n, 0.2, 3))) {
    ww <- if (is.null(w)) rep(1, n) else w
    eta <- drop(X %*% beta)
    cum <- drop(Psi %*% theta) * exp(eta)
    h <- drop(psi %*% theta)
    ev <- status == 1
    one <- velmora:::native_fitted_rows(X, beta, psi, Psi, theta, status, w, 1L)
    expect_equal(one$cumhaz, cum, tolerance = 1e-14)
    expect_equal(one$loglik, sum(ww[ev] * (log(h[ev]) + eta[ev])) - sum(ww * cum),
                 tolerance = 1e-12)
    expect_equal(one$risk_basis, colSums(Psi * (ww * exp(eta))), tolerance = 1e-12)
    expect_equal(one$event_basis, colSums(psi[ev, ] * (ww[ev] / h[ev])),
                 tolerance = 1e-12)
    expect_identical(velmora:::native_fitted_rows(X, beta, psi, Psi, theta, status, w,
                                                  3L), one)
  }
  # no covariates: eta is 0
  none <- velmora:::native_fitted_rows(X[, 0, drop = FALSE], numeric(0), psi, Psi,
                                       theta, status, NULL)
  expect_equal(none$cumhaz, drop(Psi %*% theta), tolerance = 1e-14)
  expect_error(velmora:::native_fitted_rows(X, beta, psi[, -1], Psi, theta, status,
                                            NULL), "psi")
})
