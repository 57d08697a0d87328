# Small problem builders for the tests: simulated right-censored data, non-negative bases
# with their exact integrals, a penalty matrix, start values, and the 13 arguments of the
# native routine as a named list in call order.

# Names of the native routine's arguments, in call order.
native_arg_names <- c("status", "X", "xbar", "R", "psi", "Psi", "beta", "theta",
                      "lambda", "step_div", "tol", "theta_min", "max_iter")

# Call the compiled routine with a named list of its 13 arguments.
call_native <- function(args) {
  stopifnot(identical(names(args), native_arg_names))
  .Call(velmora:::C_coxph_tovar, args$status, args$X, args$xbar, args$R, args$psi,
        args$Psi, args$beta, args$theta, args$lambda, args$step_div, args$tol,
        args$theta_min, args$max_iter)
}

# Copy that shares no memory with `x`, so that writes into the original stay visible.
deep_copy <- function(x) unserialize(serialize(x, NULL))

# Knots 0 < k_1 < ... < k_m = max(time) at quantiles of the event times.
basis_knots <- function(time, status, m) {
  ev <- time[status == 1]
  inner <- if (m > 1) unname(stats::quantile(ev, seq_len(m - 1) / m, type = 7)) else NULL
  c(0, inner, max(time))
}

# Piecewise-constant basis: psi_ij = 1 when t_i lies in (k_{j-1}, k_j], Psi_ij the length
# of [0, t_i] inside that interval. Returns n x m matrices psi and Psi.
basis_step <- function(time, knots) {
  m <- length(knots) - 1L
  lo <- knots[-(m + 1L)]
  hi <- knots[-1L]
  psi <- outer(time, seq_len(m), function(t, j) as.double(t > lo[j] & t <= hi[j]))
  psi[time <= 0, 1] <- 1
  Psi <- outer(time, seq_len(m), function(t, j) pmax(0, pmin(t, hi[j]) - lo[j]))
  list(psi = psi, Psi = Psi)
}

# Piecewise-linear "hat" basis with one function per knot (the first and last are half
# hats at the boundaries): non-negative, summing to 1 on [0, max knot], with exact
# integrals from 0. Returns n x length(knots) matrices psi and Psi.
basis_hat <- function(time, knots) {
  m <- length(knots)
  left <- c(knots[1], knots[-m])
  right <- c(knots[-1], knots[m])
  psi <- Psi <- matrix(0, length(time), m)
  for (j in seq_len(m)) {
    a <- left[j]
    b <- knots[j]
    c <- right[j]
    up <- if (b > a) pmin(pmax((time - a) / (b - a), 0), 1) else 0
    down <- if (c > b) pmin(pmax((c - time) / (c - b), 0), 1) else 0
    psi[, j] <- ifelse(time <= b, if (b > a) up else as.double(time <= b), down)
    rise <- if (b > a) (pmin(pmax(time, a), b) - a)^2 / (2 * (b - a)) else 0
    fall <- if (c > b) ((c - b)^2 - (c - pmin(pmax(time, b), c))^2) / (2 * (c - b)) else 0
    Psi[, j] <- rise + fall
  }
  list(psi = psi, Psi = Psi)
}

# Penalty on second differences of the coefficients, D'D (symmetric, positive
# semi-definite, with entries of both signs).
second_difference_penalty <- function(m, scale = 1) {
  if (m < 3) return(diag(scale, m))
  d <- diff(diag(m), differences = 2)
  scale * crossprod(d)
}

