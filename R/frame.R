# Model frame handling: response, design matrix (no intercept, factors coded as in a
# model with an intercept), strata and offset.

# Build the model frame from the unevaluated call of velmora(). `Call` is the matched
# call, `env` the environment of the caller.
velmora_frame <- function(Call, env) {
  keep <- match(c("formula", "data", "subset", "na.action", "weights", "cluster"),
               names(Call), 0L)
  mcall <- Call[c(1L, keep)]
  mcall[[1L]] <- quote(stats::model.frame)
  if (is.null(Call$formula)) stop("`formula` is missing", call. = FALSE)
  formula <- eval(Call$formula, env)
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    stop("`formula` must be a two-sided formula with a Surv() response",
         call. = FALSE)
  }
  formula <- with_survival_specials(formula)
  data <- if (is.null(Call$data)) env else eval(Call$data, env)
  refuse_specials(formula)
  Terms <- stats::terms(formula, specials = c("strata", "cluster"), data = data)
  mcall$formula <- Terms
  start_stop_msg <- "Stop time must be > start time"
  frame <- function(mcall) withCallingHandlers(
    eval(mcall, env),
    warning = function(w) {
      # an interval with right end below its left end: named by interval_check_frame()
      if (grepl("Invalid interval", conditionMessage(w), fixed = TRUE)) {
        invokeRestart("muffleWarning")
      }
      if (grepl(start_stop_msg, conditionMessage(w), fixed = TRUE)) {
        stop("every start time must be smaller than its stop time",
             " (rows with start >= stop in the Surv() response)", call. = FALSE)
      }
    })
  # The frame is built without the missing-value action first: that action copies
  # every column even when no value is missing, and it is needed only when one is.
  plain <- mcall
  plain$na.action <- quote(stats::na.pass)
  mf <- frame(plain)
  interval_check_frame(mf)
  # a Surv column's own anyNA() would go through its is.na() method
  if (any(vapply(mf, function(v) anyNA(if (inherits(v, "Surv")) unclass(v) else v),
                 logical(1)))) {
    mf <- if (is.null(Call$na.action)) omit_missing(mf, data)
    if (is.null(mf)) mf <- frame(mcall)
  }
  # penalized terms of the Cox model (pspline(), ridge(), frailty() and the like, under
  # any name) mark their columns with this class
  pen <- vapply(mf, inherits, logical(1), what = "coxph.penalty")
  if (any(pen)) {
    stop("the penalized term ", names(mf)[which(pen)[1L]], " is not supported by ",
         "velmora; only the baseline hazard is penalized", call. = FALSE)
  }
  mf
}

# As in coxph(), Surv(), strata() and cluster() work in the formula without the survival
# package attached: the formula is evaluated in a child of its own environment holding
# survival's versions of those its environment does not reach. A function of the same
# name that the user's environment defines is left in charge.
with_survival_specials <- function(formula) {
  environment(formula) <- survival_specials_env(environment(formula))
  formula
}

# The environment `fenv` (the global one for NULL), or a child of it holding
# survival's Surv(), strata() and cluster() where `fenv` does not reach them: where a
# fit's terms are evaluated on new data, also in a session without survival attached
# (a fit saved and read back).
survival_specials_env <- function(fenv) {
  if (is.null(fenv)) fenv <- globalenv()
  need <- c("Surv", "strata", "cluster")
  absent <- need[!vapply(need, exists, NA, envir = fenv, mode = "function")]
  if (!length(absent)) return(fenv)
  add <- new.env(parent = fenv)
  for (f in absent) assign(f, getExportedValue("survival", f), envir = add)
  add
}

