# The compiled estimation engine against the R estimator it replaced (helper-engine-
# reference.R), against the optimality conditions (numDeriv), against replicated rows
# for case weights, and for identical results on any number of threads.

lung2 <- na.omit(survival::lung[, c("time", "status", "age", "sex", "ph.karno")])
lung2$status <- lung2$status - 1L

# The inputs velmora() hands to engine_estimate(), and the fit.
engine_inputs <- function(...) {
  box <- new.env()
  ns <- asNamespace("velmora")
  tracer <- bquote(assign("a", mget(c("prob", "basis", "time", "beta", "kappa",
                                      "control")), envir = .(box)))
  suppressMessages(trace("engine_estimate", tracer = tracer, where = ns, print = FALSE))
  on.exit(suppressMessages(untrace("engine_estimate", where = ns)))
  fit <- velmora(...)
  box$a$prob <- velmora:::basis_dense(box$a$prob, box$a$basis)
  c(box$a, list(fit = fit))
}

# The R estimator finds the maximiser of the criterion: the engine is compared with it
# at margin 0 unless asked otherwise.
run_engine <- function(a, kappa = a$kappa, weights = NULL, prob = a$prob, threads = 1L,
                       margin = 0) {
  ctl <- a$control
  ctl$threads <- threads
  ctl$smooth_margin <- margin
  velmora:::engine_estimate(prob, a$basis, a$time, a$beta, kappa, ctl, weights)
}

# The penalized log-likelihood l - kappa theta'R theta of the centred problem.
penalized_loglik <- function(prob, beta, theta, kappa, weights = rep(1, nrow(prob$X))) {
  eta <- drop(prob$X %*% beta)
  h <- drop(prob$psi %*% theta)
  H0 <- drop(prob$Psi %*% theta)
  ev <- prob$status == 1L
  sum(weights[ev] * (eta[ev] + log(h[ev]))) - sum(weights * H0 * exp(eta)) -
    kappa * sum(theta * (prob$R %*% theta))
}

cases <- list(
  plain = list(Surv(time, status) ~ age + sex, data = lung2),
  strata = list(Surv(time, status) ~ age + strata(sex), data = lung2),
  offset = list(Surv(time, status) ~ age + offset(log(ph.karno / 100)), data = lung2),
  counting = list(Surv(start, stop, event) ~ age + transplant, data = survival::heart),
  basis12 = list(Surv(time, status) ~ age + sex, data = lung2, df = 12)
)
inputs <- lapply(cases, function(cl) do.call(engine_inputs, cl))

test_that("the engine finds the estimate of the R estimator it replaced", {
  for (nm in names(inputs)) {
    a <- inputs[[nm]]
    # fixed smoothing weights: the same optimum, to the tolerance of both solvers
    # (heart's penalty has entries up to 1e14 next to coefficients of 1e-2, so the
    # objective of the R estimator carries rounding noise of that order)
    tol <- if (nm == "counting") 1e-6 else 1e-8
    for (kappa in c(0.05, 5)) {
      ref <- reference_estimate(modifyList(a, list(kappa = kappa)))
      eng <- run_engine(a, kappa)
      expect_equal(eng$beta, ref$beta, tolerance = tol, label = paste(nm, kappa))
      expect_equal(eng$theta, ref$theta, tolerance = tol, label = paste(nm, kappa))
    }
    # the search: the same kappa to within its tolerance, then the same estimate
    ref <- reference_estimate(a)
    eng <- run_engine(a)
    expect_lt(abs(log(eng$kappa / ref$kappa)), a$control$smooth_tol)
    expect_identical(eng$limit, ref$limit)
    # both searches stop within smooth_tol of the root, which moves beta by up to
    # about 1e-5 relative here
    expect_equal(eng$beta, ref$beta, tolerance = 1e-4, label = nm)
    # the fit searches on its penalty divided by its size; kappa R is the same, at
    # the maximiser and at the fit's own margin below it
    size <- max(a$fit$penalty) / max(a$prob$R)
    expect_lt(abs(log(a$fit$kappa_max * size / eng$kappa)), a$control$smooth_tol)
    expect_equal(a$fit$kappa * size,
                 run_engine(a, margin = a$control$smooth_margin)$kappa)
  }
})

