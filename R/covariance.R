# Covariance of the estimates (beta, theta).
#
# The compiled fit works with covariates centred at xbar and returns its matrices in
# that parametrization, (beta, u) with u the baseline coefficients for centred
# covariates (and centred offset); the reported coefficients are theta = u exp(-xbar'beta
# - offset_mean), the baseline for covariates at zero.
#
# In (beta, u), with the penalized information M2 = H + [0, 0; 0, 2 kappa R] and the
# cross-product of per-observation penalized and plain scores M1 (its symmetric part
# S = (M1 + M1') / 2 is the sum of outer products of the penalized scores, whose sum
# vanishes at the optimum):
#   model:     V = M2^{-1}            (the inverse penalized information; for theta it
#                                      is the posterior covariance under the Gaussian
#                                      prior that the penalty implies)
#   sandwich:  V = M2^{-1} S M2^{-1}  (robust to misspecification of the information)
# Coefficients held at the floor (active constraints) enter as free parameters: a
# coefficient at its bound is not known to be exactly there, and fixing it would
# give the hazard a band of zero width exactly where the data are thinnest (where
# the hazard is near zero). At a bound the information is not the curvature of a
# maximum: there the event term of T is nearly zero, and the cross terms G with the
# regression coefficients can make M2 indefinite. Those cross terms of the
# coefficients at the floor are therefore left out, and the information such a
# coefficient has is one-sided: near its bound the log-likelihood falls linearly,
# by a_j theta_j (a_j = sum_i exp(eta_i) Psi_ij, so a_j theta_j is the number of
# events the coefficient would add), and the one-sided 95 % likelihood-ratio bound is
# theta_j <= q / a_j, q = qchisq(0.90, 1) / 2. The coefficient gets the Gaussian
# curvature (z a_j / q)^2, z = qnorm(0.975), that puts its 95 % limit there, in
# addition to the curvature of the event term and the penalty. Their penalized
# scores do not sum to zero, so the sandwich centres the scores: S - g g' / n, with g
# the total penalized score (zero in the free coordinates).
#
# The matrices stay in (beta, u): every prediction is formed on that scale. The
# covariance of the baseline for covariates at zero (fit$var, what vcov() reports) is
# carried from it by the delta method in theta_at() (scale.R).
#
# `g` is the penalized score in u, `a` = Psi' exp(eta) and `n` the number of rows (or
# clusters) whose scores form M1. Sampling weights w (not whole numbers) scale the
# information like w and the score cross-products like w^2, but not the amount of
# data: `wscale` = c(1 / mean(w), mean(w^2) / mean(w)^2) scales the one-sided
# curvature in M2 and in S, so that both covariances scale as they do elsewhere.
fit_covariance <- function(mats, p, active, g = NULL, a = NULL, n = 1,
                           wscale = c(1, 1), blocks = NULL) {
  if (isTRUE(mats$blocked)) {
    cov <- fit_covariance_blocks(mats, p, active, g, a, n, wscale)
    if (!is.null(cov)) return(cov)
    mats <- final_dense(dense_size_check(mats, "the covariance"))
  }
  M2 <- mats$M2
  S <- (mats$M1 + t(mats$M1)) / 2
  if (any(active)) {
    ia <- p + which(active)
    M2[seq_len(p), ia] <- M2[ia, seq_len(p)] <- 0
    if (!is.null(a)) {
      # the one-sided spread, the same in both covariances
      extra <- (stats::qnorm(0.975) / (stats::qchisq(0.9, 1) / 2) * a[active])^2
      M2[cbind(ia, ia)] <- M2[cbind(ia, ia)] + extra * wscale[1L]
      S[cbind(ia, ia)] <- S[cbind(ia, ia)] + extra * wscale[2L]
    }
    if (!is.null(g)) {
      gs <- c(numeric(p), ifelse(active, g, 0))
      S <- S - outer(gs, gs) / n
    }
  }
  inv <- if (!is.null(blocks)) block_inverse(M2, p, blocks)
  if (is.null(inv)) {
    inv <- safe_inverse(M2)
    A <- inv$inv
    sand <- A %*% S %*% A
  } else {
    A <- inv$inv
    sand <- block_sandwich(inv, S, p, blocks)
  }
  list(model = (A + t(A)) / 2, sandwich = (sand + t(sand)) / 2, singular = inv$singular)
}

