# The compiled fit against the R re-computation (element by element), against closed
# forms, against survival's fits, and against the optimality conditions of Phi.

# Problems on which the comparison runs; `passes` lists the iteration limits tried
# (1 pass, 20 passes, and a limit high enough to reach the tolerance).
fit_cases <- local({
  p1 <- make_problem(n = 80, p = 1, m = 3, seed = 11, theta_min = 1e-10)
  p2 <- make_problem(n = 120, p = 2, m = 5, seed = 12, basis = "hat", lambda = 0.3,
                     penalty_scale = 20, theta_min = 0)
  p3 <- make_problem(n = 150, p = 3, m = 6, seed = 13, basis = "hat", lambda = 0.6,
                     penalty_scale = 5, theta_min = NaN)
  # More covariates than basis functions (the post-fit matrices form the baseline rows
  # of M1 a few covariates' width at a time; here one part narrower than p).
  p4 <- make_problem(n = 120, p = 4, m = 3, seed = 14, basis = "hat", lambda = 0.4,
                     beta_true = c(0.6, -0.8, 0.3, 0.2))
  # A censored observation whose basis row is zero has h0 = 0: psi / h0 is NaN there.
  zero_h0 <- p2
  zero_h0$psi[which(zero_h0$status == 0)[1], ] <- 0
  # A covariate column of zeros: X'WX is singular and both factorization calls refuse.
  zero_col <- p2
  zero_col$X[, 2] <- 0
  # A constant covariate and a start far below the optimum: the Newton step overshoots
  # so far that Phi keeps falling through every reduction of a step divisor near 1.
  X1 <- matrix(1, nrow(p1$X), 1)
  b0 <- log(sum(p1$status) / (600 * sum(p1$Psi %*% p1$theta)))
  budget <- with_args(p1, X = X1, xbar = 0, beta = c(x1 = b0), step_div = 1.001)
  # Only the upper triangle of R enters M2, while R theta uses all of R.
  asym <- p2
  asym$R[lower.tri(asym$R)] <- asym$R[lower.tri(asym$R)] + 0.5
  # h0 exp(eta) of one event underflows to 0, so its single log is -Inf (log h0 + eta
  # would be finite).
  tiny <- p1
  ev <- which(tiny$status == 1)
  top <- ev[which.max(tiny$X[ev, 1])]
  tiny$beta[] <- -400 / tiny$X[top, 1]
  tiny$theta[] <- 1e-170
  # Negative entries of Psi and a negative floor give a negative w_i: sqrt(w_i) is NaN.
  neg_w <- p2
  neg_w$Psi[5, ] <- -neg_w$Psi[5, ]
  neg_w$theta_min <- -1
  # An infinite entry of R makes theta'R theta infinite and the penalty 0 * Inf = NaN.
  inf_pen <- p1
  inf_pen$R[1, 1] <- Inf
  list(
    list(name = "p = 1, step basis, lambda = 0, floor > 0", args = p1,
         passes = c(1L, 20L, 1000L)),
    list(name = "p = 2, hat basis, lambda = 0.3, floor = 0", args = p2,
         passes = c(1L, 20L, 2000L)),
    list(name = "p = 3, hat basis, lambda = 0.6, floor NaN", args = p3,
         passes = c(1L, 20L, 2000L)),
    list(name = "p = 4 > m = 3, hat basis, lambda = 0.4", args = p4,
         passes = c(1L, 20L)),
    list(name = "floor binds", args = with_args(p2, lambda = 0, theta_min = 0.5),
         passes = c(1L, 20L, 1000L)),
    list(name = "a zero coefficient stays zero",
         args = with_args(p2, theta = replace(p2$theta, 1, 0)), passes = c(1L, 20L)),
    list(name = "singular X'WX", args = zero_col, passes = c(1L, 20L, 1000L)),
    list(name = "h0 = 0 at a censored observation", args = zero_h0, passes = c(1L, 5L)),
    list(name = "line-search budget exhausted", args = budget, passes = 1L),
    list(name = "R not symmetric", args = asym, passes = c(1L, 20L)),
    list(name = "h0 exp(eta) underflows at an event", args = tiny,
         passes = c(0L, 1L, 20L)),
    list(name = "negative cumulative hazard", args = neg_w, passes = c(0L, 1L, 20L)),
    list(name = "exp(eta) overflows",
         args = with_args(p1, beta = c(x1 = 800 / max(abs(p1$X)))),
         passes = c(0L, 1L, 20L)),
    list(name = "infinite penalty with lambda = 0", args = inf_pen,
         passes = c(0L, 1L, 20L)),
    list(name = "lambda = 1",
         args = with_args(p2, lambda = 1, theta = p2$theta * c(1, 3, 2, 5, 1)),
         passes = c(0L, 1L, 20L)),
    list(name = "tol NaN", args = with_args(p1, tol = NaN), passes = 7L),
    list(name = "max_iter 2.9 is read as 2", args = p3, passes = 2.9),
    list(name = "max_iter 0", args = p2, passes = 0L),
    list(name = "max_iter -1", args = p3, passes = -1L),
    list(name = "max_iter NA (integer)", args = p1, passes = NA_integer_),
    list(name = "max_iter NA (double)", args = p2, passes = NA_real_)
  )
})