test_that("the engine's estimate is a maximum: the projected gradient vanishes", {
  # (data sets whose penalty is of moderate size, so that numDeriv can see the
  # gradient through the rounding of kappa theta'R theta)
  for (nm in c("plain", "strata", "offset")) {
    a <- inputs[[nm]]
    p <- ncol(a$prob$X)
    kappa <- 0.5
    eng <- run_engine(a, kappa)
    f <- function(z) penalized_loglik(a$prob, z[seq_len(p)], z[-seq_len(p)], kappa)
    g <- numDeriv::grad(f, c(eng$beta, eng$theta))
    scale <- 1 + abs(eng$risk_basis)
    # the engine's own gradient is exact
    expect_lt(max(abs(eng$grad_theta - g[-seq_len(p)]) / scale), 1e-6, label = nm)
    at_floor <- eng$theta <= 100 * a$control$theta_min
    expect_lt(max(abs(g[seq_len(p)])), 1e-6, label = nm)
    expect_lt(max(abs(g[-seq_len(p)][!at_floor]) / scale[!at_floor]), 1e-6, label = nm)
    expect_true(all(g[-seq_len(p)][at_floor] <= 1e-6 * scale[at_floor]), label = nm)
  }
})

# How far (beta, theta) is from the bounded maximum of l - kappa theta'R theta, from R
# sums over the rows: the largest score of beta, the largest gradient of a coefficient
# above the floor and the largest upward gradient of one at it, each over the size of
# its likelihood part.
kkt_gaps <- function(prob, beta, theta, kappa, weights, floor = 1e-10) {
  eta <- drop(prob$X %*% beta)
  ev <- prob$status == 1L
  h <- drop(prob$psi %*% theta)
  risk <- weights * exp(eta)
  a <- as.vector(crossprod(prob$Psi, risk))
  g <- as.vector(crossprod(prob$psi[ev, , drop = FALSE], weights[ev] / h[ev])) - a -
    2 * kappa * as.vector(prob$R %*% theta)
  gb <- crossprod(prob$X, weights * prob$status - risk * drop(prob$Psi %*% theta))
  scale <- pmax(a, 1)
  low <- theta <= 2 * floor
  c(beta = max(0, abs(gb)) / sum(weights), free = max(0, abs(g[!low]) / scale[!low]),
    up = max(0, g[low] / scale[low]), n_floor = sum(low))
}

test_that("every exit of the engine is the bounded maximum", {
  # weighted Weibull designs: on the first two, at these kappas, a coefficient was
  # once left at the floor against its gradient, or growing from it by steps below the
  # tolerance; the "gap" ones have no events over a stretch of time with rows at risk,
  # so that coefficients sit at the floor at the maximum
  sets <- list(weighted = weighted_weibull(2037),
               plain = weighted_weibull(9, 300, NULL),
               gap = weighted_weibull(12, 300, NULL, gap = TRUE),
               gap2 = weighted_weibull(30, 300, NULL, gap = TRUE))
  floor_seen <- 0
  for (nm in names(sets)) {
    d <- sets[[nm]]
    a <- do.call(engine_inputs, list(Surv(time, status) ~ x1 + x2, data = d,
                                     weights = d$w, df = 10))
    prob0 <- a$prob
    prob0$X <- prob0$X[, 0, drop = FALSE]
    for (kappa in c(1e-6, 1e-3, 0.1, 10)) {
      lab <- paste(nm, kappa)
      eng <- run_engine(a, kappa, weights = d$w)
      gap <- kkt_gaps(a$prob, eng$beta, eng$theta, kappa, d$w)
      expect_true(all(eng$theta >= 1e-10), label = lab)
      expect_lt(gap[["beta"]], 1e-6, label = lab)
      expect_lt(gap[["free"]], 1e-5, label = lab)
      expect_lt(gap[["up"]], 1e-5, label = lab)
      # the baseline alone (the null model of the tests) from the joint estimate
      th0 <- velmora:::engine_baseline(prob0, a$basis$cols, kappa, 1e-10, eng$theta,
                                       d$w)$theta
      gap0 <- kkt_gaps(prob0, numeric(0), th0, kappa, d$w)
      expect_lt(gap0[["free"]], 1e-5, label = paste(lab, "baseline"))
      expect_lt(gap0[["up"]], 1e-5, label = paste(lab, "baseline"))
      floor_seen <- floor_seen + gap[["n_floor"]] + gap0[["n_floor"]]
    }
  }
  expect_gt(floor_seen, 0)
})

