# Baseline hazard basis: cubic M-splines on a warped time scale (with the intercept
# function, so that the hazard may be positive at the origin), their integrals, the
# roughness penalty, and the evaluation at arbitrary times used by the fit and by
# prediction.
#
# The splines live on u = w(t), a monotone map of time with w(lower) = 0:
#   "sqrt": u = sqrt(t - lower + tau) - sqrt(tau),  u'(t) = 1 / (2 sqrt(t - lower + tau))
#   "log":  u = log(1 + (t - lower) / tau),          u'(t) = 1 / (tau + t - lower)
#   "none": u = t - lower,                           u'(t) = 1
# and the hazard is h0(t) = sum_j theta_j M_j(u(t)) u'(t), so that the cumulative
# hazard H0(t) = sum_j theta_j I_j(u(t)) (I_j the integral of M_j) stays exact and
# non-negative for theta >= 0. The roughness penalty acts on g(u) = sum_j theta_j
# M_j(u), the hazard per unit of u; its null space, g linear in u, is for the square
# root the family h0(t) = a + b / sqrt(t - lower + tau): the constant hazard and a
# decreasing power law. The square root stretches the early follow-up, where hazards
# bend most, and tau (a low quantile of the event times) keeps u' finite at the origin.
# The penalty eases where the hazard is high (a crude level from the data, events
# over exposure between the knots: baseline_level(), penalty_weights()), so that a
# hazard rising to a high level at the end of follow-up is not flattened there for the
# sake of the stretches where it is low.
#
# One basis "block" describes the baseline of one stratum:
#   knots     interior knots (time unit of the data)
#   boundary  c(lower, upper): the time origin (0, or the earliest entry of the
#             stratum) and the end of the spline (the last event time)
#   degree    polynomial degree (3 = cubic)
#   m         number of basis functions, length(knots) + degree + 1
#   scale     upper - lower
#   followup  the last follow-up time of the stratum (>= upper): the end of the
#             default grids of the curves
#   warp      list(type, tau): the time map above
#   uknots, uboundary   the knots and boundary on the u scale (uboundary[1] = 0)
#   gap       (when the last events lie beyond a wide gap, tail_gap()) the start of
#             the gap on the u scale, where the knots of the gap begin
#   level     (when the data were given to baseline_level()) the crude level of g in
#             each knot interval, which weighs the penalty there
# The basis of a fit (`fit$basis`) is list(degree, blocks = list of blocks, one per
# stratum in the order of `fit$strata_levels`, cols = list of column indices of each
# block in theta).
#
# Rule outside [lower, upper]:
#   t < lower: psi = 0 and Psi = 0 (no hazard accrues before the origin);
#   t > upper: the hazard is held constant at its value at `upper`, the last event
#              time, i.e. psi(t) = psi(upper) and Psi(t) = Psi(upper) + psi(upper) *
#              (t - upper). Between the last event and the end of follow-up the data
#              say no more than that the hazard is not large, and the spline would
#              otherwise be free to fall to its floor there.

# Default number of basis functions for a stratum with `d` events: rich enough for
# any sample size (smoothness comes from the penalty), small enough to keep the
# O(n m) passes cheap. Up to 8 interior knots, one per 10 events; with the knots
# spread over a sparse stretch (`spread`, spread_knots()), up to 10, one per 10
# distinct event times beyond 8 (from 100): with 8, a hazard with two humps and a
# late plateau was limited by the basis itself at n = 2000 (bench/README.md,
# "Baseline hazard: knots spread over sparse stretches"), while on coarsely recorded
# times more knots than the distinct times support let the hazard gather at the tied
# times and the estimate drift towards Breslow's.
default_basis_size <- function(d, degree = 3L, distinct = d, spread = FALSE) {
  interior <- max(1L, min(8L, floor(d / 10)),
                  if (spread) min(10L, floor(d / 10), floor(distinct / 10)))
  as.integer(interior) + degree + 1L
}

# Time maps: u(t), u'(t) and dt/du as a function of u, all relative to `lower`.
warp_u <- function(warp, x) {
  switch(warp$type, none = x, sqrt = sqrt(x + warp$tau) - sqrt(warp$tau),
         log = log1p(x / warp$tau),
         power = (x + warp$tau)^warp$power - warp$tau^warp$power)
}
warp_du <- function(warp, x) {
  switch(warp$type, none = rep(1, length(x)), sqrt = 0.5 / sqrt(x + warp$tau),
         log = 1 / (warp$tau + x),
         power = warp$power * (x + warp$tau)^(warp$power - 1))
}
warp_dt <- function(warp, u) {
  switch(warp$type, none = rep(1, length(u)), sqrt = 2 * (u + sqrt(warp$tau)),
         log = warp$tau * exp(u),
         power = (u + warp$tau^warp$power)^(1 / warp$power - 1) / warp$power)
}

# The time map of a stratum from its event times (measured from `lower`): tau is a low
# quantile of the event times, so that the map is close to a square root (or power)
# over nearly all of follow-up and u' stays bounded at the origin. `shape` (NULL: the
# square root) is the Weibull shape k of the baseline (pilot_shape()): for k > 1 the
# map is the power p = k / 2 (to 2 decimals, so that rounding errors of the pilot do
# not move it; at most `warp_power_max`), u = (t + tau)^p - tau^p,
# whose penalty's null space, g linear in u, is the hazards a (t + tau)^(p - 1) +
# b (t + tau)^(2p - 1): the Weibull hazard t^(k - 1) itself, as the square root's
# holds the constant and t^(-1/2). A rising hazard is then fitted without bending the
# penalty, where the square root's would have to bend it more the faster the rise.
default_warp <- function(event_time, lower, upper, type = "sqrt", q = 0.01,
                         shape = NULL) {
  x <- event_time - lower
  tau <- quantile7(x[x > 0], q)
  if (!is.finite(tau) || !(tau > 0)) tau <- (upper - lower) / 100
  pw <- if (type != "sqrt" || is.null(shape) || !is.finite(shape)) 0.5 else
    min(max(round(shape / 2, 2), 0.5), warp_power_max)
  if (pw > 0.5) list(type = "power", tau = tau, power = pw) else list(type = type, tau = tau)
}
warp_power_max <- 2

# The time map's power from the shape of the baseline. weibull_shape() is the
# maximum-likelihood Weibull shape k of the stratum with the covariates' linear
# predictor `eta` held fixed: the maximiser of the profile likelihood
#   d log k + (k - 1) sum_events log x_i - d log sum_i w_i e^eta_i (x_i^k - s_i^k)
# over the rows whose time at risk (s_i, x_i] (from the origin) ends after `from`, each
# entering at max(s_i, from); d the (weighted) events. pilot_shape() is the shape over
# the whole follow-up when the hazard clearly still rises after the median event time
# (its shape there well above 1: a power law, a Gompertz or Weibull shape), and at
# most 1, and so the square root, when it does not (a hazard that falls again after a
# hump, log-logistic or lognormal, or one falling throughout). pilot_shape(), the
# fit's pilot, leaves the covariates' effects out (eta NULL; they flatten the apparent shape a
# little, as any heterogeneity does; held at their start values they cost the
# smoothing search more solves, see pilot_shapes() in velmora.R). Above `level_rows`
# rows, on that many evenly spread over the times (a pilot: its precision there is
# far more than the choice needs).
weibull_shape <- function(x, event, s = NULL, weights = NULL, eta = NULL, from = 0,
                          se = FALSE) {
  r <- x > from
  if (!any(r & event)) return(NA_real_)
  w <- if (is.null(weights)) rep(1, sum(r)) else weights[r]
  ew <- if (is.null(eta)) w else w * exp(eta[r] - max(eta[r]))
  er <- event[r]
  lx <- log(x[r])
  sr <- if (is.null(s)) rep(from, sum(r)) else pmax(s[r], from)
  pos <- sr > 0
  ls <- log(pmax(sr, 1e-300))
  d <- as.double(sum(w[er]))
  slx <- sum((w * lx)[er])
  ew <- as.double(ew)
  # d lk + (k - 1) slx - d log(sum(ew (exp(k lx) - pos exp(k ls)))), k = exp(lk), in
  # one compiled pass (the same value to the last bit, without the vectors of the R
  # expression at each step of the search)
  prof <- function(lk) native_weibull_profile(lk, d, slx, ew, lx, pos, ls)
  lk <- stats::optimize(prof, log(pilot_shape_range), maximum = TRUE, tol = 1e-4)$maximum
  if (!se) return(exp(lk))
  # the standard error of log k from the curvature of the profile there
  h <- 1e-3
  curv <- -(prof(lk + h) - 2 * prof(lk) + prof(lk - h)) / h^2
  c(exp(lk), if (curv > 0) 1 / sqrt(curv) else Inf)
}
pilot_shape_range <- c(0.2, 8)
pilot_shape <- function(x, event, s = NULL, weights = NULL) {
  n <- length(x)
  if (n > level_rows) {
    keep <- order(x)[unique(round(seq(1, n, length.out = level_rows)))]
    x <- x[keep]
    event <- event[keep]
    if (!is.null(s)) s <- s[keep]
    if (!is.null(weights)) weights <- weights[keep]
  }
  # the (weighted) median event time
  ev <- which(event & x > 0)
  if (!length(ev)) return(NA_real_)
  # weights that are not whole numbers weigh the rows relative to each other (the
  # evidence of a rise is that of the event rows, whatever the weights' scale); whole
  # numbers count repeated rows
  if (!whole_weights(weights)) weights <- weights / mean(weights[ev])
  o <- ev[order(x[ev])]
  cw <- cumsum(if (is.null(weights)) rep(1, length(o)) else weights[o])
  mid <- x[o[which(cw >= cw[length(cw)] / 2)[1L]]]
  # in units of the median (the shape does not depend on the unit of time, and so
  # neither do the rounding errors of the search)
  x <- x / mid
  if (!is.null(s)) s <- s / mid
  late <- weibull_shape(x, event, s, weights, from = 1, se = TRUE)
  if (!all(is.finite(late))) return(NA_real_)
  # how clearly the hazard still rises after the median: z = log k / se(log k) there;
  # the shape is that of the whole follow-up for z >= 3, 1 (the square root) for
  # z <= 1, and in between the geometric blend, so that a shape near the threshold
  # moves the scale a little, not all the way
  z <- log(late[1L]) / late[2L]
  share <- min(max((z - 1) / 2, 0), 1)
  if (share == 0) return(min(late[1L], 1))
  exp(share * log(weibull_shape(x, event, s, weights)))
}

