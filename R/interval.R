# Interval-censored data: responses Surv(left, right, type = "interval2") and
# Surv(time, time2, event, type = "interval"), rows of which may be exact, right-
# censored, left-censored or censored in an interval (L, R].
#
# The model is the one of right-censored data: the hazard of row i is
# h0(t) exp(x_i'beta + o_i) with h0 = psi' theta. With u = exp(eta) and S(t) =
# exp(-H0(t) u), row i contributes to the log-likelihood
#   exact at t:            log h0(t) + eta - H0(t) u
#   right-censored at L:   -H0(L) u
#   in (L, R]:             log(S(L) - S(R)) = -H0(L) u + log(1 - exp(-(H0(R) - H0(L)) u))
# (left-censored rows have L = 0). The increment H0(R) - H0(L) is (Psi(R) - Psi(L))'
# theta, so S(L) - S(R) is formed without cancellation.
#
# The fit is velmora_fit() itself: a row censored in an interval is a likelihood type
# of the compiled engine (src/engine/interval_row.h), which finds the estimate at a
# fixed smoothing weight (the joint projected Newton method with the observed
# information, theta at its floor held there), chooses the smoothing weight and
# forms the final information and per-row scores (covariance.R, robust.R). Exact and
# right-censored rows enter as they do in a right-censored fit, so exact data written
# as intervals of zero width give that fit.
#
# Basis: knots at quantiles of the midpoints of the finite intervals (the times of
# exact rows), on [0, largest finite end of a row with an event], so that exact rows
# give the basis of a right-censored fit of the same data.

# Rows of an interval response that cannot be fitted, named by the row names of the
# model frame: an error. Surv() marks an interval whose right end lies below its left
# end with a missing status.
interval_check_frame <- function(mf) {
  resp <- attr(stats::terms(mf), "response")
  Y <- if (resp > 0L) mf[[resp]]
  if (!inherits(Y, "Surv") || attr(Y, "type") != "interval") return(invisible(NULL))
  rows <- row.names(mf)
  t1 <- Y[, "time1"]
  t2 <- Y[, "time2"]
  s <- Y[, "status"]
  bad <- is.na(s) & !is.na(t1)
  if (any(bad)) {
    stop("the right end of the interval is smaller than its left end in row(s) ",
         na_rows(bad, rows), " of the data", call. = FALSE)
  }
  # (rows with a missing end are left to the na.action)
  neg <- !is.na(s) & (t1 < 0 | (s == 3 & t2 < 0))
  neg[is.na(neg)] <- FALSE
  if (any(neg)) {
    stop("interval end points must not be negative (row(s) ", na_rows(neg, rows),
         " of the data)", call. = FALSE)
  }
  empty <- !is.na(s) & ((s == 3 & t2 <= t1) | (s == 2 & t1 <= 0))
  empty[is.na(empty)] <- FALSE
  if (any(empty)) {
    stop("the interval (L, R] is empty (R equal to L, or a left-censored time of 0) ",
         "in row(s) ", na_rows(empty, rows), " of the data", call. = FALSE)
  }
  invisible(NULL)
}

# A stratum (or the data) whose rows are all left-censored, each event known only to
# come before its inspection, has no estimate: its likelihood, the product of 1 -
# S(R_i | x_i), rises towards 1 as the baseline hazard grows without bound, whatever
# the coefficients (rows right-censored at 0 add nothing to it). `iv` as
# interval_response() returns it, `sidx` and `slev` the strata of the rows (slev
# NULL: one stratum).
interval_check_strata <- function(iv, sidx, slev) {
  some <- tabulate(sidx[iv$kind == 1L | iv$left > 0], max(1L, length(slev))) > 0L
  if (all(some)) return(invisible(NULL))
  where <- if (is.null(slev)) "every row of the data is" else paste0(
    "every row of stratum ", paste0("\"", utils::head(slev[!some], 5L), "\"",
                                    collapse = ", "), " is")
  stop(where, " left-censored (the event before its inspection): the likelihood ",
       "grows without bound as the baseline hazard does, and says nothing of the ",
       "regression coefficients; at least one row needs an exact time or a left end ",
       "above 0", call. = FALSE)
}

