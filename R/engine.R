# The estimate at the chosen smoothing weight, found by the compiled estimation engine
# (src/engine): the joint projected Newton method on (beta, theta) on all rows at a
# fixed kappa, and the search for kappa (see smoothing.R for the criterion). The
# compiled module's fit (native_fit()) then starts at this estimate and forms the
# matrices of inference.
#
# The engine reads the basis in its compact form: row i holds the basis of its own
# stratum in the first m_s columns of n x k matrices (k the largest block), with the
# stratum of each row and the block sizes; the penalty is a k x k x strata array of
# the blocks. Case weights multiply each row's log-likelihood contribution (all ones
# by default, the unweighted fit exactly); a model without covariates has an n x 0
# design.

# Event times grouped for the reduced problem when there are more than this many.
reduced_max_groups <- 2000L

# With more strata than this, the penalties of all blocks are formed in one compiled
# call (basis_penalties()), which moves them only within rounding. Up to it fits keep
# the numbers of the stratum-at-a-time code: where the smoothing criterion is flat up
# to its limit, differences in the last bits of the penalty can move the point where
# the search stops (measured on fits of 6 and 10 strata).
many_strata <- 200L

# The compact basis from the block-diagonal one with column sets `cols` (one per
# stratum): list(psi, Psi, stratum, blocks).
basis_compact <- function(psi, Psi, cols, stratum) {
  m <- lengths(cols)
  if (length(m) == 1L) {
    return(list(psi = psi, Psi = Psi, stratum = NULL, blocks = m))
  }
  k <- max(m)
  n <- nrow(psi)
  cp <- matrix(0, n, k)
  cP <- matrix(0, n, k)
  for (s in seq_along(m)) {
    rows <- which(stratum == s)
    cp[rows, seq_len(m[s])] <- psi[rows, cols[[s]], drop = FALSE]
    cP[rows, seq_len(m[s])] <- Psi[rows, cols[[s]], drop = FALSE]
  }
  list(psi = cp, Psi = cP, stratum = as.integer(stratum), blocks = m)
}

# The compact basis of `prob` in either layout (prob$compact TRUE: as it is).
compact_of <- function(prob, cols) {
  if (!isTRUE(prob$compact)) return(basis_compact(prob$psi, prob$Psi, cols, prob$stratum))
  list(psi = prob$psi, Psi = prob$Psi, stratum = as.integer(prob$stratum),
       blocks = lengths(cols))
}

# M theta row by row for a basis matrix M of `prob` (psi or Psi) in either layout: in
# the compact one row i meets its own stratum's coefficients.
basis_apply <- function(prob, M, theta, cols) {
  if (!isTRUE(prob$compact)) return(drop(M %*% theta))
  Th <- matrix(0, length(cols), ncol(M))
  for (s in seq_along(cols)) Th[s, seq_along(cols[[s]])] <- theta[cols[[s]]]
  # rowSums(M * Th[prob$stratum, ]) without its n x k temporaries
  .Call(C_compact_row_sums, M, Th, as.integer(prob$stratum))
}

# M'v (length sum(m_s)) for a basis matrix M of `prob` in either layout.
basis_crossprod <- function(prob, M, v, cols) {
  if (!isTRUE(prob$compact)) return(as.vector(crossprod(M, v)))
  # every stratum has rows: the sums come in the order of the strata
  S <- rowsum(M * v, prob$stratum, reorder = TRUE)
  unlist(lapply(seq_along(cols), function(s) S[s, seq_along(cols[[s]])]))
}

# The block-diagonal basis (what the compiled fit and the R code of clustered fits
# read) from the compact one of a stratified `prob` (prob$compact TRUE).
basis_dense <- function(prob, basis) {
  if (!isTRUE(prob$compact)) return(prob)
  # one compiled pass per matrix, the compact one let go before the next is formed
  for (f in c("psi", "Psi")) {
    prob[[f]] <- native_block_basis(prob[[f]], prob$stratum, lengths(basis$cols))
  }
  prob$compact <- FALSE
  prob
}