# The frame `mf` built with na.pass, with the rows holding a missing value left out as
# model.frame() leaves them out by default (getOption("na.action") "na.omit"): the
# same call of na.omit() on the same data frame, its terms without their data classes
# while it runs, the classes of the remaining columns after. NULL, for the frame to be
# built again, under any other setting: another na.action, a `data` carrying its own,
# or a column whose attributes the row subsetting does not keep (model.frame()
# restores them).
omit_missing <- function(mf, data) {
  naa <- getOption("na.action")
  own <- attr(data, "na.action")
  if (!(identical(naa, "na.omit") || identical(naa, stats::na.omit)) ||
      (!is.null(own) && mode(own) != "numeric")) {
    return(NULL)
  }
  tt <- attr(mf, "terms")
  attr(tt, "dataClasses") <- NULL
  attr(mf, "terms") <- tt
  out <- stats::na.omit(mf)
  if (!is.list(out) || length(out) != length(mf)) return(NULL)
  for (j in seq_along(mf)) {
    a <- attributes(.subset2(mf, j))
    kept <- setdiff(names(a), c("names", "dim", "dimnames", "tsp"))
    if (isS4(.subset2(mf, j)) || "ts" %in% a$class ||
        !identical(a[kept], attributes(.subset2(out, j))[kept])) {
      return(NULL)
    }
  }
  attr(tt, "dataClasses") <- vapply(out, stats::.MFclass, "")
  attr(out, "terms") <- tt
  out
}

# Terms of a Cox formula that velmora does not fit. The right-hand side would otherwise
# turn them into ordinary covariates; each is refused with its name. Calls are found
# at any depth (inside interactions, with or without the survival:: prefix).
unsupported_specials <- c(
  tt = "time-transformed covariates tt()",
  frailty = "frailty terms frailty()", frailty.gamma = "frailty terms frailty.gamma()",
  frailty.gaussian = "frailty terms frailty.gaussian()",
  frailty.t = "frailty terms frailty.t()",
  pspline = "penalized spline terms pspline()", ridge = "ridge-penalized terms ridge()",
  cluster = "cluster() in an interaction",
  "|" = "random-effect terms such as (1 | group)")

# Arguments of coxph that velmora does not take, refused by name with what to do
# instead (they would otherwise reach velmora_control() as unknown settings).
coxph_only_args <- c(
  ties = "the full likelihood treats tied event times exactly, with no approximation",
  method = "the full likelihood treats tied event times exactly, with no approximation",
  tt = "time-transformed covariates are not supported",
  id = "give `cluster =` for the robust variance over the rows of one subject",
  istate = "multi-state models are not supported",
  statedata = "multi-state models are not supported",
  init = "start values are found internally",
  nocenter = "predictions are centred as coxph centres them; see predict(reference =)",
  singular.ok = "aliased covariates are always dropped with a warning",
  iter.max = "give `max_iter` (see velmora_control())")

refuse_coxph_args <- function(args) {
  hit <- intersect(args, names(coxph_only_args))
  if (length(hit)) {
    stop("`", hit[1L], "` is an argument of coxph that velmora does not take: ",
         coxph_only_args[[hit[1L]]], call. = FALSE)
  }
  invisible()
}

# Arguments that reach the `...` of a method would be ignored (such as `ctype` of
# survfit.coxph or `collapse` of predict.coxph): each is refused by name, with
# the arguments the method does take.
refuse_dots <- function(dots, fun) {
  if (!length(dots)) return(invisible())
  nm <- names(dots)
  bad <- if (is.null(nm) || !nzchar(nm[1L])) "an unnamed argument" else
    paste0("`", nm[1L], "`")
  args <- setdiff(names(formals(fun)), "...")
  stop(bad, " is not an argument of this method for velmora fits (its arguments: ",
       paste(args, collapse = ", "), ")", call. = FALSE)
}