test_that("every element of the result matches the R re-computation", {
  # On the reference BLAS both sides sum in the same order and agree to the last bit,
  # so 1e-8 is strict. An optimised BLAS regroups sums differently in the module and in
  # R's products; near convergence the line searches then break near-ties of Phi
  # differently and the iteration counts part, so there only runs of at most 20 passes
  # are compared, to a tolerance that admits that rounding.
  exact <- uses_reference_blas()
  for (case in fit_cases) {
    for (mi in case$passes) {
      if (!exact && !is.na(mi) && mi > 20) next
      args <- with_args(case$args, max_iter = mi)
      expect_same_fit(call_native(args), ref_fit(args), rel = if (exact) 1e-8 else 1e-6,
                      label = sprintf("%s, max_iter = %s", case$name, format(mi)))
    }
  }
})

test_that("the comparison cases exercise the paths they are named after", {
  get_case <- function(name) Filter(function(x) x$name == name, fit_cases)[[1]]$args
  run <- function(name, ...) do.call(ref_run, with_args(get_case(name), ...))
  fl <- run("floor binds", max_iter = 1000L)
  expect_true(any(fl$theta == 0.5) && fl$iter < 1000L)
  expect_true(fl$rescale < 1)
  expect_identical(call_native(get_case("a zero coefficient stays zero"))$coef$Theta[[1]],
                   0)
  expect_identical(run("singular X'WX", max_iter = 3L)$flag, c(2L, 0L, 0L))
  expect_identical(unname(run("line-search budget exhausted", max_iter = 1L)
                          $reductions["beta"]), 501L)
  # Once the estimates are NaN no pass counts as converged: the loop runs to its limit.
  z <- call_native(with_args(get_case("h0 = 0 at a censored observation"), max_iter = 5L))
  expect_true(all(is.nan(z$coef$Theta)))
  expect_identical(z$iter, 5L)
  expect_identical(call_native(with_args(get_case("tol NaN"), max_iter = 7L))$iter, 7L)
})

test_that("without a pass the start values come back, theta rescaled", {
  a <- make_problem(n = 60, p = 2, m = 4, seed = 5)
  for (mi in list(0L, -3L, NA_integer_, NA_real_)) {
    r <- call_native(with_args(a, max_iter = mi))
    f <- exp(-sum(a$xbar * a$beta))
    expect_identical(r$iter, 0L)
    expect_identical(r$flag, c(0L, 0L, 0L))
    expect_identical(r$coef$Beta, a$beta)
    expect_equal(r$coef$Theta, a$theta * f, tolerance = 1e-15)
    expect_equal(r$ploglik[1], ref_phi(a$beta, a$theta, a), tolerance = 1e-12)
  }
})

test_that("the iteration count is the number of passes that missed the tolerance", {
  a <- make_problem(n = 100, p = 2, m = 4, seed = 21, tol = 1e-9)
  conv <- call_native(with_args(a, max_iter = 1000L))
  k <- conv$iter
  expect_lt(k, 1000L)
  # A limit of k + 1 passes is met on the last one; a limit of k is hit first.
  met <- call_native(with_args(a, max_iter = k + 1L))
  expect_identical(met$iter, k)
  expect_identical(met$coef, conv$coef)
  hit <- call_native(with_args(a, max_iter = k))
  expect_identical(hit$iter, k)
  expect_false(identical(hit$coef, conv$coef))
  expect_identical(call_native(with_args(a, max_iter = 1L))$iter, 1L)
  # A tolerance no change can miss is met on the first pass, which then counts 0.
  expect_identical(call_native(with_args(a, tol = Inf, max_iter = 10L))$iter, 0L)
})