# The end points of an interval response: left (0 for left-censored rows), right (Inf
# for right-censored rows, the time itself for exact rows), the kind of each row (0
# right-censored, 1 exact, 2 left-censored, 3 in an interval), and one representative
# time per row (the exact time, the censoring time, or the midpoint of the interval)
# with the event indicator, for the methods that need one time per row.
interval_response <- function(Y) {
  kind <- as.integer(Y[, "status"])
  t1 <- as.numeric(Y[, "time1"])
  t2 <- as.numeric(Y[, "time2"])
  left <- ifelse(kind == 2L, 0, t1)
  right <- ifelse(kind == 0L, Inf, ifelse(kind == 3L, t2, t1))
  kind[kind == 3L & !is.finite(right)] <- 0L
  kind[kind == 3L & left == 0] <- 2L
  time <- ifelse(kind == 0L | kind == 1L, left, (left + right) / 2)
  list(left = left, right = right, kind = kind, time = time,
       status = as.integer(kind != 0L))
}

# The span of the basis of a stratum with rows `rows` and event rows `ev`: the
# spline ends at the last finite end of a row with an event (as at the last event
# time for right-censored data; the hazard is held beyond it), and the follow-up at
# the last finite end of any row. Exact rows written as intervals give the span of
# the right-censored fit of the same data.
interval_span <- function(iv, rows, ev) {
  ends <- c(iv$left[ev], iv$right[ev])
  all_ends <- c(iv$left[rows], iv$right[rows])
  c(max(ends[is.finite(ends)]), max(all_ends[is.finite(all_ends)]))
}

# The compact basis rows of the likelihood (see basis_values()) and the row types of
# the engine: Psi(left) in Psi (the exact time for exact rows, 0 for left-censored
# ones), in psi the hazard basis at the time of an exact row and the increment
# Psi(right) - Psi(left) of a row censored in an interval (type 1). `type` is NULL
# when no row is censored in an interval: the rows are then those of a right-censored
# fit of the same data.
interval_basis_rows <- function(basis, iv, stratum, threads = 1L) {
  bv <- basis_values(basis, iv$left, stratum, compact = TRUE, threads = threads)
  int <- which(iv$kind >= 2L)
  if (length(int)) {
    br <- basis_values(basis, iv$right[int], stratum[int], compact = TRUE,
                       threads = threads)
    bv$psi[int, ] <- br$Psi - bv$Psi[int, , drop = FALSE]
    # an interval far narrower than the distance of its ends from the origin: the
    # difference of the integrated basis at its ends keeps only the digits they do
    # not share, so the increment is taken as the integral of the hazard basis over
    # (left, right] instead (three-point Gauss-Legendre, exact to rounding there)
    near <- int[narrow_intervals(basis, iv$left[int], iv$right[int], stratum[int])]
    if (length(near)) {
      bv$psi[near, ] <- narrow_increment(basis, iv$left[near], iv$right[near],
                                         stratum[near], threads)
    }
    bv$type <- as.integer(iv$kind >= 2L)
  }
  bv
}

# Which intervals (left, right] are narrow: width at most 1e-6 of the distance of the
# left end from the origin of the row's stratum and of the stratum's span, where the
# rounding of the difference Psi(right) - Psi(left) (relative 1e-16 / width) exceeds
# the error of the quadrature of the smooth hazard basis over the interval.
narrow_intervals <- function(basis, left, right, stratum) {
  b <- basis$blocks[if (length(basis$blocks) == 1L) rep.int(1L, length(left)) else stratum]
  lo <- vapply(b, function(x) x$boundary[1L], 1)
  span <- vapply(b, function(x) diff(x$boundary), 1)
  w <- right - left
  which(is.finite(w) & w <= 1e-6 * pmin(left - lo, span))
}

# The increments of the integrated basis over narrow intervals (left, right]: the
# integral of the hazard basis psi by three-point Gauss-Legendre.
narrow_increment <- function(basis, left, right, stratum, threads = 1L) {
  half <- (right - left) / 2
  mid <- left + half
  a <- sqrt(3 / 5)
  at <- function(x) basis_values(basis, x, stratum, compact = TRUE, threads = threads)$psi
  half * (5 / 9 * at(mid - a * half) + 8 / 9 * at(mid) + 5 / 9 * at(mid + a * half))
}

# How many rows of each kind an interval response has.
interval_counts <- function(iv) {
  table(factor(iv$kind, 0:3, c("right", "exact", "left", "interval")))
}

# The negative per-row scores and the per-row share of the penalty gradient (as
# row_scores() returns them) of a fit with rows censored in an interval, from the
# engine (score_products.cpp). prob$cols holds the column sets of the strata.
interval_row_scores <- function(prob, beta, u, kappa, weights = NULL) {
  e <- engine_evaluate(prob, prob$cols, beta, u, kappa, weights, scores = 2)
  wt <- if (is.null(weights)) rep(1, nrow(prob$X)) else weights
  pen <- c(numeric(length(beta)), 2 * kappa * as.vector(var_mult(prob$R, u)))
  list(scores = e$row_scores, share = outer(wt / sum(wt), pen))
}