refuse_specials <- function(formula) {
  found <- character()
  # `top`: a whole term (through + and parentheses); `term`: within the formula's own
  # operators, not inside a function such as I() where | is the logical or
  formula_ops <- c("+", "-", "*", ":", "/", "^", "%in%", "(")
  walk <- function(e, top, term) {
    if (!is.call(e)) return()
    fn <- e[[1L]]
    if (is.call(fn) && (identical(fn[[1L]], as.name("::")) ||
                        identical(fn[[1L]], as.name(":::")))) {
      fn <- fn[[3L]]
      # a prefixed strata() or cluster() is not recognised as a special by terms()
      if (as.character(fn) %in% c("strata", "cluster")) {
        stop("write ", as.character(fn), "() in `formula` without a package prefix",
             call. = FALSE)
      }
    }
    if (is.name(fn)) {
      nm <- as.character(fn)
      if (nm %in% names(unsupported_specials) && !(nm == "cluster" && top) &&
          (nm != "|" || term)) {
        found <<- c(found, nm)
        return()
      }
      if (nm == "cluster" && top) return()
      # the arguments of a model term's operators are terms too
      top <- nm %in% c("+", "(") && top
      term <- nm %in% formula_ops && term
    }
    for (a in as.list(e)[-1L]) walk(a, top, term)
  }
  rhs <- formula[[3L]]
  # nothing to find when no refused name and no package prefix occurs at all
  if (!any(all.names(rhs) %in% c(names(unsupported_specials), "::", ":::"))) {
    return(invisible())
  }
  walk(rhs, TRUE, TRUE)
  if (length(found)) {
    stop("velmora does not support ", unsupported_specials[[found[1L]]],
         " in `formula`", call. = FALSE)
  }
  invisible()
}

