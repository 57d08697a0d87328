# The final pass of a fit written in R from the formulas, the reference for the
# compiled final passes (native_fit() and engine_final_fit()): the list that
# native_fit() returns, at a given estimate:
#   coef      list(Beta, Theta): beta and theta rescaled by exp(-xbar'beta)
#   iter      as given
#   ploglik   c(l - kappa theta'R theta, exp(-xbar'beta))
#   flag      c(0, 0, 0)
#   matrices  M1, M2, Q, H, HessianBeta in the fit's parametrization (beta, u), the
#             same formulas as the compiled post-fit matrices:
#     H  = [X'WX, X' diag(e^eta) Psi; ., sum_i delta_i psi_i psi_i' / h_i^2],
#          W = diag(H0_i e^eta_i)   (the unpenalized information),
#     M2 = H + 2 kappa R in the theta block,
#     Q  = sum_i s_i s_i',  M1 = sum_i s~_i s_i'  (per-row negative scores s_i and
#          penalized scores s~_i, see row_scores() in robust.R),
#     HessianBeta = X'WX (upper triangle, as a plain vector).
# Case weights multiply every row's contribution to each sum.
r_final_fit <- function(prob, beta, u, kappa, weights = NULL, iter = 0L) {
  n <- nrow(prob$psi)
  p <- length(beta)
  m <- length(u)
  wt <- if (is.null(weights)) rep(1, n) else weights
  er <- if (p) exp(drop(prob$X %*% beta)) else rep(1, n)
  h <- drop(prob$psi %*% u)
  H0 <- drop(prob$Psi %*% u)
  ev <- prob$ev
  loglik <- sum(wt[ev] * log(h[ev])) + sum(wt[ev] * log(er[ev])) - sum(wt * H0 * er)
  Ru <- as.vector(prob$R %*% u)
  N <- p + m
  tb <- p + seq_len(m)
  H <- matrix(0, N, N)
  if (p) {
    H[seq_len(p), seq_len(p)] <- crossprod(prob$X, prob$X * (wt * H0 * er))
    H[seq_len(p), tb] <- crossprod(prob$X * (wt * er), prob$Psi)
    H[tb, seq_len(p)] <- t(H[seq_len(p), tb])
  }
  E <- prob$psi[ev, , drop = FALSE] * (sqrt(wt[ev]) / h[ev])
  H[tb, tb] <- crossprod(E)
  M2 <- H
  M2[tb, tb] <- M2[tb, tb] + 2 * kappa * prob$R
  sc <- velmora:::row_scores(prob, beta, u, kappa, weights)
  fac <- if (p) exp(-sum(prob$xbar * beta)) else 1
  list(coef = list(Beta = beta, Theta = u * fac), iter = as.integer(iter),
       ploglik = c(loglik - kappa * sum(u * Ru), fac), flag = c(0L, 0L, 0L),
       matrices = list(M1 = crossprod(sc$scores + sc$share, sc$scores), M2 = M2,
                       Q = crossprod(sc$scores), H = H,
                       HessianBeta = velmora:::hessian_beta_layout(H, p)))
}
