# An R re-computation of the native fit, written from the model's formulas step by step
# so that its arithmetic can be compared element by element with the compiled routine.
#
# Model, for observation i: eta_i = x_i'beta, h0_i = (psi theta)_i, H0_i = (Psi theta)_i,
#   l(beta, theta) = sum_i [ delta_i log(h0_i exp(eta_i)) - H0_i exp(eta_i) ],
#   Phi = (1 - lambda) l - lambda theta'R theta.
# The fit alternates a Newton step for beta and a multiplicative-iterative step for theta
# (held at or above theta_min), each followed by a line search that divides the step by
# step_div until Phi no longer falls, at most 501 times.
#
# Matrix products use R's %*% and crossprod, which sum over the inner index in ascending
# order like the compiled code, so on finite data both sides usually agree to the last
# bit.

# Largest number of step reductions in each line search.
ref_max_reductions <- 501L

# TRUE where a comparison holds; a comparison with NaN never holds.
ref_holds <- function(cond) !is.na(cond) & cond

# Copy the strict upper triangle of a square matrix into its strict lower triangle.
ref_mirror_upper <- function(a) {
  low <- lower.tri(a)
  a[low] <- t(a)[low]
  a
}

# The floor on theta: a value below theta_min is raised to it; NaN values, and every value
# when theta_min itself is NaN, pass unchanged.
ref_floor <- function(v, theta_min) {
  hit <- ref_holds(theta_min > v)
  v[hit] <- theta_min
  v
}

# Upper Cholesky factor in the recursive order of LAPACK's dpotrf2 (split in halves,
# triangular solve, rank update). Returns the array as far as it was factored and the
# order of the first leading minor that is not positive (0 when all are); a NaN pivot
# counts as not positive.
ref_potrf_upper <- function(a) {
  n <- nrow(a)
  if (n == 1L) {
    if (is.na(a[1, 1]) || a[1, 1] <= 0) return(list(a = a, info = 1L))
    a[1, 1] <- sqrt(a[1, 1])
    return(list(a = a, info = 0L))
  }
  n1 <- n %/% 2L
  i1 <- seq_len(n1)
  i2 <- (n1 + 1L):n
  f1 <- ref_potrf_upper(a[i1, i1, drop = FALSE])
  a[i1, i1] <- f1$a
  if (f1$info != 0L) return(list(a = a, info = f1$info))
  u11 <- a[i1, i1, drop = FALSE]
  u11[lower.tri(u11)] <- 0
  a[i1, i2] <- forwardsolve(t(u11), a[i1, i2, drop = FALSE])
  a22 <- a[i2, i2, drop = FALSE]
  upd <- a22 - crossprod(a[i1, i2, drop = FALSE])
  up <- upper.tri(a22, diag = TRUE)
  a22[up] <- upd[up]
  f2 <- ref_potrf_upper(a22)
  a[i2, i2] <- f2$a
  list(a = a, info = if (f2$info != 0L) f2$info + n1 else 0L)
}

# Inverse from an upper factor as dpotri does it: refuse (status = position of the first
# exactly zero diagonal element, array untouched) or write inv(U) inv(U)' into the upper
# triangle, reading the upper triangle only.
ref_potri_upper <- function(a) {
  zero <- which(diag(a) == 0)
  if (length(zero) > 0L) return(list(a = a, info = zero[1]))
  u <- a
  u[lower.tri(u)] <- 0
  ui <- backsolve(u, diag(nrow(u)))
  inv <- tcrossprod(ui)
  up <- upper.tri(a, diag = TRUE)
  a[up] <- inv[up]
  list(a = a, info = 0L)
}

# Inverse of X'WX through its Cholesky factor, with the two status codes. The factor and
# inverse run whatever the codes say; the result is the full (mirrored) array. A positive
# definite matrix goes through R's own chol()/chol2inv(), which call the same LAPACK
# routines; anything else through the transcriptions above, which keep what a failed
# factorization leaves behind.
ref_chol_inverse <- function(h) {
  u <- tryCatch(chol(h), error = function(e) NULL)
  if (!is.null(u)) {
    inv <- tryCatch(chol2inv(u), error = function(e) NULL)
    if (!is.null(inv)) return(list(inv = inv, info_chol = 0L, info_inv = 0L))
  }
  f <- ref_potrf_upper(h)
  g <- ref_potri_upper(f$a)
  list(inv = ref_mirror_upper(g$a), info_chol = f$info, info_inv = g$info)
}