test_that("integer case weights give the fit of replicated rows", {
  a <- inputs$strata
  prob <- a$prob
  set.seed(3)
  w <- sample(0:3, nrow(prob$X), replace = TRUE)
  w[prob$status == 1L][1:3] <- 1  # every stratum keeps events
  rep_rows <- rep(seq_len(nrow(prob$X)), w)
  rep_prob <- prob
  for (f in c("X", "psi", "Psi")) rep_prob[[f]] <- prob[[f]][rep_rows, , drop = FALSE]
  rep_prob$status <- prob$status[rep_rows]
  rep_prob$stratum <- prob$stratum[rep_rows]
  for (kappa in list(2, NULL, "margin")) {
    margin <- if (identical(kappa, "margin")) 0.5 else 0
    if (identical(kappa, "margin")) kappa <- NULL
    weighted <- run_engine(a, kappa, weights = as.double(w), margin = margin)
    a_rep <- a
    a_rep$time <- a$time[rep_rows]
    replicated <- run_engine(a_rep, kappa, prob = rep_prob, margin = margin)
    expect_equal(weighted$kappa, replicated$kappa, tolerance = 1e-8)
    expect_equal(weighted$beta, replicated$beta, tolerance = 1e-8)
    expect_equal(weighted$theta, replicated$theta, tolerance = 1e-8)
  }
  # unit weights are the unweighted fit exactly
  expect_identical(run_engine(a, 2, weights = rep(1, nrow(prob$X)))[c("beta", "theta")],
                   run_engine(a, 2)[c("beta", "theta")])
})

test_that("the null model (no covariates) is fitted", {
  a <- inputs$plain
  a$prob$X <- a$prob$X[, 0, drop = FALSE]
  a$beta <- numeric(0)
  for (kappa in list(0.5, NULL)) {
    eng <- run_engine(a, kappa)
    ref <- reference_estimate(modifyList(a, list(kappa = kappa)))
    expect_length(eng$beta, 0)
    expect_equal(eng$theta, ref$theta, tolerance = 1e-6)
  }
  f <- function(th) penalized_loglik(a$prob, numeric(0), th, 0.5)
  eng <- run_engine(a, 0.5)
  free <- eng$theta > 100 * a$control$theta_min
  g <- numDeriv::grad(f, eng$theta)
  expect_lt(max(abs(g[free]) / (1 + eng$risk_basis[free])), 1e-6)
})

test_that("the engine gives identical results on 1, 2 and 4 threads", {
  set.seed(11)
  n <- 30000  # several chunks of rows
  d <- data.frame(x1 = rnorm(n), x2 = rbinom(n, 1, 0.5), g = sample(1:3, n, TRUE))
  d$time <- rexp(n, 0.1 * exp(0.4 * d$x1 - 0.3 * d$x2))
  d$status <- as.integer(d$time < 8)
  d$time <- pmin(d$time, 8)
  a <- engine_inputs(Surv(time, status) ~ x1 + x2 + strata(g), data = d)
  one <- run_engine(a, threads = 1L, margin = 0.5)
  expect_identical(run_engine(a, threads = 2L, margin = 0.5), one)
  expect_identical(run_engine(a, threads = 4L, margin = 0.5), one)
  # the whole fit, whose basis is built on the same threads
  f <- Surv(time, status) ~ x1 + x2
  fit1 <- velmora(f, data = d)
  fit3 <- velmora(f, data = d, control = velmora_control(threads = 3L))
  expect_identical(fit3[c("coefficients", "theta", "var", "loglik", "cumhaz")],
                   fit1[c("coefficients", "theta", "var", "loglik", "cumhaz")])
})

