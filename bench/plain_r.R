# The alternating algorithm written the way a user would write it in vectorised R:
# a Newton step for beta (with theta fixed) and a multiplicative-iterative step for
# theta (with beta fixed, held at the floor), each followed by a line search that
# divides the step by step_div until the penalized log-likelihood
#   Phi = (1 - lambda) sum_i [d_i log(h0_i e^eta_i) - H0_i e^eta_i] - lambda theta'R theta
# no longer falls; stop when no coefficient moved by tol or more in a pass.
# Same arguments as the native routine; returns the estimates (theta for uncentred
# covariates), Phi, and the number of passes run ("passes") and the number of passes
# that ended without meeting the tolerance ("iter", as the native routine counts),
# and the evaluations of Phi made by each step's line search ("evals"; one per pass
# and step when no step needed shortening).
plain_r_fit <- function(status, X, xbar, R, psi, Psi, beta, theta, lambda, step_div,
                        tol, theta_min, max_iter) {
  ev <- status == 1
  phi_of <- function(r, H0, h0, theta) {
    l <- sum(log(h0[ev] * r[ev])) - sum(H0 * r)
    (1 - lambda) * l - lambda * sum(theta * (R %*% theta))
  }
  r <- exp(drop(X %*% beta))
  H0 <- drop(Psi %*% theta)
  h0 <- drop(psi %*% theta)
  phi <- phi_of(r, H0, h0, theta)
  iter <- 0L
  passes <- 0L
  evals <- c(beta = 0L, theta = 0L)
  while (max_iter >= 1) {
    passes <- passes + 1L
    # Newton step for beta.
    w <- H0 * r
    grad <- crossprod(X, status - w)
    info <- crossprod(X * sqrt(w))
    step <- drop(chol2inv(chol(info)) %*% grad)
    beta_old <- beta
    phi_old <- phi
    repeat {
      beta <- beta_old + step
      r <- exp(drop(X %*% beta))
      phi <- phi_of(r, H0, h0, theta)
      evals[["beta"]] <- evals[["beta"]] + 1L
      if (!(phi_old > phi)) break
      step <- step / step_div
    }
    # Multiplicative-iterative step for theta.
    g <- (drop(crossprod(psi / h0, status)) - drop(crossprod(Psi, r))) * (1 - lambda)
    Rt <- drop(R %*% theta)
    g <- g - 2 * lambda * Rt
    D <- (1 - lambda) * drop(crossprod(Psi, r)) + 2 * lambda * pmax(Rt, 0) + 0.3
    step <- theta / D * g
    theta_old <- theta
    phi_old <- phi
    repeat {
      theta <- pmax(theta_old + step, theta_min)
      H0 <- drop(Psi %*% theta)
      h0 <- drop(psi %*% theta)
      phi <- phi_of(r, H0, h0, theta)
      evals[["theta"]] <- evals[["theta"]] + 1L
      if (!(phi_old > phi)) break
      step <- step / step_div
    }
    if (max(abs(c(beta - beta_old, theta - theta_old))) < tol) break
    iter <- iter + 1L
    if (iter >= max_iter) break
  }
  list(beta = beta, theta = theta * exp(-sum(xbar * beta)), ploglik = phi,
       iter = iter, passes = passes, evals = evals)
}
