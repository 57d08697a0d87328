# Problem builders shared by the CI stages. They make the 13 arguments of the native
# fit routine from simulated survival data, with a piecewise-constant baseline basis:
# basis function j is 1/w on the j-th of m equal bins of [0, t_max] (so h0 > 0 at every
# time for positive theta) and Psi is its integral. The penalty is that of second
# differences of theta. Nothing here depends on the package's R code.

# Exponential event times with log-hazard ratio x'b, independent exponential
# censoring (about 30 % censored).
ci_simulate <- function(n, p, seed) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  b <- rep(c(0.5, -0.3), length.out = p) / sqrt(p)
  ev <- rexp(n, 0.2 * exp(drop(X %*% b)))
  cens <- rexp(n, 0.08)
  list(X = X, time = pmin(ev, cens), status = as.integer(ev <= cens))
}

ci_basis <- function(time, m) {
  w <- max(time) * (1 + 1e-8) / m
  left <- (seq_len(m) - 1) * w
  list(psi = outer(time, left, function(t, a) as.numeric(t >= a & t < a + w) / w),
       Psi = outer(time, left, function(t, a) pmin(pmax(t - a, 0), w) / w))
}

ci_penalty <- function(m) {
  if (m < 3) return(diag(1e-3, m))
  crossprod(diff(diag(m), differences = 2))
}

# The argument list of coxph_tovar, in call order, for n observations, p covariates
# and m basis functions.
ci_problem <- function(n = 40, p = 2, m = 4, seed = 1, lambda = 0.1, max_iter = 50L) {
  s <- ci_simulate(n, p, seed)
  xbar <- colMeans(s$X)
  bs <- ci_basis(s$time, m)
  list(status = s$status, X = sweep(s$X, 2, xbar), xbar = xbar, R = ci_penalty(m),
       psi = bs$psi, Psi = bs$Psi, beta = rep(0, p), theta = rep(0.2, m),
       lambda = lambda, step_div = 2, tol = 1e-7, theta_min = 1e-10,
       max_iter = max_iter)
}

ci_fit <- function(a) {
  .Call(velmora:::C_coxph_tovar, a$status, a$X, a$xbar, a$R, a$psi, a$Psi, a$beta,
        a$theta, a$lambda, a$step_div, a$tol, a$theta_min, a$max_iter)
}

# Simulated data for the formula interface: time, status and covariates x1..xp.
ci_data <- function(n = 200, p = 2, seed = 1) {
  s <- ci_simulate(n, p, seed)
  data.frame(time = s$time, status = s$status, s$X)
}

ci_has_frontend <- function() {
  exists("velmora", envir = asNamespace("velmora"), inherits = FALSE)
}

# A front-end fit of every covariate of d; basis_size is passed on when the front end
# has an argument for the number of basis functions.
ci_velmora <- function(d, basis_size = NULL) {
  ns <- asNamespace("velmora")
  f <- stats::as.formula(paste("survival::Surv(time, status) ~",
                               paste(setdiff(names(d), c("time", "status")),
                                     collapse = " + ")))
  args <- list(f, data = d)
  size_arg <- intersect(c("n_basis", "nbasis", "basis_size", "df"),
                        names(formals(ns$velmora)))
  if (!is.null(basis_size) && length(size_arg)) args[[size_arg[1]]] <- basis_size
  do.call(ns$velmora, args)
}

# A fit with its formulas, terms and calls removed: these carry the environment they
# were made in, which is new on every call, so identical() would always tell fits apart.
ci_strip_env <- function(v) {
  if (is.list(v) && !is.data.frame(v))
    v[vapply(v, function(e) is.language(e) || inherits(e, "formula"), logical(1))] <- NULL
  v
}

# One-line result summary, for logs.
ci_describe <- function(r) {
  sprintf("iter=%d ploglik=%.6g flag=%s", r$iter, r$ploglik[1],
          paste(r$flag, collapse = ","))
}

# The argument list of the estimation engine (velmora_engine), in call order, for n
# rows, p covariates (may be 0), `strata` strata of m basis functions each and
# optional case weights; kappa fixed (or NULL to choose it). With `interval`, every
# third event is known only to lie in (0.6 t, t]: a row of type 1, whose psi holds the
# increment of Psi over the interval and Psi its value at the left end.
ci_engine_problem <- function(n = 40, p = 2, m = 4, strata = 1, seed = 1, kappa = 0.1,
                              weights = NULL, threads = 1L, interval = FALSE) {
  s <- ci_simulate(n, max(p, 1), seed)
  X <- s$X[, seq_len(p), drop = FALSE]
  X <- sweep(X, 2, colMeans(X))
  bs <- ci_basis(s$time, m)
  stratum <- if (strata > 1) rep_len(seq_len(strata), n) else NULL
  # every stratum keeps an event
  if (strata > 1) s$status[seq_len(strata)] <- 1L
  type <- NULL
  if (interval) {
    type <- as.integer(s$status == 1L & seq_len(n) %% 3L == 0L)
    left <- ci_basis(c(s$time, 0.6 * s$time), m)$Psi[n + seq_len(n), , drop = FALSE]
    int <- type == 1L
    bs$psi[int, ] <- bs$Psi[int, , drop = FALSE] - left[int, , drop = FALSE]
    bs$Psi[int, ] <- left[int, , drop = FALSE]
  }
  list(status = s$status, weights = weights, type = type, X = X, psi = bs$psi,
       Psi = bs$Psi, stratum = stratum, blocks = rep(as.integer(m), strata),
       R = rep(as.vector(ci_penalty(m)), strata), E = NULL, e_cnt = NULL,
       e_stratum = NULL, e_u = NULL, beta = rep(0, p), theta = rep(0.2, m * strata),
       control = list(kappa = if (is.null(kappa)) 1 else kappa,
                      search = is.null(kappa), scale_start = TRUE, floor = 1e-10,
                      newton_tol = 1e-9, newton_max_iter = 50L, smooth_tol = 0.01,
                      root_tol = 1e-6, smooth_max_iter = 30L, threads = threads))
}

ci_engine <- function(a) {
  do.call(.Call, c(list(velmora:::C_velmora_engine), unname(a)))
}