# Bring the per-observation quantities up to date and compute Phi into pl[1].
# what = "full" (start values), "beta" (beta moved) or "theta" (theta moved).
ref_evaluate <- function(st, what) {
  d <- st$data
  if (what != "beta") {
    st$cum_base <- drop(d$Psi %*% st$theta)
    st$base <- drop(d$psi %*% st$theta)
  }
  if (what != "theta") st$risk <- suppressWarnings(exp(drop(d$X %*% st$beta)))
  if (what != "beta") st$R_theta <- drop(d$R %*% st$theta)
  st$cum_hazard <- st$cum_base * st$risk
  # One logarithm of h0 * exp(eta) per event, added before that observation's cumulative
  # hazard is subtracted; summed in observation order.
  l <- 0
  for (i in seq_len(d$n)) {
    if (d$is_event[i]) l <- l + suppressWarnings(log(st$base[i] * st$risk[i]))
    l <- l - st$cum_hazard[i]
  }
  if (what != "beta") {
    s <- 0
    for (j in seq_len(d$m)) s <- s + st$theta[j] * st$R_theta[j]
    st$pen <- st$ctl$lambda * s
  }
  st$pl[1] <- l * (1 - st$ctl$lambda) - st$pen
  invisible(st)
}

# Residuals and the sqrt(w)-weighted design of the current evaluation.
ref_working_design <- function(st) {
  d <- st$data
  st$resid <- d$status_num - st$cum_hazard
  st$xw <- d$X * suppressWarnings(sqrt(st$cum_hazard))
  invisible(st)
}

# Evaluate the first trial (already placed) against Phi before the step, kept in pl[2];
# while Phi fell strictly, divide the step once more and place and evaluate the next
# trial, at most 501 times. The last trial stands.
ref_line_search <- function(st, what, step, place) {
  st$pl[2] <- st$pl[1]
  ref_evaluate(st, what)
  r <- 0L
  while (ref_holds(st$pl[2] > st$pl[1]) && r < ref_max_reductions) {
    r <- r + 1L
    step <- step / st$ctl$step_div
    place(step)
    ref_evaluate(st, what)
  }
  st$reductions <- c(st$reductions, stats::setNames(r, what))
  invisible(st)
}

# Newton step for beta with theta fixed, then the step-dividing line search on Phi.
ref_update_beta <- function(st) {
  d <- st$data
  ref_working_design(st)
  grad <- drop(crossprod(st$resid, d$X))
  ci <- ref_chol_inverse(crossprod(st$xw))
  st$info_chol <- ci$info_chol
  st$info_inv <- ci$info_inv
  step <- drop(ci$inv %*% grad)
  st$beta_old <- st$beta
  st$beta <- st$beta_old + step
  ref_line_search(st, "beta", step, function(s) st$beta <- st$beta_old + s)
}

# Multiplicative-iterative step for theta with beta fixed, floor, then line search.
ref_update_theta <- function(st) {
  d <- st$data
  lambda <- st$ctl$lambda
  psi_work <- d$psi / st$base
  event_part <- drop(crossprod(d$status_num, psi_work))
  risk_cumbasis <- drop(crossprod(st$risk, d$Psi))
  c1 <- 1 - lambda
  t2 <- lambda + lambda
  grad <- (event_part - risk_cumbasis) * c1 - st$R_theta * t2
  denom <- c1 * risk_cumbasis
  pos <- ref_holds(st$R_theta > 0)
  denom[pos] <- denom[pos] + t2 * st$R_theta[pos]
  denom <- denom + 0.3
  step <- (st$theta / denom) * grad
  st$theta_old <- st$theta
  st$theta <- ref_floor(st$theta_old + step, st$ctl$theta_min)
  ref_line_search(st, "theta", step,
                  function(s) st$theta <- ref_floor(st$theta_old + s, st$ctl$theta_min))
}

# Largest absolute parameter change of the last pass, and whether any change is NaN.
ref_largest_change <- function(st) {
  ch <- abs(c(st$beta - st$beta_old, st$theta - st$theta_old))
  t <- 0
  for (v in ch) if (ref_holds(v > t)) t <- v
  list(t = t, nan = anyNA(ch))
}

