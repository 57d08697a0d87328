# Covariate rows for prediction: the design matrix (columns of the estimated
# coefficients, uncentred), the stratum index and the offset of each row of new data,
# or of the rows of the fit itself; optionally the response (own times).
#
# A design is list(X, stratum, offset, rows, time, start):
#   X        n x p matrix, the columns of the non-aliased coefficients
#   stratum  integer index into fit$strata_levels, or NULL (unstratified fit, or
#            stratified fit and new data without the strata variables)
#   offset   numeric vector (0 without offset terms)
#   rows     row names
#   time, start  the observed (stop) and entry times, when the response is known

# Variables of an expression that new data must supply: those not found as
# non-function objects in the environment of the formula, the columns of the fit's
# data, and those found there as a vector with one value per row of the fit's data: a
# copy of a column of the data, or the data themselves, not a constant of the model,
# whose values for the fit's rows would be read as those of the new rows. `data`:
# the names and row counts of the fit's data (fit_data_vars()).
needed_vars <- function(expr, env, data = NULL) {
  v <- all.vars(expr)
  v[v %in% data$cols | !vapply(v, function(nm) {
    obj <- get0(nm, envir = env, inherits = TRUE)
    !is.null(obj) && !is.function(obj) &&
      !((is.atomic(obj) || is.factor(obj)) && NROW(obj) > 1L &&
          NROW(obj) %in% data$nrows)
  }, logical(1))]
}

# The columns and row counts of the data of a fit (see needed_vars()): its rows with
# and without those the missing-value action left out, and, when `data` was given by
# name and is still there, that data frame's columns and rows.
fit_data_vars <- function(fit) {
  nrows <- c(fit$n, fit$n + length(fit$na.action))
  cols <- NULL
  dn <- fit$call$data
  if (is.name(dn)) {
    env <- environment(fit$formula)
    if (is.null(env)) env <- globalenv()
    dat <- get0(as.character(dn), envir = env, inherits = TRUE)
    if (is.data.frame(dat)) {
      cols <- names(dat)
      nrows <- c(nrows, nrow(dat))
    }
  }
  list(nrows = unique(nrows), cols = cols)
}

# The calls of the variables list of the full terms for the strata, offset and
# response.
term_calls <- function(fit) {
  Terms <- fit$terms
  vars <- as.list(attr(Terms, "variables"))[-1L]
  sp <- attr(Terms, "specials")$strata
  off <- attr(Terms, "offset")
  resp <- attr(Terms, "response")
  list(strata = vars[sp], offset = vars[off],
       response = if (resp > 0L) vars[[resp]] else NULL)
}

# Name the rows of `x` that are NA (at most a few).
# Quoted labels for a message, the first `max` of them and the count of the rest (a fit
# of hundreds of strata would otherwise list every one).
quoted_labels <- function(x, max = 10L) {
  s <- paste0("\"", x[seq_len(min(max, length(x)))], "\"", collapse = ", ")
  if (length(x) > max) s <- paste0(s, ", ... (", length(x), " in all)")
  s
}

na_rows <- function(bad, rows) {
  idx <- which(bad)
  s <- paste(rows[idx[seq_len(min(5L, length(idx)))]], collapse = ", ")
  if (length(idx) > 5L) s <- paste0(s, ", ...")
  s
}

# The design columns of the fit's covariates (all of them, aliased ones too) for the
# rows of `data`, coded with the fit's factor levels and contrasts.
covariate_columns <- function(fit, data, na.action) {
  tx <- fit$terms_x
  mf <- stats::model.frame(tx, data, na.action = na.action, xlev = fit$xlevels)
  X <- stats::model.matrix(tx, mf, contrasts.arg = fit$contrasts)
  X[, colnames(X) != "(Intercept)", drop = FALSE]
}

