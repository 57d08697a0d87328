# Fits with many strata keep their final matrices, covariances and penalty in blocks
# over the strata (blocks.R): checked against the same quantities formed densely.

strata_data <- function(S, per, seed) {
  set.seed(seed)
  d <- data.frame(g = rep(seq_len(S), each = per), x = rnorm(S * per),
                  z = rbinom(S * per, 1, 0.5))
  d$time <- rexp(S * per, exp(0.5 * d$x - 0.3 * d$z) * (1 + d$g %% 3))
  d$status <- 1L
  d
}

# The fit's problem with the block-diagonal basis (the inputs of its engine call).
fit_problem <- function(...) {
  box <- new.env()
  ns <- asNamespace("velmora")
  tracer <- bquote(assign("a", mget(c("prob", "basis")), envir = .(box)))
  suppressMessages(trace("engine_estimate", tracer = tracer, where = ns, print = FALSE))
  on.exit(suppressMessages(untrace("engine_estimate", where = ns)))
  fit <- velmora(...)
  prob <- velmora:::basis_dense(box$a$prob, box$a$basis)
  prob$R <- as.matrix(fit$penalty)
  list(fit = fit, prob = prob)
}

test_that("the block covariances and statistics equal their dense forms", {
  # a smoothing weight away from the straight-line limit, where the statistics are
  # well conditioned
  a <- fit_problem(Surv(time, status) ~ x + z + strata(g), data = strata_data(6, 40, 1),
                   lambda = 0.01)
  fit <- a$fit
  mats <- fit$native$matrices
  expect_true(mats$blocked)
  dense <- velmora:::final_dense(mats)
  p <- 2L
  m <- length(fit$theta)
  set.seed(4)
  # coefficients at the floor, with their one-sided spread and centred scores
  active <- seq_len(m) %in% sample(m, 5)
  g <- rnorm(m)
  aa <- runif(m, 1, 5)
  for (act in list(logical(m), active)) {
    cb <- velmora:::fit_covariance(mats, p, act, g, aa, 240)
    cd <- velmora:::fit_covariance(dense, p, act, g, aa, 240)
    expect_s3_class(cb$model, "velmora_blocks")
    expect_true(is.matrix(cd$model))
    for (type in c("model", "sandwich")) {
      V <- cb[[type]]
      expect_equal(as.matrix(V), cd[[type]], tolerance = 1e-10, label = type)
      # parts, diagonal, products, rescaling and the baseline at new covariates
      i <- c(2, p + 7:12)
      expect_equal(V[i, rev(i)], cd[[type]][i, rev(i)], tolerance = 1e-10)
      expect_equal(velmora:::var_diag(V), diag(cd[[type]]), tolerance = 1e-10)
      x <- rnorm(p + m)
      expect_equal(drop(velmora:::var_mult(V, x)), drop(cd[[type]] %*% x),
                   tolerance = 1e-10)
      sc <- c(0.25, 2)
      expect_equal(as.matrix(velmora:::unscale_covariance(cb, sc)[[type]]),
                   velmora:::unscale_covariance(cd, sc)[[type]], tolerance = 1e-10)
      u <- fit$theta_centred
      tb <- velmora:::theta_at(u, c(0.3, -0.2), c(0.1, 0.5), 0, V, c(1, 2))
      td <- velmora:::theta_at(u, c(0.3, -0.2), c(0.1, 0.5), 0, cd[[type]], c(1, 2))
      expect_equal(as.matrix(tb$var), td$var, tolerance = 1e-10)
    }
  }
  free <- !active
  sb <- velmora:::smooth_stats_blocks(mats, fit$theta_centred, fit$kappa, p, free)
  sd <- velmora:::smooth_stats(dense$H, as.matrix(fit$penalty), fit$theta_centred,
                               fit$kappa, p, free)
  expect_equal(sb[names(sd)], sd, tolerance = 1e-10)
  # every coefficient kept, those marked at the floor without their cross terms
  all_free <- rep(TRUE, m)
  sb <- velmora:::smooth_stats_blocks(mats, fit$theta_centred, fit$kappa, p, all_free,
                                      active)
  sd <- velmora:::smooth_stats(dense$H, as.matrix(fit$penalty), fit$theta_centred,
                               fit$kappa, p, all_free, held = active)
  expect_equal(sb[names(sd)], sd, tolerance = 1e-10)
})