# The penalty blocks as a k x k x strata array (zero beyond each block).
penalty_blocks <- function(R, cols) {
  m <- lengths(cols)
  k <- max(m)
  out <- array(0, c(k, k, length(m)))
  for (s in seq_along(m)) {
    out[seq_len(m[s]), seq_len(m[s]), s] <- if (inherits(R, "velmora_blocks")) {
      R$blocks[[s]]
    } else {
      R[cols[[s]], cols[[s]]]
    }
  }
  out
}

# Rows of the reduced problem when the events are too many to use one by one: at most
# `max_groups` groups of consecutive event times of a stratum (as many per stratum as
# its share of the events, but at least twice its number of basis functions, or all
# its events: with many strata a share of a few groups would not describe a
# stratum's hazard, and the smoothing weight found on them would be far from the
# one of all rows), the basis at the mean time of a group, the count (sum of weights)
# of its events. NULL when every event row is used. `ev_order` (one stratum without
# weights): order(time[status == 1]) when the caller has it.
reduced_groups <- function(basis, time, status, stratum, weights = NULL,
                           max_groups = reduced_max_groups, ev_order = NULL) {
  ev <- which(status == 1L)
  if (length(ev) <= max_groups) return(NULL)
  S <- length(basis$blocks)
  tt <- time[ev]
  wt <- if (!is.null(weights)) weights[ev]
  m <- vapply(basis$blocks, `[[`, integer(1), "m")
  # all strata at once: the events by stratum and time (tied times by weight, so that
  # a group cut inside a run of ties takes the same weights for any order of the
  # rows), the position of each within its stratum, its group and the group's number
  # overall (one stratum: the same with the stratum terms left out)
  if (S == 1L) {
    o <- if (!is.null(ev_order)) ev_order else if (is.null(wt)) order(tt) else
      order(tt, wt)
    ne <- length(ev)
    g <- pmax(1, round(max_groups * (ne / length(ev))), pmin(ne, 2L * m))
    gid <- ceiling(seq_along(o) * g / ne)
  } else {
    st <- stratum[ev]
    o <- if (is.null(wt)) order(st, tt) else order(st, tt, wt)
    st <- st[o]
    ne <- tabulate(st, S)
    g <- pmax(1, round(max_groups * (ne / length(ev))), pmin(ne, 2L * m))
    pos <- seq_along(st) - (cumsum(ne) - ne)[st]
    gid <- (cumsum(g) - g)[st] + ceiling(pos * g[st] / ne[st])
    st <- NULL
  }
  tt <- tt[o]
  if (!is.null(wt)) wt <- wt[o]
  size <- tabulate(gid, sum(g))
  keep <- size > 0L
  mt <- native_index_sums(tt, gid, length(size))[keep] / size[keep]
  # (a sum of ones is the count itself)
  cnt <- if (is.null(weights)) as.double(size[keep]) else
    native_index_sums(wt, gid, length(size))[keep]
  gs <- rep.int(seq_len(S), g)[keep]
  E <- if (S > 1L) basis_strata_eval(basis, mt, gs, which = "psi")$psi
  if (is.null(E)) {
    E <- matrix(0, length(mt), max(m))
    by_stratum <- split(seq_along(mt), factor(gs, seq_len(S)))
    for (s in seq_len(S)) {
      r <- by_stratum[[s]]
      if (!length(r)) next
      E[r, seq_len(m[s])] <- basis_block_eval(basis$blocks[[s]], mt[r], which = "psi")$psi
    }
  }
  list(E = E, cnt = cnt, stratum = as.integer(gs))
}

# Start values of theta: coefficients of each block whose hazard is close to constant
# (constant_coefficients() in basis.R); the engine scales each block to the
# exponential maximum likelihood (events over the expected count).
theta_spans <- function(basis) {
  unlist(lapply(basis$blocks, constant_coefficients))
}

