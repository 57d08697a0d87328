# Sample quantiles of type 7 (the default of stats::quantile()), with its arithmetic
# and without its dispatch and checks, which cost more than the quantiles of a few
# hundred event times: for numeric x without missing values and probs in [0, 1].
# Returns a plain vector.
quantile7 <- function(x, probs) {
  n <- length(x)
  if (!n || anyNA(x) || !is.numeric(x) || is.object(x) || anyNA(probs) ||
      any(probs < 0 | probs > 1)) {
    return(unname(stats::quantile(x, probs, type = 7, names = FALSE)))
  }
  index <- 1 + (n - 1) * probs
  lo <- floor(index)
  hi <- ceiling(index)
  at <- unique(c(lo, hi))
  # the order statistics at `at`: by partial sorting, or, when there are many of them in
  # a long vector, by one full (radix) sort, which is faster there (the same values)
  # (values already in increasing order, as the fit passes its event times, are their
  # own order statistics)
  x <- if (!is.unsorted(x)) as.vector(x) else if (length(at) > 4L && n > 2000L) {
    sort.int(as.vector(x), method = "radix")
  } else {
    sort.int(as.vector(x), partial = at)
  }
  qs <- x[lo]
  i <- which(index > lo & x[hi] != qs)
  h <- (index - lo)[i]
  qs[i] <- (1 - h) * qs[i] + h * x[hi[i]]
  qs
}