test_that("engine arguments are checked and named", {
  a <- inputs$plain
  cb <- velmora:::basis_compact(a$prob$psi, a$prob$Psi, a$basis$cols, NULL)
  R <- velmora:::penalty_blocks(a$prob$R, a$basis$cols)
  ctl <- list(kappa = 1, search = FALSE, scale_start = TRUE, floor = 1e-10,
              newton_tol = 1e-9, newton_max_iter = 50L, smooth_tol = 0.01,
              root_tol = 1e-6, smooth_max_iter = 30L, threads = 1L)
  n <- nrow(a$prob$X)
  args <- list(status = a$prob$status, weights = NULL, type = NULL, X = a$prob$X,
               psi = cb$psi, Psi = cb$Psi, stratum = NULL, blocks = cb$blocks, R = R,
               E = NULL, e_cnt = NULL, e_stratum = NULL, e_u = NULL, beta = a$beta,
               theta = velmora:::theta_spans(a$basis), control = ctl)
  call <- function(...) {
    change <- list(...)
    args[names(change)] <- change
    do.call(velmora:::native_engine, args)
  }
  expect_equal(call()$status, 0L)
  bad <- list(
    status = list(status = rep(2L, n)),
    weights = list(weights = rep(-1, n)),
    type = list(type = rep(1L, n)),
    psi = list(psi = cb$psi[-1, ]),
    Psi = list(Psi = cb$psi[, -1]),
    blocks = list(blocks = 99L),
    stratum = list(blocks = c(4L, 4L)),
    R = list(R = R[1:3]),
    beta = list(beta = 1),
    theta = list(theta = 1),
    "control\\$floor" = list(control = modifyList(ctl, list(floor = -1))),
    "control\\$kappa" = list(control = ctl[names(ctl) != "kappa"]))
  for (nm in names(bad)) {
    expect_error(do.call(call, bad[[nm]]), paste0("`", nm, "`"), label = nm)
  }
  # a start at which an event has no hazard is a status, turned into a message in R
  psi0 <- cb$psi
  psi0[which(args$status == 1L)[1], ] <- 0
  expect_error(velmora:::engine_status(call(psi = psi0)$status), "zero hazard")
})

test_that("the compact basis holds each row's own block", {
  fit <- inputs$strata$fit
  tt <- c(5, 100, 400, 800)
  st <- c(1L, 2L, 2L, 1L)
  dense <- velmora:::basis_values(fit$basis, tt, st)
  compact <- velmora:::basis_values(fit$basis, tt, st, compact = TRUE)
  m <- lengths(fit$basis$cols)
  expect_identical(dim(compact$psi), c(length(tt), max(m)))
  for (i in seq_along(tt)) {
    cols <- fit$basis$cols[[st[i]]]
    expect_identical(compact$psi[i, seq_along(cols)], dense$psi[i, cols])
    expect_identical(compact$Psi[i, seq_along(cols)], dense$Psi[i, cols])
  }
})

test_that("the block-diagonal basis holds each row's compact values in its block", {
  set.seed(3)
  blocks <- c(3L, 5L, 2L)
  st <- sample(rep(1:3, c(40, 30, 30)))
  M <- matrix(runif(100 * 5), 100, 5)
  ref <- matrix(0, 100, sum(blocks))
  off <- c(0, cumsum(blocks))
  for (i in 1:100) ref[i, off[st[i]] + seq_len(blocks[st[i]])] <- M[i, seq_len(blocks[st[i]])]
  expect_identical(velmora:::native_block_basis(M, st, blocks), ref)
  prob <- list(psi = M, Psi = 2 * M, stratum = st, compact = TRUE)
  dense <- velmora:::basis_dense(prob, list(cols = split(seq_len(10), rep(1:3, blocks))))
  expect_identical(dense$Psi, 2 * ref)
  expect_false(dense$compact)
  expect_error(velmora:::native_block_basis(M, st[-1], blocks), "`stratum`")
  expect_error(velmora:::native_block_basis(M, replace(st, 1, 4L), blocks), "`stratum`")
  expect_error(velmora:::native_block_basis(M, st, c(3L, 6L, 2L)), "`blocks`")
  expect_error(velmora:::native_block_basis(1:3, st, blocks), "`M`")
})

