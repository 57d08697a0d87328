# Baseline hazard basis: cubic M-splines (with the intercept function, so that the
# hazard may be positive at the origin) and their integrals on the same knots, the
# roughness penalty, and the evaluation at arbitrary times used by the fit and by
# prediction.
#
# One basis "block" describes the baseline of one stratum:
#   knots     interior knots (time unit of the data)
#   boundary  c(lower, upper): the time origin (0, or the earliest entry of the
#             stratum) and its last follow-up time
#   degree    polynomial degree (3 = cubic)
#   m         number of basis functions, length(knots) + degree + 1
#   scale     upper - lower, the time scale factor that makes the penalty unit-free
# The basis of a fit (`fit$basis`) is list(degree, blocks = list of blocks, one per
# stratum in the order of `fit$strata_levels`, cols = list of column indices of each
# block in theta).
#
# Rule outside [lower, upper]:
#   t < lower: psi = 0 and Psi = 0 (no hazard accrues before the origin);
#   t > upper: the hazard is held constant at its value at `upper`, i.e.
#              psi(t) = psi(upper) and Psi(t) = Psi(upper) + psi(upper) * (t - upper).

# Default number of basis functions for a stratum with `d` events: rich enough for
# any sample size (smoothness comes from the penalty), small enough to keep the
# O(n m) passes cheap.
default_basis_size <- function(d, degree = 3L) {
  interior <- min(8L, max(1L, as.integer(floor(d / 10))))
  interior + degree + 1L
}

# Build one block from the event times of a stratum.
#   event_time  observed event times of the stratum
#   lower/upper boundary knots
#   df          number of basis functions (NULL: default_basis_size)
#   knots       interior knots supplied by the user (NULL: quantiles of event times)
basis_block <- function(event_time, lower, upper, df = NULL, knots = NULL,
                        degree = 3L, label = NULL) {
  where <- if (is.null(label)) "" else paste0(" (stratum ", label, ")")
  if (!(upper > lower)) {
    stop("the follow-up of the data", where, " has zero length: the baseline ",
         "hazard cannot be estimated", call. = FALSE)
  }
  if (is.null(knots)) {
    if (is.null(df)) df <- default_basis_size(length(event_time), degree)
    n_int <- df - degree - 1L
    if (n_int < 0L) {
      stop("`df` must be at least ", degree + 1L, " (degree + 1)", call. = FALSE)
    }
    if (n_int > 0L) {
      probs <- seq_len(n_int) / (n_int + 1)
      knots <- unname(stats::quantile(event_time, probs, type = 7, names = FALSE))
      knots <- unique(knots[knots > lower & knots < upper])
      if (length(knots) < n_int) {
        # Heavily tied event times: fall back to the quantiles of the distinct times.
        ut <- sort(unique(event_time))
        cand <- unique(stats::quantile(ut, probs, type = 7, names = FALSE))
        cand <- cand[cand > lower & cand < upper]
        if (length(cand) > length(knots)) knots <- cand
      }
    } else {
      knots <- numeric(0)
    }
  } else {
    if (!is.numeric(knots) || anyNA(knots)) {
      stop("`knots` must be a numeric vector without missing values", call. = FALSE)
    }
    knots <- sort(unique(as.numeric(knots)))
    if (any(knots <= lower | knots >= upper)) {
      stop("`knots` must lie strictly inside the follow-up range", where, ", (",
           format(lower), ", ", format(upper), ")", call. = FALSE)
    }
  }
  list(knots = knots, boundary = c(lower, upper), degree = as.integer(degree),
       m = length(knots) + as.integer(degree) + 1L, scale = upper - lower)
}

# splines2 evaluation inside the boundary (x must lie in [lower, upper]).
mspline_raw <- function(block, x, integral = FALSE, derivs = 0L) {
  out <- splines2::mSpline(x, knots = block$knots, Boundary.knots = block$boundary,
                           degree = block$degree, intercept = TRUE,
                           integral = integral, derivs = derivs)
  # attributes replaced in place: unclass() would wrap the values, and the first
  # write access to the wrapper would copy them
  attributes(out) <- list(dim = c(length(x), block$m))
  out
}

#' Evaluate the baseline basis of one stratum at new times
#'
#' Returns the M-spline values (\code{psi}, the basis of the hazard) and their
#' integrals from the lower boundary (\code{Psi}, the basis of the cumulative hazard).
#' Below the lower boundary both are 0; beyond the upper boundary the hazard is held at
#' its boundary value, so \code{psi} stays at its value at the boundary and \code{Psi}
#' grows linearly.
#' @param block a basis block, an element of \code{fit$basis$blocks}.
#' @param x numeric vector of times.
#' @param which which matrices to return.
#' @return a list with the n x m matrices \code{psi} and/or \code{Psi}.
#' @keywords internal
#' @noRd
basis_block_eval <- function(block, x, which = c("psi", "Psi")) {
  lo <- block$boundary[1L]
  hi <- block$boundary[2L]
  n <- length(x)
  inside <- !is.na(x) & x >= lo & x <= hi
  above <- !is.na(x) & x > hi
  below <- !is.na(x) & x < lo
  out <- list()
  if (all(inside)) {
    if ("psi" %in% which) out$psi <- mspline_raw(block, x)
    if ("Psi" %in% which) out$Psi <- mspline_raw(block, x, integral = TRUE)
    return(out)
  }
  xin <- x[inside]
  if (any(above)) {
    edge_psi <- mspline_raw(block, hi)
    edge_Psi <- mspline_raw(block, hi, integral = TRUE)
  }
  fill <- function(integral) {
    res <- matrix(NA_real_, n, block$m)
    if (any(inside)) res[inside, ] <- mspline_raw(block, xin, integral = integral)
    if (any(below)) res[below, ] <- 0
    if (any(above)) {
      if (integral) {
        res[above, ] <- rep(edge_Psi, each = sum(above)) +
          outer(x[above] - hi, as.vector(edge_psi))
      } else {
        res[above, ] <- rep(edge_psi, each = sum(above))
      }
    }
    res
  }
  if ("psi" %in% which) out$psi <- fill(FALSE)
  if ("Psi" %in% which) out$Psi <- fill(TRUE)
  out
}

