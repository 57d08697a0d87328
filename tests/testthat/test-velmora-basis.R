# The baseline basis, its integral, the penalty and the rule outside the boundary.

block <- velmora:::basis_block(event_time = c(0.5, 1, 1.2, 2, 3.5, 4, 6), lower = 0,
                               upper = 8, df = 7)

test_that("knots sit at quantiles of the warped event times inside the boundary", {
  expect_equal(block$m, 7L)
  ev <- c(0.5, 1, 1.2, 2, 3.5, 4, 6)
  # tau is the 1 % quantile of the event times
  expect_equal(block$warp, list(type = "sqrt", tau = unname(quantile(ev, 0.01))))
  expect_equal(ref_warp(block$warp, block$knots),
               unname(quantile(ref_warp(block$warp, ev), c(1, 2, 3) / 4)))
  expect_equal(block$uknots, ref_warp(block$warp, block$knots))
  expect_equal(block$boundary, c(0, 8))
  own <- velmora:::basis_block(1:10, 0, 12, knots = c(7, 3))
  expect_equal(own$knots, c(3, 7))
  expect_equal(own$m, 6L)
  expect_error(velmora:::basis_block(1:10, 0, 12, knots = 12), "inside")
})

test_that("Psi is the integral of psi from the lower boundary, and psi is positive", {
  x <- c(0, 0.3, 1.7, 4, 7.99, 8)
  ev <- velmora:::basis_block_eval(block, x)
  for (j in seq_len(block$m)) {
    f <- function(t) velmora:::basis_block_eval(block, t, which = "psi")$psi[, j]
    num <- vapply(x, function(u) if (u == 0) 0 else
      integrate(f, 0, u, rel.tol = 1e-10)$value, 0)
    expect_equal(ev$Psi[, j], num, tolerance = 1e-7)
  }
  # M-splines integrate to one over the boundary range
  expect_equal(ev$Psi[6, ], rep(1, block$m), tolerance = 1e-12)
  # every time in the range has a positive hazard basis, the origin included
  grid <- seq(0, 8, length.out = 101)
  expect_true(all(rowSums(velmora:::basis_block_eval(block, grid, "psi")$psi) > 0))
})

test_that("outside the boundary the hazard is held at its edge value and is 0 before", {
  blk <- velmora:::basis_block(1:10, 1, 12, df = 6)
  ev <- velmora:::basis_block_eval(blk, c(0.5, 12, 15, 20))
  expect_equal(ev$psi[1, ], rep(0, 6))
  expect_equal(ev$Psi[1, ], rep(0, 6))
  expect_equal(ev$psi[3, ], ev$psi[2, ])
  expect_equal(ev$Psi[3, ], ev$Psi[2, ] + 3 * ev$psi[2, ])
  expect_equal(ev$Psi[4, ], ev$Psi[2, ] + 8 * ev$psi[2, ])
  # continuity at the upper edge
  near <- velmora:::basis_block_eval(blk, 12 - 1e-7)
  expect_equal(near$Psi[1, ], ev$Psi[2, ], tolerance = 1e-6)
  expect_equal(near$psi[1, ], ev$psi[2, ], tolerance = 1e-5)
})

