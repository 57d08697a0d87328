#' Control settings of a velmora fit
#'
#' Settings of the iterative fit and of the automatic choice of the smoothing weight.
#'
#' The estimate comes from a joint projected Newton method on the regression and basis
#' coefficients (each step halved until the penalized log-likelihood does not fall),
#' stopped when its step (the largest change of a regression coefficient, or of a
#' basis coefficient relative to the largest one) is below \code{tol / 100}; the
#' automatic choice of the smoothing weight repeats it at up to \code{smooth_max_iter}
#' weights. A fit with covariates, without case weights or rows censored in an
#' interval and with at most two strata then takes a last pass of the compiled fit
#' from that estimate, which alternates a Newton step for the regression coefficients
#' and a multiplicative-iterative step for the basis coefficients, each followed by a
#' line search that divides the step by \code{step_div} until the penalized
#' log-likelihood no longer falls, and stops when the largest absolute change of any
#' coefficient is below \code{tol} or after \code{max_iter} passes (from the Newton
#' estimate it usually stops at once, and \code{summary()} reports 0 iterations).
#' Basis coefficients are held at or above \code{theta_min} (a small positive floor
#' keeps the hazard positive).
#'
#' @param tol positive convergence tolerance on the largest absolute parameter change.
#' @param max_iter positive whole number (at most \code{.Machine$integer.max}), the
#'   iteration limit of the last pass of the compiled fit.
#' @param step_div number of at least 1.1, the divisor of a step in the line search
#'   (a search divides a step at most 501 times, so a divisor closer to 1 could not
#'   shorten it enough).
#' @param theta_min small positive floor of the basis coefficients.
#' @param smooth_tol relative tolerance on the smoothing weight kappa = lambda /
#'   (1 - lambda) in its automatic choice.
#' @param smooth_max_iter positive whole number, the maximum number of estimates, at
#'   successive smoothing weights,
#'   in the automatic choice of the smoothing weight.
#' @param smooth_margin non-negative number: the automatic choice takes the smoothing
#'   weight below the maximiser of the approximate log marginal likelihood (less
#'   smoothing) where that criterion has fallen by \code{smooth_margin} below its
#'   maximum (see \code{\link{velmora}}, section "Smoothing weight"); 0 takes the
#'   maximiser itself. Above 100 events the fit multiplies it by 100 over the
#'   number of events, unless the hazard is highest at the origin.
#' @param onset logical: with right-censored data, more than 5 events in a stratum
#'   and the default knots, the spline of the stratum starts just before its first
#'   event when the time at risk before it is too long for a hazard that is flat from
#'   the origin, and the hazard is 0 before it (see \code{\link{velmora}}, section "Basis");
#'   \code{FALSE} starts every spline at the origin.
#' @param smooth_keep_floor logical: \code{TRUE} keeps the basis coefficients held at
#'   the floor in the criterion of the smoothing weight (in the penalty and the
#'   penalized information, without their cross terms with the regression
#'   coefficients), which makes it continuous in the weight as coefficients reach or
#'   leave the floor; \code{FALSE} (the default) leaves them out, and the criterion
#'   steps each time that set changes. The reported edf counts the free coefficients
#'   either way.
#' @param threads number of threads for the passes over the rows in the estimation
#'   (1 by default). It is capped by the OpenMP thread limit (\code{OMP_THREAD_LIMIT});
#'   results are identical for any number of threads.
#' @return A list of class \code{"velmora_control"}.
#' @examples
#' velmora_control(tol = 1e-8)
#' @export
velmora_control <- function(tol = 1e-7, max_iter = 1000L, step_div = 2,
                            theta_min = 1e-10, smooth_tol = 0.01,
                            smooth_max_iter = 30L, smooth_margin = 0.5,
                            threads = 1L, onset = TRUE, smooth_keep_floor = FALSE) {
  check_number(tol, "tol", lower = 0, strict = TRUE)
  check_count(max_iter, "max_iter")
  # A line search divides the step at most 501 times: a divisor close to 1 never
  # shortens a bad step (1.1^501 is about 1e20) and only makes each search long.
  check_number(step_div, "step_div", lower = 1.1)
  check_number(theta_min, "theta_min", lower = 0, strict = TRUE)
  if (theta_min >= 1e-3) stop("`theta_min` must be a small floor, below 1e-3", call. = FALSE)
  check_number(smooth_tol, "smooth_tol", lower = 0, strict = TRUE)
  check_count(smooth_max_iter, "smooth_max_iter")
  check_number(smooth_margin, "smooth_margin", lower = 0)
  check_flag(onset, "onset")
  check_flag(smooth_keep_floor, "smooth_keep_floor")
  check_count(threads, "threads")
  structure(list(tol = as.numeric(tol), max_iter = as.integer(max_iter),
                 step_div = as.numeric(step_div), theta_min = as.numeric(theta_min),
                 smooth_tol = as.numeric(smooth_tol),
                 smooth_max_iter = as.integer(smooth_max_iter),
                 smooth_margin = as.numeric(smooth_margin),
                 onset = as.logical(onset), threads = as.integer(threads),
                 smooth_keep_floor = smooth_keep_floor),
            class = "velmora_control")
}

# TRUE or FALSE.
check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop("`", name, "` must be TRUE or FALSE", call. = FALSE)
  }
  invisible(TRUE)
}

# A positive whole number that fits in R's integer type.
check_count <- function(x, name) {
  check_number(x, name, lower = 1, upper = .Machine$integer.max)
  if (x != round(x)) stop("`", name, "` must be a whole number", call. = FALSE)
  invisible(TRUE)
}

# match.arg() with an error that names the argument: `arg` (partly) matching one of
# `choices`, or the first of them when `arg` is the whole default. Without
# `choices`, the default of the calling function's formal argument of that name.
match_choice <- function(arg, choices, name = deparse(substitute(arg))) {
  if (missing(choices)) {
    caller <- sys.parent()
    choices <- eval(formals(sys.function(caller))[[name]], envir = sys.frame(caller))
  }
  if (identical(arg, choices)) return(arg[1L])
  i <- if (is.character(arg) && length(arg) == 1L && !is.na(arg)) {
    pmatch(arg, choices, nomatch = 0L)
  } else {
    0L
  }
  if (i == 0L) {
    stop("`", name, "` must be one of ", paste0("\"", choices, "\"", collapse = ", "),
         call. = FALSE)
  }
  choices[i]
}

check_number <- function(x, name, lower = -Inf, upper = Inf, strict = FALSE) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x)
  if (ok) ok <- if (strict) x > lower else x >= lower
  if (ok) ok <- x <= upper
  if (!ok) {
    rel <- if (strict) "greater than" else "at least"
    bound <- if (is.finite(lower)) paste(" number", rel, format(lower)) else " number"
    if (is.finite(upper)) bound <- paste(bound, "and at most", format(upper))
    stop("`", name, "` must be a single finite", bound, call. = FALSE)
  }
  invisible(TRUE)
}

# The settings of velmora_control() with its defaults, formed once.
default_control <- velmora_control()
