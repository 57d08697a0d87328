# Centring of the fit and its reference points.
#
# The fit works with covariates centred at `xbar` (their means over the event rows)
# and offsets centred at `offset_mean`; every quantity the methods compute (hazards,
# survival, standard errors) is formed on that scale, from `theta_centred`, the
# centred linear predictor (x - xbar)'beta + o - offset_mean and the covariance in
# that parametrization (`var_centred`). The baseline for covariates at zero, `theta`,
# is theta_centred * exp(-xbar'beta - offset_mean): it under- or overflows when
# xbar'beta or the offset is of the order of 700, as it must, but nothing is computed
# from it.
#
# The reference points users see follow coxph:
#   means              the column means of the design over all rows, except that a
#                      column holding only -1, 0 and 1 (factor dummies, indicators) is
#                      centred at 0 (coxph's `nocenter`); the centre of
#                      linear.predictors, of predict(reference = "sample") and of the
#                      default survfit curve
#   strata_means       per stratum, the plain column means of the design: the centre
#                      of predict(reference = "strata")
#   mean offset        the mean offset over all rows: the offset of the default survfit
#                      curve

# coxph's centre of the design columns: the mean (weighted by the case weights; or
# `means`, those means when they are at hand), or 0 for a column whose values all lie
# in {-1, 0, 1}.
coxph_means <- function(X, weights = NULL, means = NULL, ranges = design_ranges(X)) {
  out <- if (!is.null(means)) means else if (is.null(weights)) colMeans(X) else
    colSums(X * weights) / sum(weights)
  # a column of -1, 0 and 1 only (its range and values, from design_ranges())
  out[ranges[3L, ] == 1] <- 0
  out
}

# Per column of X: its minimum, maximum and 1 when it holds only -1, 0 and 1 (else
# 0), a 3 x p matrix; one compiled pass over a double matrix (src/host/
# column_ranges.cpp), without a copy of each column.
design_ranges <- function(X) {
  if (is.double(X) && is.matrix(X)) return(.Call(C_column_ranges, X))
  vapply(seq_len(ncol(X)), function(j) {
    x <- X[, j]
    lo <- min(x)
    hi <- max(x)
    c(lo, hi, lo >= -1 && hi <= 1 && all(x == 0 | x == 1 | x == -1))
  }, numeric(3))
}

# Plain (case-weighted) column means of the design within each stratum (rows in the
# order of the strata levels).
strata_column_means <- function(X, strata, weights = NULL) {
  s <- as.integer(strata)
  M <- if (is.null(weights)) rowsum(X, s, reorder = TRUE) / tabulate(s) else
    rowsum(X * weights, s, reorder = TRUE) / as.vector(rowsum(weights, s, reorder = TRUE))
  rownames(M) <- levels(strata)
  M
}

# The centre of the offsets in the fit: their (case-weighted) mean over the event rows
# (0 without offset).
offset_centre <- function(des) {
  if (is.null(des$offset)) 0 else event_mean(des$offset, des$status, des$weights)
}

# The (case-weighted) mean offset over the rows of the fit (0 without offset).
sample_offset <- function(fit) {
  if (is.null(fit$offset)) 0 else if (is.null(fit$weights)) mean(fit$offset) else
    sum(fit$offset * fit$weights) / sum(fit$weights)
}

# Baseline coefficients for covariates at x0 (one value per non-aliased column) and
# offset o0, with their covariance from the centred one by the delta method:
#   theta(x0) = u exp(d), d = (x0 - xbar)'beta + o0 - offset_mean,
#   d theta_j / d beta = theta_j (x0 - xbar),  d theta_j / d u_j = exp(d).
# `V` is a covariance of c(beta, u) in the centred parametrization. Returns theta and
# the covariance of c(beta, theta(x0)).
theta_at <- function(u, beta, xbar, offset_mean, V, x0, o0 = 0) {
  p <- length(beta)
  m <- length(u)
  dx <- x0 - xbar
  f <- exp(sum(dx * beta) + (o0 - offset_mean))
  th <- u * f
  if (inherits(V, "velmora_blocks")) {
    # J = diag(1, f) + a b' with a = (0, th), b = (dx, 0): J V J' = D V D + c a' +
    # a c' + (b'Vb) a a', c = D V b, kept in blocks
    b <- c(dx, numeric(m))
    Vb <- as.vector(var_mult(V, b))
    jd <- c(rep(1, p), rep(f, m))
    W <- block_add_lowrank(block_scale(V, jd), cbind(jd * Vb, c(numeric(p), th)),
                           matrix(c(0, 1, 1, sum(b * Vb)), 2L))
    return(list(theta = th, var = W))
  }
  # J = [I, 0; B, f I] with B = th dx': W = J V J' block by block, in O(m^2 p)
  # rather than the (p + m)^3 of the full products
  ib <- seq_len(p)
  iu <- p + seq_len(m)
  B <- outer(th, dx)
  Vbb <- V[ib, ib, drop = FALSE]
  Vbu <- V[ib, iu, drop = FALSE]
  W <- V
  Wbu <- Vbb %*% t(B) + f * Vbu
  BVbu <- B %*% Vbu
  W[iu, iu] <- B %*% Vbb %*% t(B) + f * (BVbu + t(BVbu)) + f^2 * V[iu, iu]
  W[ib, iu] <- Wbu
  W[iu, ib] <- t(Wbu)
  # the regression block is V's own, also when exp(d) overflows
  W[ib, ib] <- Vbb
  list(theta = th, var = (W + t(W)) / 2)
}

