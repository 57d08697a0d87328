#' velmora: Cox regression with a smooth penalized spline baseline hazard
#'
#' Fits the Cox proportional hazards model by penalized full likelihood, with the
#' baseline hazard a non-negative combination of M-splines, the smoothness chosen
#' automatically, and standard errors for the regression and baseline coefficients.
#' The main function is \code{\link{velmora}}.
#'
#' @keywords internal
#' @useDynLib velmora, .fixes = "C_", coxph_tovar, velmora_engine, mspline_values, mspline_strata_values, penalty_values, centred_design, column_ranges, index_sums, block_basis, fitted_rows, weibull_profile, block_eigenvalues, compact_row_sums, strata_centred_columns
#' @importFrom stats coef vcov confint logLik nobs formula model.frame update
#'   residuals pnorm qnorm printCoefmat anova extractAIC
#'   model.matrix terms
"_PACKAGE"
