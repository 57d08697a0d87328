# Start values of the regression coefficients: the partial-likelihood estimate of the
# same model (survival's compiled Cox fit), which is close to the penalized
# full-likelihood estimate. The estimate itself is found by the compiled engine
# (engine.R). Efron's handling of tied events does not treat a whole-number weight as
# that many repeated rows, so with such weights the start is taken on the repeated
# rows themselves (up to 5e6 of them): a weighted fit then follows the same path as
# the fit to the repeated data.

start_beta <- function(des, X, control) {
  init <- rep(0, ncol(X))
  if (!ncol(X)) return(init)
  ctrl <- survival::coxph.control(iter.max = 30)
  strata <- if (is.null(des$strata)) NULL else as.integer(des$strata)
  # centred as in the fit: a constant offset then gives exactly the fit without it
  off <- if (is.null(des$offset)) rep(0, nrow(X)) else des$offset - offset_centre(des)
  w <- if (is.null(des$weights)) rep(1, nrow(X)) else des$weights
  # interval-censored data: the partial likelihood at one time per row (the exact
  # time, the censoring time, the midpoint of an interval), the same start as for
  # the right-censored form of exact data
  y <- if (des$type == "interval") survival::Surv(des$time, des$status) else des$Y
  if (!is.null(des$weights) && whole_weights(w) && sum(w) <= 5e6) {
    rows <- rep.int(seq_len(nrow(X)), w)
    X <- X[rows, , drop = FALSE]
    y <- y[rows]
    strata <- strata[rows]
    off <- off[rows]
    w <- rep(1, length(rows))
  }
  said <- character()
  partial_fit <- function(ctrl) {
    tryCatch(
      withCallingHandlers(
        if (des$type != "counting") {
          # the times and statuses as a plain matrix: coxph.fit() reads only its
          # columns, and the Surv method of `[` would copy them twice more
          survival::coxph.fit(X, unclass(y), strata, off, init, ctrl, w, "efron", NULL,
                              resid = FALSE)
        } else {
          survival::agreg.fit(X, y, strata, off, init, ctrl, w, "efron", NULL,
                              resid = FALSE)
        },
        warning = function(cond) {
          said <<- c(said, conditionMessage(cond))
          invokeRestart("muffleWarning")
        }),
      error = function(e) NULL)
  }
  fit <- partial_fit(ctrl)
  if (!is.null(fit)) {
    # A coefficient the fitter leaves out (NA) is either one whose information
    # vanished as it grew without bound, or one aliased at the fitter's own
    # tolerance, which is looser than the design's: the latter is left out already
    # at the first Newton step from zero (where the information is that of the data:
    # the step leaves it at zero).
    lost <- !is.finite(fit$coefficients)
    if (any(lost)) {
      kept <- said
      first <- partial_fit(survival::coxph.control(iter.max = 1))
      said <- kept
      lost <- if (is.null(first)) lost & FALSE else
        lost & is.finite(first$coefficients) & first$coefficients != 0
    }
    stop_if_monotone(fit$coefficients, X, said, lost)
  }
  beta <- if (is.null(fit)) init else as.numeric(fit$coefficients)
  beta[!is.finite(beta)] <- 0
  beta
}
