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
# Coefficients held at the floor (active constraints) are fixed: their rows and
# columns are removed before the inverse and are zero in V.
#
# The matrices stay in (beta, u): every prediction is formed on that scale. The
# covariance of the baseline for covariates at zero (fit$var, what vcov() reports) is
# carried from it by the delta method in theta_at() (scale.R).

fit_covariance <- function(mats, p, active) {
  N <- nrow(mats$M2)
  idx <- c(seq_len(p), p + which(!active))
  inv <- safe_inverse(mats$M2[idx, idx, drop = FALSE])
  A <- inv$inv
  S <- (mats$M1 + t(mats$M1)) / 2
  sand <- A %*% S[idx, idx, drop = FALSE] %*% A
  expand <- function(Vf) {
    V <- matrix(0, N, N)
    V[idx, idx] <- Vf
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
#'   centred) and carried to the reported coefficients (the baseline for covariates
#'   at zero, see \code{\link{coef.velmora}}) by the delta method; predictions use
#'   the centred one. When \eqn{\bar x'\hat\beta} is of the order of 700 the baseline
#'   at zero, and so its covariance, under- or overflows; predictions do not. Basis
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