# Split a model frame into the pieces of the fit (with the frame itself when
# `keep_frame`, and its missing-value record).
velmora_design <- function(mf, keep_frame = FALSE) {
  Terms <- stats::terms(mf)
  # the response column itself (model.response() would add the row names)
  Y <- if (attr(Terms, "response") > 0L) .subset2(mf, attr(Terms, "response"))
  if (!inherits(Y, "Surv")) {
    stop("the response of `formula` must be a survival object made by Surv()",
         call. = FALSE)
  }
  type <- attr(Y, "type")
  if (!type %in% c("right", "counting", "interval")) {
    stop("velmora handles right-censored Surv(time, event), counting-process ",
         "Surv(start, stop, event) and interval-censored responses (type = ",
         "\"interval\" or \"interval2\"); this response is of type '", type, "'",
         call. = FALSE)
  }
  n <- nrow(Y)
  if (n == 0L) stop("no observations left in the data", call. = FALSE)
  interval <- NULL
  if (type == "interval") {
    interval <- interval_response(Y)
    start <- NULL
    stop_time <- interval$time
    status <- interval$status
  } else {
    # the columns read from the response's values by position (the Surv method of `[`
    # copies the whole response for each column, and an unclassed copy would copy it
    # once), and their ranges in one pass over it (design_ranges()): finite times, none
    # negative (right-censored), and a status of only 0 and 1 (its values are then only
    # -1, 0 and 1, the least not below 0)
    col <- function(name) {
      j <- match(name, colnames(Y))
      as.numeric(.subset(Y, seq.int((j - 1) * n + 1, length.out = n)))
    }
    rg <- design_ranges(Y)
    dimnames(rg) <- list(NULL, colnames(Y))
    start <- if (type == "counting") col("start")
    stop_time <- col(if (type == "right") "time" else "stop")
    status <- col("status")
    if (type == "counting") {
      if (!all(is.finite(rg[1:2, "start"]))) {
        stop("entry (start) times must be finite", call. = FALSE)
      }
      if (any(start >= stop_time)) {
        stop("every start time must be smaller than its stop time", call. = FALSE)
      }
    }
    stop_range <- rg[1:2, if (type == "right") "time" else "stop"]
    status_ok <- rg[3L, "status"] == 1 && rg[1L, "status"] >= 0
  }
  if (type == "interval") {
    if (any(!is.finite(stop_time))) stop("survival times must be finite", call. = FALSE)
    if (any(stop_time < 0)) stop("survival times must not be negative", call. = FALSE)
    status_ok <- !anyNA(status) && all(status == 0 | status == 1)
  } else {
    if (!all(is.finite(stop_range))) stop("survival times must be finite", call. = FALSE)
    # counting-process rows may enter before 0 (the baseline starts at the earliest
    # entry); right-censored times are measured from 0
    if (type == "right" && stop_range[1L] < 0) {
      stop("survival times must not be negative", call. = FALSE)
    }
  }
  # Beyond about 1e154 the squares of the baseline's coefficients (of the order of
  # one over the times) underflow and the information overflows: the fit stopped
  # on an internal error. Times that large are given in too small a unit.
  largest <- max(abs(c(if (type == "interval") stop_time else stop_range,
                       if (!is.null(start)) range(start))))
  if (largest > 1e154) {
    stop("survival times must lie within 1e154 of 0 (the largest is ",
         format(largest, digits = 3), "): give them in a larger unit", call. = FALSE)
  }
  if (!isTRUE(status_ok)) {
    stop("the event indicator must code censoring and events as 0/1, FALSE/TRUE or 1/2",
         call. = FALSE)
  }
  status <- as.integer(status)
  if (sum(status) == 0L) stop("there are no events in the data", call. = FALSE)

  # Strata and cluster() terms leave the design.
  drop_terms <- integer()
  strata <- NULL
  if (length(attr(Terms, "specials")$strata)) {
    st <- special_terms(Terms, "strata")
    if (length(st$vars) == 1L) {
      strata <- .subset2(mf, st$vars)
    } else {
      strata <- survival::strata(mf[, st$vars], shortlabel = TRUE)
    }
    strata <- used_levels(as.factor(strata))
    drop_terms <- st$terms
  }
  cluster <- .subset2(mf, "(cluster)")
  if (length(attr(Terms, "specials")$cluster)) {
    cl <- special_terms(Terms, "cluster")
    if (!is.null(cluster)) {
      stop("give the clusters either by cluster() in `formula` or by the `cluster` ",
           "argument, not both", call. = FALSE)
    }
    cluster <- if (length(cl$vars) == 1L) .subset2(mf, cl$vars) else
      interaction(mf[cl$vars], drop = TRUE)
    drop_terms <- c(drop_terms, cl$terms)
  }
  if (!is.null(cluster)) {
    if (anyNA(cluster)) stop("`cluster` has missing values", call. = FALSE)
    cluster <- as.integer(factor(cluster))
  }
  Xterms <- if (length(drop_terms)) Terms[-drop_terms] else Terms
  attr(Xterms, "intercept") <- 1L
  X <- numeric_design(Xterms, mf)
  numeric <- !is.null(X)
  if (!numeric) {
    X <- stats::model.matrix(Xterms, mf)
    assign <- attr(X, "assign")
    contrasts <- attr(X, "contrasts")
    keep <- colnames(X) != "(Intercept)"
    X <- X[, keep, drop = FALSE]
    assign <- assign[keep]
    storage.mode(X) <- "double"
  } else {
    assign <- seq_len(ncol(X))
    contrasts <- NULL
  }
  # each column's range (and whether it holds only -1, 0, 1) in one pass: finite
  # ranges mean finite covariates, and the fit takes its scales and centres from them
  ranges <- design_ranges(X)
  if (any(!is.finite(ranges[1:2, ]))) stop("covariates must be finite", call. = FALSE)

  offset <- stats::model.offset(mf)
  if (!is.null(offset)) {
    offset <- as.numeric(offset)
    if (any(!is.finite(offset))) stop("the offset must be finite", call. = FALSE)
    if (all(offset == 0)) offset <- NULL
  }

  weights <- stats::model.weights(mf)
  if (!is.null(weights)) {
    if (!is.numeric(weights) || any(!is.finite(weights)) || any(weights <= 0)) {
      stop("`weights` must be finite and positive", call. = FALSE)
    }
    weights <- as.numeric(weights)
    if (all(weights == 1)) weights <- NULL
  }

  # a numeric design has no factor levels: those of .getXlevels() without deparsing
  xlevels <- if (!numeric) design_levels(Xterms, Terms, mf) else
    stats::setNames(list(), character())
  list(Y = Y, type = type, start = start, time = stop_time, status = status, X = X,
       # the frame's row names as it holds them (compact when automatic)
       row_names = .row_names_info(mf, type = 0L),
       assign = assign, contrasts = contrasts, xlevels = xlevels, strata = strata,
       offset = offset, weights = weights, cluster = cluster, terms = Terms,
       # without dropped terms, delete.response() keeps the predvars in line
       terms_x = if (length(drop_terms)) {
         keep_predvars(stats::delete.response(Xterms), Terms)
       } else {
         stats::delete.response(Xterms)
       },
       interval = interval, ranges = ranges,
       na.action = attr(mf, "na.action"), frame = if (keep_frame) mf)
}