test_that("the penalty is the integrated product of second derivatives on the u scale", {
  U <- ref_warp(block$warp, 8)
  d2 <- function(u, j) {
    splines2::mSpline(u, knots = ref_warp(block$warp, block$knots),
                      Boundary.knots = c(0, U), intercept = TRUE, derivs = 2)[, j]
  }
  R <- velmora:::basis_penalty(block)
  for (jk in list(c(1, 1), c(2, 3), c(4, 4), c(3, 6), c(7, 7))) {
    num <- integrate(function(u) d2(u, jk[1]) * d2(u, jk[2]), 0, U,
                     subdivisions = 500, rel.tol = 1e-10)$value * U^5
    expect_equal(R[jk[1], jk[2]], num, tolerance = 1e-7)
  }
  expect_true(isSymmetric(R))
  ev <- eigen(R, symmetric = TRUE)$values
  # positive semi-definite to rounding (the BLAS in use decides the last bits)
  expect_true(all(ev >= -1e-12 * max(ev)))
  expect_equal(sum(ev < 1e-8 * max(ev)), 2L)
  # its null space holds the constant hazard and a + b / sqrt(t + tau)
  grid <- seq(0, 8, length.out = 60)
  psi <- velmora:::basis_block_eval(block, grid, "psi")$psi
  for (target in list(rep(1, 60), 1 / sqrt(grid + block$warp$tau))) {
    th <- qr.solve(psi, target)
    expect_equal(as.vector(psi %*% th), target, tolerance = 1e-8)
    expect_lt(sum(th * (R %*% th)), 1e-8 * sum(th^2) * max(ev))
  }
  # the same basis on a time scale 100 times longer has the same penalty
  long <- velmora:::basis_block(c(0.5, 1, 1.2, 2, 3.5, 4, 6) * 100, 0, 800, df = 7)
  expect_equal(velmora:::basis_penalty(long), R, tolerance = 1e-8)
})

test_that("the penalties of many blocks in one call are each block's own", {
  # against basis_penalty() (second derivatives from splines2): blocks of several
  # sizes and level weights
  set.seed(13)
  blocks <- lapply(1:6, function(i) {
    ev <- sort(rexp(c(8, 30, 200, 60, 15, 90)[i]))
    df <- c(4, 7, NA, 12, 5, 9)[i]
    b <- velmora:::basis_block(ev, 0, max(ev), df = if (!is.na(df)) df)
    if (i %% 2 == 0) b$level <- rexp(length(b$uknots) + 1)
    b
  })
  many <- rep(blocks, length.out = velmora:::many_strata + 1L)
  got <- velmora:::basis_penalties(many)
  for (s in seq_along(blocks)) {
    ref <- velmora:::basis_penalty(blocks[[s]])
    expect_equal(got[[s]], ref, tolerance = 1e-12 * max(abs(ref)), ignore_attr = TRUE)
  }
  # pieces of degree 1 have no curvature: refused with the message of the check
  lin <- velmora:::basis_block(1:20, 0, 20, df = 5, degree = 1L)
  expect_error(velmora:::basis_penalties(c(many, list(lin))), "not positive semi-definite")
})

# The level of the hazard between the knots, by brute force over the rows: weighted
# events over weighted exposure on the u scale, 1 % of the mean count added.
brute_level <- function(blk, stop, event, start, w) {
  lo <- blk$boundary[1]
  b <- c(0, ref_warp(blk$warp, blk$knots - lo), ref_warp(blk$warp, blk$boundary[2] - lo))
  u1 <- pmin(ref_warp(blk$warp, stop - lo), max(b))
  u0 <- pmin(ref_warp(blk$warp, start - lo), max(b))
  k <- length(b) - 1
  E <- vapply(seq_len(k), function(i) {
    sum(w * pmax(0, pmin(u1, b[i + 1]) - pmax(u0, b[i])))
  }, 0)
  d <- vapply(seq_len(k), function(i) {
    sum(w[event & u1 >= b[i] & (u1 < b[i + 1] | (i == k & u1 <= b[i + 1]))])
  }, 0)
  (d + 0.01 * mean(d)) / E
}

