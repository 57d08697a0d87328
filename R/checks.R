# Checks of the data against what the model can estimate, with messages in the
# model's terms.

# Monotone likelihood: when, for example, every event falls in one level of a
# covariate, the likelihood keeps rising as that coefficient grows and has no
# maximum; the coefficient is infinite. The partial-likelihood fit of the start
# values finds this first (its Newton steps do not shrink; survival's fitter says the
# coefficient "may be infinite"). A coefficient so flagged whose estimate also
# multiplies the hazard by more than e^5 per standard deviation of its covariate is
# taken as unbounded, and the fit stops naming it: the penalized full likelihood
# does not bound it either, and any finite value and standard error it reported would
# only say where the iterations stopped. `said` holds the fitter's warnings, `X` the
# design it was given.
stop_if_monotone <- function(beta, X, said) {
  flagged <- grep("infinite", said, value = TRUE)
  if (!length(flagged) || !length(beta)) return(invisible(NULL))
  idx <- seq_along(beta)
  listed <- regmatches(flagged, regexpr("variable[s]? *[0-9, ]+", flagged))
  if (length(listed)) {
    named <- as.integer(unlist(regmatches(listed, gregexpr("[0-9]+", listed))))
    idx <- intersect(idx, named)
  }
  size <- abs(beta) * apply(X, 2L, stats::sd)
  idx <- idx[is.finite(size[idx]) & size[idx] > 5]
  if (!length(idx)) return(invisible(NULL))
  nm <- colnames(X)[idx]
  stop("the likelihood has no maximum: it keeps rising as the coefficient",
       if (length(nm) > 1L) "s", " of ", paste0("`", nm, "`", collapse = ", "),
       " grow", if (length(nm) == 1L) "s", " (monotone likelihood, for example every ",
       "event in one level of a covariate), so ", if (length(nm) > 1L) "they are" else
         "it is", " infinite and cannot be estimated (coxph warns that it may be ",
       "infinite); drop or regroup ", if (length(nm) > 1L) "these covariates" else
         "this covariate", call. = FALSE)
}