new_design <- function(fit, newdata, strata = c("require", "optional"),
                       response = FALSE, na_pass = FALSE) {
  strata <- match.arg(strata)
  if (is.list(newdata) && !is.data.frame(newdata)) newdata <- as.data.frame(newdata)
  if (!is.data.frame(newdata)) {
    stop("`newdata` must be a data frame", call. = FALSE)
  }
  n <- nrow(newdata)
  if (n == 0L) stop("`newdata` has no rows", call. = FALSE)
  rows <- row.names(newdata)
  env <- survival_specials_env(environment(fit$terms))
  calls <- term_calls(fit)
  tx <- fit$terms_x

  dv <- fit_data_vars(fit)
  miss_x <- setdiff(needed_vars(tx, env, dv), names(newdata))
  miss_off <- setdiff(unlist(lapply(calls$offset, needed_vars, env = env,
                                    data = dv)),
                      names(newdata))
  miss <- union(miss_x, miss_off)
  if (length(miss)) {
    stop("`newdata` lacks the covariate(s) ", paste0("`", miss, "`", collapse = ", "),
         " of the model", call. = FALSE)
  }
  stratified <- !is.null(fit$strata_levels)
  miss_st <- setdiff(unlist(lapply(calls$strata, needed_vars, env = env,
                                   data = dv)),
                     names(newdata))
  use_strata <- stratified && !length(miss_st)
  if (stratified && length(miss_st) && strata == "require") {
    stop("`newdata` lacks the strata variable(s) ",
         paste0("`", miss_st, "`", collapse = ", "), " of the model", call. = FALSE)
  }

  # Covariates: check missing values and unseen factor levels before coding. With
  # `na_pass` TRUE, rows with a missing value are left out instead (`lost`), and the
  # design says which they were (`omit`, as na.exclude() would); with "keep" they
  # stay, their missing values in the design (for the terms that do not use them).
  lost <- whole <- logical(n)
  missing_in <- function(bad, what) {
    if (!any(bad)) return(invisible())
    if (isFALSE(na_pass)) {
      stop("`newdata` has missing values in ", what, " (row ", na_rows(bad, rows), ")",
           call. = FALSE)
    }
    lost <<- lost | bad
  }
  mf0 <- stats::model.frame(tx, newdata, na.action = stats::na.pass)
  for (nm in names(mf0)) {
    bad <- if (is.matrix(mf0[[nm]])) rowSums(is.na(mf0[[nm]])) > 0 else is.na(mf0[[nm]])
    missing_in(bad, paste0("`", nm, "`"))
  }
  for (nm in names(fit$xlevels)) {
    if (is.null(mf0[[nm]])) next
    seen <- unique(as.character(mf0[[nm]]))
    seen <- seen[!is.na(seen)]
    new_lev <- setdiff(seen, fit$xlevels[[nm]])
    if (length(new_lev)) {
      stop("`newdata` has level(s) ", paste0("\"", new_lev, "\"", collapse = ", "),
           " of factor `", nm, "` not seen in the fit (levels: ",
           paste0("\"", fit$xlevels[[nm]], "\"", collapse = ", "), ")", call. = FALSE)
    }
  }
  X <- covariate_columns(fit, newdata, stats::na.pass)
  if (!identical(as.character(colnames(X)), as.character(names(fit$coefficients)))) {
    stop("the covariates of `newdata` do not give the design columns of the fit (",
         paste(names(fit$coefficients), collapse = ", "), ")", call. = FALSE)
  }
  X <- X[, !fit$aliased, drop = FALSE]
  storage.mode(X) <- "double"
  if (any(!is.finite(X[!lost, ]))) {
    stop("the covariates in `newdata` must be finite", call. = FALSE)
  }

  # Offset.
  offset <- rep(0, n)
  for (cl in calls$offset) {
    o <- as.numeric(eval(cl, newdata, env))
    if (length(o) == n) missing_in(is.na(o), paste0("the offset `", deparse(cl), "`"))
    if (length(o) != n || any(!is.finite(o[!lost]))) {
      stop("the offset `", deparse(cl), "` must be finite in every row of `newdata`",
           call. = FALSE)
    }
    offset <- offset + o
  }

  # Strata.
  stratum <- NULL
  if (use_strata) {
    vals <- lapply(calls$strata, function(cl) eval(cl, newdata, env))
    names(vals) <- vapply(calls$strata, function(cl) paste(deparse(cl), collapse = ""),
                          character(1))
    sv <- if (length(vals) == 1L) vals[[1L]] else
      survival::strata(as.data.frame(vals, optional = TRUE), shortlabel = TRUE)
    sv <- as.character(sv)
    missing_in(is.na(sv), "the strata")
    whole <- is.na(sv)
    # A label not found as it is is compared without blanks: survival's strata() pads
    # a logical's values to one width, "TRUE " beside "FALSE", which a row of new data
    # alone does not. Only where that form names one stratum of the fit: levels that
    # differ in their blanks alone ("a b", "ab") keep their own.
    stratum <- match(sv, fit$strata_levels)
    loose <- is.na(stratum) & !is.na(sv)
    if (any(loose)) {
      unblank <- function(x) gsub("[[:space:]]+", "", x)
      key <- unblank(fit$strata_levels)
      key[duplicated(key) | duplicated(key, fromLast = TRUE)] <- NA
      stratum[loose] <- match(unblank(sv[loose]), key, incomparables = NA)
    }
    if (anyNA(stratum[!lost])) {
      stop("`newdata` has strata not in the fit: ",
           quoted_labels(unique(sv[is.na(stratum) & !lost])),
           " (strata of the fit: ", quoted_labels(fit$strata_levels), ")",
           call. = FALSE)
    }
  }

  des <- list(X = X, stratum = stratum, offset = offset, rows = rows)
  if (response && !is.null(calls$response) &&
      !length(setdiff(needed_vars(calls$response, env, dv), names(newdata)))) {
    Y <- eval(calls$response, newdata, env)
    if (inherits(Y, "Surv")) {
      time <- if (attr(Y, "type") == "interval") interval_response(Y)$time else
        as.numeric(Y[, if (attr(Y, "type") == "counting") "stop" else "time"])
      missing_in(is.na(time), "the response times")
      des$time <- time
      if (attr(Y, "type") == "counting") des$start <- as.numeric(Y[, "start"])
    }
  }
  # ("keep": rows missing a strata variable have no term of their own)
  if (any(whole) && identical(na_pass, "keep")) des$X[whole, ] <- NA
  if (any(lost) && isTRUE(na_pass)) {
    if (all(lost)) stop("every row of `newdata` has missing values", call. = FALSE)
    keep <- !lost
    des$X <- des$X[keep, , drop = FALSE]
    des$offset <- des$offset[keep]
    des$stratum <- des$stratum[keep]
    des$time <- des$time[keep]
    des$start <- des$start[keep]
    des$rows <- rows[keep]
    des$omit <- structure(stats::setNames(which(lost), rows[lost]), class = "exclude")
  }
  if (!is.null(des$time)) {
    des$time <- check_times(des$time, "the response times in newdata", time_origin(fit))
  }
  if (!is.null(des$start)) {
    des$start <- check_times(des$start, "the entry times in newdata", time_origin(fit))
  }
  des
}