# The onset of the hazard: where the spline of a stratum starts when its events begin
# well after the origin. The test reads the exposure, the time at risk summed over the
# stratum's rows (times their case weights), E(t) = sum_i w_i min(t_i, t) from the
# origin: were the hazard flat from the origin to the (k + 1)-th event time e_(k+1),
# the events would come as a Poisson process on the scale of E, and the first of them
# would be the smallest of k uniforms on (0, E(e_(k+1))), P(E(e_(1)) / E(e_(k+1)) > r)
# = (1 - r)^k, k = 10, or one less than the number of events when there are fewer.
# Below level `p` the data say the hazard is close to zero before the first event: a
# long stretch with much time at risk and no event, against the time at risk the next
# k events took. (The ratio of the event times alone, the same test when every row is
# at risk throughout, misses it when the risk set shrinks after the first event, as in
# small samples it does by a large share.) A spline from the origin (its first piece
# rising as the penalty's null family, a + b u) would put cumulative hazard there that
# the data rule out; the spline then starts one mean gap of the first k + 1 events
# before the first one, e_(1) - (e_(k+1) - e_(1)) / k, and the hazard is 0 before it.
# With at most `onset_min_events` events the spline starts at the origin; with at most
# `onset_small_events` the level is `onset_level_small`: there the first events are a
# large share of all, a hazard rising from zero at the origin (t^2, Weibull 3) passes
# the usual level in more than a tenth of samples and the onset then cuts off its rise,
# the small level in 1-5 %, while a hazard that starts late and steeply passes the
# small level in nearly every sample of 40 rows or more (1e-5; at 1e-6 the harness's
# hazards rising from zero kept 1-4 more fits in 200 covered at n = 100, and a late
# onset in strata of 20 rows moved in half the samples instead of four in five:
# bench/README.md, "Baseline hazard: the onset of the hazard", "the onset in small
# samples", "the onset from the time at risk").
# Tied event times say that the times are recorded coarsely (in days, or rounded): the
# first event came somewhere in the step of the recording before it, and the test
# takes the time at risk up to e_(1) less that step (`grid`, the smallest gap between
# distinct event times; 0 without ties), so that whole days 1 and 2 (E = 0 before day
# 0) never move the spline, and the spline starts at least one step before e_(1).
# `first`, `last`: e_(1) and e_(k+1) from the origin, `d` the number of events,
# `ratio` E(e_(1) - grid) / E(e_(k+1)), vectors over strata.
onset_events <- 10L
onset_level <- 0.001
onset_min_events <- 5
onset_small_events <- 100
onset_level_small <- 1e-5
onset_time <- function(first, last, d, ratio, grid = 0, k = pmin(onset_events, d - 1),
                       p = onset_level) {
  p <- ifelse(d > onset_small_events, p, pmin(p, onset_level_small))
  on <- d > onset_min_events & first > grid & last > first & is.finite(ratio) &
    (1 - ratio)^k < p
  ifelse(on, pmax(first - pmax((last - first) / k, grid), 0), 0)
}
# onset_time() of one stratum from its event times x (each repeated by a whole case
# weight, weighted_events(), as the repeated rows would be), measured from its origin,
# and the follow-up times and case weights of its rows (NULL: the rows are the events,
# each of weight 1); `p` the level of larger samples. The time at risk up to t <=
# e_(k+1) is t times the total weight less, for the rows that end before e_(k+1), the
# part of (0, t] after their end; the step of the recording is looked for only when the
# test passes without it (with it, the time at risk before the first event is less).
event_onset <- function(x, time = NULL, weights = NULL, p = onset_level) {
  d <- length(x)
  if (d <= onset_min_events) return(0)
  k <- min(onset_events, d - 1L)
  e <- sort.int(x, partial = seq_len(k + 1L))[seq_len(k + 1L)]
  if (is.null(time)) time <- x
  early <- which(time < e[k + 1L])
  te <- time[early]
  we <- if (!is.null(weights)) weights[early]
  total <- if (is.null(weights)) length(time) else sum(weights)
  exposure <- function(t) {
    after <- pmax(t - te, 0)
    t * total - (if (is.null(we)) sum(after) else sum(we * after))
  }
  at <- function(grid) {
    onset_time(e[1L], e[k + 1L], d, exposure(e[1L] - grid) / exposure(e[k + 1L]),
               grid, k, p)
  }
  out <- at(0)
  if (out > 0 && (grid <- recording_step(x)) > 0) out <- at(grid)
  out
}
# The step at which event times are recorded: the smallest gap between distinct
# values of x when some are tied, 0 when none are (continuous times recorded to a few
# digits tie in large samples too, with a step far below the gaps between events).
recording_step <- function(x) {
  g <- diff(if (is.unsorted(x)) sort.int(x, method = "radix") else x)
  if (!length(g) || all(g > 0)) return(0)
  g <- g[g > 0]
  if (length(g)) min(g) else 0
}

# Whether the crude level of a block (baseline_level()) says the hazard falls from the
# origin: highest in the first knot interval, above its geometric mean over the
# intervals. Such a hazard takes tau of the time map at the `falling_tau_q` quantile of
# the event times instead of the 1 % (the null family of the penalty, a + b /
# sqrt(t + tau), then closer to a power law unbounded at the origin: measured,
# bench/README.md, "Baseline hazard: tau of a hazard falling from the origin"); the
# smoothing margin keeps its full size for it (fit_margin()).
falling_tau_q <- 0.002
level_falling <- function(lv) {
  length(lv) > 1L && all(is.finite(lv) & lv > 0) && lv[1L] > exp(mean(log(lv)))
}