# The estimate: `prob` holds status, X (centred, possibly n x 0), psi, Psi (compact
# when prob$compact is TRUE, else block-diagonal), R and stratum; `time` the event or stop times (for grouping the events); `beta` the start
# of the regression coefficients; `kappa` the fixed smoothing weight, or NULL to
# choose it. Returns beta, theta (centred covariates), kappa, limit (the search
# stopped at the limit of infinite smoothing), n_eval, iter and the engine's raw result.
engine_estimate <- function(prob, basis, time, beta, kappa, control, weights = NULL,
                            interval = NULL, ev_order = NULL) {
  cb <- compact_of(prob, basis$cols)
  # exact events grouped by time; rows censored in an interval grouped by their ends
  # (interval_reduced_groups()), or else added by the engine each by itself
  exact <- if (is.null(prob$type)) prob$status else prob$status * (prob$type == 0L)
  red <- reduced_groups(basis, time, exact, cb$stratum, weights, ev_order = ev_order)
  ired <- if (!is.null(prob$type) && !is.null(interval)) {
    interval_reduced_groups(cb, prob$type, prob$X, beta, weights, interval)
  }
  if (!is.null(ired)) {
    if (is.null(red)) {
      # every exact event by itself
      ev <- which(exact == 1L)
      red <- list(E = cb$psi[ev, , drop = FALSE],
                  cnt = if (is.null(weights)) rep(1, length(ev)) else weights[ev],
                  stratum = if (is.null(cb$stratum)) rep.int(1L, length(ev)) else
                    cb$stratum[ev])
    }
    red <- list(E = rbind(red$E, ired$E), cnt = c(red$cnt, ired$cnt),
                stratum = as.integer(c(red$stratum, ired$stratum)),
                u = c(numeric(length(red$cnt)), rep(1, length(ired$cnt))))
  }
  ctl <- engine_control(kappa, control$theta_min, control$tol / 100,
                        control$smooth_tol, control$smooth_max_iter, control$threads,
                        margin = if (is.null(control$smooth_margin)) 0 else
                          control$smooth_margin,
                        keep_floor = isTRUE(control$smooth_keep_floor))
  res <- native_engine(prob$status, weights, prob$type, prob$X, cb$psi, cb$Psi, cb$stratum,
                       cb$blocks, penalty_blocks(prob$R, basis$cols), red$E, red$cnt,
                       red$stratum, red$u, as.double(beta), theta_spans(basis), ctl)
  engine_status(res$status)
  if (getOption("velmora.trace", FALSE)) {
    message("engine: ", res$n_eval, " joint solves, ", res$iter, " Newton iterations")
  }
  res
}

# The control list of the engine: kappa fixed, or NULL to choose it; `margin` the drop
# of the criterion below its maximum at which the search takes kappa, `keep_floor`
# TRUE to keep the coefficients at the floor in the criterion (smoothing.R).
engine_control <- function(kappa, floor, newton_tol, smooth_tol = 0.01,
                           smooth_max_iter = 30L, threads = NULL, scale_start = TRUE,
                           margin = 0, keep_floor = FALSE) {
  list(kappa = if (is.null(kappa)) 1 else kappa, search = is.null(kappa),
       scale_start = scale_start, floor = floor, newton_tol = newton_tol,
       newton_max_iter = 50L, smooth_tol = smooth_tol,
       root_tol = min(1e-6, smooth_tol), smooth_max_iter = smooth_max_iter,
       threads = if (is.null(threads)) 1L else threads, margin = margin,
       keep_floor = keep_floor)
}