#' Evaluate the full (block-diagonal) baseline basis at given times
#'
#' Row i gets the values of the basis of its stratum in that stratum's columns and
#' zeros elsewhere. With \code{start} given (counting-process rows), \code{Psi} is the
#' integral over (start, time], i.e. Psi(time) - Psi(start).
#' @param basis the basis of a fit (\code{fit$basis}).
#' @param time numeric vector of times (the stop times for counting-process rows).
#' @param stratum integer stratum index of each time (1 when unstratified), or NULL.
#' @param start optional numeric vector of entry times.
#' @return list(psi, Psi), each length(time) x total number of basis functions.
#' @keywords internal
#' @noRd
basis_values <- function(basis, time, stratum = NULL, start = NULL) {
  n <- length(time)
  if (is.null(stratum)) stratum <- rep.int(1L, n)
  m_tot <- sum(vapply(basis$blocks, `[[`, integer(1), "m"))
  single <- length(basis$blocks) == 1L
  psi <- if (single) NULL else matrix(0, n, m_tot)
  Psi <- psi
  for (s in seq_along(basis$blocks)) {
    rows <- if (single) seq_len(n) else which(stratum == s)
    if (!length(rows)) next
    blk <- basis$blocks[[s]]
    ev <- basis_block_eval(blk, time[rows])
    if (!is.null(start)) {
      ev$Psi <- ev$Psi - basis_block_eval(blk, start[rows], which = "Psi")$Psi
    }
    if (single) {
      psi <- ev$psi
      Psi <- ev$Psi
    } else {
      cols <- basis$cols[[s]]
      psi[rows, cols] <- ev$psi
      Psi[rows, cols] <- ev$Psi
    }
  }
  list(psi = psi, Psi = Psi)
}

# Gauss-Legendre nodes and weights on [-1, 1] (Golub-Welsch).
gauss_legendre <- function(k) {
  if (k == 1L) return(list(x = 0, w = 2))
  i <- seq_len(k - 1L)
  b <- i / sqrt(4 * i^2 - 1)
  J <- matrix(0, k, k)
  J[cbind(i, i + 1L)] <- b
  J[cbind(i + 1L, i)] <- b
  e <- eigen(J, symmetric = TRUE)
  ord <- order(e$values)
  list(x = e$values[ord], w = 2 * e$vectors[1L, ord]^2)
}

# Roughness penalty of one block: R = scale^5 * integral of psi''(t) psi''(t)' dt over
# the boundary range. psi'' is a piecewise polynomial of degree (degree - 2) between
# knots, so a Gauss-Legendre rule with `degree` nodes per knot interval integrates the
# product exactly. The factor scale^5 (psi'' carries time^-3, dt time^1) makes R, and
# therefore the smoothing weight, free of the time unit.
basis_penalty <- function(block) {
  brk <- c(block$boundary[1L], block$knots, block$boundary[2L])
  gl <- gauss_legendre(max(2L, block$degree))
  half <- diff(brk) / 2
  mid <- (brk[-1L] + brk[-length(brk)]) / 2
  x <- as.vector(outer(gl$x, half) + rep(mid, each = length(gl$x)))
  w <- as.vector(outer(gl$w, half))
  d2 <- mspline_raw(block, x, derivs = 2L)
  R <- crossprod(d2 * sqrt(w)) * block$scale^5
  (R + t(R)) / 2
}

# Penalty of the full basis: block-diagonal in the strata.
basis_penalty_full <- function(basis) {
  m_tot <- sum(vapply(basis$blocks, `[[`, integer(1), "m"))
  R <- matrix(0, m_tot, m_tot)
  for (s in seq_along(basis$blocks)) {
    cols <- basis$cols[[s]]
    R[cols, cols] <- basis_penalty(basis$blocks[[s]])
  }
  R
}

# Assemble the basis of a fit from per-stratum blocks.
basis_assemble <- function(blocks, degree) {
  m <- vapply(blocks, `[[`, integer(1), "m")
  ends <- cumsum(m)
  cols <- lapply(seq_along(m), function(s) seq.int(ends[s] - m[s] + 1L, ends[s]))
  list(degree = as.integer(degree), blocks = blocks, cols = cols)
}
