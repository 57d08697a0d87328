# Symmetric matrices of a fit with many strata, kept by blocks.
#
# With a baseline of its own per stratum, the information of (beta, theta) couples
# the basis coefficients of a stratum only with its own and with beta, and every
# matrix the fit keeps (the penalty, the final matrices, both covariances) is of the
# form
#   V = blockdiag(B_1, ..., B_G) + W C W',
# the groups of the block-diagonal part being index sets that partition 1..N (beta,
# then each stratum's basis coefficients), W an N x r matrix and C r x r symmetric,
# with r a small multiple of the number of covariates: the inverse of the penalized
# information is blockdiag(0, D^{-1}) + U Z U' (block_inverse()), the cross terms
# between strata are of rank p. Stored so, such a matrix takes O(N (k + r)) numbers
# (k the largest block) where the dense one takes N^2: with 1000 strata of 10
# coefficients, 0.8 GB each.
#
# Methods: dim(), dimnames(), `[` (a dense submatrix, formed from the blocks, refused
# beyond `dense_cells_max` cells with a message), as.matrix() (all of it, the same
# guard), `*` and `/` by a number. Functions below: var_diag(), var_mult(),
# block_scale(), block_add_lowrank(), block_symmetric(), block_asa() (A S A).
# var_diag() and var_mult() also take plain matrices, so that the users of a
# covariance need not know which form a fit holds.

# Cells of the largest dense matrix formed from a block form (2^27 cells, 1 GB).
dense_cells_max <- 2^27

# A block matrix from its groups (index sets of 1..N), one square block per group
# and the low-rank part W C W' (none when W is NULL).
block_matrix <- function(groups, blocks, W = NULL, C = NULL, names = NULL) {
  N <- sum(lengths(groups))
  if (is.null(W)) {
    W <- matrix(0, N, 0L)
    C <- matrix(0, 0L, 0L)
  }
  grp <- integer(N)
  pos <- integer(N)
  for (g in seq_along(groups)) {
    grp[groups[[g]]] <- g
    pos[groups[[g]]] <- seq_along(groups[[g]])
  }
  structure(list(groups = groups, blocks = blocks, W = W, C = C, grp = grp, pos = pos,
                 names = names), class = "velmora_blocks")
}

#' @export
dim.velmora_blocks <- function(x) {
  N <- length(x$grp)
  c(N, N)
}

#' @export
dimnames.velmora_blocks <- function(x) {
  if (is.null(x$names)) NULL else list(x$names, x$names)
}

#' @export
`dimnames<-.velmora_blocks` <- function(x, value) {
  x$names <- if (is.null(value)) NULL else value[[1L]]
  x
}

# Index vector `i` (missing, numeric, logical or names) of a block matrix as numbers.
block_index <- function(x, i) {
  N <- length(x$grp)
  if (is.null(i)) return(seq_len(N))
  if (is.character(i)) {
    k <- match(i, x$names)
    if (anyNA(k)) stop("subscript out of bounds", call. = FALSE)
    return(k)
  }
  if (is.logical(i)) return(which(rep_len(i, N)))
  i <- as.integer(i)
  if (any(i < 0L)) i <- seq_len(N)[i]
  if (any(i < 1L | i > N)) stop("subscript out of bounds", call. = FALSE)
  i
}

#' @export
`[.velmora_blocks` <- function(x, i, j, drop = TRUE) {
  i <- block_index(x, if (missing(i)) NULL else i)
  j <- block_index(x, if (missing(j)) NULL else j)
  if (as.double(length(i)) * length(j) > dense_cells_max) {
    stop("the requested part of the ", length(x$grp), " x ", length(x$grp),
         " matrix would hold ", format(as.double(length(i)) * length(j),
                                       big.mark = ","),
         " cells (", format(signif(8 * as.double(length(i)) * length(j) / 2^30, 2)),
         " GB); ask for the rows and columns of the strata needed", call. = FALSE)
  }
  out <- matrix(0, length(i), length(j))
  gi <- x$grp[i]
  gj <- x$grp[j]
  for (g in intersect(unique(gi), unique(gj))) {
    a <- which(gi == g)
    b <- which(gj == g)
    out[a, b] <- x$blocks[[g]][x$pos[i[a]], x$pos[j[b]], drop = FALSE]
  }
  if (ncol(x$W)) {
    out <- out + x$W[i, , drop = FALSE] %*% tcrossprod(x$C, x$W[j, , drop = FALSE])
  }
  dimnames(out) <- if (!is.null(x$names)) list(x$names[i], x$names[j])
  if (drop) drop(out) else out
}

#' @export
as.matrix.velmora_blocks <- function(x, ...) {
  x[, , drop = FALSE]
}

