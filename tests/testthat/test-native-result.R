# Layout of the native result, properties of its matrices that hold exactly, and the
# call's hygiene: untouched arguments, a balanced protect stack, survival of gctorture.

test_that("the result has the documented layout, names, types and attributes", {
  cases <- list(make_problem(n = 60, p = 1, m = 3, seed = 2, max_iter = 5L),
                make_problem(n = 90, p = 3, m = 5, seed = 3, basis = "hat", lambda = 0.2,
                             max_iter = 5L))
  for (a in cases) {
    r <- call_native(a)
    p <- length(a$beta)
    m <- length(a$theta)
    expect_named(r, c("coef", "iter", "ploglik", "flag", "matrices"))
    expect_named(r$coef, c("Beta", "Theta"))
    expect_named(r$matrices, c("M1", "M2", "Q", "H", "HessianBeta"))
    expect_true(is.integer(r$iter) && length(r$iter) == 1L && is.null(attributes(r$iter)))
    expect_true(is.double(r$ploglik) && length(r$ploglik) == 2L)
    expect_null(attributes(r$ploglik))
    expect_true(is.integer(r$flag) && length(r$flag) == 3L && is.null(attributes(r$flag)))
    expect_identical(r$flag[2:3], c(0L, 0L))
    expect_identical(attributes(r$coef$Beta), list(names = names(a$beta)))
    expect_identical(attributes(r$coef$Theta), list(names = names(a$theta)))
    expect_true(is.double(r$coef$Beta) && is.double(r$coef$Theta))
    for (nm in c("M1", "M2", "Q", "H")) {
      expect_true(is.double(r$matrices[[nm]]))
      expect_identical(attributes(r$matrices[[nm]]), list(dim = c(p + m, p + m)))
    }
    hb <- r$matrices$HessianBeta
    expect_true(is.double(hb) && length(hb) == p * p && is.null(attributes(hb)))
  }
})

test_that("the estimates carry the start vectors' attributes, whatever they are", {
  a <- make_problem(n = 60, p = 2, m = 4, seed = 4, named = FALSE, max_iter = 3L)
  r <- call_native(a)
  expect_null(attributes(r$coef$Beta))
  expect_null(attributes(r$coef$Theta))
  b <- a
  attr(b$beta, "note") <- "start"
  names(b$theta) <- letters[1:4]
  rb <- call_native(b)
  expect_identical(attributes(rb$coef$Beta), list(note = "start"))
  expect_identical(attributes(rb$coef$Theta), list(names = letters[1:4]))
  expect_identical(as.vector(rb$coef$Beta), as.vector(r$coef$Beta))
})

test_that("H, M2 and Q are exactly symmetric; HessianBeta is the upper beta block", {
  a <- make_problem(n = 100, p = 3, m = 5, seed = 6, basis = "hat", lambda = 0.4,
                    penalty_scale = 10, max_iter = 20L)
  r <- call_native(a)
  mx <- r$matrices
  for (nm in c("M2", "Q", "H")) expect_identical(mx[[nm]], t(mx[[nm]]), label = nm)
  hb <- matrix(mx$HessianBeta, 3, 3)
  expect_true(all(hb[lower.tri(hb)] == 0))
  expect_true(all(hb[upper.tri(hb)] != 0))
  up <- upper.tri(hb, diag = TRUE)
  expect_identical(hb[up], mx$H[1:3, 1:3][up])
  # M1 is the full product of penalized and plain scores: with lambda > 0 it is not
  # symmetric, and it differs from Q only in the theta rows.
  expect_false(isSymmetric(mx$M1, tol = 0))
  d <- mx$M1 - mx$Q
  expect_true(all(abs(d[1:3, ]) <= 1e-12 * max(abs(mx$Q))))
  expect_gt(max(abs(d[4:8, ])), 1e-6)
})

test_that("with lambda = 0, M2 is H and M1 is Q", {
  a <- make_problem(n = 80, p = 2, m = 4, seed = 7, basis = "hat", max_iter = 20L)
  mx <- call_native(a)$matrices
  expect_identical(mx$M2, mx$H)
  # Two routines (a symmetric rank update and a general product) sum the same terms.
  expect_equal(mx$M1, mx$Q, tolerance = 1e-14)
})

test_that("the caller's arguments are left as they were", {
  a <- make_problem(n = 80, p = 2, m = 5, seed = 9, basis = "hat", lambda = 0.3,
                    theta_min = 0.05, max_iter = 50L)
  a$status <- a$status == 1L
  a$beta[] <- c(0.2, -0.1)
  for (mi in list(50L, 0L)) {
    args <- with_args(a, max_iter = mi)
    before <- deep_copy(args)
    r <- call_native(args)
    expect_false(identical(r$coef$Theta, args$theta))
    for (nm in native_arg_names) expect_identical(args[[nm]], before[[nm]], label = nm)
  }
})

test_that("calls leave R's protect stack balanced, also when they fail", {
  a <- make_problem(n = 50, p = 2, m = 4, seed = 10, max_iter = 10L)
  msgs <- capture.output(type = "message", {
    r1 <- call_native(a)
    r2 <- call_native(with_args(a, max_iter = 0L))
    e <- tryCatch(call_native(with_args(a, psi = a$psi[-1, ])), error = identity)
    r3 <- call_native(a)
  })
  expect_false(any(grepl("stack imbalance", msgs)))
  expect_s3_class(e, "error")
  expect_identical(r3, r1)
})

test_that("a fit under gctorture gives the same result", {
  # Every allocation collects garbage, so an unprotected object would be reclaimed
  # and its contents changed or the session crashed.
  a <- make_problem(n = 30, p = 2, m = 3, seed = 14, lambda = 0.2, max_iter = 3L)
  plain <- call_native(a)
  gctorture(TRUE)
  tortured <- .Call(velmora:::C_coxph_tovar, a$status, a$X, a$xbar, a$R, a$psi, a$Psi,
                    a$beta, a$theta, a$lambda, a$step_div, a$tol, a$theta_min, a$max_iter)
  gctorture(FALSE)
  expect_identical(tortured, plain)
})
