# Case weights.
#
# A weight multiplies its row's contribution to the log-likelihood, to the scores and
# to every information and score cross-product. Whole-number weights are frequency
# weights: the fit is that of the data with each row repeated as often as its weight,
# including the basis (knots at quantiles of the repeated event times, the default
# number of basis functions from their count) and the centre of the covariates.
# Other weights are sampling weights: the basis comes from the event rows themselves,
# and the standard errors default to the sandwich (with each row, or each cluster, as
# one independent unit), as for coxph.

# TRUE when every weight is a whole number (or there are none).
whole_weights <- function(weights) is.null(weights) || all(weights == round(weights))

# The event times that place the basis: those of the rows `ev`, each repeated by its
# weight when the weights are whole numbers. Very large total weights are scaled down
# to 5e6 repeated times (the quantiles then hold to that resolution).
weighted_events <- function(time, ev, weights) {
  t <- time[ev]
  if (is.null(weights) || !whole_weights(weights)) return(t)
  w <- weights[ev]
  total <- sum(w)
  if (total > 5e6) w <- pmax(1, round(w * 5e6 / total))
  rep.int(t, w)
}

# Mean over the event rows (weighted by the case weights) of a vector, such as the
# offsets, or of each column of a matrix. The vector's sum is taken on a scale that
# cannot overflow, so that any finite offset has a finite mean.
event_mean <- function(x, status, weights) {
  if (is.matrix(x)) {
    w <- if (is.null(weights)) status else status * weights
    return(as.vector(crossprod(w, x)) / sum(w))
  }
  ev <- status == 1L
  if (is.null(weights)) return(mean(x[ev]))
  s <- max(abs(x[ev]))
  if (s == 0) return(0)
  s * (sum(weights[ev] * (x[ev] / s)) / sum(weights[ev]))
}
