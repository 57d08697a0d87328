# The power time scale of rising baselines and the Weibull-shape pilot that picks it.

weibull_data <- function(n, k, beta, seed, censor = 3) {
  set.seed(seed)
  x1 <- rbinom(n, 1, 0.5)
  x2 <- rnorm(n)
  # H0(t) = t^k / 2
  tt <- (2 * rexp(n) * exp(-(beta[1] * x1 + beta[2] * x2)))^(1 / k)
  cc <- runif(n, 0, censor)
  data.frame(time = pmin(tt, cc), status = as.integer(tt <= cc), x1 = x1, x2 = x2)
}

test_that("the pilot's Weibull shape is the maximum-likelihood shape at fixed covariate effects", {
  d <- weibull_data(300, 2.5, c(0.5, -0.3), 11)
  w <- rep(c(1, 2, 0.5), length.out = nrow(d))
  for (case in list(list(f = ~ 1, w = NULL), list(f = ~ x1 + x2, w = NULL),
                    list(f = ~ x1 + x2, w = w))) {
    sr <- survreg(update(Surv(time, status) ~ ., case$f), data = d, weights = case$w,
                  dist = "weibull")
    # at the joint maximum, the shape maximises the likelihood with beta held there
    eta <- if (length(coef(sr)) > 1) {
      as.vector(model.matrix(case$f, d)[, -1, drop = FALSE] %*% (-coef(sr)[-1] / sr$scale))
    }
    k <- velmora:::weibull_shape(d$time, d$status == 1, weights = case$w, eta = eta)
    expect_equal(k, 1 / sr$scale, tolerance = 1e-3)
  }
  # left truncation at `from`: the same maximiser as a direct fit of (log k, log lambda)
  from <- stats::median(d$time[d$status == 1])
  r <- d$time > from
  nll <- function(par) {
    k <- exp(par[1]); lam <- exp(par[2])
    -(sum(d$status[r] * (par[1] + par[2] + (k - 1) * log(d$time[r]))) -
        lam * sum(d$time[r]^k - from^k))
  }
  direct <- exp(optim(c(0, 0), nll, method = "BFGS", control = list(reltol = 1e-12))$par[1])
  expect_equal(velmora:::weibull_shape(d$time, d$status == 1, from = from), direct,
               tolerance = 1e-3)
})

test_that("the compiled Weibull profile is the R expression to the last bit", {
  # the pilot's search path, and so the time scale, depends on every bit of it
  set.seed(4)
  n <- 400
  x <- rexp(n) * 30
  entry <- list(origin = rep(0, n), at_one = rep(1, n),
                late = runif(n) * x * (runif(n) < 0.5),
                huge = c(1e300, 1e-320, runif(n - 2) * x[-(1:2)]))
  for (s in entry) {
    for (w in list(rep(1, n), runif(n, 0.2, 3) * exp(rnorm(n)))) {
      ev <- runif(n) < 0.6
      lx <- log(x); pos <- s > 0; ls <- log(pmax(s, 1e-300))
      d <- sum(w[ev]); slx <- sum((w * lx)[ev])
      for (lk in c(log(0.2), -0.3, 0, 1.1, log(8))) {
        k <- exp(lk)
        r <- suppressWarnings(d * lk + (k - 1) * slx -
                                d * log(sum(w * (exp(k * lx) - pos * exp(k * ls)))))
        expect_identical(velmora:::native_weibull_profile(lk, d, slx, w, lx, pos, ls), r)
      }
    }
  }
})

test_that("the power scale keeps H0 the integral of h0 and puts the Weibull hazard in the penalty's null space", {
  warp <- list(type = "power", tau = 0.05, power = 1.4)
  x <- c(0, 0.3, 1.7, 4)
  u <- velmora:::warp_u(warp, x)
  expect_equal(velmora:::warp_time(warp, u), x, tolerance = 1e-12)
  expect_equal(velmora:::warp_du(warp, x),
               numDeriv::grad(function(z) velmora:::warp_u(warp, z), x), tolerance = 1e-7)
  expect_equal(velmora:::warp_dt(warp, u), 1 / velmora:::warp_du(warp, x), tolerance = 1e-12)
  ev <- c(0.2, 0.5, 0.8, 1.1, 1.5, 2, 2.6, 3.1, 3.6, 4.5)
  blk <- velmora:::basis_block(ev, 0, 5, df = 8, warp = warp)
  grid <- seq(0.01, 4.9, length.out = 40)
  b <- velmora:::basis_block_eval(blk, grid)
  # psi is the derivative of Psi in time, and both match splines2 on the documented map
  expect_equal(b$psi, ref_basis(blk, grid, FALSE), tolerance = 1e-10)
  expect_equal(b$Psi, ref_basis(blk, grid, TRUE), tolerance = 1e-10)
  dPsi <- numDeriv::jacobian(function(t) {
    as.vector(velmora:::basis_block_eval(blk, t, "Psi")$Psi %*% seq_len(8))
  }, grid)
  expect_equal(diag(dPsi), as.vector(b$psi %*% seq_len(8)), tolerance = 1e-6)
  # the null space: (t + tau)^(p - 1) and (t + tau)^(2p - 1), Weibull 2.8 with this p
  R <- velmora:::basis_penalty(blk)
  tau <- warp$tau
  for (target in list((grid + tau)^(warp$power - 1), (grid + tau)^(2 * warp$power - 1))) {
    th <- qr.solve(b$psi, target)
    expect_equal(as.vector(b$psi %*% th), target, tolerance = 1e-7)
    expect_lt(sum(th * (R %*% th)), 1e-8 * sum(th^2) * max(R))
  }
})

test_that("fits choose the power scale for rising hazards and the square root otherwise", {
  cases <- list(
    list(k = 3, type = "power", power = 1.5),
    list(k = 0.6, type = "sqrt"),
    # log-logistic 3: rises to t = 1.26 and falls after it
    list(k = NA, type = "sqrt"))
  for (cs in cases) {
    d <- if (is.na(cs$k)) {
      set.seed(5)
      x1 <- rbinom(1500, 1, 0.5)
      x2 <- rnorm(1500)
      tt <- (expm1(rexp(1500) * exp(-(0.5 * x1 - 0.3 * x2))))^(1 / 3)
      cc <- runif(1500, 0, 5)
      data.frame(time = pmin(tt, cc), status = as.integer(tt <= cc), x1 = x1, x2 = x2)
    } else {
      weibull_data(1500, cs$k, c(0.5, -0.3), 7)
    }
    fit <- velmora(Surv(time, status) ~ x1 + x2, data = d)
    w <- fit$basis$blocks[[1]]$warp
    expect_identical(w$type, cs$type)
    if (cs$type == "power") {
      expect_equal(w$power, cs$power, tolerance = 0.1)
      # the rising hazard is close to the truth, 1.5 t^2, over the central follow-up
      tq <- quantile(d$time[d$status == 1], c(0.1, 0.5, 0.9))
      h <- baseline_hazard(fit, times = tq)$estimate
      expect_equal(h, 1.5 * unname(tq)^2, tolerance = 0.15)
      expect_equal(coef(fit), coef(coxph(Surv(time, status) ~ x1 + x2, data = d)),
                   tolerance = 0.05)
    }
  }
})