# The cumulative hazard that the martingale residual status - (this) subtracts: H(t)
# for exact rows, H(L) for right-censored rows (the residual -H(L)), and for a row
# censored in (L, R] the expected H(T) given T in (L, R]: since H(T) is unit
# exponential, H(L) + 1 - D / expm1(D) with D = H(R) - H(L) (the residual D / expm1(D)
# - H(L), the expected martingale residual given the interval). `prob` holds the rows
# of interval_basis_rows() (offsets inside).
interval_expected_cumhaz <- function(prob, beta, theta, cols) {
  u <- if (length(beta)) exp(drop(prob$X %*% beta)) else rep(1, nrow(prob$Psi))
  out <- basis_apply(prob, prob$Psi, theta, cols) * u
  int <- prob$type == 1L
  D <- basis_apply(prob, prob$psi, theta, cols)[int] * u[int]
  out[int] <- 1 + out[int] - ifelse(D > 0, D / expm1(D), 1)
  out
}

# Whether a fit is one of interval-censored data.
is_interval_fit <- function(fit) identical(fit$type, "interval")

# Nonparametric maximum-likelihood (Turnbull) estimate of the survival function from
# intervals (left, right] (right = Inf for right-censored rows, left == right for
# exact times), rows weighted by case weights `weights` (NULL: 1). The estimate puts
# its mass on the innermost intervals (q_j, p_j]: a left end immediately followed, in
# the sorted end points, by a right end. Each row covers a run of consecutive
# innermost intervals, so an EM (self-consistency) step
#   w_j <- weighted mean over rows i covering j of w_j / (sum of w over the run of i)
# costs O(n + J) with cumulative sums. Returns the innermost intervals, their masses
# and the number of (extrapolated) iterations.
turnbull_npmle <- function(left, right, weights = NULL, tol = 1e-8, max_iter = 5000L) {
  n <- length(left)
  cw_row <- if (is.null(weights)) rep(1, n) else weights
  exact <- left == right
  # an exact time t is the interval (t - e, t] with e below any spacing of the data
  lo <- left
  if (any(exact)) {
    pts <- sort(unique(c(left, right[is.finite(right)])))
    gap <- if (length(pts) > 1L) min(diff(pts)) else max(1, abs(pts))
    lo[exact] <- left[exact] - gap / 4
  }
  # sorted end points, right ends before left ends at equal values (half-open
  # intervals (L, R] that meet at a point do not overlap)
  val <- c(lo, right)
  is_right <- c(rep(FALSE, n), rep(TRUE, n))
  o <- order(val, !is_right)
  val <- val[o]
  is_right <- is_right[o]
  k <- which(!is_right[-length(is_right)] & is_right[-1L])
  q <- val[k]
  p <- val[k + 1L]
  J <- length(q)
  # run of innermost intervals covered by each row: q_j >= lo_i and p_j <= right_i
  first <- findInterval(lo, q, left.open = TRUE) + 1L
  last <- findInterval(right, p)
  ok <- first <= last
  first <- first[ok]
  last <- last[ok]
  cw_row <- cw_row[ok]
  # the EM map and the log-likelihood of masses w
  ll <- function(w) {
    cw <- c(0, cumsum(w))
    sum(cw_row * log(cw[last + 1L] - cw[first]))
  }
  em <- function(w) {
    cw <- c(0, cumsum(w))
    inv <- cw_row / (cw[last + 1L] - cw[first])
    add <- numeric(J + 1L)
    r <- rowsum(inv, first, reorder = TRUE)
    add[as.integer(rownames(r))] <- r[, 1L]
    r <- rowsum(-inv, last + 1L, reorder = TRUE)
    idx <- as.integer(rownames(r))
    add[idx] <- add[idx] + r[, 1L]
    w * cumsum(add)[seq_len(J)] / sum(cw_row)
  }
  # EM converges slowly where mass must travel far; squared extrapolation (SQUAREM)
  # of two EM steps, kept only when the likelihood does not fall, is much faster.
  w <- rep(1 / J, J)
  f <- ll(w)
  iter <- 0L
  for (iter in seq_len(max_iter)) {
    w1 <- em(w)
    w2 <- em(w1)
    r <- w1 - w
    v <- w2 - w1 - r
    nv <- sqrt(sum(v * v))
    cand <- w2
    if (nv > 0) {
      a <- -sqrt(sum(r * r)) / nv
      if (a < -1) {
        ext <- pmax(w - 2 * a * r + a * a * v, 0)
        ext <- em(ext / sum(ext))
        fe <- ll(ext)
        if (is.finite(fe) && fe >= ll(w2)) cand <- ext
      }
    }
    done <- max(abs(cand - w)) < tol
    w <- cand
    if (done) break
  }
  list(lower = q, upper = p, mass = w, iter = iter)
}

