# Robust (sandwich) covariance over clusters of rows.
#
# Each row i contributes to the log-likelihood, in the fit's parametrization (beta,
# u) with covariates centred at xbar (u the baseline coefficients for centred
# covariates), the negative score
#   s_i = ( -(delta_i - w_i) x_i ,  Psi_i exp(eta_i) - delta_i psi_i / h_i ),
#   w_i = H0_i exp(eta_i),  h_i = psi_i'u,  H0_i = Psi_i'u,
# times its case weight. The penalty's gradient 2 kappa R u is shared among the rows
# in proportion to their weight, so that the penalized scores s~_i sum to zero at the
# estimate. The meat of the sandwich is the cross-product of the per-cluster sums,
#   S = sum_g (sum_{i in g} s~_i) (sum_{i in g} s_i)'   (symmetrized),
# which with one row per cluster is the cross-product of the per-row scores formed by
# the compiled fit (its "M1"). Rows of one subject (counting-process data, recurrent
# events) or of one family are dependent; their scores are summed before the cross
# product, as for the robust variance of the Cox model.

# Negative per-row scores (n x (p + m), case weights applied) and the per-row share of
# the penalty gradient. `prob` holds the centred design and the basis (offsets inside
# psi and Psi), `u` the baseline coefficients for centred covariates.
row_scores <- function(prob, beta, u, kappa, weights = NULL) {
  if (!is.null(prob$type)) return(interval_row_scores(prob, beta, u, kappa, weights))
  n <- nrow(prob$psi)
  er <- if (length(beta)) exp(drop(prob$X %*% beta)) else rep(1, n)
  h <- drop(prob$psi %*% u)
  H0 <- drop(prob$Psi %*% u)
  delta <- prob$status
  wt <- if (is.null(weights)) rep(1, n) else weights
  inv_h <- ifelse(delta == 1, 1 / h, 0)
  s <- cbind(-(delta - H0 * er) * prob$X, prob$Psi * er - (delta * inv_h) * prob$psi)
  s <- s * wt
  pen <- c(numeric(length(beta)), 2 * kappa * as.vector(var_mult(prob$R, u)))
  list(scores = s, share = outer(wt / sum(wt), pen))
}

# The meat S above, for clusters given as an integer vector (NULL: each row its own
# cluster).
cluster_meat <- function(sc, cluster = NULL) {
  s <- sc$scores
  sp <- s + sc$share
  if (!is.null(cluster)) {
    s <- rowsum(s, cluster, reorder = FALSE)
    sp <- rowsum(sp, cluster, reorder = FALSE)
  }
  M <- crossprod(sp, s)
  (M + t(M)) / 2
}

# Replace the row sandwich of `cov` (see fit_covariance()) by the one over the clusters
# of the fit. Returns `cov` unchanged without clusters (the compiled fit's per-row
# cross-product is that sandwich).
# `g`, `a` and `wscale` are passed on to fit_covariance() for the coefficients at the
# floor.
cluster_covariance <- function(cov, cluster, res, prob, beta, u, kappa, active,
                               g = NULL, a = NULL, weights = NULL, wscale = c(1, 1)) {
  if (is.null(cluster)) return(cov)
  M2 <- if (isTRUE(res$matrices$blocked)) {
    final_dense(dense_size_check(res$matrices, "the cluster covariance"))$M2
  } else {
    res$matrices$M2
  }
  sc <- row_scores(prob, beta, u, kappa, weights)
  mats <- list(M2 = M2, M1 = cluster_meat(sc, cluster))
  cov$sandwich <- fit_covariance(mats, length(beta), active, g, a,
                                 n = length(unique(cluster)), wscale = wscale)$sandwich
  cov
}

# Whether the fit's standard errors are robust: as asked, or by default with clusters
# or sampling (non-integer) weights. Clusters with robust = FALSE are ignored.
resolve_robust <- function(robust, des) {
  if (is.null(robust)) return(!is.null(des$cluster) || !whole_weights(des$weights))
  if (!robust && !is.null(des$cluster)) {
    warning("`cluster` is ignored with robust = FALSE", call. = FALSE)
  }
  robust
}