# The design of the fit's rows rebuilt from its data (model.frame()). The data may
# have changed since the fit: unless they still give its rows (their number, the
# response when the fit keeps it, and the linear predictors), this is an error, not
# a design of other rows silently joined to the fit's own.
rebuilt_design <- function(fit) {
  des <- velmora_design(stats::model.frame(fit))
  same <- length(des$time) == fit$n && ncol(des$X) == length(fit$aliased)
  if (same && !is.null(fit$y)) {
    same <- isTRUE(all.equal(unclass(des$Y), unclass(fit$y), check.attributes = FALSE))
  }
  if (same && !is.null(fit$linear.predictors) && !is.null(fit$means)) {
    ok <- !fit$aliased
    b <- fit$coefficients[ok]
    Xok <- des$X[, ok, drop = FALSE]
    lp <- drop(Xok %*% b) - sum(fit$means[ok] * b)
    if (!is.null(des$offset)) lp <- lp + des$offset
    # to the rounding of the sums behind them: covariates far from their centre (a
    # shift of 1e10, say) give terms much larger than the linear predictor
    size <- drop(abs(Xok) %*% abs(b)) + sum(abs(fit$means[ok] * b)) +
      if (is.null(des$offset)) 0 else abs(des$offset)
    lp_fit <- as.vector(fit$linear.predictors)
    gap <- abs(lp - lp_fit)
    same <- length(gap) == length(size) && !anyNA(gap) &&
      all(gap <= 1e-8 * (1 + abs(lp_fit)) + 1e-11 * size)
  }
  if (!same) {
    stop("the data no longer give the rows of the fit: they have changed since it ",
         "was fitted (", if (length(des$time) != fit$n) {
           paste0(length(des$time), " rows now, ", fit$n, " in the fit")
         } else "the same number of rows, with other values", ")", call. = FALSE)
  }
  des
}