# The Turnbull estimate of each stratum of an interval fit, as steps for plot():
# survival (or cumulative hazard -log S) at 0 and at the ends of the innermost
# intervals, the drop drawn at their right ends.
turnbull_steps <- function(fit, type) {
  resp <- fit_response(fit)
  lab <- if (is.null(fit$strata_levels)) "fit" else fit$strata_levels
  out <- lapply(seq_along(lab), function(s) {
    rows <- resp$stratum == s
    tb <- turnbull_npmle(resp$left[rows], resp$right[rows], fit$weights[rows])
    S <- 1 - cumsum(tb$mass)
    surv <- c(1, rbind(c(1, S[-length(S)]), S))
    tt <- c(0, rbind(tb$lower, tb$upper))
    fin <- is.finite(tt)
    est <- if (type == "survival") surv[fin] else -log(pmax(surv[fin], 1e-300))
    data.frame(curve = lab[s], time = tt[fin], estimate = est, lower = NA_real_,
               upper = NA_real_)
  })
  do.call(rbind, out)
}

# The time scale u = sqrt(t + tau) - sqrt(tau) takes tau from a low quantile of the
# event times (default_warp()). A row censored in an interval enters that quantile
# with a representative time, the midpoint of its interval ((0 + R) / 2 for a
# left-censored row), which lies far above the event where the hazard is high at the
# origin: most early events are then left-censored and their midpoints are many times
# the true early quantile, so the spline cannot bend towards the origin as the hazard
# does. Here the same quantile is taken from the event-time distribution of a first fit
# (beta, theta: the centred fit on the rows of `prob`; `by_stratum` the rows of each
# stratum, NULL for one stratum): per stratum, F(t) = the
# weighted mean over its rows of 1 - exp(-H0(t) exp(eta_i)), on the span of the
# spline, F(t) / F(end) = q. Returns the time maps of the strata with that tau (from a
# factor of `factor` to one of factor^2 away, a value between the two: interval_tau()),
# or NULL when no stratum's tau is off by more than a factor of
# `factor` (tau sets only the scale of the bend at the origin, and within that factor
# the fit is the same to well inside its standard errors), so that such data keep the
# fit they have. Strata without
# rows censored in an interval keep their map. At most `rows_max` rows of a stratum,
# at evenly spaced ranks of (eta, w), form its F (as for the pilot level of the
# penalty, baseline_level()).
interval_refit_warps <- function(basis, prob, by_stratum, beta, theta, offset = NULL,
                                 weights = NULL, q = 0.01, factor = 2,
                                 rows_max = level_rows) {
  blocks <- basis$blocks
  warps <- lapply(blocks, `[[`, "warp")
  moved <- FALSE
  for (s in seq_along(blocks)) {
    b <- blocks[[s]]
    rows <- if (is.null(by_stratum)) seq_along(prob$status) else by_stratum[[s]]
    if (b$warp$type != "sqrt" || !any(prob$type[rows] == 1L)) next
    eta <- if (!length(beta)) numeric(length(rows)) else if (is.null(by_stratum)) {
      drop(prob$X %*% beta)
    } else {
      drop(prob$X[rows, , drop = FALSE] %*% beta)
    }
    if (!is.null(offset)) eta <- eta + offset[rows]
    w <- if (is.null(weights)) rep(1, length(rows)) else weights[rows]
    if (length(rows) > rows_max) {
      # F takes the rows through (eta, w) alone: those at evenly spaced ranks of
      # (eta, w), the same rows for any order of the data
      keep <- order(eta, w)[unique(round(seq(1, length(rows), length.out = rows_max)))]
      eta <- eta[keep]
      w <- w[keep]
    }
    lo <- b$boundary[1L]
    span <- b$boundary[2L] - lo
    # times from 1e-6 of the span to its end, evenly on the log scale
    grid <- span * 10^seq(-6, 0, length.out = 241L)
    H <- drop(basis_block_eval(b, lo + grid, which = "Psi")$Psi %*% theta[basis$cols[[s]]])
    Fm <- vapply(H, function(h) sum(w * -expm1(-h * exp(eta))), 0)
    if (!(Fm[length(Fm)] > 0)) next
    Fm <- Fm / Fm[length(Fm)]
    j <- which(Fm >= q)[1L]
    tau <- if (j == 1L) grid[1L] else {
      # log-linear between the grid points around the quantile
      f <- (q - Fm[j - 1L]) / (Fm[j] - Fm[j - 1L])
      exp(log(grid[j - 1L]) + f * log(grid[j] / grid[j - 1L]))
    }
    tau <- interval_tau(b$warp$tau, tau, factor)
    if (!is.na(tau)) {
      warps[[s]] <- list(type = "sqrt", tau = tau)
      moved <- TRUE
    }
  }
  if (moved) warps
}