test_that("a fit with many small strata equals the dense computation in R", {
  a <- fit_problem(Surv(time, status) ~ x + z + strata(g), data = strata_data(60, 15, 2))
  fit <- a$fit
  prob <- a$prob
  beta_s <- fit$native$coef$Beta
  u <- unname(fit$theta_centred)
  kappa <- fit$kappa
  r <- r_final_fit(prob, beta_s, u, kappa)$matrices
  # the dense covariances from the R sums (coefficients at the floor with their
  # one-sided spread), for the unscaled columns
  er <- exp(drop(prob$X %*% beta_s))
  h <- drop(prob$psi %*% u)
  a_r <- drop(crossprod(prob$Psi, er))
  g_r <- drop(crossprod(prob$psi[prob$ev, ], 1 / h[prob$ev])) - a_r -
    2 * kappa * drop(prob$R %*% u)
  dense <- velmora:::fit_covariance(r, 2L, fit$active, g_r, a_r, nrow(prob$X))
  d <- c(coef(fit) / beta_s, rep(1, length(u)))
  for (type in c("model", "sandwich")) {
    expect_equal(unname(as.matrix(fit$var_centred[[type]])), unname(dense[[type]] * outer(d, d)),
                 tolerance = 1e-8, label = type)
  }
  expect_equal(vcov(fit, which = "all"), as.matrix(fit$var$model))
  # edf = free coefficients - 2 kappa tr(M2^{-1} R) over them
  free <- !fit$active
  tf <- 2 + which(free)
  Af <- solve(r$M2[c(1:2, tf), c(1:2, tf)])[-(1:2), -(1:2)]
  expect_equal(fit$edf, sum(free) - 2 * kappa * sum(Af * prob$R[free, free]),
               tolerance = 1e-8)
  # a stratum's survival band from its block alone, as the delta method on the dense
  # covariance gives it
  nd <- data.frame(x = 0.5, z = 1, g = 37)
  pr <- predict(fit, newdata = cbind(nd, time = 0.3, status = 1), type = "expected",
                se.fit = TRUE)
  blk <- fit$basis$blocks[[37]]
  cols <- fit$basis$cols[[37]]
  Pb <- velmora:::basis_block_eval(blk, 0.3, which = "Psi")$Psi
  xc <- (c(0.5, 1) - fit$xbar)
  H <- sum(Pb * u[cols]) * exp(sum(xc * coef(fit)))
  J <- numeric(2 + length(u))
  J[1:2] <- xc
  J[2 + cols] <- Pb / sum(Pb * u[cols])
  V <- as.matrix(fit$var_centred$model)
  expect_equal(unname(pr$fit), H, tolerance = 1e-10)
  expect_equal(unname(pr$se.fit), H * sqrt(sum(J * (V %*% J))), tolerance = 1e-8)
})

test_that("a dense view of a block matrix beyond its size limit is refused", {
  V <- velmora:::block_matrix(list(1:2, 3:20002), list(diag(2), diag(1, 20000)))
  expect_equal(V[1:3, 2:3], diag(3)[, 2:3])
  expect_error(as.matrix(V), "20002 x 20002 matrix would hold .* cells.*strata needed")
})

test_that("the robust score test of many strata equals its block-diagonal computation", {
  d <- strata_data(6, 40, 3)
  d$id <- rep_len(1:60, nrow(d))
  box <- new.env()
  ns <- asNamespace("velmora")
  tracer <- bquote(assign("a", mget(c("prob", "basis")), envir = .(box)))
  suppressMessages(trace("engine_estimate", tracer = tracer, where = ns, print = FALSE))
  on.exit(suppressMessages(untrace("engine_estimate", where = ns)))
  fit <- velmora(Surv(time, status) ~ x + z + strata(g), data = d)
  cp <- box$a$prob
  cp$R <- fit$penalty
  dp <- velmora:::basis_dense(cp, box$a$basis)
  dp$R <- as.matrix(fit$penalty)
  cols <- fit$basis$cols
  set.seed(9)
  theta <- unname(fit$theta_centred) * runif(length(fit$theta), 0.8, 1.2)
  free <- seq_along(theta) %% 7 != 0
  proj <- matrix(rnorm(2 * sum(free)), 2)
  U <- c(1.5, -0.7)
  w <- runif(nrow(d), 0.5, 2)
  for (units in list(seq_len(nrow(d)), d$id)) {
    expect_equal(velmora:::robust_score_compact(cp, theta, 0.3, free, proj, U, w, units,
                                                cols),
                 velmora:::robust_score(dp, theta, 0.3, free, proj, U, w, units),
                 tolerance = 1e-10)
  }
})

test_that("clusters with more strata coefficients than dense matrices allow are refused first", {
  # 450 strata of 10 events: 4500 basis coefficients; the refusal comes before the
  # block-diagonal basis (rows x 4500) is formed
  d <- strata_data(450, 12, 4)
  d$id <- rep_len(1:300, nrow(d))
  expect_error(velmora(Surv(time, status) ~ x + strata(g) + cluster(id), data = d, df = 10),
               "cluster covariance of 4501 coefficients.*beyond 4000")
})

test_that("the blocks' eigenvalues in one compiled call are eigen()'s, bit for bit", {
  set.seed(9)
  blocks <- lapply(c(1, 2, 5, 9, 9, 12, 34, 40), function(n) crossprod(matrix(rnorm(n * n), n)))
  blocks[[4]][1, ] <- blocks[[4]][, 1] <- 0  # a singular block
  blocks[[5]][1, 2] <- blocks[[5]][1, 2] + 1  # only the lower triangle is read
  blocks[[9]] <- matrix(0, 0, 0)
  ref <- lapply(blocks, function(b) {
    if (!nrow(b)) return(numeric(0))
    eigen(b, symmetric = TRUE, only.values = TRUE)$values
  })
  expect_identical(velmora:::block_eigenvalues(blocks), ref)
  # a value that is not finite: eigen()'s own error
  expect_error(velmora:::block_eigenvalues(list(diag(2), matrix(c(1, NA, NA, 1), 2))),
               "infinite or missing")
})