#' @export
print.velmora_blocks <- function(x, ...) {
  N <- length(x$grp)
  k <- max(lengths(x$groups))
  cat(N, " x ", N, " symmetric matrix kept in ", sum(lengths(x$groups) > 0L),
      " diagonal blocks (the largest ", k, " x ", k, ") and a part of rank ", ncol(x$W),
      "\n", sep = "")
  if (N <= 12L) print(as.matrix(x)) else
    cat("as.matrix() gives it in full; x[i, j] a part of it\n")
  invisible(x)
}

#' @export
Ops.velmora_blocks <- function(e1, e2) {
  if (.Generic == "*" && is.numeric(e1)) {
    e0 <- e1
    e1 <- e2
    e2 <- e0
  }
  if (!(.Generic %in% c("*", "/")) || !inherits(e1, "velmora_blocks") ||
      !is.numeric(e2) || length(e2) != 1L) {
    stop("block matrices only multiply or divide by a number", call. = FALSE)
  }
  f <- if (.Generic == "*") e2 else 1 / e2
  e1$blocks <- lapply(e1$blocks, `*`, f)
  e1$C <- e1$C * f
  e1
}

# The diagonal of V (a plain matrix or a block matrix).
var_diag <- function(V) {
  if (!inherits(V, "velmora_blocks")) return(diag(V))
  d <- numeric(length(V$grp))
  for (g in seq_along(V$groups)) d[V$groups[[g]]] <- diag(V$blocks[[g]])
  if (ncol(V$W)) d <- d + rowSums((V$W %*% V$C) * V$W)
  d
}

# V x for a vector or matrix x (V a plain matrix or a block matrix).
var_mult <- function(V, x) {
  if (!inherits(V, "velmora_blocks")) return(V %*% x)
  x <- as.matrix(x)
  out <- matrix(0, nrow(x), ncol(x))
  for (g in seq_along(V$groups)) {
    ig <- V$groups[[g]]
    if (length(ig)) out[ig, ] <- V$blocks[[g]] %*% x[ig, , drop = FALSE]
  }
  if (ncol(V$W)) out <- out + V$W %*% (V$C %*% crossprod(V$W, x))
  out
}

# D V D for D = diag(d).
block_scale <- function(V, d) {
  for (g in seq_along(V$groups)) {
    dg <- d[V$groups[[g]]]
    if (!length(dg)) next
    # a block scaled by one number (the baseline's in theta_at(), the covariates' in
    # unscale_covariance()) without the outer product
    if (all(dg == dg[1L])) {
      if (dg[1L] != 1) V$blocks[[g]] <- V$blocks[[g]] * (dg[1L] * dg[1L])
    } else {
      V$blocks[[g]] <- V$blocks[[g]] * outer(dg, dg)
    }
  }
  V$W <- V$W * d
  V
}

# V + Wn Cn Wn'.
block_add_lowrank <- function(V, Wn, Cn) {
  r <- ncol(V$W)
  rn <- ncol(Wn)
  C <- matrix(0, r + rn, r + rn)
  C[seq_len(r), seq_len(r)] <- V$C
  C[r + seq_len(rn), r + seq_len(rn)] <- Cn
  V$W <- cbind(V$W, Wn)
  V$C <- C
  V
}

# (V + V') / 2.
block_symmetric <- function(V) {
  V$blocks <- lapply(V$blocks, function(b) (b + t(b)) / 2)
  V$C <- (V$C + t(V$C)) / 2
  V
}

# Bd x for the block-diagonal part Bd of V and a matrix x.
block_diag_mult <- function(V, x) {
  out <- matrix(0, nrow(x), ncol(x))
  for (g in seq_along(V$groups)) {
    ig <- V$groups[[g]]
    if (length(ig)) out[ig, ] <- V$blocks[[g]] %*% x[ig, , drop = FALSE]
  }
  out
}

# A S A for block matrices A = Bd_A + W_A C_A W_A' and S = Bd_S + W_S C_S W_S' on the
# same groups (A symmetric):
#   A S A = Bd_A Bd_S Bd_A + Y K Y',  Y = [Bd_A W_S, P, W_A],  P = Bd_A S W_A,
#   K = [C_S, 0, 0; 0, 0, C_A; 0, C_A, C_A (W_A' S W_A) C_A],
# which expands the four products of (Bd_A + W_A C_A W_A') S (Bd_A + W_A C_A W_A').
block_asa <- function(A, S) {
  blocks <- lapply(seq_along(A$groups), function(g) {
    A$blocks[[g]] %*% S$blocks[[g]] %*% A$blocks[[g]]
  })
  Y1 <- block_diag_mult(A, S$W)
  SW <- var_mult(S, A$W)
  P <- block_diag_mult(A, SW)
  M <- A$C %*% crossprod(A$W, SW) %*% A$C
  rs <- ncol(S$W)
  ra <- ncol(A$W)
  K <- matrix(0, rs + 2L * ra, rs + 2L * ra)
  K[seq_len(rs), seq_len(rs)] <- S$C
  ip <- rs + seq_len(ra)
  iw <- rs + ra + seq_len(ra)
  K[ip, iw] <- A$C
  K[iw, ip] <- t(A$C)
  K[iw, iw] <- M
  out <- A
  out$blocks <- blocks
  out$W <- cbind(Y1, P, A$W)
  out$C <- K
  out
}