test_that("the penalty weighs the curvature by the level of the hazard between the knots", {
  set.seed(3)
  n <- 300
  start <- runif(n, 0.2, 1)
  stop <- start + rexp(n, 0.5)
  event <- runif(n) < 0.7
  w <- rpois(n, 2) + 1
  lo <- min(start)
  blk <- velmora:::basis_block(stop[event], lo, max(stop[event]), df = 8)
  lev <- velmora:::baseline_level(blk, stop, event, start, w)
  expect_equal(lev, brute_level(blk, stop, event, start, w), tolerance = 1e-12)
  # no entries, no weights: every row at risk from the origin
  expect_equal(velmora:::baseline_level(blk, stop, event),
               brute_level(blk, stop, event, rep(lo, n), rep(1, n)), tolerance = 1e-12)
  # many rows: the level from rows spread evenly over the data stays close
  big <- 3 * velmora:::level_rows
  st <- rexp(big, 0.5)
  ev <- runif(big) < 0.7
  bb <- velmora:::basis_block(st[ev], 0, max(st[ev]), df = 8)
  expect_equal(velmora:::baseline_level(bb, st, ev),
               brute_level(bb, st, ev, rep(0, big), rep(1, big)), tolerance = 0.05)
  # and those rows do not depend on the order of the data (with and without entry
  # times and weights, times tied in whole units)
  o <- sample(big)
  en <- st * runif(big, 0, 0.5)
  wb <- rpois(big, 2) + 1
  tied <- ceiling(st)
  for (a in list(list(st, ev), list(st, ev, en, wb), list(tied, ev, floor(en), wb))) {
    b <- lapply(a, `[`, o)
    expect_identical(velmora:::baseline_level(bb, b[[1]], b[[2]], b[3][[1]], b[4][[1]]),
                     velmora:::baseline_level(bb, a[[1]], a[[2]], a[3][[1]], a[4][[1]]))
  }

  # R = sum over knot intervals of weight * integral of g'' g'', the weight the
  # geometric mean of the level over the level there
  blk$level <- lev
  rng <- velmora:::penalty_weight_range
  wt <- pmin(pmax((exp(mean(log(lev))) / lev)^2, rng[1]), rng[2])
  expect_true(any(wt < 0.9) && any(wt == 1))
  U <- blk$uboundary[2]
  br <- c(0, blk$uknots, U)
  d2 <- function(u, j) {
    splines2::mSpline(u, knots = blk$uknots, Boundary.knots = c(0, U), intercept = TRUE,
                      derivs = 2)[, j]
  }
  R <- velmora:::basis_penalty(blk)
  for (jk in list(c(1, 1), c(2, 4), c(5, 5), c(6, 8), c(8, 8))) {
    num <- sum(vapply(seq_along(wt), function(i) {
      wt[i] * integrate(function(u) d2(u, jk[1]) * d2(u, jk[2]), br[i], br[i + 1],
                        rel.tol = 1e-10)$value
    }, 0)) * U^5
    expect_equal(R[jk[1], jk[2]], num, tolerance = 1e-7)
  }
  # positive weights: the same null space, a + b / sqrt(t - lower + tau)
  ev <- eigen(R, symmetric = TRUE)$values
  expect_equal(sum(ev < 1e-8 * max(ev)), 2L)
  grid <- seq(lo, max(stop[event]), length.out = 60)
  psi <- velmora:::basis_block_eval(blk, grid, "psi")$psi
  for (target in list(rep(1, 60), 1 / sqrt(grid - lo + blk$warp$tau))) {
    th <- qr.solve(psi, target)
    expect_lt(sum(th * (R %*% th)), 1e-8 * sum(th^2) * max(ev))
  }
  # scaling the case weights leaves the level as it is; whole weights give the level
  # of the repeated rows
  expect_equal(velmora:::baseline_level(blk, stop, event, start, 2.5 * w), lev)
  rep_rows <- rep(seq_len(n), w)
  expect_equal(velmora:::baseline_level(blk, stop[rep_rows], event[rep_rows],
                                        start[rep_rows]), lev)
  # the fit weighs its penalty by the level of its own data
  d <- data.frame(start = start, stop = stop, event = as.integer(event), x = rnorm(n))
  fit <- velmora(Surv(start, stop, event) ~ x, data = d)
  fb <- fit$basis$blocks[[1]]
  expect_equal(fb$level, velmora:::baseline_level(fb, stop, event, start))
})