test_that("the engine's evaluation gives the score and the information of an R sum", {
  a <- inputs$strata
  prob <- a$prob
  set.seed(5)
  w <- runif(nrow(prob$X), 0.5, 2)
  beta <- c(0.01)
  theta <- run_engine(a, 1)$theta * runif(length(a$prob$R[1, ]), 0.9, 1.1)
  e <- velmora:::engine_evaluate(prob, a$basis$cols, beta, theta, 1, w)
  er <- exp(drop(prob$X %*% beta))
  h <- drop(prob$psi %*% theta)
  H0 <- drop(prob$Psi %*% theta)
  ev <- prob$status == 1L
  expect_equal(e$loglik, sum(w[ev] * log(h[ev] * er[ev])) - sum(w * H0 * er),
               tolerance = 1e-12)
  expect_equal(e$score_beta, drop(crossprod(prob$X, w * (prob$status - H0 * er))),
               tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(e$A, crossprod(prob$X, prob$X * (w * H0 * er)), tolerance = 1e-10,
               ignore_attr = TRUE)
  expect_equal(e$G, crossprod(prob$X * (w * er), prob$Psi), tolerance = 1e-10,
               ignore_attr = TRUE)
  expect_equal(e$T, crossprod(prob$psi[ev, ] * (sqrt(w[ev]) / h[ev])), tolerance = 1e-10)
  expect_equal(e$risk_basis, drop(crossprod(prob$Psi, w * er)), tolerance = 1e-10)
})

test_that("the engine's sums over the basis hold for rows of any shape", {
  # The passes read each row's Psi as a leading run of one value, a span, then zeros,
  # and psi at the events by its span of non-zeros: rows here take every shape of
  # that (a run of 1, of another value, of 0 with ones and zeros inside the span, a
  # row of one value, a row of zeros, a row with no structure), in one stratum (whole
  # sub-blocks of rows and a remainder) and in two strata mixed row by row.
  set.seed(11)
  n <- 300
  shaped_rows <- function(m) {
    Psi <- matrix(0, n, m)
    for (i in seq_len(n)) {
      lo <- sample.int(m, 1)
      lead <- switch(i %% 6 + 1, 1, runif(1, 0.5, 2), 0, 1, 0, runif(1))
      Psi[i, seq_len(lo - 1)] <- lead
      mid <- lo:min(m, lo + sample(0:4, 1))
      Psi[i, mid] <- sample(c(runif(length(mid)), 1, 0), length(mid), replace = TRUE)
      if (i %% 17 == 0) Psi[i, ] <- lead
      if (i %% 23 == 0) Psi[i, ] <- 0
      if (i %% 29 == 0) Psi[i, ] <- runif(m)
    }
    psi <- matrix(0, n, m)
    for (i in seq_len(n)) {
      lo <- sample.int(m, 1)
      psi[i, lo:min(m, lo + 3)] <- runif(min(m, lo + 3) - lo + 1, 0.1, 1)
    }
    list(psi = psi, Psi = Psi)
  }
  for (blocks in list(7L, c(7L, 5L))) {
    S <- length(blocks)
    cols <- split(seq_len(sum(blocks)), rep(seq_len(S), blocks))
    stratum <- if (S > 1) rep_len(seq_len(S), n) else rep(1L, n)
    psi <- Psi <- matrix(0, n, sum(blocks))
    for (s in seq_len(S)) {
      b <- shaped_rows(blocks[s])
      rows <- stratum == s
      psi[rows, cols[[s]]] <- b$psi[rows, ]
      Psi[rows, cols[[s]]] <- b$Psi[rows, ]
    }
    X <- matrix(rnorm(2 * n), n, 2)
    prob <- list(status = rbinom(n, 1, 0.6), X = X, psi = psi, Psi = Psi,
                 R = diag(sum(blocks)), stratum = stratum, compact = FALSE)
    beta <- c(0.3, -0.2)
    theta <- runif(sum(blocks), 0.5, 1.5)
    w <- runif(n, 0.5, 2)
    e <- velmora:::engine_evaluate(prob, cols, beta, theta, 0.5, w)
    er <- exp(drop(X %*% beta))
    h <- drop(psi %*% theta)
    H0 <- drop(Psi %*% theta)
    ev <- prob$status == 1L
    expect_equal(e$loglik, sum(w[ev] * log(h[ev] * er[ev])) - sum(w * H0 * er),
                 tolerance = 1e-12)
    expect_equal(e$score_beta, drop(crossprod(X, w * (prob$status - H0 * er))),
                 tolerance = 1e-12, ignore_attr = TRUE)
    expect_equal(e$A, crossprod(X, X * (w * H0 * er)), tolerance = 1e-12,
                 ignore_attr = TRUE)
    expect_equal(e$G, crossprod(X * (w * er), Psi), tolerance = 1e-12, ignore_attr = TRUE)
    expect_equal(e$T, crossprod(psi[ev, ] * (sqrt(w[ev]) / h[ev])), tolerance = 1e-12)
    expect_equal(e$risk_basis, drop(crossprod(Psi, w * er)), tolerance = 1e-12)
    expect_equal(e$grad_theta, drop(crossprod(psi[ev, ], w[ev] / h[ev])) -
                   drop(crossprod(Psi, w * er)) - 2 * 0.5 * theta, tolerance = 1e-12)
  }
})

test_that("the engine's final matrices are those of the compiled fit and of R sums", {
  a <- inputs$strata
  prob <- a$prob
  cols <- a$basis$cols
  est <- run_engine(a, 0.7)
  eng <- velmora:::engine_final_fit(prob, cols, est$beta, est$theta, 0.7)
  nat <- velmora:::native_fit(prob, est$beta, est$theta, 0.7, a$control)
  # the compiled fit starts at the optimum: at most one pass, which barely moves
  expect_equal(eng$coef$Beta, nat$coef$Beta, tolerance = 1e-7, ignore_attr = TRUE)
  for (nm in c("H", "M2", "Q", "M1", "HessianBeta")) {
    expect_equal(eng$matrices[[nm]], nat$matrices[[nm]], tolerance = 1e-6, label = nm)
  }
  # weighted: the formulas of the R final pass
  w <- runif(nrow(prob$X), 0.5, 2)
  prob_w <- prob
  prob_w$weights <- w
  r <- r_final_fit(prob_w, est$beta, est$theta, 0.7, w)
  e <- velmora:::engine_final_fit(prob_w, cols, est$beta, est$theta, 0.7, w)
  for (nm in names(r$matrices)) {
    expect_equal(e$matrices[[nm]], r$matrices[[nm]], tolerance = 1e-10, label = nm,
                 ignore_attr = TRUE)
  }
  expect_equal(e$ploglik, r$ploglik, tolerance = 1e-12)
})

# A Weibull hazard with covariate effects up to 0.8 (shape 2) and one of shape 3 with
# small effects, 10^4 rows each (seed 2): on both the residual F of the reduced problem
# (beta held at its start) is shifted from the one on all rows by more than the
# shortcut allows, so the search steps from F on all rows to the maximiser and the
# margin's point below it instead of starting again from the reduced root (main before
# this took 7 joint solves on each).
test_that("the search corrects the reduced problem's point in two solves", {
  rising <- function(n, k, b, seed) {
    set.seed(seed)
    X <- matrix(stats::rnorm(n * 5), n, 5, dimnames = list(NULL, paste0("x", 1:5)))
    t_event <- (-log(stats::runif(n)) / (0.5 * exp(drop(X %*% b))))^(1 / k)
    t_cens <- stats::runif(n, 0, 2)
    data.frame(time = pmin(t_event, t_cens), status = as.integer(t_event <= t_cens), X)
  }
  sets <- list(shape2 = rising(1e4, 2, c(0.8, -0.5, 0.4, -0.3, 0.2), 2),
               shape3 = rising(1e4, 3, c(0.2, -0.1, 0.1, -0.1, 0.05), 2))
  for (nm in names(sets)) {
    a <- engine_inputs(Surv(time, status) ~ x1 + x2 + x3 + x4 + x5, data = sets[[nm]])
    eng <- run_engine(a, margin = a$control$smooth_margin)
    expect_lte(eng$n_eval, 2L)
    # the maximiser: the R estimator's search on all rows
    ref <- reference_estimate(a)
    expect_lt(abs(log(eng$kappa_max / ref$kappa)), 0.05, label = nm)
    # the margin's point lies below it, at most a few tenths of log kappa (the
    # criterion falls by 0.01 over that stretch on these data)
    expect_gt(log(eng$kappa_max / eng$kappa), 0.02)
    expect_lt(log(eng$kappa_max / eng$kappa), 0.3)
    # and the estimate returned is the joint solve at the kappa returned
    fixed <- run_engine(a, kappa = eng$kappa)
    expect_equal(eng$beta, fixed$beta, tolerance = 1e-7, label = nm)
    expect_equal(eng$theta, fixed$theta, tolerance = 1e-7, label = nm)
    expect_equal(eng$kappa, a$fit$kappa * max(a$fit$penalty) / max(a$prob$R))
  }
})