# Build one block from the event times of a stratum.
#   event_time  observed event times of the stratum
#   lower/upper boundary knots
#   df          number of basis functions (NULL: default_basis_size)
#   knots       interior knots supplied by the user (NULL: quantiles of the warped
#               event times, spread over the follow-up with `spread`: knot_quantiles())
#   warp        the time map, list(type, tau) (NULL: default_warp)
#   followup    the last follow-up time (NULL: upper)
#   origin      the time origin of the stratum's curves (NULL: lower), below lower when
#               the spline starts at the onset of the hazard (event_onset())
basis_block <- function(event_time, lower, upper, df = NULL, knots = NULL,
                        degree = 3L, label = NULL, warp = NULL, followup = NULL,
                        origin = NULL, spread = FALSE) {
  where <- if (is.null(label)) "" else paste0(" (stratum ", label, ")")
  if (!(upper > lower)) {
    stop("the follow-up of the data", where, " has zero length: the baseline ",
         "hazard cannot be estimated", call. = FALSE)
  }
  # (tau from the origin: the bend of the map at the onset of the hazard is that of the
  # early events, not of the few after the onset)
  if (is.null(warp)) warp <- default_warp(event_time, min(lower, origin), upper)
  ue <- warp_u(warp, event_time - lower)
  ub <- c(0, warp_u(warp, upper - lower))
  gap <- NULL
  if (is.null(knots)) {
    explicit_df <- !is.null(df)
    if (!explicit_df) {
      df <- default_basis_size(length(event_time), degree,
                               if (spread) length(unique(event_time)), spread)
    }
    n_int <- df - degree - 1L
    if (n_int < 0L) {
      stop("`df` must be at least ", degree + 1L, " (degree + 1)", call. = FALSE)
    }
    # a wide gap before the last few events: the knots of the bulk from its own events
    # (`df` functions, or the default number for its events), and knots of their own
    # at the start of the gap on top (tail_knots())
    gap <- tail_gap(ue)
    if (is.null(gap) && far_followup(ue, warp, lower, upper, followup)) {
      # the spline reaches the last follow-up time, the gap after the last event with
      # knots of its own (far_followup())
      gap <- ub[2L]
      upper <- followup
      ub[2L] <- warp_u(warp, upper - lower)
    }
    if (!is.null(gap)) {
      ue <- ue[ue <= gap]
      if (!explicit_df) {
        n_int <- default_basis_size(length(ue), degree, if (spread) length(unique(ue)),
                                    spread) - degree - 1L
      }
    }
    bulk_end <- if (is.null(gap)) ub[2L] else gap
    if (n_int > 0L) {
      probs <- seq_len(n_int) / (n_int + 1)
      uk <- if (spread) {
        knot_quantiles(ue, rep(1L, length(ue)), 1L, bulk_end, probs, rep(1L, n_int))
      } else {
        quantile7(ue, probs)
      }
      uk <- unique(uk[uk > ub[1L] & uk < bulk_end])
      if (length(uk) < n_int) {
        # Heavily tied event times: fall back to the quantiles of the distinct times.
        ut <- sort(unique(ue))
        cand <- unique(quantile7(ut, probs))
        cand <- cand[cand > ub[1L] & cand < bulk_end]
        if (length(cand) > length(uk)) uk <- cand
      }
    } else {
      uk <- numeric(0)
    }
    if (!is.null(gap)) uk <- c(uk, tail_knots(gap, n_int))
    knots <- lower + warp_time(warp, uk)
  } else {
    if (!is.numeric(knots) || anyNA(knots)) {
      stop("`knots` must be a numeric vector without missing values", call. = FALSE)
    }
    knots <- sort(unique(as.numeric(knots)))
    if (any(knots <= lower | knots >= upper)) {
      stop("`knots` must lie strictly inside the range of the spline", where, ", (",
           format(lower), ", ", format(upper), "), from its start to the last ",
           "event time", call. = FALSE)
    }
    uk <- warp_u(warp, knots - lower)
  }
  out <- list(knots = knots, boundary = c(lower, upper), degree = as.integer(degree),
              m = length(knots) + as.integer(degree) + 1L, scale = upper - lower,
              followup = max(upper, followup), warp = warp, uknots = uk, uboundary = ub,
              origin = min(lower, origin))
  if (!is.null(gap)) out$gap <- gap
  out
}

# A wide gap before the last few event times. When the spline has to reach an event
# (or a few) far beyond the others, its last knot interval spans the whole gap: the
# last basis functions spread their mass over it, and the hazard over the bulk of the
# data bends to what the far events ask of the gap (coxph's estimate does not move:
# the risk set of such an event holds itself alone). tail_gap() finds, among the last
# gaps between the warped event times `ue` (one gap per 20 events, at most
# `tail_gap_events`: tail_gap_count(); none below `tail_gap_min` events), the first
# one longer than the whole stretch from the origin to its start, and returns that
# start (NULL: none). On the square-root scale the gap's end is then at more than 4
# times its start, in time.
tail_gap_events <- 5L
tail_gap_min <- 20L
# The rule of a wide gap on the u scale: the stretch (start, end] longer than the one
# from the start of the spline to `start` (tail_gap(), strata_tail_gap(),
# far_followup() and its twin in strata_blocks()).
wide_gap <- function(start, end) start > 0 & end - start > start
tail_gap <- function(ue) {
  d <- length(ue)
  if (d < tail_gap_min) return(NULL)
  k <- tail_gap_count(d) + 1L
  top <- if (!is.unsorted(ue)) ue[(d - k + 1L):d] else sort(ue, partial = d - k + 1L)[(d - k + 1L):d]
  if (is.unsorted(top)) top <- sort(top)
  lo <- top[-k]
  wide <- which(wide_gap(lo, top[-1L]))
  if (length(wide)) lo[wide[1L]] else NULL
}

# The number of last gaps that tail_gap() looks at among `d` event times: one for each
# 20 events, at most `tail_gap_events` (with few events a gap as long as the stretch
# before it comes by chance: with 12 exponential event times, one stratum in eight).
tail_gap_count <- function(d) pmin(tail_gap_events, d %/% 20L)

# Whether the last follow-up time lies far beyond the last event: the gap between them
# (u scale) longer than the stretch from the origin to the last event, with at least
# `tail_gap_min` events. The hazard is held at its value at the end of the spline
# beyond it, and the subjects followed through such a gap would otherwise pull that
# value, the hazard at the end of the bulk, towards zero (one row censored at 1e5
# beyond events up to 3: h0 at 2.5 at 0.03 of the truth). The spline then reaches the
# last follow-up time and the gap gets the knots of tail_knots(), so that the hazard
# may fall after the last event without the bulk's.
far_followup <- function(ue, warp, lower, upper, followup) {
  if (is.null(followup) || !is.finite(followup) || !(followup > upper) ||
      length(ue) < tail_gap_min) {
    return(FALSE)
  }
  ub <- warp_u(warp, upper - lower)
  wide_gap(ub, warp_u(warp, followup - lower))
}

# Whether tail_gap() finds a gap in the warped event times `ue` of each group `g` in
# 1..S, for all groups from one ordering.
strata_tail_gap <- function(ue, g, S) {
  o <- order(g, ue)
  us <- ue[o]
  cnt <- tabulate(g, S)
  end <- cumsum(cnt)
  out <- logical(S)
  has <- which(cnt >= tail_gap_min)
  for (r in seq_len(tail_gap_events)) {
    has <- has[tail_gap_count(cnt[has]) >= r]
    lo <- us[end[has] - r]
    out[has] <- out[has] | wide_gap(lo, us[end[has] - r + 1L])
  }
  out
}

# Knots at the start `gap` of a wide last gap (u scale, tail_gap()): the gap's start
# and three knots after it, a quarter of the mean spacing of the `n_int` knots of the
# bulk apart. With degree + 1 = 4 knots there, every basis function that is not zero
# before the gap ends within them, so none of the bulk's functions spreads over the
# gap (its hazard stays local), and the gap gets functions of its own: the hazard may
# fall, within a short stretch after the last event of the bulk, to the low level that
# the subjects who lived through the gap show, and rise again at the far events, under
# a light penalty (block_penalty_weights()). With fewer knots or a longer stretch the
# fall starts inside the bulk (measured: bench/README.md, "Baseline hazard: an
# isolated late event"). The knots lie inside the gap (3/4 of the spacing, itself at
# most half the start, is less than the start, which is shorter than the gap).
tail_knot_count <- 4L
tail_knots <- function(gap, n_int) {
  gap + (seq_len(tail_knot_count) - 1L) * gap / (n_int + 1L) / 4
}

# The follow-up range of a block, c(origin, last follow-up time): the default range of
# the curves that the methods tabulate and draw.
block_span <- function(block) {
  c(min(block$boundary[1L], block$origin), max(block$boundary[2L], block$followup))
}

# Coefficients of a block whose hazard is close to 1 per time unit: an M-spline with
# coefficients proportional to the knot spans is constant, so on the warped scale
# coefficients span_j * dt/du (at the centre of the support of M_j) give a hazard close
# to constant in time.
constant_coefficients <- function(blk) {
  k <- blk$degree + 1L
  brk <- c(rep(blk$uboundary[1L], k), blk$uknots, rep(blk$uboundary[2L], k))
  j <- seq_len(blk$m)
  (brk[j + k] - brk[j]) / k * warp_dt(blk$warp, (brk[j + k] + brk[j]) / 2)
}

# Time (from lower) of points u on the warped scale.
warp_time <- function(warp, u) {
  switch(warp$type, none = u, sqrt = (u + sqrt(warp$tau))^2 - warp$tau,
         log = warp$tau * expm1(u),
         power = (u + warp$tau^warp$power)^(1 / warp$power) - warp$tau)
}

