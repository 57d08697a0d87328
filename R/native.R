# The one call into the compiled fit.
#
# The penalized log-likelihood of the compiled fit is (1 - lambda) l - lambda theta'R
# theta. Its maximiser, and every matrix returned ("M2" = H + 2 lambda / (1 - lambda) R,
# the penalty share of "M1"), depend on lambda and R only through kappa R with
# kappa = lambda / (1 - lambda). A lambda close to 1 makes the weight 1 - lambda of the
# likelihood tiny next to the fixed constant in the denominator of the baseline step,
# which then crawls. So a weight above 1/2 is passed as lambda = 1/2 with the penalty
# kappa R: the same problem, the same matrices, only ploglik is halved.
#
# `prob` holds the fixed inputs: status (integer 0/1), X (centred design), xbar (the
# centre the returned theta is rescaled to; velmora_fit() passes zeros), R,
# psi, Psi.
native_fit <- function(prob, beta, theta, kappa, control, tol = control$tol,
                       max_iter = control$max_iter) {
  if (kappa <= 1) {
    lambda <- kappa / (1 + kappa)
    Rpass <- prob$R
    scale <- 1 - lambda
  } else {
    lambda <- 0.5
    Rpass <- prob$R * kappa
    scale <- 0.5
  }
  res <- .Call(C_coxph_tovar, prob$status, prob$X, prob$xbar, Rpass, prob$psi,
               prob$Psi, as.double(beta), as.double(theta), as.double(lambda),
               as.double(control$step_div), as.double(tol),
               as.double(control$theta_min), as.integer(max_iter))
  res$phi <- res$ploglik[1L] / scale  # l - kappa theta'R theta, unrescaled theta
  res$kappa <- kappa
  res
}

# The compiled log-likelihood of interval-censored, exact and right-censored rows (see
# interval.R): value, status (0, or 1 for a row of zero probability), gradient,
# observed information, score cross-product and per-row scores, as many as `want` (0
# to 4) asks for.
# `prob` holds kind (integer row kinds), X (centred design), A and C (basis rows) and
# the case weights (NULL for none).
interval_native <- function(prob, beta, theta, want) {
  .Call(C_interval_eval, prob$kind, prob$X, prob$A, prob$C, prob$weights,
        as.double(beta), as.double(theta), as.integer(want))
}

# The one call into the estimation engine (see engine.R for the arguments).
native_engine <- function(status, weights, type, X, psi, Psi, stratum, blocks, R, E,
                          e_cnt, e_stratum, beta, theta, control) {
  .Call(C_velmora_engine, status, weights, type, X, psi, Psi, stratum, blocks, R, E,
        e_cnt, e_stratum, beta, theta, control)
}