# Information matrices from the state the loop left: H (unpenalized), M2 (penalized, for
# Phi / (1 - lambda)) and the upper-triangular regression block HessianBeta.
ref_information <- function(st) {
  d <- st$data
  p <- d$p
  m <- d$m
  lambda <- st$ctl$lambda
  hb <- crossprod(st$xw)
  hb[lower.tri(hb)] <- 0
  cross <- crossprod(d$X * st$risk, d$Psi)
  theta_info <- crossprod(d$psi * sqrt(d$status_num / (st$base * st$base)))
  ib <- seq_len(p)
  it <- p + seq_len(m)
  h <- matrix(0, p + m, p + m)
  h[ib, ib] <- hb
  h[ib, it] <- cross
  theta_info[lower.tri(theta_info)] <- 0
  h[it, it] <- theta_info
  # The penalty enters the theta block of M2 from the upper triangle of R only.
  m2 <- h
  c2 <- (lambda + lambda) / (1 - lambda)
  for (j in seq_len(m)) {
    for (i in seq_len(j)) m2[p + i, p + j] <- m2[p + i, p + j] + c2 * d$R[i, j]
  }
  list(H = ref_mirror_upper(h), M2 = ref_mirror_upper(m2), HessianBeta = as.vector(hb))
}

# Per-observation negative scores s_i (rows of `score`) and their penalized version, with
# the penalty's gradient spread evenly over the observations; Q = S'S and M1 = S~'S.
ref_scores <- function(st) {
  d <- st$data
  lambda <- st$ctl$lambda
  beta_part <- -st$resid * d$X
  theta_part <- d$Psi * st$risk - (d$status_num / st$base) * d$psi
  pen_share <- ((st$R_theta + st$R_theta) * lambda) / (d$n * (1 - lambda))
  score <- cbind(beta_part, theta_part, deparse.level = 0)
  score_pen <- cbind(beta_part, sweep(theta_part, 2L, pen_share, function(a, s) s + a),
                     deparse.level = 0)
  list(Q = crossprod(score), M1 = crossprod(score_pen, score))
}

# Bundle the inputs as the routine reads them (dimensions from X and R).
ref_model_data <- function(status, X, xbar, R, psi, Psi) {
  status_int <- as.integer(status)
  list(n = nrow(X), p = ncol(X), m = ncol(R),
       status_num = as.double(status),
       is_event = !is.na(status_int) & status_int == 1L,
       X = unname(X), xbar = xbar, R = unname(R), psi = unname(psi), Psi = unname(Psi))
}

# The whole fit; returns the final state. Besides the fields of the fit it keeps
# `reductions`, the number of step reductions of every line search in order (named
# "beta" or "theta"), so that tests can tell which paths a fixture exercises.
ref_run <- function(status, X, xbar, R, psi, Psi, beta, theta, lambda, step_div, tol,
                    theta_min, max_iter) {
  st <- new.env(parent = emptyenv())
  st$reductions <- integer()
  st$beta_arg <- beta
  st$theta_arg <- theta
  st$data <- ref_model_data(status, X, xbar, R, psi, Psi)
  st$ctl <- list(lambda = as.double(lambda), step_div = as.double(step_div),
                 tol = as.double(tol), theta_min = as.double(theta_min),
                 max_iter = suppressWarnings(as.integer(max_iter)))
  st$beta <- as.double(beta)
  st$theta <- as.double(theta)
  st$pl <- c(NA_real_, NA_real_)
  st$pen <- NA_real_
  ref_evaluate(st, "full")

  iter <- 0L
  flag0 <- 0L
  max_iter <- st$ctl$max_iter
  if (!is.na(max_iter) && max_iter >= 1L) {
    repeat {
      ref_update_beta(st)
      ref_update_theta(st)
      ch <- ref_largest_change(st)
      # A pass with a NaN change never counts as converged.
      if (!ch$nan && ref_holds(st$ctl$tol > ch$t)) break
      iter <- iter + 1L
      if (iter >= max_iter) break
    }
    flag0 <- as.integer(st$info_chol != 0L) + as.integer(st$info_inv != 0L)
  } else {
    # No pass was made: the post-fit matrices describe the start values.
    ref_working_design(st)
  }

  # The fitted baseline refers to centred covariates; exp(-xbar'beta) turns it into the
  # baseline for the uncentred ones. Summed in covariate order.
  s <- 0
  for (k in seq_len(st$data$p)) s <- s - xbar[k] * st$beta[k]
  f <- exp(s)
  st$pl[2] <- f

  st$iter <- iter
  st$flag <- c(flag0, 0L, 0L)
  st$rescale <- f
  invisible(st)
}