# The time scale's tau from that of the representative times, `rep`, and the first
# fit's quantile `first`, a factor f = max(rep / first, first / rep) apart: NA (keep
# `rep`) for f up to `factor`; beyond, log tau = log rep - a log(rep / first) with a
# = log(f) / log(factor) - 1 rising from 0 to 1, so that tau moves from `rep` to
# `first` as f goes from `factor` to factor^2 and is `first` further out. The time
# scale then does not jump where the two are `factor` apart (log tau is at most 3
# times as steep as log first).
interval_tau <- function(rep, first, factor) {
  lr <- log(rep / first)
  over <- abs(lr) / log(factor) - 1
  if (!(over > 0)) return(NA_real_)
  rep * exp(-min(over, 1) * lr)
}

# Rows censored in an interval in the reduced problem of the smoothing search, when
# they are more than `min_rows` (below, the reduced problem on every row is cheap, and
# the fit is the one on the rows themselves): `max_groups` groups of rows with nearby
# ends. Row i contributes
# w_i log(1 - exp(-u_i D_i'theta)) there, D_i its increment Psi(R_i) - Psi(L_i) and
# u_i = exp(eta_i) at the start beta; a group g stands for its rows with
# c_g log(1 - exp(-E_g'theta)), c_g the sum of their weights and E_g the weighted mean
# of u_i D_i (so that the group's expected count c_g E_g'theta is the sum of its rows'
# exactly). In each stratum (with its share G of `max_groups`) the rows are cut into
# about sqrt(G) runs of equal size by the midpoints of their intervals, and each run
# into as many runs by their widths: the rows of a group have nearby ends, and for
# narrow intervals the term is close to the log of the hazard there, as for grouped
# exact events. The reduced problem only starts the search, which ends on all rows.
# Returns list(E, cnt, stratum) (e_u 1 for each group), or NULL to add every interval
# row by itself.
interval_group_rows <- 10000L
interval_reduced_groups <- function(cb, type, X, beta, weights, interval,
                                    max_groups = reduced_max_groups,
                                    min_rows = interval_group_rows) {
  int <- which(type == 1L)
  if (length(int) <= max(min_rows, max_groups)) return(NULL)
  S <- length(cb$blocks)
  st <- if (is.null(cb$stratum)) rep.int(1L, length(int)) else cb$stratum[int]
  ni <- tabulate(st, S)
  B <- pmax(1L, ceiling(sqrt(max_groups * ni / length(int))))
  # runs of equal size of x within the classes `by` (1..K, k[K] runs each), numbered
  # 1..sum(k) over all classes; rows tied in x are ordered by `...` (the interval,
  # eta, the weight), so that the groups do not depend on the order of the rows
  runs <- function(x, by, k, ...) {
    size <- tabulate(by, length(k))
    o <- order(by, x, ...)
    start <- cumsum(size) - size
    b <- integer(length(x))
    b[o] <- ceiling((seq_along(o) - start[by[o]]) * k[by[o]] / size[by[o]])
    (cumsum(k) - k)[by] + b
  }
  left <- interval$left[int]
  right <- interval$right[int]
  eta <- if (length(beta)) drop(X[int, , drop = FALSE] %*% beta) else numeric(length(int))
  w <- if (is.null(weights)) rep(1, length(int)) else weights[int]
  # B runs per stratum by the midpoints, each cut in B runs by the widths
  mid <- left + right
  wid <- right - left
  tie <- list(if (length(beta)) eta, if (!is.null(weights)) w)
  tie <- tie[!vapply(tie, is.null, NA)]
  first <- do.call(runs, c(list(mid, st, B, wid), tie))
  cell <- do.call(runs, c(list(wid, first, B[rep.int(seq_len(S), B)], mid), tie))
  mid <- wid <- tie <- first <- NULL
  gid <- match(cell, unique(cell))
  ng <- max(gid)
  wu <- w * exp(eta)
  cnt <- native_index_sums(w, gid, ng)
  D <- cb$psi[int, , drop = FALSE]
  E <- vapply(seq_len(ncol(D)), function(j) native_index_sums(wu * D[, j], gid, ng),
              numeric(ng)) / cnt
  list(E = matrix(E, ng), cnt = cnt, stratum = st[match(seq_len(ng), gid)])
}
