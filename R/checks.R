# Checks of the data against what the model can estimate, with messages in the
# model's terms.

# Monotone likelihood: when, for example, every event falls in one level of a
# covariate, the likelihood keeps rising as that coefficient grows and has no
# maximum; the coefficient is infinite. The partial-likelihood fit of the start
# values finds this first: its Newton steps do not shrink, so it runs out of
# iterations, says the coefficient "may be infinite", or leaves it out as its
# information vanishes (`lost`: the fitter's NA for a coefficient whose information
# at zero is not singular). A coefficient so flagged whose estimate also multiplies the hazard by
# more than e^5 per standard deviation of its covariate is taken as unbounded, and
# the fit stops naming it: the
# penalized full likelihood does not bound it either (with a covariate that orders
# the event times, the estimate and its standard error only say how far the
# baseline's spline can follow an ever steeper hazard), and any finite value and
# standard error it reported would only say where the iterations stopped. `said`
# holds the fitter's warnings, `X` the design it was given.
stop_if_monotone <- function(beta, X, said, lost = rep(FALSE, length(beta))) {
  if (!length(beta)) return(invisible(NULL))
  beta <- as.numeric(beta)
  flagged <- grep("infinite|did not converge", said, value = TRUE)
  if (!length(flagged) && !any(lost)) return(invisible(NULL))
  idx <- seq_along(beta)
  listed <- regmatches(flagged, regexpr("variable[s]? *[0-9, ]+", flagged))
  if (length(listed) && !any(lost)) {
    named <- as.integer(unlist(regmatches(listed, gregexpr("[0-9]+", listed))))
    idx <- intersect(idx, named)
  }
  size <- abs(beta) * apply(X, 2L, stats::sd)
  size[lost] <- Inf
  size[!is.finite(beta) & !lost] <- NA
  idx <- idx[!is.na(size[idx]) & size[idx] > 5]
  if (!length(idx)) return(invisible(NULL))
  nm <- colnames(X)[idx]
  stop("the likelihood has no maximum: it keeps rising as the coefficient",
       if (length(nm) > 1L) "s", " of ", paste0("`", nm, "`", collapse = ", "),
       " grow", if (length(nm) == 1L) "s", " (monotone likelihood, for example every ",
       "event in one level of a covariate, or a covariate that orders the event ",
       "times), so ", if (length(nm) > 1L) "they are" else
         "it is", " infinite and cannot be estimated (coxph warns that it may be ",
       "infinite); drop or regroup ", if (length(nm) > 1L) "these covariates" else
         "this covariate", call. = FALSE)
}

# Strata the model can give a baseline hazard of their own, checked before anything
# is allocated. Each stratum has its own spline baseline, an incidental parameter per
# stratum: a stratum without events gives it nothing to be estimated from (coxph's
# partial likelihood, which conditions the baselines out, simply gets nothing from
# it); one with a single event cannot fix even a straight-line hazard; and baselines
# from a few events each bias the regression coefficients (with 3 events a stratum,
# by a factor of about 1.6). Stops for the first two, warns for the third, naming
# the strata, and stops when there are `max_small` or more such strata (where the
# bias is the rule and the time of the fit grows with the cube of the number of basis
# coefficients), or when the dense basis (rows times basis functions of all strata)
# would not fit in memory.
check_strata <- function(status, sidx, slev, df, knots, min_events = 10L,
                         max_small = 50L) {
  if (is.null(slev)) return(invisible(NULL))
  d <- tabulate(sidx[status == 1L], length(slev))
  name <- function(k) {
    shown <- paste0("\"", utils::head(slev[k], 5L), "\"", collapse = ", ")
    if (length(k) > 5L) shown <- paste0(shown, " and ", length(k) - 5L, " more")
    paste0("strat", if (length(k) > 1L) "a " else "um ", shown)
  }
  advice <- paste0("coxph(), whose partial likelihood conditions the baselines out, ",
                   "suits strata with few events")
  has <- function(k) if (length(k) > 1L) " have" else " has"
  their <- function(k) if (length(k) > 1L) "their" else "its"
  none <- which(d == 0L)
  if (length(none)) {
    stop(name(none), has(none), " no events: no baseline hazard of ", their(none),
         " own can be estimated, and ", their(none), " rows add nothing to the ",
         "regression coefficients; leave them out (for example with `subset`)",
         call. = FALSE)
  }
  one <- which(d == 1L)
  if (length(one)) {
    stop(name(one), has(one), " a single event: a baseline hazard of ", their(one),
         " own cannot be estimated from it; merge or leave out such strata, or use ",
         advice, call. = FALSE)
  }
  check_basis_memory(length(sidx), d, df, knots)
  few <- which(d < min_events)
  if (length(few) >= max_small) {
    stop(length(few), " strata (", name(few), ") have fewer than ", min_events,
         " events each: baselines estimated per stratum from so few events bias the ",
         "regression coefficients, and so many baselines make the fit slow; ", advice,
         call. = FALSE)
  }
  if (length(few)) {
    warning(name(few), has(few), " fewer than ",
            min_events, " events: a baseline hazard estimated per stratum from so few ",
            "events biases the regression coefficients; ", advice, call. = FALSE)
  }
}

# Stops when the basis values (psi and Psi, and the work arrays of their size) would
# not fit in the memory available. Up to `dense_strata` strata the basis is
# block-diagonal (rows times the basis functions of all strata); beyond, each row
# holds its own stratum's block (rows times the largest block), and the final
# matrices and covariances are kept in blocks (blocks.R), of order strata x k^2 plus
# a few columns per coefficient, whatever the number of strata.
check_basis_memory <- function(n, d, df, knots, have = available_memory()) {
  m <- vapply(seq_along(d), function(s) {
    kn <- if (is.list(knots)) knots[[s]] else knots
    if (!is.null(kn)) length(kn) + 4 else if (!is.null(df)) df else
      default_basis_size(d[s])
  }, numeric(1))
  width <- if (length(d) > dense_strata) max(m) else sum(m)
  cells <- as.double(n) * width
  need <- 8 * (6 * cells + 64 * sum(m) * max(m))
  # the memory available is read only for a basis that could exceed it (below 64 MB
  # reading it would cost more than the check saves)
  if (cells >= 2^31 || (need >= 2^26 && need > have)) {
    count <- function(x) format(x, scientific = FALSE, big.mark = ",")
    stop("the baseline basis of ", count(length(d)), " strata would hold ", count(n),
         " rows x ", count(width), " basis functions (", count(sum(m)), " in all; ",
         "about ", format(signif(need / 2^30, 2)), " GB with its work arrays",
         if (is.finite(have)) paste0(", ", format(signif(have / 2^30, 2)),
                                     " GB available"), "): too many strata for a ",
         "baseline of their own; use fewer strata, or coxph()", call. = FALSE)
  }
  invisible(NULL)
}

# Bytes of memory available to the process (MemAvailable of /proc/meminfo), or Inf
# where that is not known.
available_memory <- function() {
  info <- tryCatch(readLines("/proc/meminfo", n = 5L, warn = FALSE),
                   error = function(e) character())
  line <- grep("^MemAvailable:", info, value = TRUE)
  if (!length(line)) return(Inf)
  as.double(gsub("[^0-9]", "", line)) * 1024
}