# fit_covariance() on the final matrices of a fit with many strata kept in blocks
# (engine_final_fit()): the same formulas, with M2 = [A, G; G', blockdiag(T_s + 2 kappa
# R_s)] inverted by the Schur complement (schur_blocks()) and
# S = Q + (pen v' + v pen') / 2 (- gs gs' / n) as a block matrix, Q's cross block
# bu written as the low-rank term [I; 0] bu [0, I] + its transpose. Both covariances
# are block matrices (blocks.R). NULL when M2 is not positive definite.
fit_covariance_blocks <- function(mats, p, active, g, a, n, wscale) {
  cols <- mats$cols
  m <- sum(lengths(cols))
  G <- mats$G
  D <- lapply(seq_along(cols), function(s) mats$T[[s]] + 2 * mats$kappa * mats$R[[s]])
  Su <- mats$Q$uu
  lowW <- cbind(mats$pen, mats$v)
  lowC <- matrix(c(0, 0.5, 0.5, 0), 2L)
  if (any(active)) {
    G[, active] <- 0
    extra <- if (!is.null(a)) (stats::qnorm(0.975) / (stats::qchisq(0.9, 1) / 2) * a)^2
    for (s in seq_along(cols)) {
      j <- which(active[cols[[s]]])
      if (!length(j) || is.null(extra)) next
      ex <- extra[cols[[s]][j]]
      D[[s]][cbind(j, j)] <- D[[s]][cbind(j, j)] + ex * wscale[1L]
      Su[[s]][cbind(j, j)] <- Su[[s]][cbind(j, j)] + ex * wscale[2L]
    }
    if (!is.null(g)) {
      lowW <- cbind(lowW, c(numeric(p), ifelse(active, g, 0)))
      lowC <- rbind(cbind(lowC, 0), c(0, 0, -1 / n))
    }
  }
  inv <- schur_blocks(mats$A, G, D, cols)
  if (is.null(inv)) return(NULL)
  A <- schur_matrix(inv, p, cols)
  cross <- cbind(rbind(diag(1, p), matrix(0, m, p)), rbind(matrix(0, p, p), t(mats$Q$bu)))
  Ccross <- rbind(cbind(matrix(0, p, p), diag(1, p)), cbind(diag(1, p), matrix(0, p, p)))
  S <- block_matrix(A$groups, c(list(mats$Q$bb), Su), W = cbind(cross, lowW),
                    C = rbind(cbind(Ccross, matrix(0, 2L * p, ncol(lowC))),
                              cbind(matrix(0, ncol(lowC), 2L * p), lowC)))
  list(model = block_symmetric(A), sandwich = block_symmetric(block_asa(A, S)),
       singular = FALSE)
}

# `mats` (block final matrices) when their dense form is small enough to be formed,
# else an error naming `what` and the size.
dense_size_check <- function(mats, what, max_coef = 4000L) {
  N <- nrow(mats$A) + sum(lengths(mats$cols))
  if (N > max_coef) {
    stop(what, " of ", N, " coefficients needs dense matrices of that order squared ",
         "(about ", format(signif(8 * as.double(N)^2 / 2^30, 2)), " GB each), more ",
         "than it allows beyond ", max_coef, " coefficients; use fewer strata or a ",
         "smaller `df`", call. = FALSE)
  }
  mats
}

# The inverse of a positive definite M = [P, C; C', D] whose baseline block D is
# block-diagonal over `blocks` (index sets of 1..m, one per stratum), by the Schur
# complement: A = blockdiag(0, D^{-1}) + U Z U' with U = [I; -D^{-1} C'] and
# Z = (P - C D^{-1} C')^{-1}, in O(m^2 p) instead of O(m^3). NULL when a block or the
# complement is not positive definite (safe_inverse() then takes over).
block_inverse <- function(M, p, blocks) {
  m <- nrow(M) - p
  iu <- p + seq_len(m)
  Dinv <- matrix(0, m, m)
  logdet <- 0
  for (b in blocks) {
    if (!length(b)) next
    ch <- tryCatch(chol(M[p + b, p + b, drop = FALSE]), error = function(e) NULL)
    if (is.null(ch)) return(NULL)
    Dinv[b, b] <- chol2inv(ch)
    logdet <- logdet + 2 * sum(log(diag(ch)))
  }
  if (!p) return(list(inv = Dinv, logdet = logdet, singular = FALSE, Dinv = Dinv))
  E <- block_left(Dinv, t(M[seq_len(p), iu, drop = FALSE]), blocks)
  ch <- tryCatch(chol(M[seq_len(p), seq_len(p), drop = FALSE] -
                        M[seq_len(p), iu, drop = FALSE] %*% E), error = function(e) NULL)
  if (is.null(ch)) return(NULL)
  Z <- chol2inv(ch)
  U <- rbind(diag(1, p), -E)
  A <- U %*% Z %*% t(U)
  A[iu, iu] <- A[iu, iu] + Dinv
  list(inv = A, logdet = logdet + 2 * sum(log(diag(ch))), singular = FALSE,
       Dinv = Dinv, U = U, Z = Z)
}

# D^{-1} X for the block-diagonal D^{-1} (stored in full) over `blocks`, a block of
# rows at a time.
block_left <- function(Dinv, X, blocks) {
  out <- matrix(0, nrow(X), ncol(X))
  for (b in blocks) {
    if (length(b)) out[b, ] <- Dinv[b, b, drop = FALSE] %*% X[b, , drop = FALSE]
  }
  out
}