# Simulated Weibull event times with proportional covariate effects and uniform
# censoring. Returns time, status (integer 0/1) and the uncentred covariate matrix.
simulate_survival <- function(n, beta_true, seed, shape = 1.3, rate = 0.5,
                              censor_max = 4) {
  old <- if (exists(".Random.seed", envir = globalenv())) {
    get(".Random.seed", envir = globalenv())
  }
  on.exit(if (!is.null(old)) assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  p <- length(beta_true)
  x <- matrix(stats::rnorm(n * p, mean = 1, sd = 1), n, p)
  if (p >= 2) x[, 2] <- as.double(stats::runif(n) < 0.4)
  u <- stats::runif(n)
  event_time <- (-log(u) / (rate * exp(drop(x %*% beta_true))))^(1 / shape)
  cens <- stats::runif(n, 0.2, censor_max)
  list(time = pmin(event_time, cens), status = as.integer(event_time <= cens), x = x)
}

# A Weibull design with case weights: x1 ~ N(1, 1), x2 binary, hazard 0.5 exp(0.6 x1 -
# 0.8 x2) of the given shape (NULL: drawn from (0.5, 3)), uniform censoring on (0.2,
# 4) and Exp(1) weights w. With gap, the event times between their 30 % and 50 %
# quantiles move 5 later (past all censoring), so that no event falls there.
weighted_weibull <- function(seed, n = 400, shape = 1.3, gap = FALSE) {
  set.seed(seed)
  x1 <- stats::rnorm(n, 1)
  x2 <- as.numeric(stats::runif(n) < 0.4)
  t <- -log(stats::runif(n)) / (0.5 * exp(0.6 * x1 - 0.8 * x2))
  if (is.null(shape)) shape <- stats::runif(1, 0.5, 3)
  t <- t^(1 / shape)
  if (gap) {
    q <- stats::quantile(t, c(0.3, 0.5))
    mid <- t > q[1] & t < q[2]
    t[mid] <- t[mid] + 5
  }
  cens <- stats::runif(n, 0.2, 4)
  data.frame(time = pmin(t, cens), status = as.integer(t <= cens), x1, x2,
             w = stats::rexp(n))
}

# The 13 arguments of the native routine for a given data set: covariates centred at
# their means, a basis on knots at event-time quantiles, a second-difference penalty,
# start values beta = 0 and every theta_j equal to the crude event rate.
problem_from_data <- function(time, status, x, m = 5, basis = c("step", "hat"),
                              lambda = 0, penalty_scale = 1, step_div = 2, tol = 1e-8,
                              theta_min = 1e-10, max_iter = 200L, named = TRUE) {
  basis <- match.arg(basis)
  x <- as.matrix(x)
  xbar <- colMeans(x)
  X <- sweep(x, 2L, xbar)
  dimnames(X) <- NULL
  p <- ncol(X)
  if (basis == "step") {
    b <- basis_step(time, basis_knots(time, status, m))
  } else {
    b <- basis_hat(time, basis_knots(time, status, m - 1L))
  }
  beta <- rep(0, p)
  theta <- rep(sum(status == 1) / sum(time), m)
  if (named) {
    names(beta) <- if (!is.null(colnames(x))) colnames(x) else paste0("x", seq_len(p))
    names(theta) <- paste0("theta", seq_len(m))
  }
  args <- list(status = as.integer(status), X = X, xbar = unname(xbar),
               R = second_difference_penalty(m, penalty_scale), psi = b$psi, Psi = b$Psi,
               beta = beta, theta = theta, lambda = lambda, step_div = step_div,
               tol = tol, theta_min = theta_min, max_iter = max_iter)
  args[native_arg_names]
}

# A simulated problem: n observations, p covariates, m basis functions.
make_problem <- function(n = 100, p = 2, m = 5, seed = 1, basis = "step",
                         beta_true = c(0.6, -0.8, 0.3)[seq_len(p)], ...) {
  d <- simulate_survival(n, beta_true, seed)
  problem_from_data(d$time, d$status, d$x, m = m, basis = basis, ...)
}

# Replace some of the arguments of a problem, keeping the call order.
with_args <- function(args, ...) {
  new <- list(...)
  args[names(new)] <- new
  args[native_arg_names]
}

# survival::lung with age and sex as covariates, status recoded to 0/1, time in years.
lung_problem <- function(m = 6, basis = "hat", ...) {
  lung <- survival::lung
  x <- cbind(age = lung$age, sex = lung$sex)
  problem_from_data(lung$time / 365.25, as.integer(lung$status == 2), x, m = m,
                    basis = basis, ...)
}
