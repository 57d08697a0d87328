# predict(type = "terms"): the linear predictor split into the contributions of the
# model terms, each centred as the linear predictor of predict(type = "lp") is.

# Term contributions of the design rows `des`: a matrix with one column per term of
# the covariates (attribute "constant" the centre's part of x'beta), with standard
# errors and limits when `se` is TRUE. Returns a list(fit, se.fit, lower, upper).
term_predictions <- function(fit, des, reference, se, vcov_type, z) {
  ok <- !fit$aliased
  beta <- fit$coefficients[ok]
  assign <- fit$assign[ok]
  labels <- attr(fit$terms_x, "term.labels")
  used <- sort(unique(assign))
  centre <- if (reference == "sample") sample_means(fit)[ok] else rep(0, sum(ok))
  X <- des$X - rep(centre, each = nrow(des$X))
  V <- if (se) vcov.velmora(fit, type = vcov_type, which = "beta")
  fitm <- sem <- matrix(0, nrow(X), length(used), dimnames = list(NULL, labels[used]))
  for (k in seq_along(used)) {
    cols <- which(assign == used[k])
    Xk <- X[, cols, drop = FALSE]
    fitm[, k] <- drop(Xk %*% beta[cols])
    if (se) {
      sem[, k] <- sqrt(pmax(rowSums((Xk %*% V[cols, cols, drop = FALSE]) * Xk), 0))
    }
  }
  attr(fitm, "constant") <- sum(centre * beta)
  if (!se) return(list(fit = fitm))
  list(fit = fitm, se.fit = sem, lower = fitm - z * sem, upper = fitm + z * sem)
}