# The design of the rows of the fit itself (rebuilt from the data when the fit does
# not keep its design matrix).
fit_design <- function(fit) {
  des <- NULL
  if (is.null(fit[["x"]]) || is.null(fit$y)) {
    des <- tryCatch(rebuilt_design(fit), error = function(e) {
      stop("the data of the fit are not available to rebuild its rows (",
           conditionMessage(e), "); give `newdata`, or refit with x = TRUE (and y = ",
           "TRUE, the default)", call. = FALSE)
    })
  }
  X <- if (!is.null(fit[["x"]])) fit[["x"]] else des$X
  X <- X[, !fit$aliased, drop = FALSE]
  n <- nrow(X)
  resp <- fit_response(fit, des)
  list(X = X,
       stratum = if (is.null(fit$strata)) NULL else as.integer(fit$strata),
       offset = if (is.null(fit$offset)) rep(0, n) else fit$offset,
       rows = if (!is.null(rownames(X))) rownames(X) else as.character(seq_len(n)),
       time = resp$time, start = resp$start)
}

# Observed times, entry times, status and stratum index of the rows of the fit.
fit_response <- function(fit, des = NULL) {
  Y <- fit$y
  if (is.null(Y)) {
    if (is.null(des)) {
      des <- tryCatch(rebuilt_design(fit), error = function(e) {
        stop("the response of the fit is not available (", conditionMessage(e),
             "); refit with y = TRUE", call. = FALSE)
      })
    }
    Y <- des$Y
  }
  stratum <- if (is.null(fit$strata)) rep.int(1L, nrow(Y)) else as.integer(fit$strata)
  if (attr(Y, "type") == "interval") {
    return(c(interval_response(Y)[c("time", "status", "left", "right")],
             list(stratum = stratum)))
  }
  counting <- attr(Y, "type") == "counting"
  list(time = as.numeric(Y[, if (counting) "stop" else "time"]),
       start = if (counting) as.numeric(Y[, "start"]) else NULL,
       status = as.integer(Y[, "status"]),
       stratum = if (is.null(fit$strata)) rep.int(1L, nrow(Y)) else
         as.integer(fit$strata))
}

# coxph's centre of the design over all rows of the fit (see coxph_means()): the
# centre of fit$linear.predictors, of "sample" linear predictors and of the curves
# for average covariates. (The fit centres its own parametrization elsewhere, see
# fit$xbar.) velmora() keeps it as fit$means; an object without it has it computed
# from its design or data.
sample_means <- function(fit) {
  if (!is.null(fit$means)) return(fit$means)
  if (!is.null(fit[["x"]])) return(coxph_means(fit[["x"]]))
  X <- tryCatch(rebuilt_design(fit)$X, error = function(e) NULL)
  if (!is.null(X)) return(coxph_means(X))
  warning("the data of the fit are not available to compute the covariate means; ",
          "centring at fit$xbar instead", call. = FALSE)
  fit$xbar
}
