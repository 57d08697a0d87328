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
  # (no offset or case weights: coxph.fit() takes its own zeros and ones, not a copy of
  # ours in the order of the times)
  counting <- des$type == "counting"
  off <- if (!is.null(des$offset)) des$offset - offset_centre(des) else if (counting) {
    rep(0, nrow(X))
  }
  w <- if (!is.null(des$weights)) des$weights else if (counting) rep(1, nrow(X))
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
  blind <- logical(ncol(X))
  partial_fit <- function(ctrl, Xf = X) {
    tryCatch(
      withCallingHandlers(
        if (!counting) {
          # the times and statuses as a plain matrix: coxph.fit() reads only its
          # columns, and the Surv method of `[` would copy them twice more
          survival::coxph.fit(Xf, unclass(y), strata, off, numeric(ncol(Xf)), ctrl, w,
                              "efron", NULL, resid = FALSE)
        } else {
          survival::agreg.fit(Xf, y, strata, off, numeric(ncol(Xf)), ctrl, w, "efron",
                              NULL, resid = FALSE)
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
    # tolerance, which is looser than the design's: the latter is singular already
    # in the information at zero, that of the data. A column whose information at
    # zero on its own is nothing beside its spread (rounding: 1e-16 of it) is
    # constant within the risk set of every event (a level of a factor held only by
    # rows censored before the first event): the likelihood then says nothing of its
    # coefficient but through the baseline before the first event, and it is
    # dropped, as coxph leaves it out. Right-censored and counting-process data only
    # for that: an interval's one time is not its risk set.
    lost <- !is.finite(fit$coefficients)
    if (any(lost)) {
      kept <- said
      var_at_zero <- function(Xf) {
        f0 <- partial_fit(survival::coxph.control(iter.max = 0), Xf)
        if (is.null(f0)) rep(NA_real_, ncol(Xf)) else diag(as.matrix(f0$var))
      }
      joint <- var_at_zero(X)
      for (j in which(lost)) {
        x <- X[, j]
        wj <- if (is.null(w)) rep(1, length(x)) else w
        spread <- sum(wj * (x - sum(wj * x) / sum(wj))^2)
        alone <- var_at_zero(X[, j, drop = FALSE])
        blind[j] <- des$type != "interval" && !is.na(alone) &&
          !(alone > 0 && 1 / alone > 1e-10 * spread)
        lost[j] <- !is.na(joint[j]) && joint[j] > 0 && !blind[j]
      }
      said <- kept
    }
    stop_if_monotone(fit$coefficients, X, said, lost)
  }
  beta <- if (is.null(fit)) init else as.numeric(fit$coefficients)
  beta[!is.finite(beta)] <- 0
  if (any(blind)) attr(beta, "uninformative") <- blind
  beta
}