# The result list of a finished fit, laid out like the native result. The returned
# estimates keep the attributes (such as names) of the start vectors.
ref_result <- function(st) {
  info <- ref_information(st)
  sc <- ref_scores(st)
  beta_out <- st$beta_arg
  beta_out[] <- st$beta
  theta_out <- st$theta_arg
  theta_out[] <- st$theta * st$rescale
  list(coef = list(Beta = beta_out, Theta = theta_out),
       iter = st$iter,
       ploglik = st$pl,
       flag = st$flag,
       matrices = list(M1 = unname(sc$M1), M2 = unname(info$M2), Q = unname(sc$Q),
                       H = unname(info$H), HessianBeta = info$HessianBeta))
}

ref_coxph_tovar <- function(status, X, xbar, R, psi, Psi, beta, theta, lambda, step_div,
                            tol, theta_min, max_iter) {
  ref_result(ref_run(status, X, xbar, R, psi, Psi, beta, theta, lambda, step_div, tol,
                     theta_min, max_iter))
}

# The same fit from a named list of the 13 arguments (as built by the fixtures).
ref_fit <- function(args) do.call(ref_coxph_tovar, args)

# Log-likelihood terms l_i(beta, theta), written directly from the model.
ref_loglik_terms <- function(beta, theta, args) {
  eta <- drop(args$X %*% beta)
  h0 <- drop(args$psi %*% theta)
  H0 <- drop(args$Psi %*% theta)
  ev <- as.integer(args$status) == 1L
  ifelse(ev, log(h0) + eta, 0) - H0 * exp(eta)
}

ref_loglik <- function(beta, theta, args) sum(ref_loglik_terms(beta, theta, args))

# Penalized log-likelihood Phi.
ref_phi <- function(beta, theta, args) {
  lambda <- args$lambda
  (1 - lambda) * ref_loglik(beta, theta, args) -
    lambda * drop(crossprod(theta, args$R %*% theta))
}

# Differences between two results, element by element: the same list layout, names,
# types and attributes everywhere; the same positions of NA, NaN and of each infinity;
# finite values within `rel` of each other relative to the larger magnitude. Returns a
# character vector describing each difference (empty when there is none).
fit_differences <- function(actual, expected, rel = 1e-8, path = "result") {
  if (is.list(expected)) {
    if (!is.list(actual) || !identical(names(actual), names(expected))) {
      return(sprintf("%s: list names %s, expected %s", path,
                     paste(names(actual), collapse = ","),
                     paste(names(expected), collapse = ",")))
    }
    out <- character()
    for (nm in names(expected)) {
      out <- c(out, fit_differences(actual[[nm]], expected[[nm]], rel,
                                    paste0(path, "$", nm)))
    }
    return(out)
  }
  if (!identical(typeof(actual), typeof(expected))) {
    return(sprintf("%s: type %s, expected %s", path, typeof(actual), typeof(expected)))
  }
  if (!identical(attributes(actual), attributes(expected))) {
    return(sprintf("%s: attributes differ", path))
  }
  a <- as.vector(actual)
  e <- as.vector(expected)
  kind <- function(v) ifelse(is.nan(v), "NaN", ifelse(is.na(v), "NA",
                      ifelse(is.infinite(v), ifelse(v > 0, "Inf", "-Inf"), "finite")))
  ka <- kind(a)
  ke <- kind(e)
  bad <- which(ka != ke)
  if (length(bad) > 0L) {
    return(sprintf("%s[%d]: %s, expected %s", path, bad, ka[bad], ke[bad])[seq_len(
      min(5L, length(bad)))])
  }
  fin <- which(ke == "finite")
  err <- abs(a[fin] - e[fin])
  lim <- rel * pmax(abs(a[fin]), abs(e[fin]))
  bad <- fin[err > lim]
  if (length(bad) == 0L) return(character())
  worst <- bad[which.max((abs(a - e) / pmax(abs(a), abs(e)))[bad])]
  sprintf("%s: %d elements differ by more than %g relative, worst [%d] %.17g vs %.17g",
          path, length(bad), rel, worst, a[worst], e[worst])
}

# testthat expectation: `object` equals the reference result `expected`, element by
# element.
expect_same_fit <- function(object, expected, rel = 1e-8, label = NULL) {
  diffs <- fit_differences(object, expected, rel)
  testthat::expect(length(diffs) == 0L,
                   paste(c(label, "differs from the reference:", diffs), collapse = "\n"))
  invisible(object)
}

# TRUE when R runs on a reference (unoptimised) BLAS, whose products sum in plain index
# order like the R re-computation; optimised libraries regroup sums.
uses_reference_blas <- function() {
  blas <- extSoftVersion()[["BLAS"]]
  !grepl("openblas|mkl|blis|atlas|accelerate|flexiblas", blas, ignore.case = TRUE)
}