# The baseline alone at a fixed kappa (beta = 0: no covariates) from the start `u`,
# as the null model of the tests against it needs: the engine's result (theta, loglik,
# the penalized gradient grad_theta and risk_basis at the estimate). The joint Newton
# method starts at u directly: the reduced problem would hold every event row here,
# and its line search on a sum of that many terms cannot resolve the last digits it
# asks for.
engine_baseline <- function(prob, cols, kappa, floor, u, weights = NULL) {
  cb <- compact_of(prob, cols)
  res <- native_engine(prob$status, weights, prob$type, prob$X[, 0, drop = FALSE],
                       cb$psi, cb$Psi, cb$stratum, cb$blocks, penalty_blocks(prob$R, cols),
                       NULL, NULL, NULL, NULL, numeric(0), as.double(u),
                       c(engine_control(kappa, floor, 1e-9), reduced_start = FALSE))
  engine_status(res$status)
  res
}

# The model at (beta, theta) from one compiled pass, without estimating: loglik, the
# score in beta (score_beta), the gradient in theta of l - kappa theta'R theta
# (grad_theta), a = sum_i w_i exp(eta_i) Psi_i (risk_basis) and the information
# blocks A = X'WX, G = X' diag(w e^eta) Psi and T = sum_i w_i delta_i psi_i psi_i' /
# h_i^2 (block-diagonal, m x m) of the unpenalized information [A, G; G', T].
# With `scores` also Q = sum_i (w_i s_i)(w_i s_i)' and v = sum_i w_i^2 s_i / sum_i w_i
# of the per-row negative scores s_i, with scores = 2 the w_i s_i themselves
# (row_scores, n x (p + m)). Rows of prob$type 1 are censored in an interval (psi
# holds their increment of the integrated basis, Psi its value at the left end).
engine_evaluate <- function(prob, cols, beta, theta, kappa, weights = NULL,
                            scores = FALSE, dense = TRUE) {
  cb <- compact_of(prob, cols)
  res <- native_engine(prob$status, weights, prob$type, prob$X, cb$psi, cb$Psi, cb$stratum,
                       cb$blocks, penalty_blocks(prob$R, cols), NULL, NULL, NULL, NULL,
                       as.double(beta), as.double(theta),
                       c(engine_control(kappa, 1e-10, 1e-9), evaluate = TRUE,
                         scores = scores))
  engine_status(res$status)
  k <- max(lengths(cols))
  Tb <- array(res$T, c(k, k, length(cols)))
  # T by strata (dense = FALSE), or in full
  res$T <- lapply(seq_along(cols), function(s) {
    matrix(Tb[seq_along(cols[[s]]), seq_along(cols[[s]]), s], length(cols[[s]]))
  })
  if (dense) res$T <- block_dense(res$T, cols)
  if (scores) res$Q <- score_blocks(res$Q, length(beta), cols)
  res
}

# The block-diagonal matrix with the given blocks over the column sets `cols`.
block_dense <- function(blocks, cols) {
  m <- sum(lengths(cols))
  out <- matrix(0, m, m)
  for (s in seq_along(cols)) out[cols[[s]], cols[[s]]] <- blocks[[s]]
  out
}

# The score cross-products of the engine (an L x L block per stratum, L = p + k, in
# local coordinates) as their beta block bb (the sum over the strata), the cross
# block bu (p x m) and the baseline blocks uu (a list, one per stratum).
score_blocks <- function(Qa, p, cols) {
  L <- dim(Qa)[1L]
  Qa <- array(Qa, c(L, L, length(cols)))
  ib <- seq_len(p)
  bb <- matrix(0, p, p)
  bu <- matrix(0, p, sum(lengths(cols)))
  uu <- vector("list", length(cols))
  for (s in seq_along(cols)) {
    iu <- p + seq_along(cols[[s]])
    Qs <- matrix(Qa[, , s], L, L)
    bb <- bb + Qs[ib, ib, drop = FALSE]
    bu[, cols[[s]]] <- Qs[ib, iu, drop = FALSE]
    uu[[s]] <- Qs[iu, iu, drop = FALSE]
  }
  list(bb = bb, bu = bu, uu = uu)
}