# The inverse of M = [P, C; C', D] with D block-diagonal over `cols` (index sets of
# 1..m, one per stratum), given by P (p x p), C (p x m) and the blocks of D (a list),
# by the Schur complement: M^{-1} = blockdiag(0, D^{-1}) + U Z U', U = [I; -E],
# E = D^{-1} C', Z = (P - C E)^{-1}. Returns the blocks of D^{-1}, E, Z and
# log|M|, or NULL when a block or the complement is not positive definite.
schur_blocks <- function(P, C, D, cols) {
  p <- nrow(P)
  m <- sum(lengths(cols))
  Dinv <- vector("list", length(cols))
  E <- matrix(0, m, p)
  logdet <- 0
  # one handler for all blocks (a block that is not positive definite ends the loop)
  done <- tryCatch({
    for (s in seq_along(cols)) {
      b <- cols[[s]]
      if (!length(b)) {
        Dinv[[s]] <- matrix(0, 0L, 0L)
        next
      }
      ch <- chol(D[[s]])
      Dinv[[s]] <- chol2inv(ch)
      logdet <- logdet + 2 * sum(log(diag(ch)))
      if (p) E[b, ] <- Dinv[[s]] %*% t(C[, b, drop = FALSE])
    }
    TRUE
  }, error = function(e) FALSE)
  if (!done) return(NULL)
  Z <- matrix(0, p, p)
  if (p) {
    ch <- tryCatch(chol(P - C %*% E), error = function(e) NULL)
    if (is.null(ch)) return(NULL)
    Z <- chol2inv(ch)
    logdet <- logdet + 2 * sum(log(diag(ch)))
  }
  list(Dinv = Dinv, E = E, Z = Z, logdet = logdet)
}

# schur_blocks() as the block matrix of M^{-1} over (beta, theta).
schur_matrix <- function(inv, p, cols) {
  groups <- c(list(seq_len(p)), lapply(cols, function(b) p + b))
  block_matrix(groups, c(list(matrix(0, p, p)), inv$Dinv),
               W = rbind(diag(1, p), -inv$E), C = inv$Z)
}

# Penalty of the full basis as a block matrix (block-diagonal in the strata).
basis_penalty_blocks <- function(basis) {
  block_matrix(basis$cols, basis_penalties(basis$blocks))
}

# smooth_stats() on the final matrices of a fit with many strata kept in blocks
# (engine_final_fit()): M2 over beta and the free basis coefficients inverted by the
# Schur complement, the trace of M2^{-1} R and log|M2| taken stratum by stratum.
smooth_stats_blocks <- function(mats, theta, kappa, p, free, held = NULL) {
  if (any(held) && p > 0) mats$G[, held] <- 0
  cols <- mats$cols
  pos_free <- cumsum(free)
  fcols <- lapply(cols, function(cc) pos_free[cc[free[cc]]])
  loc <- lapply(cols, function(cc) which(free[cc]))
  D <- lapply(seq_along(cols), function(s) {
    j <- loc[[s]]
    (mats$T[[s]] + 2 * kappa * mats$R[[s]])[j, j, drop = FALSE]
  })
  inv <- schur_blocks(mats$A, mats$G[, free, drop = FALSE], D, fcols)
  if (is.null(inv)) {
    dm <- final_dense(dense_size_check(mats, "the smoothing statistics"))
    return(smooth_stats(dm$H, block_dense(mats$R, cols), theta, kappa, p, free,
                        M2 = dm$M2, cols = cols, held = held))
  }
  ev <- sort(unlist(block_eigenvalues(lapply(seq_along(cols), function(s) {
    j <- loc[[s]]
    mats$R[[s]][j, j, drop = FALSE]
  }))), decreasing = TRUE)
  trace_pen <- 2 * kappa * sum(vapply(seq_along(cols), function(s) {
    b <- fcols[[s]]
    if (!length(b)) return(0)
    Eb <- inv$E[b, , drop = FALSE]
    Mb <- inv$Dinv[[s]] + Eb %*% inv$Z %*% t(Eb)
    j <- loc[[s]]
    sum(Mb * mats$R[[s]][j, j, drop = FALSE])
  }, numeric(1)))
  pen <- sum(vapply(seq_along(cols), function(s) {
    ts <- theta[cols[[s]]]
    sum(ts * (mats$R[[s]] %*% ts))
  }, numeric(1)))
  smooth_summary(ev, trace_pen, sum(free), pen, kappa, inv$logdet, FALSE)
}