test_that("one constant basis function gives the exponential model's MLE", {
  # m = 1, psi = 1, Psi = t, lambda = 0: h(t | x) = theta exp(x beta), whose MLE is
  # survreg's exponential fit (log T = a + b x, so beta = -b, theta = exp(-a) for the
  # uncentred covariate), and Phi is its log-likelihood.
  d <- simulate_survival(150, 0.7, seed = 3)
  a <- problem_from_data(d$time, d$status, d$x, m = 1, tol = 1e-12, max_iter = 500L)
  expect_identical(a$Psi[, 1], d$time)
  expect_true(all(a$psi == 1))
  r <- call_native(a)
  sr <- survival::survreg(survival::Surv(d$time, d$status) ~ d$x[, 1],
                          dist = "exponential")
  # Both fits converge to far below 1e-7 of these values.
  expect_equal(unname(r$coef$Beta), -unname(coef(sr)[2]), tolerance = 1e-7)
  expect_equal(unname(r$coef$Theta), exp(-unname(coef(sr)[1])), tolerance = 1e-7)
  expect_equal(r$ploglik[1], sr$loglik[2], tolerance = 1e-10)
  expect_identical(r$flag, c(0L, 0L, 0L))
})

test_that("with no covariate information theta is the crude event rate", {
  # X = 0 leaves beta at its start (the score and X'WX vanish, both factorization calls
  # refuse); the baseline step then converges to theta = events / total time.
  d <- simulate_survival(90, 0.5, seed = 8)
  a <- problem_from_data(d$time, d$status, d$x * 0, m = 1, tol = 1e-13, max_iter = 500L)
  r <- call_native(a)
  expect_identical(r$coef$Beta, a$beta)
  expect_equal(unname(r$coef$Theta), sum(d$status) / sum(d$time), tolerance = 1e-11)
  expect_identical(r$flag, c(2L, 0L, 0L))
  expect_lt(r$iter, 500L)
})

test_that("at convergence the estimates satisfy the optimality conditions of Phi", {
  skip_if_not_installed("numDeriv")
  # Phi is concave in beta and theta; at its maximum over theta >= theta_min the gradient
  # is 0 in beta and in every free theta_j, and not positive where theta_j sits at the
  # floor. Gradients by finite differences of an R transcription of Phi; the tolerance
  # covers the stopping rule (parameter changes below 1e-11) and numDeriv's error.
  cases <- list(
    make_problem(n = 120, p = 3, m = 6, seed = 31, basis = "hat", lambda = 0.3,
                 penalty_scale = 50, tol = 1e-11, max_iter = 5000L),
    make_problem(n = 150, p = 2, m = 5, seed = 32, theta_min = 0.5, tol = 1e-11,
                 max_iter = 5000L)
  )
  for (a in cases) {
    r <- call_native(a)
    expect_lt(r$iter, 5000L)
    p <- length(a$beta)
    th <- unname(r$coef$Theta / r$ploglik[2])
    b <- unname(r$coef$Beta)
    g <- numDeriv::grad(function(v) ref_phi(v[seq_len(p)], v[-seq_len(p)], a), c(b, th))
    scale <- sum(a$status)
    at_floor <- abs(th - a$theta_min) < 1e-12
    expect_lt(max(abs(g[c(rep(TRUE, p), !at_floor)])) / scale, 1e-6)
    expect_true(all(g[p + which(at_floor)] < 1e-6 * scale))
    expect_equal(r$ploglik[1], ref_phi(b, th, a), tolerance = 1e-12)
    # The second case has a binding floor.
    expect_identical(any(at_floor), a$theta_min == 0.5)
  }
})

test_that("beta on survival::lung is close to coxph's", {
  # Both estimate the same log hazard ratios; they differ only through the baseline
  # (a smooth 6-function hat basis against coxph's unrestricted step function), which
  # moves beta by about a tenth of a standard error here. A quarter of coxph's standard
  # error bounds that with room, while a wrong score or step would miss by far more.
  a <- lung_problem(m = 6, tol = 1e-10, max_iter = 5000L)
  r <- call_native(a)
  cf <- survival::coxph(survival::Surv(time, status) ~ age + sex, data = survival::lung)
  se <- sqrt(diag(stats::vcov(cf)))
  expect_lt(r$iter, 5000L)
  expect_identical(names(r$coef$Beta), c("age", "sex"))
  expect_true(all(abs(r$coef$Beta - stats::coef(cf)) < 0.25 * se))
  # The beta block of the inverse information gives nearly coxph's standard errors.
  se_fit <- sqrt(diag(solve(r$matrices$H)))[1:2]
  expect_true(all(abs(se_fit / se - 1) < 0.05))
})