# A S A for A = blockdiag(0, D^{-1}) + U Z U' from block_inverse() and a symmetric S:
#   D0 S D0 + (D0 S U Z U' + its transpose) + U Z (U' S U) Z U',
# each product thin (p columns) or block-diagonal.
block_sandwich <- function(inv, S, p, blocks) {
  iu <- p + seq_len(nrow(S) - p)
  X1 <- block_left(inv$Dinv, S[iu, iu, drop = FALSE], blocks)
  DSD <- t(block_left(inv$Dinv, t(X1), blocks))
  if (!p) return(DSD)
  G <- S %*% inv$U
  DG <- rbind(matrix(0, p, p), block_left(inv$Dinv, G[iu, , drop = FALSE], blocks))
  K <- DG %*% inv$Z %*% t(inv$U)
  W <- inv$Z %*% crossprod(inv$U, G) %*% inv$Z
  out <- K + t(K) + inv$U %*% W %*% t(inv$U)
  out[iu, iu] <- out[iu, iu] + DSD
  out
}

# `wscale` of fit_covariance() for case weights (c(1, 1) for none or whole numbers).
weight_scale <- function(weights) {
  if (whole_weights(weights)) return(c(1, 1))
  c(1 / mean(weights), mean(weights^2) / mean(weights)^2)
}

# The covariance type a method uses: the one asked for (`name` the method's argument,
# for the error), or by default the model-based one, the sandwich for robust fits.
vcov_choice <- function(fit, type, use_default, name = deparse(substitute(type))) {
  if (use_default) return(if (isTRUE(fit$robust)) "sandwich" else "model")
  match_choice(type, c("model", "sandwich"), name)
}

#' Covariance matrix of a velmora fit
#'
#' @param object a \code{velmora} fit.
#' @param type \code{"model"} for the inverse of the penalized information, or
#'   \code{"sandwich"} for the robust covariance built from the per-observation (or
#'   per-cluster) scores, which runs small in small samples. The default, as for
#'   \code{coxph}, is \code{"model"}, or \code{"sandwich"} for fits made with
#'   \code{robust = TRUE}, clusters or case weights that are not whole numbers
#'   (\code{object$robust}); the other methods that take a covariance
#'   (\code{summary}, \code{confint}, \code{predict}, \code{baseline_hazard},
#'   \code{survfit}, \code{plot}, the tidiers) follow the same default.
#' @param which \code{"beta"} (default) for the regression coefficients,
#'   \code{"theta"} for the baseline coefficients, \code{"all"} for both.
#' @param complete whether the regression block has a row and column for each
#'   aliased covariate, as \code{vcov()} of a \code{coxph} fit, though of \code{NA}
#'   (coxph's are zeros); by default they are left out.
#' @param ... not used: any other argument is an error naming it.
#' @details The covariance is formed in the parametrization of the fit (covariates
#'   centred) and carried to the reported coefficients (the baseline for covariates
#'   at zero, see \code{\link{coef.velmora}}) by the delta method; predictions use
#'   the centred one. When \eqn{\bar x'\hat\beta} is of the order of 700 the baseline
#'   at zero, and so its covariance, under- or overflows; predictions do not. Basis
#'   coefficients held at their floor (see \code{object$active}) count as free
#'   parameters, so that the band of the hazard keeps its width where they matter.
#'   With more than two strata the fit keeps its covariances in blocks over the strata
#'   (the regression block, each stratum's baseline block and their cross terms);
#'   \code{which = "beta"} reads its block, and \code{"theta"} or \code{"all"} forms
#'   the dense matrix, refused with a message when it would exceed 2^27 cells.
#' @return A square matrix with row and column names.
#' @examples
#' fit <- velmora(survival::Surv(time, status) ~ age + sex, data = survival::lung)
#' vcov(fit)
#' vcov(fit, type = "sandwich")
#' @export
vcov.velmora <- function(object, type = c("model", "sandwich"),
                         which = c("beta", "theta", "all"), complete = FALSE, ...) {
  refuse_dots(list(...), vcov.velmora)
  type <- vcov_choice(object, type, missing(type))
  which <- match_choice(which)
  check_flag(complete, "complete")
  V <- object$var[[type]]
  p <- sum(!object$aliased)
  sel <- switch(which, beta = seq_len(p), theta = p + seq_along(object$theta),
                all = seq_len(nrow(V)))
  V <- V[sel, sel, drop = FALSE]
  if (complete && which != "theta" && any(object$aliased)) {
    # NA rows and columns where the aliased coefficients stand
    V <- as.matrix(V)
    k <- length(object$aliased)
    at <- c(which(!object$aliased), k + seq_len(nrow(V) - p))
    nm <- c(names(object$coefficients), rownames(V)[-seq_len(p)])
    full <- matrix(NA_real_, length(nm), length(nm), dimnames = list(nm, nm))
    full[at, at] <- V
    V <- full
  }
  V
}

# u' A^{-1} u for a symmetric positive definite A, solved with A scaled to a unit
# diagonal: covariates on very different scales (one in units of 1e-6, one of 1e6)
# leave the scaled system well conditioned where solve() of A itself calls it singular.
inverse_quadratic <- function(A, u) {
  d <- sqrt(abs(diag(A)))
  d[!is.finite(d) | d == 0] <- 1
  s <- u / d
  sum(s * solve(A / outer(d, d), s))
}