# splines2 evaluation on the u scale inside the boundary (u must lie in uboundary).
# `integral` FALSE: the basis (times scale), TRUE: its integral, 2L: both,
# list(psi, Psi), the scale on psi only.
mspline_raw <- function(block, u, integral = FALSE, derivs = 0L, scale = NULL,
                        threads = 1L) {
  b <- block$uboundary
  # (the range of u, not two logical vectors of its length)
  if (!derivs && !anyNA(u) && (!length(u) || (min(u) >= b[1L] && max(u) <= b[2L]))) {
    # the basis and its integral in one compiled pass over the points, row i times
    # scale[i], the rows split over `threads` threads
    what <- if (identical(integral, 2L)) 2L else isTRUE(integral)
    return(.Call(C_mspline_values, as.double(u), as.double(c(b[1L], block$uknots, b[2L])),
                 as.integer(block$degree), what, if (!is.null(scale)) as.double(scale),
                 as.integer(threads)))
  }
  if (identical(integral, 2L)) {
    return(list(psi = mspline_raw(block, u, FALSE, derivs, scale),
                Psi = mspline_raw(block, u, TRUE, derivs)))
  }
  out <- splines2::mSpline(u, knots = block$uknots, Boundary.knots = block$uboundary,
                           degree = block$degree, intercept = TRUE,
                           integral = integral, derivs = derivs)
  # attributes replaced in place: unclass() would wrap the values, and the first
  # write access to the wrapper would copy them
  attributes(out) <- list(dim = c(length(u), block$m))
  if (is.null(scale)) out else out * scale
}

