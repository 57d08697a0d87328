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

# The one call into the estimation engine (src/host/engine_entry.cpp). Arguments:
#   status     integer 0/1 per row (n)
#   weights    NULL or non-negative finite doubles (n): each row's log-likelihood
#              contribution is multiplied by its weight (score, information and score
#              cross-products too); NULL is all ones, the unweighted fit exactly
#   type       NULL or integer per row: the row's likelihood, 0 = exact or
#              right-censored (Psi holds the integral over the row's (start, stop]),
#              1 = an event in an interval (L, R] (status 1; psi holds Psi(R) -
#              Psi(L), Psi holds Psi(L))
#   X          double n x p, centred; p may be 0 (the null model)
#   psi, Psi   double n x k, the compact basis: row i holds its stratum's block in
#              columns 1..m_s (k = max m_s), zero beyond
#   stratum    NULL (one stratum) or integer 1..S per row
#   blocks     integer S, the block sizes m_s (theta is their concatenation)
#   R          double k x k x S, the penalty blocks (zero beyond m_s)
#   E, e_cnt, e_stratum  NULL (the reduced problem uses every event row) or the
#              grouped event rows: double G x k, counts (sums of weights), blocks 1..S
#   e_u        NULL (with E: every row censored in an interval is added to the reduced
#              problem by itself) or, per row of E, 0 for a group of exact events and
#              1 for a group of rows censored in an interval (E then holds the mean of
#              exp(eta) times the increment over the group, at the start beta)
#   beta, theta  start values (p and sum(m_s) doubles)
#   control    list(kappa, search, scale_start, floor, newton_tol, newton_max_iter,
#              smooth_tol, root_tol, smooth_max_iter, threads) (engine_control()),
#              optionally reduced_start (default TRUE), evaluate (FALSE: one pass at
#              beta, theta instead of an estimate) and scores (with evaluate: 1 the
#              score cross-products, 2 also the per-row scores)
# Returns list(beta, theta, kappa, loglik, edf, limit, n_eval, iter, flags, status,
# grad_theta, risk_basis, score_beta, A, G, T, Q, v, row_scores); status 0 or a code for
# engine_status(); flags bits 1 line search stalled, 2 iteration limit; the last six
# are NULL unless evaluate (A p x p, G p x m, T k x k x S as a vector, Q (p+k) x (p+k) x S
# by strata, v).
native_engine <- function(status, weights, type, X, psi, Psi, stratum, blocks, R, E,
                          e_cnt, e_stratum, e_u, beta, theta, control) {
  .Call(C_velmora_engine, status, weights, type, X, psi, Psi, stratum, blocks, R, E,
        e_cnt, e_stratum, e_u, beta, theta, control)
}

# The design of the fit, X[, j] / scale[j] - centre[j] column by column, as a new
# matrix (src/host/centred_design.cpp), blocks of rows split over `threads` threads:
# the values of the R expression without its three n-vectors per column of garbage.
# X must be a double matrix.
native_centred_design <- function(X, scale, centre, threads = 1L) {
  .Call(C_centred_design, X, as.double(scale), as.double(centre), as.integer(threads))
}

# Sums of the double vector x over the groups index (integers in 1..k), a vector of
# length k (0 for an empty group), each added in row order from 0: the values of
# rowsum(x, index) for the groups that occur (src/host/index_sums.cpp).
native_index_sums <- function(x, index, k) {
  .Call(C_index_sums, as.double(x), as.integer(index), as.integer(k))
}

# The profile log-likelihood of the Weibull shape exp(lk) in weibull_shape() (the value
# of its R expression to the last bit; src/host/weibull_profile.cpp): d, slx doubles,
# ew, lx, ls double vectors and pos a logical one, all of the same length.
native_weibull_profile <- function(lk, d, slx, ew, lx, pos, ls) {
  .Call(C_weibull_profile, lk, d, slx, ew, lx, pos, ls)
}

# The eigenvalues of each symmetric matrix of the list `blocks`, in decreasing order:
# the values of eigen(b, symmetric = TRUE, only.values = TRUE) for each, from the same
# LAPACK call without eigen()'s R code around it (src/host/block_eigenvalues.cpp); with
# a value that is not finite in any block, eigen() itself (and its error).
block_eigenvalues <- function(blocks) {
  blocks <- lapply(blocks, function(b) {
    if (!is.double(b)) storage.mode(b) <- "double"
    b
  })
  out <- .Call(C_block_eigenvalues, blocks)
  if (is.null(out)) {
    out <- lapply(blocks, function(b) eigen(b, symmetric = TRUE, only.values = TRUE)$values)
  }
  out
}

# The block-diagonal basis (n x sum(blocks)) from the compact one M (n x max(blocks),
# row i holding its stratum's block first), src/host/block_basis.cpp.
native_block_basis <- function(M, stratum, blocks) {
  .Call(C_block_basis, M, as.integer(stratum), as.integer(blocks))
}

# The fitted quantities of every row for a basis in one block of columns
# (src/postfit/fitted_rows.cpp): list(loglik, cumhaz, risk_basis = sum_i w_i
# exp(eta_i) Psi_i, event_basis = sum_i w_i delta_i psi_i / h_i), w the case weights
# (NULL: ones), the rows split over `threads` threads with the same values for any
# number of them.
native_fitted_rows <- function(X, beta, psi, Psi, theta, status, weights, threads = 1L) {
  .Call(C_fitted_rows, X, as.double(beta), psi, Psi, as.double(theta),
        as.integer(status), if (!is.null(weights)) as.double(weights),
        as.integer(threads))
}