# The last pass of a fit from the engine at its estimate (beta, u), in the layout of
# native_fit()'s result, for the models whose final matrices the compiled fit does not
# form: case weights, no covariates, more than `dense_strata` strata (where the
# block-diagonal basis makes each of its post-fit passes cost n (p + m)^2). The same
# formulas (written out in R in tests/testthat/helper-final-pass.R): H = [A, G; G', T],
# M2 = H + 2 kappa R in the theta block, Q = sum_i (w_i s_i)(w_i s_i)', M1 = Q + pen v'
# (the penalty's gradient pen shared over the rows by weight), HessianBeta = A (upper
# triangle). With more than `dense_strata` strata the matrices stay in blocks
# (final_blocks()): nothing of order (p + m)^2 is formed.
engine_final_fit <- function(prob, cols, beta, u, kappa, weights = NULL, iter = 0L) {
  blocked <- length(cols) > dense_strata
  e <- engine_evaluate(prob, cols, beta, u, kappa, weights, scores = TRUE,
                       dense = FALSE)
  p <- length(beta)
  m <- length(u)
  Ru <- as.vector(var_mult(prob$R, u))
  fac <- if (p) exp(-sum(prob$xbar * beta)) else 1
  Rb <- if (inherits(prob$R, "velmora_blocks")) prob$R$blocks else
    lapply(cols, function(b) prob$R[b, b, drop = FALSE])
  mats <- list(blocked = TRUE, cols = cols, A = e$A, G = e$G, T = e$T, R = Rb,
               kappa = kappa, Q = e$Q, v = e$v, pen = c(numeric(p), 2 * kappa * Ru),
               HessianBeta = hessian_beta_layout(e$A, p))
  list(coef = list(Beta = beta, Theta = u * fac), iter = as.integer(iter),
       ploglik = c(e$loglik - kappa * sum(u * Ru), fac), flag = c(0L, 0L, 0L),
       matrices = if (blocked) mats else final_dense(mats),
       pass = e[c("loglik", "grad_theta", "risk_basis")])
}

# The final matrices in full (M1, M2, Q, H, HessianBeta) from their blocks.
final_dense <- function(mats) {
  cols <- mats$cols
  p <- nrow(mats$A)
  m <- sum(lengths(cols))
  N <- p + m
  ib <- seq_len(p)
  tb <- p + seq_len(m)
  H <- matrix(0, N, N)
  H[ib, ib] <- mats$A
  H[ib, tb] <- mats$G
  H[tb, ib] <- t(mats$G)
  H[tb, tb] <- block_dense(mats$T, cols)
  M2 <- H
  M2[tb, tb] <- M2[tb, tb] + 2 * mats$kappa * block_dense(mats$R, cols)
  Q <- matrix(0, N, N)
  Q[ib, ib] <- mats$Q$bb
  Q[ib, tb] <- mats$Q$bu
  Q[tb, ib] <- t(mats$Q$bu)
  Q[tb, tb] <- block_dense(mats$Q$uu, cols)
  list(M1 = Q + outer(mats$pen, mats$v), M2 = M2, Q = Q, H = H,
       HessianBeta = mats$HessianBeta)
}

# Strata up to which the compiled fit forms the final matrices of an unweighted fit.
dense_strata <- 2L

# The engine's status code as an error in the model's terms.
engine_status <- function(code) {
  if (code == 0L) return(invisible())
  msg <- switch(as.character(code),
                "1" = "the start values give a zero hazard at an event time",
                "2" = "the start values give a non-finite log-likelihood",
                "3" = "the eigendecomposition of the penalty failed",
                paste("the estimation engine stopped with code", code))
  stop("the fit failed: ", msg, call. = FALSE)
}

# X'WX as the compiled fit returns it: the upper triangle, zeros below, as a plain
# vector of length p^2.
hessian_beta_layout <- function(H, p) {
  hb <- H[seq_len(p), seq_len(p), drop = FALSE]
  hb[lower.tri(hb)] <- 0
  as.vector(hb)
}