test_that("strata get block-diagonal basis columns", {
  b1 <- velmora:::basis_block(1:5, 0, 6, df = 5)
  b2 <- velmora:::basis_block(c(2, 4, 8), 0, 9, df = 4)
  basis <- velmora:::basis_assemble(list(b1, b2), 3L)
  bv <- velmora:::basis_values(basis, c(1, 3, 5), stratum = c(1L, 2L, 1L),
                               start = c(0, 1, 2))
  expect_equal(dim(bv$psi), c(3L, 9L))
  expect_equal(bv$psi[2, 1:5], rep(0, 5))
  expect_equal(bv$psi[c(1, 3), 6:9], matrix(0, 2, 4))
  expect_equal(bv$Psi[2, 6:9],
               velmora:::basis_block_eval(b2, 3)$Psi[1, ] -
                 velmora:::basis_block_eval(b2, 1)$Psi[1, ])
  R <- velmora:::basis_penalty_full(basis)
  expect_equal(R[1:5, 6:9], matrix(0, 5, 4))
  expect_equal(R[6:9, 6:9], velmora:::basis_penalty(b2))
})

test_that("the compact basis of many strata is each row's own stratum's basis", {
  # blocks of different sizes, origins and time maps; rows before the origin, beyond
  # the end of the spline, at the boundaries, with entry times, in mixed order
  set.seed(12)
  blocks <- list(velmora:::basis_block(c(1, 2, 4, 7), 0, 8, df = 6),
                 velmora:::basis_block(c(3, 5, 6), 2, 9, df = 4,
                                       warp = list(type = "power", tau = 0.3, power = 0.75)),
                 velmora:::basis_block(sort(runif(40, 1, 20)), 1, 20),
                 velmora:::basis_block(c(0.5, 0.7), 0, 1, df = 5, warp = list(type = "none")))
  basis <- velmora:::basis_assemble(blocks, 3L)
  m <- vapply(blocks, `[[`, integer(1), "m")
  st <- sample(rep(1:4, 30))
  hi <- c(8, 9, 20, 1)[st]
  time <- c(0, 8, 2, 30, 9, 1.5)
  time <- c(time, runif(length(st) - length(time), 0, 1.3 * hi[-seq_along(time)]))
  start <- pmax(0, time - runif(length(st), 0, 3))
  for (entry in list(NULL, start)) {
    got <- velmora:::basis_values(basis, time, st, entry, compact = TRUE)
    for (s in 1:4) {
      r <- which(st == s)
      ref <- velmora:::basis_block_eval(blocks[[s]], time[r])
      if (!is.null(entry)) {
        ref$Psi <- ref$Psi - velmora:::basis_block_eval(blocks[[s]], entry[r], "Psi")$Psi
      }
      for (f in c("psi", "Psi")) {
        expect_identical(got[[f]][r, seq_len(m[s])], ref[[f]])
        expect_true(all(got[[f]][r, -seq_len(m[s])] == 0))
      }
    }
    # M theta row by row in the compact layout: each row meets its own stratum's
    # coefficients, summed as rowSums() sums the products
    theta <- runif(sum(m), 0.1, 3) * 10^runif(sum(m), -3, 3)
    Th <- matrix(0, 4, max(m))
    for (s in 1:4) Th[s, seq_len(m[s])] <- theta[basis$cols[[s]]]
    prob <- list(compact = TRUE, stratum = st)
    expect_identical(velmora:::basis_apply(prob, got$Psi, theta, basis$cols),
                     rowSums(got$Psi * Th[st, ]))
  }
  expect_error(.Call(velmora:::C_compact_row_sums, got$Psi, Th, replace(st, 3, 5L)),
               "`stratum`")
  # the reduced rows of the search: the basis at each group's time, by stratum
  got <- velmora:::basis_strata_eval(basis, time, st, which = "psi")$psi
  expect_identical(got[st == 3, seq_len(m[3])],
                   velmora:::basis_block_eval(blocks[[3]], time[st == 3], "psi")$psi)
  expect_error(.Call(velmora:::C_mspline_strata_values, c(0.2, 1.5), 1:2,
                     list(c(0, 1), c(0, 0.5, 1)), 3L, FALSE, NULL, 5L, 1L),
               "inside the boundary knots of its stratum")
  expect_error(.Call(velmora:::C_mspline_strata_values, 0.2, 3L, list(c(0, 1)), 3L,
                     FALSE, NULL, 5L, 1L), "`group`")
})