#' Evaluate the baseline basis of one stratum at new times
#'
#' Returns the basis of the hazard (\code{psi}: the M-splines on the warped scale
#' times u'(t)) and of the cumulative hazard (\code{Psi}: their integrals, from the
#' lower boundary). Below the lower boundary both are 0; beyond the upper boundary
#' the hazard is held at its boundary value, so \code{psi} stays at its value at the
#' boundary and \code{Psi} grows linearly.
#' @param block a basis block, an element of \code{fit$basis$blocks}.
#' @param x numeric vector of times.
#' @param which which matrices to return.
#' @return a list with the n x m matrices \code{psi} and/or \code{Psi}.
#' @keywords internal
#' @noRd
basis_block_eval <- function(block, x, which = c("psi", "Psi"), threads = 1L) {
  lo <- block$boundary[1L]
  hi <- block$boundary[2L]
  warp <- block$warp
  # every row at its time held inside the boundary (missing ones at lo); beyond the
  # upper boundary psi stays at its boundary value and Psi grows linearly. The range
  # first: the rows outside it are looked for only when there are any.
  miss <- anyNA(x)
  if (miss) {
    miss <- is.na(x)
    below <- which(!miss & x < lo)
    above <- which(!miss & x > hi)
    xc <- pmin(pmax(replace(x, miss, lo), lo), hi)
  } else {
    rx <- c(min(x), max(x))  # (range() would copy x first)
    below <- if (length(x) && rx[1L] < lo) which(x < lo) else integer()
    above <- if (length(x) && rx[2L] > hi) which(x > hi) else integer()
    xc <- x
    if (length(above)) xc[above] <- hi
    if (length(below)) xc[below] <- lo
  }
  dx <- if (lo == 0) xc else xc - lo  # (x - 0 is x)
  xc <- NULL
  if (warp$type == "sqrt") {
    # the square root once, for the map and for its derivative (warp_u(), warp_du())
    r <- sqrt(dx + warp$tau)
    uc <- r - sqrt(warp$tau)
    du <- if ("psi" %in% which) 0.5 / r
    r <- NULL
  } else {
    uc <- warp_u(warp, dx)
    du <- if ("psi" %in% which && warp$type != "none") warp_du(warp, dx)
  }
  dx <- NULL
  ub <- block$uboundary
  ru <- if (length(uc)) c(min(uc), max(uc)) else ub
  if (!(ru[1L] >= ub[1L] && ru[2L] <= ub[2L])) uc <- pmin(pmax(uc, ub[1L]), ub[2L])
  # the values stay in the list `out` alone, so that the rows set below change them in
  # place (a second name on a matrix would copy it at the first change)
  out <- if (all(c("psi", "Psi") %in% which)) {
    # the basis and its integral in one pass (psi times u'(t), Psi as it is)
    mspline_raw(block, uc, integral = 2L, scale = du, threads = threads)
  } else if ("psi" %in% which) {
    list(psi = mspline_raw(block, uc, scale = du, threads = threads))
  } else {
    list(Psi = mspline_raw(block, uc, integral = TRUE, threads = threads))
  }
  if ("Psi" %in% which) {
    if (length(above)) {
      # the hazard held at its boundary value: a column at a time, no row subsets
      edge <- mspline_raw(block, block$uboundary[2L]) * warp_du(warp, hi - lo)
      dx <- x[above] - hi
      for (j in seq_len(block$m)) out$Psi[above, j] <- out$Psi[above, j] + dx * edge[j]
    }
    if (length(below)) out$Psi[below, ] <- 0
    if (any(miss)) out$Psi[miss, ] <- NA_real_
  }
  if ("psi" %in% which) {
    if (length(below)) out$psi[below, ] <- 0
    if (any(miss)) out$psi[miss, ] <- NA_real_
  }
  out[intersect(c("psi", "Psi"), which)]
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
#' @param compact whether to return the compact layout (see basis_layout_cols()).
#' @return list(psi, Psi), each length(time) x total number of basis functions (x the
#'   largest block with `compact`).
#' @keywords internal
#' @noRd
basis_values <- function(basis, time, stratum = NULL, start = NULL, compact = FALSE,
                         threads = 1L) {
  n <- length(time)
  if (is.null(stratum)) stratum <- rep.int(1L, n)
  m <- vapply(basis$blocks, `[[`, integer(1), "m")
  single <- length(basis$blocks) == 1L
  if (compact && !single) {
    # every stratum's rows in one compiled pass
    out <- basis_strata_eval(basis, time, stratum, threads = threads)
    if (!is.null(out)) {
      if (!is.null(start)) {
        out$Psi <- out$Psi - basis_strata_eval(basis, start, stratum, which = "Psi",
                                               threads = threads)$Psi
      }
      return(out)
    }
  }
  # (the matrices formed only here: the compiled pass above forms its own)
  psi <- if (single) NULL else matrix(0, n, if (compact) max(m) else sum(m))
  Psi <- psi
  # the rows of each stratum in one pass (not one comparison of all rows per stratum)
  by_stratum <- if (!single) split(seq_len(n), factor(stratum, seq_along(basis$blocks)))
  for (s in seq_along(basis$blocks)) {
    rows <- if (single) seq_len(n) else by_stratum[[s]]
    if (!length(rows)) next
    blk <- basis$blocks[[s]]
    ev <- basis_block_eval(blk, time[rows], threads = threads)
    if (!is.null(start)) {
      ev$Psi <- ev$Psi - basis_block_eval(blk, start[rows], which = "Psi", threads = threads)$Psi
    }
    if (single) {
      psi <- ev$psi
      Psi <- ev$Psi
    } else {
      # by linear indices, a column at a time (matrix subscripts cost several times
      # more per element)
      cols <- basis_layout_cols(basis, s, compact)
      for (j in seq_along(cols)) {
        at <- rows + (cols[j] - 1) * as.double(n)
        psi[at] <- ev$psi[, j]
        Psi[at] <- ev$Psi[, j]
      }
    }
  }
  list(psi = psi, Psi = Psi)
}

# basis_block_eval() for the rows of all strata at once, in the compact layout: row i
# holds the basis of block stratum[i] at x[i] in its first m_s of max(m_s) columns,
# zeros beyond. The same arithmetic row by row, the time maps and boundaries taken per
# row (the rows of each type of time map together) and the M-splines of every row in
# one compiled pass (mspline_strata_values). NULL when the blocks differ in degree
# (then a stratum at a time).
basis_strata_eval <- function(basis, x, stratum, which = c("psi", "Psi"),
                              threads = 1L) {
  blocks <- basis$blocks
  types <- vapply(blocks, function(b) b$warp$type, "")
  degree <- blocks[[1L]]$degree
  if (!all(vapply(blocks, function(b) identical(b$degree, degree), NA))) return(NULL)
  type <- if (all(types == types[1L])) types[1L]
  m <- vapply(blocks, `[[`, integer(1), "m")
  k <- max(m)
  bnd <- vapply(blocks, function(b) c(b$boundary, b$uboundary), numeric(4))
  tau <- vapply(blocks, function(b) if (is.null(b$warp$tau)) NA_real_ else b$warp$tau, 0)
  pw <- vapply(blocks, function(b) if (is.null(b$warp$power)) NA_real_ else b$warp$power, 0)
  knots <- lapply(blocks, function(b) as.double(c(b$uboundary[1L], b$uknots,
                                                  b$uboundary[2L])))
  # per-row vectors let go as soon as they are used: the basis itself is n x k twice
  lo <- bnd[1L, stratum]
  hi <- bnd[2L, stratum]
  miss <- is.na(x)
  below <- which(!miss & x < lo)
  above <- which(!miss & x > hi)
  dx <- x[above] - hi[above]
  # the time from the origin, held inside the boundary
  rel <- pmin(pmax(if (any(miss)) replace(x, miss, lo[miss]) else x, lo), hi) - lo
  lo <- hi <- NULL
  want_du <- "psi" %in% which && any(types != "none")
  if (!is.null(type)) {
    warp <- list(type = type, tau = tau[stratum], power = pw[stratum])
    uc <- warp_u(warp, rel)
    du <- if (want_du) warp_du(warp, rel)
  } else {
    # each type of time map on its own rows, the values of each element as above
    uc <- rel
    du <- if (want_du) rep(1, length(rel))
    row_type <- types[stratum]
    for (ty in unique(types)) {
      at <- which(row_type == ty)
      sa <- stratum[at]
      warp <- list(type = ty, tau = tau[sa], power = pw[sa])
      uc[at] <- warp_u(warp, rel[at])
      if (want_du && ty != "none") du[at] <- warp_du(warp, rel[at])
    }
    row_type <- at <- sa <- NULL
  }
  uc <- pmin(pmax(uc, bnd[3L, stratum]), bnd[4L, stratum])
  rel <- warp <- NULL
  what <- if (all(c("psi", "Psi") %in% which)) 2L else "Psi" %in% which
  vals <- .Call(C_mspline_strata_values, as.double(uc), as.integer(stratum), knots,
                as.integer(degree), what, if (!is.null(du)) as.double(du), as.integer(k),
                as.integer(threads))
  uc <- du <- NULL
  out <- if (identical(what, 2L)) vals else if (what) list(Psi = vals) else
    list(psi = vals)
  vals <- NULL
  if ("Psi" %in% which && length(above)) {
    # the hazard held at its boundary value beyond the end of the spline
    S <- length(blocks)
    edge <- .Call(C_mspline_strata_values, as.double(bnd[4L, ]), seq_len(S), knots,
                  as.integer(degree), FALSE, NULL, as.integer(k), 1L) *
      if (!is.null(type)) {
        warp_du(list(type = type, tau = tau, power = pw), bnd[2L, ] - bnd[1L, ])
      } else {
        vapply(seq_len(S), function(s) {
          warp_du(list(type = types[s], tau = tau[s], power = pw[s]), bnd[2L, s] - bnd[1L, s])
        }, 0)
      }
    sa <- stratum[above]
    for (j in seq_len(k)) out$Psi[above, j] <- out$Psi[above, j] + dx * edge[sa, j]
  }
  for (f in names(out)) {
    if (length(below)) out[[f]][below, ] <- 0
    if (any(miss)) {
      # missing in the stratum's own columns only
      im <- which(miss)
      own <- outer(m[stratum[im]], seq_len(k), ">=")
      out[[f]][cbind(rep(im, k)[own], rep(seq_len(k), each = length(im))[own])] <- NA_real_
    }
  }
  out[intersect(c("psi", "Psi"), which)]
}

# The columns of block s in the values of basis_values(): its own columns of the
# block-diagonal basis, or with `compact` the first m_s columns of an n x max(m_s)
# matrix, where each row holds only its own stratum's block (memory n max(m_s)
# instead of n sum(m_s)).
basis_layout_cols <- function(basis, s, compact) {
  if (compact) seq_len(basis$blocks[[s]]$m) else basis$cols[[s]]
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

# The rules of up to 8 nodes, formed once when the package is built (the penalty of
# every fit needs one, and its eigenproblem costs more than the rest of the penalty).
gauss_legendre_rules <- lapply(seq_len(8L), gauss_legendre)

gauss_legendre_rule <- function(k) {
  if (k <= length(gauss_legendre_rules)) gauss_legendre_rules[[k]] else gauss_legendre(k)
}

# Roughness penalty of one block: R = integral of w(s) g''(s) g''(s)' ds over [0, 1],
# with g the M-splines of the block on the u scale mapped to the unit interval, s = u /
# uboundary[2] (M-splines are densities, so the unit-scale basis is uboundary[2] times
# the u-scale one, and R equals uboundary[2]^5 times the integral on the u scale).
# Formed on the unit scale, R does not depend on the time unit and its entries stay
# of order one. The weight w is constant on each knot interval (penalty_weights();
# 1 without a level), and g'' is a piecewise polynomial of degree (degree - 2) between
# knots, so a Gauss-Legendre rule with `degree` nodes per knot interval integrates
# the product exactly. The weights are positive, so the null space is that of the
# unweighted penalty. Rounding can leave eigenvalues of the order of 1e-16 below
# zero; they are set to zero so that R is positive semi-definite.
basis_penalty <- function(block) {
  U <- block$uboundary[2L]
  unit <- list(uknots = block$uknots / U, uboundary = c(0, 1), degree = block$degree,
               m = block$m)
  brk <- c(0, unit$uknots, 1)
  gl <- gauss_legendre_rule(max(2L, block$degree))
  half <- diff(brk) / 2
  mid <- (brk[-1L] + brk[-length(brk)]) / 2
  x <- as.vector(outer(gl$x, half) + rep(mid, each = length(gl$x)))
  w <- as.vector(outer(gl$w, half * block_penalty_weights(block)))
  d2 <- mspline_raw(unit, x, derivs = 2L)
  R <- crossprod(d2 * sqrt(w))
  R <- (R + t(R)) / 2
  e <- check_penalty(R, block)
  if (any(e$values < 0)) {
    R <- e$vectors %*% (pmax(e$values, 0) * t(e$vectors))
    R <- (R + t(R)) / 2
  }
  R
}

# basis_penalty() of every block, with more than `many_strata` blocks (engine.R) in
# one compiled call (penalty_values: the same rule, nodes and weights, the second
# derivatives from the B-spline recursion instead of splines2, the check and the
# eigenvalues below zero as in check_penalty(); the two agree to about 1e-14 of the
# largest entry). A block that fails the check goes through basis_penalty(), which
# says why. With fewer blocks the R computation costs little (0.2 ms a block).
basis_penalties <- function(blocks) {
  degree <- blocks[[1L]]$degree
  if (length(blocks) <= many_strata ||
      !all(vapply(blocks, function(b) identical(b$degree, degree), NA))) {
    return(lapply(blocks, basis_penalty))
  }
  gl <- gauss_legendre_rule(max(2L, degree))
  knots <- lapply(blocks, function(b) {
    as.double(c(0, b$uknots / b$uboundary[2L], 1))
  })
  wts <- lapply(blocks, function(b) {
    as.double(block_penalty_weights(b))
  })
  out <- .Call(C_penalty_values, knots, as.integer(degree), as.double(gl$x),
               as.double(gl$w), wts)
  for (s in which(out$status != 0L)) out$blocks[[s]] <- basis_penalty(blocks[[s]])
  out$blocks
}

# Weights of the penalty on the knot intervals from the level of g there: where the
# level is above its geometric mean over the intervals, the curvature is measured
# relative to the level, (g'' / level)^2, i.e. weight (level / geometric mean)^-2 (at
# least 0.02); elsewhere the weight is 1. Where the hazard is high (a rise to the end
# of follow-up, the peak of a hump) the same absolute curvature is a smaller relative
# change, and the penalty eases there instead of flattening the hazard towards its
# null space. Where the level is low it is not stiffened: near the origin that would
# force the null family (flat or falling from the origin) on a hazard rising from
# zero (measured: bench/README.md, "Baseline hazard: the penalty weighed by the level
# of the hazard"). `level` NULL (or
# of another length, as for knots the data did not see): all 1.
penalty_weight_range <- c(0.02, 1)
# penalty_weights() of the knot intervals of a block, with the weight
# `tail_penalty_weight` on the intervals of a wide gap before the last events (from
# block$gap on, tail_knots()). There the hazard has to fall from the level of the bulk
# to the low level that the subjects who lived through the gap show: with the weight
# of the bulk, that fall would set the one smoothing weight of the stratum, the bulk
# would be undersmoothed and its end pulled down with the gap (measured:
# bench/README.md, "Baseline hazard: an isolated late event").
# The penalty acts on the block's u range taken as (0, 1), so that it does not depend
# on the unit of time: a curvature of g costs (U / gap)^5 more at the end U of a block
# with a gap than at the gap's start, for the same smoothing weight. The weights are
# scaled back to the bulk's range (0, gap), so that the bulk of a block with a gap is
# penalized as it would be without the far events, also where the strata share one
# smoothing weight.
tail_penalty_weight <- 1e-6
block_penalty_weights <- function(block) {
  k <- length(block$uknots) + 1L
  w <- penalty_weights(block$level, k)
  if (!is.null(block$gap)) {
    w[c(0, block$uknots) >= block$gap] <- tail_penalty_weight
    w <- w * (block$gap / block$uboundary[2L])^5
  }
  w
}
penalty_weights <- function(level, k) {
  if (is.null(level) || length(level) != k || !all(is.finite(level) & level > 0)) {
    return(rep(1, k))
  }
  w <- (exp(mean(log(level))) / level)^2
  pmin(pmax(w, penalty_weight_range[1L]), penalty_weight_range[2L])
}

# The crude level of g (the hazard per unit of u) on each knot interval of a block,
# from the data of its stratum with all covariate effects set to zero: the (weighted)
# events in the interval over the (weighted) exposure there, on the u scale, with 1 %
# of the mean count per interval added so that no interval has level 0 (so the level
# of whole-number weights is that of the repeated rows, and scaling the weights leaves
# it as it is). `stop` and `start` (NULL: the origin)
# are the ends of each row's time at risk, `event` whether the row ends in an event at
# `stop`. Exposure after the end of the spline is not counted. O(n) in the rows; above
# `level_rows` rows, on that many rows evenly spread over the times (a pilot, not an
# estimate: its precision there is far more than the weights need).
level_rows <- 20000L
baseline_level <- function(block, stop, event, start = NULL, weights = NULL,
                           ord = NULL, spread = FALSE) {
  n <- length(stop)
  if (n > level_rows) {
    # at evenly spaced ranks of the rows' times (the same rows for any order of the
    # data); `ord`: that order of the rows when the caller has it
    keys <- list(stop, start, event, weights)
    if (is.null(ord)) ord <- do.call(order, keys[!vapply(keys, is.null, NA)])
    keep <- ord[unique(round(seq(1, n, length.out = level_rows)))]
    ord <- NULL
    keys <- NULL
    stop <- stop[keep]
    event <- event[keep]
    if (!is.null(start)) start <- start[keep]
    if (!is.null(weights)) weights <- weights[keep]
  }
  b <- c(0, block$uknots, block$uboundary[2L])
  k <- length(b) - 1L
  lo <- block$boundary[1L]
  at_u <- function(x) pmin(warp_u(block$warp, pmax(x - lo, 0)), b[k + 1L])
  # sum over rows of w |[0, x] within interval i|, for each interval i
  reach <- function(x) {
    j <- findInterval(x, b, all.inside = TRUE)
    full <- group_sums(weights, j, k)
    part <- group_sums(if (is.null(weights)) x - b[j] else weights * (x - b[j]), j, k)
    diff(b) * c(rev(cumsum(rev(full)))[-1L], 0) + part
  }
  u1 <- at_u(stop)
  E <- reach(u1)
  if (!is.null(start)) E <- E - reach(at_u(start))
  ev <- which(event)
  d <- group_sums(weights[ev], findInterval(u1[ev], b, all.inside = TRUE), k)
  lv <- (d + 0.01 * mean(d)) / pmax(E, 1e-12 * max(E, 1e-300))
  # (`spread`: also whether the knots are to be spread, spread_knots(), from the same
  # rows on the u scale)
  if (!spread) return(lv)
  list(level = lv, spread = is.null(block$gap) && k > 1L &&
         falls_over_sparse(b, u1, if (!is.null(start)) at_u(start), ev, weights))
}

# Whether the default knots of a block (quantiles of the warped event times) leave a
# sparse stretch over which the hazard falls: a knot interval longer than
# `spread_long` times the mean (on the u scale) whose second half has a crude level of
# g (baseline_level(), covariates at zero) below that of its first half by more than
# the factor `spread_fall`, clearly beyond the noise of their event counts (the log
# ratio beyond `spread_z` of its standard error). One cubic piece there cannot follow
# the fall after a late peak and then a plateau; the block is then formed again with
# the knots spread over the follow-up (basis_block(spread = TRUE)). Elsewhere the knots
# stay where the events are, so that the basis grows only where it pays: the last
# interval of a follow-up that thins out is nearly always long, but there the hazard
# mostly goes on as before, and a rise (from zero at the start, or late) is followed
# as well by the quantile knots (measured: bench/README.md, "Baseline hazard: knots
# spread over sparse stretches").
spread_long <- 2
spread_fall <- 1.5
spread_z <- 2.5
spread_knots <- function(block, stop, event, start = NULL, weights = NULL, ord = NULL) {
  baseline_level(block, stop, event, start, weights, ord, spread = TRUE)$spread
}
# The test itself on the knots `b` (0, interior, end) and the rows' ends of time at
# risk `u1` and starts `u0` (NULL: the origin) on the u scale, the event rows `ev`.
falls_over_sparse <- function(b, u1, u0, ev, weights) {
  len <- diff(b)
  long <- which(len > spread_long * (b[length(b)] / length(len)))
  if (!length(long)) return(FALSE)
  w <- if (is.null(weights)) 1 else weights
  # (weighted) exposure of the rows in (lo, hi] and events there
  expo <- function(lo, hi) {
    e <- sum(w * (pmin(pmax(u1 - lo, 0), hi - lo)))
    if (is.null(u0)) e else e - sum(w * (pmin(pmax(u0 - lo, 0), hi - lo)))
  }
  ue <- u1[ev]
  we <- if (is.null(weights)) 1 else weights[ev]
  count <- function(lo, hi) sum(we * (ue > lo & ue <= hi))
  for (i in long) {
    mid <- (b[i] + b[i + 1L]) / 2
    da <- count(b[i], mid) + 0.5
    db <- count(mid, b[i + 1L]) + 0.5
    r <- log(db / expo(mid, b[i + 1L])) - log(da / expo(b[i], mid))
    if (is.finite(r) && r < -log(spread_fall) && r / sqrt(1 / da + 1 / db) < -spread_z) {
      return(TRUE)
    }
  }
  FALSE
}

# Sums of v (NULL: of 1) over the groups j in 1..k: one group at a time by sum() up to
# `direct_sum_cells` rows x groups, in one compiled pass beyond (the two differ in the
# last bits, since sum() accumulates in extended precision; strata_levels() takes the
# first path under the same bound, so that its levels equal baseline_level()'s).
direct_sum_cells <- 1e5
group_sums <- function(v, j, k) {
  if (is.null(v)) return(tabulate(j, k))
  if (length(j) * k <= direct_sum_cells) {
    return(vapply(seq_len(k), function(i) sum(v[j == i]), 0))
  }
  native_index_sums(v, j, k)
}

# The eigen-decomposition of a penalty the fit can use: finite and positive
# semi-definite to rounding (its most negative eigenvalue within 1e-10 of its largest,
# as a Gram matrix computed in double precision is). Stops, saying why, when the
# baseline cannot be penalized.
check_penalty <- function(R, block) {
  e <- if (all(is.finite(R))) eigen(R, symmetric = TRUE)
  ev <- e$values
  if (is.null(e) || !all(is.finite(ev)) || !(max(ev) > 0) ||
      min(ev) < -1e-10 * max(ev)) {
    stop("the roughness penalty of the baseline on the knots ",
         paste(format(block$knots, digits = 4), collapse = ", "),
         " is not positive semi-definite to rounding (follow-up ",
         format(block$boundary[1L]), " to ", format(block$boundary[2L]), "); ",
         "give `knots` or a smaller `df`", call. = FALSE)
  }
  e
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

# The blocks of the strata of a fit, as velmora_fit() forms them one stratum at a time
# (basis_block() on the stratum's event times with the default time map and knots,
# then baseline_level() on its rows), with the per-stratum steps done for all strata
# at once: the quantiles of the event times (tau of the time map, the knots) from one
# ordering of all events, the knot interval of every row from one ordering of rows
# and knots, the level's sums from one grouping. The same arithmetic element by
# element, in the same order, so the same blocks. Unweighted right-censored or
# counting-process rows (`start` NULL or the entry times), `df` NULL or one number;
# right-censored rows start each spline at the onset of the hazard (event_onset())
# unless `onset` is FALSE. A stratum it does not cover (no events, a follow-up of zero length, tied knots, more
# rows than the level's sums take one by one) is left NULL for the code that forms one
# stratum at a time, which also says what is wrong with it.
strata_blocks <- function(time, status, start, stratum, nstrata, df = NULL,
                          onset = TRUE) {
  S <- nstrata
  degree <- 3L
  out <- vector("list", S)
  ev <- which(status == 1L)
  es <- stratum[ev]
  ne <- tabulate(es, S)
  lower <- if (is.null(start)) numeric(S) else group_range(start, stratum, S)$min
  upper <- group_range(time[ev], es, S)$max
  follow <- group_range(time, stratum, S)$max
  origin <- lower
  if (is.null(start) && onset) {
    # the onset of the hazard (event_onset()): the first and (k + 1)-th event times,
    # the step of the recording and the time at risk of each stratum's rows up to them
    k <- pmin(onset_events, ne - 1L)
    o <- order(es, time[ev])
    et <- time[ev][o]
    has <- ne > onset_min_events
    at <- (cumsum(ne) - ne)[has]
    first <- last <- grid <- numeric(S)
    ratio <- rep(NA_real_, S)
    if (any(has)) {
      first[has] <- et[at + 1L]
      last[has] <- et[at + k[has] + 1L]
      # (event_onset()'s time at risk: t times the rows of the stratum, less the part
      # after their end for the rows that end before e_(k+1))
      early <- which(has[stratum])
      early <- early[time[early] < last[stratum[early]]]
      ge <- stratum[early]
      te <- time[early]
      nrow <- tabulate(stratum, S)
      exposure <- function(t) t * nrow - group_sums(pmax(t[ge] - te, 0), ge, S)
      ratio <- exposure(first) / exposure(last)
      # the step of the recording, where the test passes without it
      cand <- onset_time(first, last, ne, ratio, grid, k) > 0
      if (any(cand)) {
        so <- es[o]
        same <- so[-1L] == so[-length(so)]
        gap <- diff(et)
        tied <- tabulate(so[-1L][same & gap == 0], S) > 0L
        pos <- same & gap > 0
        step <- group_range(gap[pos], so[-1L][pos], S)$min
        re <- cand & tied & is.finite(step) & step > 0
        grid[re] <- step[re]
        ratio[re] <- (exposure(first - grid) / exposure(last))[re]
      }
    }
    lower <- onset_time(first, last, ne, ratio, grid, k)
  }
  ok <- ne > 0L & upper > lower
  # the time map: tau the 1 % quantile of each stratum's positive event times from its
  # origin
  x <- time[ev] - origin[es]
  pos <- x > 0
  tau <- group_quantile7(x[pos], es[pos], S, rep(0.01, S), seq_len(S))
  bad_tau <- !is.finite(tau) | !(tau > 0)
  tau[bad_tau] <- ((upper - origin) / 100)[bad_tau]
  x <- time[ev] - lower[es]
  warps <- lapply(seq_len(S), function(s) list(type = "sqrt", tau = tau[s]))
  ue <- sqrt(x + tau[es]) - sqrt(tau[es])
  ub2 <- sqrt((upper - lower) + tau) - sqrt(tau)
  # interior knots at quantiles of the warped event times (a stratum whose knots leave
  # a sparse stretch where the hazard moves is formed again by basis_block(), with the
  # knots spread: spread_knots())
  size <- if (is.null(df)) {
    vapply(ne, default_basis_size, integer(1), degree = degree)
  } else {
    rep(df, S)
  }
  n_int <- size - degree - 1L
  ok <- ok & n_int >= 0
  # a stratum with a wide gap before its last events gets its knots from basis_block()
  uf <- sqrt((follow - lower) + tau) - sqrt(tau)
  ok <- ok & !strata_tail_gap(ue, es, S) & !(ne >= tail_gap_min & wide_gap(ub2, uf))
  ni <- ifelse(ok, n_int, 0)
  pg <- rep.int(seq_len(S), ni)
  probs <- sequence(ni) / (ni + 1)[pg]
  uk <- group_quantile7(ue, es, S, probs, pg)
  # inside the spline, unique() within each stratum
  inside <- uk > 0 & uk < ub2[pg]
  keep <- inside
  keep[inside] <- !duplicated(complex(real = uk[inside], imaginary = pg[inside]))
  ok <- ok & tabulate(pg[keep], S) == ni
  uk_s <- split(uk[keep], codes_factor(pg[keep], S))
  for (s in which(ok)) {
    u <- uk_s[[s]]
    out[[s]] <- list(knots = lower[s] + ((u + sqrt(tau[s]))^2 - tau[s]),
                     boundary = c(lower[s], upper[s]), degree = degree,
                     m = length(u) + degree + 1L, scale = upper[s] - lower[s],
                     followup = max(upper[s], follow[s]), warp = warps[[s]],
                     uknots = u, uboundary = c(0, ub2[s]), origin = origin[s])
  }
  lev <- strata_levels(out, time, status, start, stratum, S, lower, tau, ub2)
  for (s in which(ok)) out[[s]]$level <- lev[[s]]
  # which strata's default knots are to be spread (spread_knots()), for the caller
  attr(out, "spread") <- strata_spread(out, time, status, start, stratum, S, lower, tau,
                                       ub2)
  out
}

# spread_knots() of the blocks `blocks` (NULL ones: FALSE) of strata_blocks() for the
# rows of each stratum: the strata of at most `level_rows` rows in one pass over their
# rows, for each long interval of their knots at once (the same sums as
# falls_over_sparse()); a stratum with more rows on baseline_level()'s rows, as its
# fit alone reads them.
strata_spread <- function(blocks, time, status, start, stratum, S, lower, tau, ub2) {
  out <- logical(S)
  have <- !vapply(blocks, is.null, NA)
  nr <- tabulate(stratum, S)
  for (s in which(have & nr > level_rows)) {
    rows <- which(stratum == s)
    out[s] <- spread_knots(blocks[[s]], time[rows], status[rows] == 1L, start[rows])
  }
  small <- have & nr <= level_rows
  ok <- which(small)
  ok <- ok[vapply(blocks[ok], function(b) is.null(b$gap) && length(b$uknots) > 0L, NA)]
  if (!length(ok)) return(out)
  # the knots of each stratum, 0, interior, end; its intervals and the long ones
  kn <- lapply(blocks[ok], `[[`, "uknots")
  ni <- lengths(kn)
  nb <- ni + 2L
  last <- cumsum(nb)
  first <- last - nb + 1L
  bv <- numeric(last[length(last)])
  bv[first] <- 0
  bv[last] <- ub2[ok]
  bv[rep.int(first, ni) + sequence(ni)] <- unlist(kn, use.names = FALSE)
  lo_at <- seq_along(bv)[-last]
  ig <- rep.int(ok, ni + 1L)
  len <- bv[lo_at + 1L] - bv[lo_at]
  long <- which(len > spread_long * rep.int(ub2[ok] / (ni + 1L), ni + 1L))
  if (!length(long)) return(out)
  # the long intervals: stratum, start, middle, end
  cand <- cbind(ig[long], bv[lo_at[long]], (bv[lo_at[long]] + bv[lo_at[long] + 1L]) / 2,
                bv[lo_at[long] + 1L])
  nc <- nrow(cand)
  cg <- cand[, 1L]
  # the candidate of each rank within its stratum
  id <- matrix(NA_integer_, S, max(tabulate(cg, S)))
  id[cbind(cg, sequence(rle(cg)$lengths))] <- seq_len(nc)
  r <- which(small[stratum])
  g <- stratum[r]
  at_u <- function(x) pmin(sqrt(pmax(x - lower[g], 0) + tau[g]) - sqrt(tau[g]), ub2[g])
  u1 <- at_u(time[r])
  u0 <- if (!is.null(start)) at_u(start[r])
  ev <- status[r] == 1L
  over <- function(x, a, b) pmin(pmax(x - a, 0), b - a)
  Ea <- Eb <- da <- db <- numeric(nc)
  for (j in seq_len(ncol(id))) {
    cj <- id[g, j]
    k <- which(!is.na(cj))
    cj <- cj[k]
    lo <- cand[cj, 2L]
    mid <- cand[cj, 3L]
    hi <- cand[cj, 4L]
    ea <- over(u1[k], lo, mid)
    eb <- over(u1[k], mid, hi)
    if (!is.null(u0)) {
      ea <- ea - over(u0[k], lo, mid)
      eb <- eb - over(u0[k], mid, hi)
    }
    Ea <- Ea + group_sums(ea, cj, nc)
    Eb <- Eb + group_sums(eb, cj, nc)
    e <- ev[k]
    ue <- u1[k][e]
    da <- da + tabulate(cj[e][ue > lo[e] & ue <= mid[e]], nc)
    db <- db + tabulate(cj[e][ue > mid[e] & ue <= hi[e]], nc)
  }
  da <- da + 0.5
  db <- db + 0.5
  rr <- log(db / Eb) - log(da / Ea)
  fire <- is.finite(rr) & rr < -log(spread_fall) & rr / sqrt(1 / da + 1 / db) < -spread_z
  out[unique(cg[fire])] <- TRUE
  out
}

# baseline_level() of the blocks `blocks` (NULL ones skipped) for the rows of each
# stratum (strata_blocks()), in one pass over all rows; a stratum with more rows than
# the sums below take one by one goes through baseline_level() itself.
strata_levels <- function(blocks, time, status, start, stratum, S, lower, tau, ub2) {
  have <- !vapply(blocks, is.null, NA)
  k <- integer(S)
  k[have] <- vapply(blocks[have], function(b) length(b$uknots) + 1L, integer(1))
  nr <- tabulate(stratum, S)
  # the strata whose levels group_sums() would sum one interval at a time
  direct <- have & nr <= level_rows & nr * k <= direct_sum_cells
  lev <- vector("list", S)
  for (s in which(have & !direct)) {
    rows <- which(stratum == s)
    lev[[s]] <- baseline_level(blocks[[s]], time[rows], status[rows] == 1L, start[rows])
  }
  if (!any(direct)) return(lev)
  r <- which(direct[stratum])
  g <- stratum[r]
  # the knots of every covered stratum, b = c(0, uknots, end of the spline)
  kb <- ifelse(direct, k + 1L, 0L)
  bs <- rep.int(seq_len(S), kb)
  bv <- unlist(lapply(which(direct), function(s) c(0, blocks[[s]]$uknots, ub2[s])))
  boff <- cumsum(kb) - kb
  at_u <- function(x) pmin(sqrt(pmax(x - lower[g], 0) + tau[g]) - sqrt(tau[g]), ub2[g])
  # findInterval(x, b, all.inside = TRUE) within each stratum: the knots at or below
  # x, from one ordering of the points and the knots (a knot before a point it equals)
  interval <- function(x) {
    o <- order(c(g, bs), c(x, bv), c(rep(1L, length(x)), integer(length(bv))))
    is_knot <- c(logical(length(x)), !logical(length(bv)))[o]
    below <- cumsum(is_knot)
    j <- integer(length(x))
    pts <- o[!is_knot[seq_along(o)]]
    j[pts] <- below[!is_knot] - boff[g[pts]]
    pmin(pmax(j, 1L), k[g])
  }
  # the cells (stratum, knot interval) of the covered strata, stratum by stratum
  kc <- ifelse(direct, k, 0L)
  ncell <- sum(kc)
  top <- cumsum(kc)
  coff <- top - kc
  cg <- rep.int(seq_len(S), kc)
  cells <- as.character(seq_len(ncell))
  reach <- function(x, j = interval(x)) {
    id <- coff[g] + j
    full <- tabulate(id, ncell)
    v <- x - bv[boff[g] + j]
    part <- vapply(split(v, codes_factor(id, ncell, cells)), sum, 0, USE.NAMES = FALSE)
    # the full intervals above each row's one, within its stratum
    cs <- cumsum(rev(full))
    above <- rev(cs) - full
    above <- above - (rev(cs)[top[cg]] - full[top[cg]])
    width <- bv[boff[cg] + sequence(k[direct]) + 1L] - bv[boff[cg] + sequence(k[direct])]
    width * above + part
  }
  u1 <- at_u(time[r])
  j1 <- interval(u1)
  E <- reach(u1, j1)
  if (!is.null(start)) E <- E - reach(at_u(start[r]))
  evr <- which(status[r] == 1L)
  d <- tabulate(coff[g[evr]] + j1[evr], ncell)
  cf <- codes_factor(cg, S)
  dmean <- vapply(split(d, cf), mean, 0, USE.NAMES = FALSE)
  emax <- vapply(split(E, cf), function(e) max(e, 1e-300), 0, USE.NAMES = FALSE)
  L <- (d + 0.01 * dmean[cg]) / pmax(E, 1e-12 * emax[cg])
  Ls <- split(L, cf)
  for (s in which(direct)) lev[[s]] <- Ls[[s]]
  lev
}

# The integer codes g in 1..S as a factor with levels 1..S (`labels` their strings),
# without matching the values to the levels.
codes_factor <- function(g, S, labels = as.character(seq_len(S))) {
  structure(as.integer(g), levels = labels, class = "factor")
}

# Smallest and largest value of v within each of the groups g in 1..S (NA for an
# empty group), from one ordering.
group_range <- function(v, g, S) {
  o <- order(g, v)
  cnt <- tabulate(g, S)
  end <- cumsum(cnt)
  vs <- v[o]
  mn <- mx <- rep(NA_real_, S)
  has <- cnt > 0L
  mn[has] <- vs[end[has] - cnt[has] + 1L]
  mx[has] <- vs[end[has]]
  list(min = mn, max = mx)
}

# Spread interior knots on the u scale (basis_block(spread = TRUE)): the quantiles
# `probs` (group `pg` of each) of the mixture (1 - a) F_e + a U(0, end) of the
# empirical distribution F_e of the warped event times `x` of each group `g` in 1..S
# (interpolated as quantile7() interpolates it) and the uniform distribution on (0,
# end[g]). Event quantiles alone put one knot interval over the whole stretch where
# the events are sparse (a long late tail of low hazard, the fall after a late hump):
# a single cubic piece there cannot follow a fall and then a plateau. The uniform
# share bounds every interval by end / (a (n_int + 1)). The mixture's distribution
# function is linear between the sorted event times (and 0 and end), and strictly
# increasing, so its quantiles are exact linear interpolation of its values.
knot_uniform_share <- 0.3
knot_quantiles <- function(x, g, S, end, probs, pg, a = knot_uniform_share) {
  if (!(a > 0)) return(group_quantile7(x, g, S, probs, pg))
  o <- order(g, x)
  xs <- x[o]
  gs <- g[o]
  cnt <- tabulate(g, S)
  end <- rep_len(end, S)
  has <- cnt > 0L & is.finite(end) & end > 0
  keep <- has[gs]
  xs <- xs[keep]
  gs <- gs[keep]
  off <- cumsum(cnt) - cnt
  fe <- ifelse(cnt[gs] > 1L, (seq_along(o)[keep] - off[gs] - 1) / pmax(cnt[gs] - 1, 1), 1)
  # each group's nodes: 0, its sorted event times, its end (in increasing order of u
  # and of F within each group)
  hs <- which(has)
  gn <- c(hs, gs, hs)
  un <- c(numeric(length(hs)), xs, end[hs])
  fn <- c(numeric(length(hs)), (1 - a) * fe + a * xs / end[gs], rep(1, length(hs)))
  on <- order(gn, fn, un)
  gn <- gn[on]
  un <- un[on]
  fn <- fn[on]
  # for each probability, the last node of its group with F at or below it
  ok <- which(has[pg])
  nn <- length(gn)
  oq <- order(c(gn, pg[ok]), c(fn, probs[ok]), c(integer(nn), rep(1L, length(ok))))
  is_node <- oq <= nn
  below <- cumsum(is_node)[!is_node]
  j <- integer(length(ok))
  j[oq[!is_node] - nn] <- below
  j <- pmin(j, nn - 1L)
  h <- (probs[ok] - fn[j]) / (fn[j + 1L] - fn[j])
  qs <- rep(NA_real_, length(probs))
  qs[ok] <- un[j] + h * (un[j + 1L] - un[j])
  qs
}

# quantile7() of the values x of each group g in 1..S at the probabilities `probs`,
# probs[i] for group pg[i]: the same order statistics and interpolation, from one
# ordering of all values. NA where a group has no values.
group_quantile7 <- function(x, g, S, probs, pg) {
  o <- order(g, x)
  xs <- x[o]
  cnt <- tabulate(g, S)
  off <- cumsum(cnt) - cnt
  n <- cnt[pg]
  qs <- rep(NA_real_, length(probs))
  has <- which(n > 0L)
  index <- 1 + (n[has] - 1) * probs[has]
  lo <- floor(index)
  hi <- ceiling(index)
  at_lo <- xs[off[pg[has]] + lo]
  at_hi <- xs[off[pg[has]] + hi]
  i <- which(index > lo & at_hi != at_lo)
  h <- (index - lo)[i]
  at_lo[i] <- (1 - h) * at_lo[i] + h * at_hi[i]
  qs[has] <- at_lo
  qs
}
