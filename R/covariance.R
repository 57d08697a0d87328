# Covariance of the estimates (beta, theta).
#
# The compiled fit works with covariates centred at xbar and returns its matrices in
# that parametrization, (beta, u) with u the baseline coefficients for centred
# covariates; the reported coefficients are theta = u * f(beta), f = exp(-xbar'beta).
#
# In (beta, u), with the penalized information M2 = H + [0, 0; 0, 2 kappa R] and the
# cross-product of per-observation penalized and plain scores M1 (its symmetric part
# S = (M1 + M1') / 2 is the sum of outer products of the penalized scores, whose sum
# vanishes at the optimum):
#   model:     V = M2^{-1}            (the inverse penalized information; for theta it
#                                      is the posterior covariance under the Gaussian
#                                      prior that the penalty implies)
#   sandwich:  V = M2^{-1} S M2^{-1}  (robust to misspecification of the information)
# Coefficients held at the floor (active constraints) are fixed: their rows and
# columns are removed before the inverse and are zero in V.
#
# Delta method for the rescaling: theta_j = u_j exp(-xbar'beta), so
#   d theta_j / d beta_k = -u_j f xbar_k = -theta_j xbar_k,   d theta_j / d u_j = f,
# i.e. the Jacobian J = [ I_p, 0 ; -theta xbar', f I_m ] and V_theta = J V J'.
# Rows of active coefficients keep only the (tiny) beta part -theta_j xbar'. A centred
# offset adds the constant factor exp(-mean offset) to f.

fit_covariance <- function(mats, p, active, theta, xbar, f) {
  m <- length(theta)
  N <- p + m
  idx <- c(seq_len(p), p + which(!active))
  inv <- safe_inverse(mats$M2[idx, idx, drop = FALSE])
  A <- inv$inv
  S <- (mats$M1 + t(mats$M1)) / 2
  sand <- A %*% S[idx, idx, drop = FALSE] %*% A
  J <- matrix(0, N, N)
  J[seq_len(p), seq_len(p)] <- diag(1, p)
  J[p + seq_len(m), seq_len(p)] <- -outer(theta, xbar)
  J[cbind(p + seq_len(m), p + seq_len(m))] <- f
  expand <- function(Vf) {
    V <- matrix(0, N, N)
    V[idx, idx] <- Vf
    V <- J %*% V %*% t(J)
    (V + t(V)) / 2
  }
  list(model = expand(A), sandwich = expand(sand), singular = inv$singular)
}

#' Covariance matrix of a velmora fit
#'
#' @param object a \code{velmora} fit.
#' @param type \code{"sandwich"} (default) for the robust covariance built from the
#'   per-observation scores, or \code{"model"} for the inverse of the penalized
#'   information.
#' @param which \code{"beta"} (default) for the regression coefficients,
#'   \code{"theta"} for the baseline coefficients, \code{"all"} for both.
#' @param ... unused.
#' @details The covariance is formed in the parametrization of the fit (covariates
#'   centred) and carried to the reported coefficients by the delta method. Basis
#'   coefficients held at their floor are treated as fixed: their rows and columns are
#'   zero (see \code{object$active}).
#' @return A square matrix with row and column names.
#' @examples
#' fit <- velmora(survival::Surv(time, status) ~ age + sex, data = survival::lung)
#' vcov(fit)
#' vcov(fit, type = "model")
#' @export
vcov.velmora <- function(object, type = c("sandwich", "model"),
                         which = c("beta", "theta", "all"), ...) {
  type <- match.arg(type)
  which <- match.arg(which)
  V <- object$var[[type]]
  p <- sum(!object$aliased)
  sel <- switch(which, beta = seq_len(p), theta = p + seq_along(object$theta),
                all = seq_len(nrow(V)))
  V[sel, sel, drop = FALSE]
}