test_that("the blocks of all strata at once are those formed one stratum at a time", {
  one_at_a_time <- function(time, status, start, g, S, df) {
    lapply(seq_len(S), function(s) {
      rows <- which(g == s)
      ev <- rows[status[rows] == 1L]
      # right-censored rows: the spline from the onset of the hazard
      lower <- if (is.null(start)) velmora:::event_onset(time[ev], time[rows]) else
        min(start[rows])
      b <- velmora:::basis_block(time[ev], lower, max(time[ev]), df = df,
                                 followup = max(time[rows]),
                                 origin = if (is.null(start)) 0)
      b$level <- velmora:::baseline_level(b, time[rows], status[rows] == 1L, start[rows])
      b
    })
  }
  set.seed(14)
  # strata of 4 to 300 rows, times with ties, entry times, a given df; a stratum whose
  # event times are all tied (its knots collapse) is left to the stratum-at-a-time code
  for (case in 1:4) {
    S <- 30
    g <- sample(rep(seq_len(S), sample(c(4, 12, 40, 300), S, replace = TRUE)))
    time <- round(rexp(length(g)) * (1 + g %% 3), c(6, 1, 6, 2)[case]) + 0.05
    status <- rbinom(length(g), 1, 0.7)
    status[match(seq_len(S), g)] <- 1L
    time[g == 7 & status == 1L] <- 1.5
    start <- if (case >= 3) pmin(pmax(0, time - runif(length(g), 0, 2)), time / 2)
    df <- if (case == 4) 6
    got <- velmora:::strata_blocks(time, status, start, g, S, df)
    ref <- one_at_a_time(time, status, start, g, S, df)
    covered <- !vapply(got, is.null, NA)
    expect_identical(got[covered], ref[covered])
    expect_gt(sum(covered), 25)
    expect_false(covered[7])
    # (the times start at 0.05: the strata of 300 rows start at their onset)
    if (case == 1) expect_true(any(vapply(got[covered], function(b) b$boundary[1L] > 0, NA)))
  }
})

test_that("the compiled basis and its integral equal splines2's", {
  set.seed(11)
  cases <- list(list(k = c(0.2, 0.5, 0.9), d = 3L), list(k = c(0.1, 0.1, 0.4), d = 3L),
                list(k = numeric(), d = 3L), list(k = c(0.3, 0.6), d = 2L),
                list(k = sort(runif(26)), d = 3L))
  for (cs in cases) {
    # the boundaries and the knots themselves among the points
    u <- c(0, 1, cs$k, runif(200))
    for (int in c(FALSE, TRUE)) {
      ours <- .Call(velmora:::C_mspline_values, u, c(0, cs$k, 1), cs$d, int, NULL, 1L)
      ref <- unclass(splines2::mSpline(u, knots = cs$k, Boundary.knots = c(0, 1),
                                       degree = cs$d, intercept = TRUE, integral = int))
      expect_equal(ours, ref, tolerance = 1e-12, ignore_attr = TRUE)
      w <- runif(length(u))
      expect_equal(.Call(velmora:::C_mspline_values, u, c(0, cs$k, 1), cs$d, int, w, 1L),
                   ours * w)
    }
  }
  # rows split over threads: the same values whatever the split; both in one pass:
  # the same as each alone (the scale on the basis only), for every degree
  u <- runif(40000)
  w <- runif(40000)
  for (deg in 0:3) {
    kn <- c(0, 0.3, 0.6, 1)
    one <- .Call(velmora:::C_mspline_values, u, kn, deg, FALSE, w, 1L)
    int <- .Call(velmora:::C_mspline_values, u, kn, deg, TRUE, NULL, 1L)
    expect_identical(.Call(velmora:::C_mspline_values, u, kn, deg, FALSE, w, 3L), one)
    expect_identical(.Call(velmora:::C_mspline_values, u, kn, deg, 2L, w, 3L),
                     list(psi = one, Psi = int))
  }
  expect_error(.Call(velmora:::C_mspline_values, 1.5, c(0, 0.5, 1), 3L, FALSE, NULL, 1L),
               "inside the boundary")
  expect_error(.Call(velmora:::C_mspline_values, 0.5, c(0, 0.5, 1), 3L, FALSE, NULL, 0L),
               "`threads`")
})