# The factor levels of the covariates, as stats::.getXlevels(Xterms, mf) finds them,
# without deparsing the variables: each variable of `Xterms` is found among those of
# the frame's terms `Terms` (column j of the frame holds variable j), and any not
# found so sends the question to .getXlevels().
design_levels <- function(Xterms, Terms, mf) {
  vars <- as.list(attr(Xterms, "variables"))[-1L]
  resp <- attr(Xterms, "response")
  if (resp > 0L) vars <- vars[-resp]
  if (!length(vars)) return(NULL)
  full <- as.list(attr(Terms, "variables"))[-1L]
  pos <- match_exprs(vars, full)
  if (anyNA(pos) || length(full) > length(mf)) return(stats::.getXlevels(Xterms, mf))
  xlev <- lapply(pos, function(j) {
    x <- .subset2(mf, j)
    if (is.factor(x)) levels(x) else if (is.character(x)) levels(as.factor(x)) else NULL
  })
  names(xlev) <- names(mf)[pos]
  xlev[!vapply(xlev, is.null, NA)]
}

# droplevels() of a factor, without its call of factor() when every level occurs
# and the factor carries nothing else (that call then gives the factor itself back).
used_levels <- function(f) {
  lev <- levels(f)
  plain <- all(names(attributes(f)) %in% c("levels", "class")) &&
    (identical(class(f), "factor") || identical(class(f), c("ordered", "factor")))
  if (plain && !anyNA(lev) && !anyDuplicated(lev) &&
      all(tabulate(unclass(f), length(lev)) > 0L)) {
    return(f)
  }
  droplevels(f)
}

# The design of model.matrix() (its intercept column left out) when every term of
# `Xterms` is a single numeric variable, each a column of its own: the columns of the
# frame `mf` as they are, without model.matrix()'s copies of the frame. NULL for any
# other design (factors, logical or character variables, matrix terms such as ns(),
# interactions), which model.matrix() builds.
numeric_design <- function(Xterms, mf) {
  labels <- attr(Xterms, "term.labels")
  if (!length(labels) || any(attr(Xterms, "order") != 1L)) return(NULL)
  # every variable is a term or an offset, and every one numeric: model.matrix()
  # then sets no contrasts
  vars <- as.list(attr(Xterms, "variables"))[-1L]
  off <- attr(Xterms, "offset")
  if (length(vars) != length(labels) + length(off) + (attr(Xterms, "response") > 0L)) {
    return(NULL)
  }
  cols <- match(c(labels, vapply(vars[off], deparse1, "")), names(mf))
  if (anyNA(cols)) return(NULL)
  plain <- vapply(cols, function(j) {
    v <- .subset2(mf, j)
    is.numeric(v) && is.null(dim(v)) && (!is.object(v) || identical(class(v), "AsIs"))
  }, NA)
  if (!all(plain)) return(NULL)
  # the columns joined in one vector (an assignment X[, j] <- v forms an index vector
  # of the rows for each column)
  X <- unlist(lapply(cols[seq_along(labels)], function(j) as.double(.subset2(mf, j))),
              use.names = FALSE)
  dim(X) <- c(nrow(mf), length(labels))
  dimnames(X) <- list(row.names(mf), labels)
  X
}