# Centred linear predictor of design rows: (x - xbar)'beta + o - offset_mean, and
# the centred covariates it is formed from.
centred_rows <- function(fit, X, offset) {
  ok <- !fit$aliased
  Xc <- X - rep(fit$xbar[ok], each = nrow(X))
  # the offset is centred first: x'beta would be lost next to an offset of 1e300
  eta <- as.vector(Xc %*% fit$coefficients[ok]) + (offset - centre_offset(fit))
  list(X = Xc, eta = eta)
}

centre_offset <- function(fit) {
  if (is.null(fit$offset_mean)) 0 else fit$offset_mean
}

# The covariance of c(beta, theta_centred) of a fit.
centred_var <- function(fit, type) {
  fit$var_centred[[type]]
}

# Per-stratum plain means of the design columns, one row per stratum of the fit.
fit_strata_means <- function(fit) {
  if (is.null(fit$strata_means)) {
    stop("the fit holds no stratum means; use reference = \"sample\" or refit",
         call. = FALSE)
  }
  fit$strata_means
}

# Per column of the design, the power of 2 nearest its largest absolute value (1 for a
# zero column): dividing by it is exact and brings every column to a unit scale.
column_scales <- function(X, ranges = design_ranges(X)) {
  # a column's range, not abs() of the whole design
  big <- pmax(abs(ranges[1L, ]), abs(ranges[2L, ]))
  names(big) <- colnames(X)
  big[!(big > 0)] <- 1
  2^round(log2(big))
}

# Covariances of c(beta_s, u) with beta_s = beta * sc carried to c(beta, u).
unscale_covariance <- function(cov, sc) {
  p <- length(sc)
  for (nm in c("model", "sandwich")) {
    V <- cov[[nm]]
    d <- c(1 / sc, rep(1, nrow(V) - p))
    cov[[nm]] <- if (inherits(V, "velmora_blocks")) block_scale(V, d) else V * outer(d, d)
  }
  cov
}

# The size of a penalty matrix: 1e-3 times the geometric mean of its positive
# eigenvalues. The smoothing search has fixed bounds on kappa; it runs on R / size, so
# that kappa R keeps the same reach whatever the spread of the knots. One very late
# time crowds the other knots into a small part of the follow-up and makes R huge
# (eigenvalues up to 1e20 next to 1e2), which would need a kappa far below the bounds;
# on the unit size the smoothing weights of usual data (about 1 to 1e4) sit well
# inside them.
penalty_size <- function(R, cols = NULL) {
  ev <- penalty_eigenvalues(R, cols)
  pos <- ev[ev > 1e-9 * max(ev)]
  if (!length(pos)) return(1)
  1e-3 * exp(mean(log(pos)))
}

# The eigenvalues of a penalty, block-diagonal over the column sets `cols` (NULL: one
# block): those of its blocks, each a small eigenproblem.
penalty_eigenvalues <- function(R, cols = NULL) {
  m <- nrow(R)
  if (m && (is.null(cols) || (length(cols) == 1L && length(cols[[1L]]) == m &&
                              all(cols[[1L]] == seq_len(m))))) {
    # one block: eigen() gives the values in decreasing order
    return(eigen(R, symmetric = TRUE, only.values = TRUE)$values)
  }
  if (is.null(cols)) cols <- list(seq_len(m))
  if (inherits(R, "velmora_blocks") && identical(R$groups, cols)) {
    # kept in blocks over the strata: the blocks themselves (in one compiled call)
    return(sort(unlist(block_eigenvalues(R$blocks)), decreasing = TRUE))
  }
  ev <- unlist(lapply(cols, function(cc) {
    if (!length(cc)) return(numeric(0))
    eigen(R[cc, cc, drop = FALSE], symmetric = TRUE, only.values = TRUE)$values
  }))
  sort(ev, decreasing = TRUE)
}
