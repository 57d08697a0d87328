# Simulated right-censored data and the inputs of the native fit routine: a design
# centred at its column means, a cubic M-spline basis of the event times and its
# integral (splines2), and the integrated squared second derivative penalty.
# Sourced by run.R, native_efficiency.R and plain_r.R.

# n observations, p standard normal covariates, a Weibull baseline (shape 1.5) and
# uniform censoring that leaves about a third of the times censored.
bench_data <- function(n, p = 5, seed = 1) {
  set.seed(seed)
  X <- matrix(stats::rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  beta <- rep_len(c(0.5, -0.4, 0.3, -0.2, 0.1), p)
  eta <- drop(X %*% beta)
  t_event <- (-log(stats::runif(n)) / (0.5 * exp(eta)))^(1 / 1.5)
  t_cens <- stats::runif(n, 0, 4)
  data.frame(time = pmin(t_event, t_cens), status = as.integer(t_event <= t_cens), X)
}

# The arrays coxph_tovar reads, for m basis functions with interior knots at quantiles
# of the event times and the boundary at 0 and the largest time.
native_inputs <- function(d, m = 10) {
  X <- as.matrix(d[, grep("^x", names(d)), drop = FALSE])
  xbar <- colMeans(X)
  Xc <- sweep(X, 2, xbar)
  ev <- d$time[d$status == 1]
  knots <- stats::quantile(ev, probs = seq_len(m - 4) / (m - 3), names = FALSE)
  bk <- c(0, max(d$time))
  basis <- function(t, ...)
    unclass(splines2::mSpline(t, knots = knots, degree = 3, intercept = TRUE,
                              Boundary.knots = bk, ...))
  psi <- basis(d$time)
  Psi <- basis(d$time, integral = TRUE)
  attributes(psi) <- list(dim = dim(psi))
  attributes(Psi) <- list(dim = dim(Psi))
  # Second derivatives are piecewise linear, so Simpson's rule on each knot interval
  # integrates their products exactly.
  brk <- c(bk[1], knots, bk[2])
  a <- brk[-length(brk)]
  b <- brk[-1]
  w <- (b - a) / 6
  d2 <- function(t) basis(t, derivs = 2)
  fa <- d2(a); fm <- d2((a + b) / 2); fb <- d2(b)
  R <- crossprod(fa * w, fa) + 4 * crossprod(fm * w, fm) + crossprod(fb * w, fb)
  R <- unname((R + t(R)) / 2)
  list(status = d$status, X = Xc, xbar = xbar, R = R, psi = psi, Psi = Psi,
       n = nrow(X), p = ncol(X), m = m)
}

# Bytes the native routine holds for one fit: its inputs (status as integers, X, psi,
# Psi), the double copy of status, the five n-vectors, the weighted design and
# basis, and the two n x (p + m) score matrices of the post-fit stage.
native_bytes <- function(n, p, m) {
  inputs <- 4 * n + 8 * n * (p + 2 * m)
  work <- 8 * n * (1 + 5 + p + m)
  postfit <- 2 * 8 * n * (p + m)
  c(inputs = inputs, work = work, postfit = postfit, total = inputs + work + postfit)
}

# Controls shared by every native and plain-R fit of the benchmark.
bench_controls <- list(lambda = 1e-4, step_div = 2, tol = 1e-6, theta_min = 1e-8)

# One call of the native routine on native_inputs() at the given start.
native_fit <- function(inp, beta = rep(0, inp$p), theta = rep(1, inp$m),
                       max_iter = 10000L, tol = bench_controls$tol,
                       lambda = bench_controls$lambda) {
  .Call(velmora:::C_coxph_tovar, inp$status, inp$X, inp$xbar, inp$R, inp$psi, inp$Psi,
        as.double(beta), as.double(theta), lambda, bench_controls$step_div, tol,
        bench_controls$theta_min, as.integer(max_iter))
}
