# predict(type = "terms"): the linear predictor split into the contributions of the
# model terms, each centred as the linear predictor of predict(type = "lp") is.

# Term contributions of the design rows `des`: a matrix with one column per term of
# the covariates (attribute "constant" the overall means' part of x'beta), with standard
# errors and limits when `se` is TRUE. Returns a list(fit, se.fit, lower, upper).
term_predictions <- function(fit, des, reference, se, vcov_type, z) {
  ok <- !fit$aliased
  beta <- fit$coefficients[ok]
  assign <- fit$assign[ok]
  labels <- attr(fit$terms_x, "term.labels")
  used <- sort(unique(assign))
  if (reference == "strata" && (is.null(fit$strata_levels) || is.null(des$stratum))) {
    reference <- "sample"
  }
  centre <- switch(reference,
    sample = matrix(sample_means(fit)[ok], nrow(des$X), sum(ok), byrow = TRUE),
    strata = fit_strata_means(fit)[des$stratum, ok, drop = FALSE],
    zero = matrix(0, nrow(des$X), sum(ok)))
  X <- des$X - centre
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
  # as predict.coxph: the overall means' part, whatever the centre of the terms
  attr(fitm, "constant") <- sum(sample_means(fit)[ok] * beta)
  if (!se) return(list(fit = fitm))
  list(fit = fitm, se.fit = sem, lower = fitm - z * sem, upper = fitm + z * sem)
}