# The variables and terms of a special (strata() or cluster()), which may not enter an
# interaction.
special_terms <- function(Terms, special) {
  st <- survival::untangle.specials(Terms, special, 1)
  fac <- attr(Terms, "factors")
  uses <- which(colSums(fac[st$vars, , drop = FALSE] > 0) > 0)
  if (any(!uses %in% st$terms)) {
    stop(special, "() cannot enter an interaction in a velmora formula", call. = FALSE)
  }
  st
}

# Covariates that are constant or linear combinations of others are dropped, with a
# warning, as the Cox model cannot estimate them. `Xc` is the design centred at
# `centre`, `means` its column means over all rows. A column is constant when its
# centred sum of squares is below (1e-12)^2 times its uncentred one (rounding of the
# centre); the others are checked for collinearity by a QR decomposition, which is run
# only when the smallest eigenvalue of their correlation matrix says that some may
# be collinear. A column within 1e-7 of the span of the others, relative to its
# length, is aliased: the information is then singular in double precision (at 1e-8
# the fit did not converge, reporting coefficients of 5.6e5 with an SE of 0.005; at
# 1e-9 it stopped on an internal error); coxph drops columns within about 1e-6.
# Returns the logical vector of aliased columns.
find_aliased <- function(Xc, means, centre) {
  if (!ncol(Xc)) return(stats::setNames(logical(), character()))
  n <- nrow(Xc)
  G <- crossprod(Xc)
  ss <- diag(G)
  raw <- ss + 2 * centre * n * (means - centre) + n * centre^2
  aliased <- !(ss > 1e-24 * raw)
  keep <- which(!aliased)
  if (length(keep) > 1L) {
    s <- sqrt(ss[keep])
    low <- min(eigen(G[keep, keep] / outer(s, s), symmetric = TRUE,
                     only.values = TRUE)$values)
    if (!(low > 1e-6)) {
      q <- qr(Xc[, keep, drop = FALSE], tol = 1e-7)
      if (q$rank < length(keep)) {
        aliased[keep[q$pivot[seq.int(q$rank + 1L, length(keep))]]] <- TRUE
      }
    }
  }
  names(aliased) <- colnames(Xc)
  aliased
}

# Subsetting terms drops offset() from their variables but not from their predvars, and
# model.frame() then refuses them: give `sub` the predvars of its own variables, taken
# from the full terms (which keep data-dependent forms such as the knots of ns()).
keep_predvars <- function(sub, full) {
  pv <- attr(full, "predvars")
  if (is.null(pv)) return(sub)
  full_vars <- as.list(attr(full, "variables"))[-1L]
  sub_vars <- as.list(attr(sub, "variables"))[-1L]
  # the same expression (identical() is cheap); a variable whose term labels were
  # deparsed and parsed again by the subsetting may differ in its last digits, and is
  # matched by its deparsed text
  at <- match_exprs(sub_vars, full_vars)
  if (anyNA(at)) {
    at[is.na(at)] <- match(vapply(sub_vars[is.na(at)], deparse1, ""),
                           vapply(full_vars, deparse1, ""))
  }
  attr(sub, "predvars") <- as.call(c(list(quote(list)), as.list(pv)[-1L][at]))
  sub
}

# The position in the list of expressions `full` of each expression of `sub` (the
# first identical one), NA where there is none.
match_exprs <- function(sub, full) {
  vapply(sub, function(v) {
    for (k in seq_along(full)) if (identical(v, full[[k]])) return(k)
    NA_integer_
  }, 1L)
}
