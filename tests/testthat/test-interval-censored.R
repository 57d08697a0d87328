# Interval-censored responses: the fit against the right-censored fit of the same
# exact data, the engine's interval rows and its estimate against numDeriv and closed
# forms, the Turnbull estimate against survival's, and the errors for bad intervals.

interval_data <- function(n = 150, seed = 1) {
  set.seed(seed)
  x1 <- rnorm(n)
  g <- factor(sample(c("a", "b", "c"), n, TRUE))
  st <- factor(sample(c("s1", "s2"), n, TRUE))
  off <- runif(n, -0.3, 0.3)
  t <- rweibull(n, 1.5, exp(-(0.5 * x1 + 0.3 * (g == "b") + off) / 1.5))
  cens <- runif(n, 0.2, 2)
  data.frame(time = pmin(t, cens), status = as.integer(t <= cens), x1 = x1, g = g,
             st = st, off = off, true = t)
}

# Visits every 0.1-0.4 time units: (last visit before, first visit after] the event,
# right-censored after the last visit.
inspect <- function(t, horizon = 2, seed = 2) {
  set.seed(seed)
  L <- R <- numeric(length(t))
  for (i in seq_along(t)) {
    v <- cumsum(runif(12, 0.1, 0.4))
    v <- v[v < horizon]
    k <- sum(v < t[i])
    L[i] <- if (k) v[k] else 0
    R[i] <- if (k < length(v)) v[k + 1L] else Inf
  }
  list(L = L, R = R)
}

test_that("exact rows written as intervals reproduce the right-censored fit", {
  d <- interval_data()
  d$L <- d$time
  d$R <- ifelse(d$status == 1, d$time, Inf)
  forms <- list(
    c(Surv(time, status) ~ x1 + g + offset(off), Surv(L, R, type = "interval2") ~ x1 +
        g + offset(off)),
    c(Surv(time, status) ~ x1 + strata(st), Surv(L, R, type = "interval2") ~ x1 +
        strata(st)))
  for (f in forms) {
    # the chosen smoothing weight (NULL) and given ones, a heavy one among them: the
    # exact rows are the rows of the right-censored fit, with its basis, start and
    # search for the weight, so the two fits agree to 1e-8 wherever the optimum is
    for (lam in list(NULL, 0.5, 0.99)) {
      r0 <- velmora(f[[1]], data = d, lambda = lam)
      iv <- velmora(f[[2]], data = d, lambda = lam)
      expect_identical(iv$type, "interval")
      expect_equal(iv$lambda, r0$lambda, tolerance = 1e-8)
      expect_equal(coef(iv), coef(r0), tolerance = 1e-8)
      expect_equal(iv$theta, r0$theta, tolerance = 1e-8)
      expect_equal(iv$loglik, r0$loglik, tolerance = 1e-9)
      expect_equal(iv$laplace, r0$laplace, tolerance = 1e-9)
      expect_equal(iv$edf, r0$edf, tolerance = 1e-8)
      expect_equal(vcov(iv), vcov(r0), tolerance = 1e-8)
      expect_equal(vcov(iv, type = "model", which = "all"),
                   vcov(r0, type = "model", which = "all"), tolerance = 1e-8)
      expect_equal(residuals(iv), residuals(r0), tolerance = 1e-8)
      expect_equal(summary(iv)$tests, summary(r0)$tests, tolerance = 1e-7)
    }
  }
  # sampling weights on both paths
  d$wt <- runif(nrow(d), 0.5, 2)
  rc <- velmora(Surv(time, status) ~ x1 + g + cluster(st), data = d, weights = wt)
  iv <- velmora(Surv(L, R, type = "interval2") ~ x1 + g + cluster(st), data = d,
                weights = wt)
  expect_equal(iv$lambda, rc$lambda, tolerance = 1e-8)
  expect_equal(coef(iv), coef(rc), tolerance = 1e-8)
  expect_equal(vcov(iv), vcov(rc), tolerance = 1e-8)
  # the same rows in the three-column form (event 1 exact, 0 right-censored)
  rc <- velmora(Surv(time, status) ~ x1 + g + offset(off), data = d)
  iv3 <- velmora(Surv(time, time, status, type = "interval") ~ x1 + g + offset(off),
                 data = d)
  expect_equal(coef(iv3), coef(rc), tolerance = 1e-8)
})

test_that("whole-number weights fit as repeated rows", {
  set.seed(8)
  n <- 120
  t <- rweibull(n, 1.3, 1)
  v <- inspect(t, seed = 9)
  d <- data.frame(L = v$L, R = v$R, x = rnorm(n), w = sample(1:3, n, TRUE))
  long <- d[rep(seq_len(n), d$w), ]
  # both at the same smoothing weight and time scale: the time scale of a fit comes
  # from a first fit at the weight chosen from the data, and that search, on a
  # criterion this small sample leaves rough, may end elsewhere for the two forms
  # when the sums differ in the last bits (another BLAS)
  fw0 <- velmora(Surv(L, R, type = "interval2") ~ x, data = d, weights = w)
  fl0 <- velmora(Surv(L, R, type = "interval2") ~ x, data = long)
  at <- function(fit) {
    velmora:::velmora_fit(velmora:::velmora_design(stats::model.frame(fit)),
                          lambda = 0.02, df = NULL, knots = NULL,
                          control = fit$control,
                          warps = list(list(type = "sqrt", tau = 0.05)))
  }
  fw <- at(fw0)
  fl <- at(fl0)
  expect_equal(coef(fw), coef(fl), tolerance = 1e-8)
  expect_equal(fw$theta, fl$theta, tolerance = 1e-8)
  expect_equal(fw$loglik, fl$loglik, tolerance = 1e-10)
  expect_equal(vcov(fw, type = "model"), vcov(fl, type = "model"), tolerance = 1e-7)
})

test_that("intervals shrinking to the exact times converge to the exact fit", {
  d <- interval_data(seed = 3)
  rc <- velmora(Surv(time, status) ~ x1 + g, data = d, lambda = 0.01)
  dist <- vapply(c(1e-1, 1e-3, 1e-5), function(h) {
    d$L <- ifelse(d$status == 1, d$time * (1 - h), d$time)
    d$R <- ifelse(d$status == 1, d$time, Inf)
    iv <- velmora(Surv(L, R, type = "interval2") ~ x1 + g, data = d, lambda = 0.01)
    expect_setequal(names(iv$interval_counts)[iv$interval_counts > 0],
                    c("right", "interval"))
    max(abs(coef(iv) - coef(rc)))
  }, numeric(1))
  expect_true(all(diff(log(dist)) < -3))  # each factor 100 narrower: much closer
  expect_lt(dist[3], 1e-4)
})

# The rows of the engine for n rows of the four kinds (right, exact, left, interval in
# turn), p covariates and m basis columns: Psi holds Psi(L) (0 for left-censored
# rows), psi the hazard basis of an exact row or the increment Psi(R) - Psi(L).
engine_rows <- function(n, p, m, seed) {
  set.seed(seed)
  kind <- rep(0:3, length.out = n)
  A <- matrix(runif(n * m), n, m)
  A[kind == 2L, ] <- 0
  C <- matrix(runif(n * m, 0, 0.5), n, m)
  C[kind == 0L, ] <- 0
  list(kind = kind, status = as.integer(kind != 0L), type = as.integer(kind >= 2L),
       X = matrix(rnorm(n * p), n, p), psi = C, Psi = A, R = diag(0, m),
       stratum = rep(1L, n), compact = FALSE)
}

test_that("the engine's interval rows have the gradient, information and scores of their value", {
  n <- 40
  p <- 2
  m <- 5
  prob <- engine_rows(n, p, m, seed = 4)
  wt <- runif(n, 0.5, 2)
  beta <- c(0.3, -0.2)
  theta <- runif(m, 0.2, 1)
  kind <- prob$kind
  # an R re-computation of each row's value, row kind by row kind
  rows <- function(par) {
    u <- exp(drop(prob$X %*% par[1:p]))
    th <- par[-(1:p)]
    hl <- drop(prob$Psi %*% th) * u
    cc <- drop(prob$psi %*% th)
    wt * (-hl + ifelse(kind == 1L, log(cc * u), 0) +
            ifelse(kind >= 2L, log(-expm1(-cc * u)), 0))
  }
  value <- function(par) sum(rows(par))
  e <- velmora:::engine_evaluate(prob, list(seq_len(m)), beta, theta, 0, wt, scores = 2)
  par <- c(beta, theta)
  info <- rbind(cbind(e$A, e$G), cbind(t(e$G), e$T))
  expect_equal(e$loglik, value(par), tolerance = 1e-12)
  expect_equal(c(e$score_beta, e$grad_theta), numDeriv::grad(value, par),
               tolerance = 1e-7)
  expect_equal(info, -numDeriv::hessian(value, par), tolerance = 1e-6)
  expect_true(isSymmetric(info))
  # per-row (negative, weighted) scores and their cross-product
  S <- numDeriv::jacobian(rows, par)
  expect_equal(e$row_scores, -S, tolerance = 1e-7)
  Q <- rbind(cbind(e$Q$bb, e$Q$bu), cbind(t(e$Q$bu), e$Q$uu[[1]]))
  expect_equal(Q, crossprod(e$row_scores), tolerance = 1e-12)
  expect_equal(e$v, colSums(wt * e$row_scores) / sum(wt), tolerance = 1e-12)
  # a row of zero probability gives minus infinity, not a number
  prob$psi[4, ] <- 0
  expect_identical(velmora:::engine_evaluate(prob, list(seq_len(m)), beta, theta, 0,
                                             wt)$loglik, -Inf)
})

test_that("interval fits stop where the penalized likelihood is stationary", {
  # at a fixed weight, the engine's estimate against numDeriv on an R re-computation
  # of the penalized log-likelihood of the fit's own rows (coefficients at the floor
  # only need a gradient pointing down)
  set.seed(11)
  n <- 300
  x <- rnorm(n)
  st <- factor(sample(c("a", "b"), n, TRUE))
  t <- rweibull(n, 1.4, exp(-0.6 * x / 1.4))
  v <- inspect(t, seed = 12)
  d <- data.frame(L = v$L, R = v$R, x = x, st = st, w = runif(n, 0.5, 2))
  exact <- sample(n, 30)
  d$R[exact] <- d$L[exact] <- pmax(t[exact], 0.05)
  for (f in list(Surv(L, R, type = "interval2") ~ x,
                 Surv(L, R, type = "interval2") ~ x + strata(st))) {
    fit <- velmora(f, data = d, lambda = 0.1, weights = w)
    des <- velmora:::velmora_design(stats::model.frame(fit))
    sidx <- if (is.null(des$strata)) rep(1L, n) else as.integer(des$strata)
    bv <- velmora:::fit_rows(fit$basis, des, sidx)
    cols <- fit$basis$cols
    Th <- function(th) {
      M <- matrix(0, length(cols), ncol(bv$Psi))
      for (s in seq_along(cols)) M[s, seq_along(cols[[s]])] <- th[cols[[s]]]
      M[sidx, , drop = FALSE]
    }
    kind <- des$interval$kind
    pen <- function(par) {
      u <- exp(par[1] * (des$X[, 1] - fit$xbar))
      th <- par[-1]
      hl <- rowSums(bv$Psi * Th(th)) * u
      cc <- rowSums(bv$psi * Th(th))
      sum(d$w * (-hl + ifelse(kind == 1L, log(cc * u), 0) +
                   ifelse(kind >= 2L, log(-expm1(-cc * u)), 0))) -
        fit$kappa * sum(th * (fit$penalty %*% th))
    }
    par <- c(coef(fit), fit$theta_centred)
    g <- numDeriv::grad(pen, par)
    free <- c(TRUE, !fit$active)
    expect_lt(max(abs(g[free])), 1e-3)
    expect_true(all(g[!free] < 0))
  }
})

test_that("log(S(L) - S(R)) and its curvature stay exact at extreme increments", {
  # one interval row with eta = 0, H0(L) = hl and increment D: the value is
  # -hl + log(1 - exp(-D)), minus its second derivative in eta phi * rho with
  # phi = D / expm1(D), rho = (D e^D - expm1(D)) / expm1(D) (series for small D)
  one <- function(hl, D) {
    prob <- list(status = 1L, type = 1L, X = matrix(1, 1, 1), psi = matrix(D, 1, 1),
                 Psi = matrix(hl, 1, 1), R = matrix(0, 1, 1), stratum = 1L,
                 compact = FALSE)
    e <- velmora:::engine_evaluate(prob, list(1L), 0, 1, 0)
    list(value = e$loglik, information = rbind(cbind(e$A, e$G), cbind(t(e$G), e$T)))
  }
  cases <- data.frame(hl = c(700, 1e-3, 50, 0, 1e-8),
                      D = c(1e-300, 1e-12, 40, 800, 0.3))
  for (i in seq_len(nrow(cases))) {
    hl <- cases$hl[i]
    D <- cases$D[i]
    ev <- one(hl, D)
    # closed forms: log(1 - e^-D) = log D - D/2 + D^2/24 for small D, -e^-D for large
    ref <- if (D < 1e-6) log(D) - D / 2 else if (D > 30) -exp(-D) else log(-expm1(-D))
    expect_equal(ev$value, -hl + ref, tolerance = 1e-14)
    rho_ref <- if (D < 1e-6) D / 2 + D^2 / 12 else if (D > 30) D - 1 else
      (D * exp(D) - expm1(D)) / expm1(D)
    phi_ref <- if (D < 1e-6) 1 - D / 2 else D / expm1(D)
    expect_equal(ev$information[1, 1], hl + phi_ref * rho_ref, tolerance = 1e-12)
    expect_true(all(is.finite(ev$information)))
  }
})

test_that("interval-censored fits recover a known model, with the methods working", {
  set.seed(5)
  n <- 1500
  x1 <- rnorm(n)
  x2 <- rbinom(n, 1, 0.5)
  t <- rweibull(n, 1.5, exp(-(0.5 * x1 - 0.5 * x2) / 1.5))
  v <- inspect(t, horizon = 2.5)
  d <- data.frame(L = v$L, R = v$R, x1 = x1, x2 = x2)
  fit <- velmora(Surv(L, R, type = "interval2") ~ x1 + x2, data = d)
  se <- sqrt(diag(vcov(fit)))
  expect_true(all(abs(coef(fit) - c(0.5, -0.5)) < 4 * se))
  expect_equal(sqrt(diag(vcov(fit, type = "sandwich"))), se, tolerance = 0.2)
  # clusters of one row each give the row sandwich
  d$id <- seq_len(n)
  fc <- velmora(Surv(L, R, type = "interval2") ~ x1 + x2 + cluster(id), data = d)
  expect_equal(vcov(fc), vcov(fit, type = "sandwich"), tolerance = 1e-10)
  # the null model refitted at the same weight is below the fit, by the LR statistic
  f0 <- velmora(Surv(L, R, type = "interval2") ~ 1, data = d, lambda = fit$lambda)
  expect_equal(velmora:::null_refit(fit)$loglik, f0$loglik, tolerance = 1e-8)
  expect_gt(fit$loglik, f0$loglik)
  # survival at covariates zero against the Weibull truth
  tt <- c(0.3, 0.8, 1.5)
  s <- predict(fit, data.frame(x1 = 0, x2 = 0), type = "survival", times = tt,
               interval = "confidence")
  expect_true(all(abs(s$fit - exp(-tt^1.5)) < 0.05))
  expect_true(all(s$lower < s$fit & s$fit < s$upper))
  sf <- survfit(fit, newdata = data.frame(x1 = 0, x2 = 0), times = tt)
  expect_equal(as.vector(sf$surv), as.vector(s$fit), tolerance = 1e-12)
  # on the default grid, the rows at risk at each step are those whose one time (see
  # fit_response()) is after the previous grid time, and hold its events: more events
  # than rows at risk made summary() warn of NaNs
  sg <- survfit(fit)
  rt <- velmora:::fit_response(fit)
  before <- c(-Inf, utils::head(sg$time, -1L))
  expect_equal(sg$n.risk, vapply(before, function(a) sum(rt$time > a), 1))
  expect_equal(sg$n.event, vapply(seq_along(sg$time), function(k)
    sum(rt$status == 1 & rt$time > before[k] & rt$time <= sg$time[k]), 1))
  expect_no_warning(summary(sg, times = tt))
  bh <- baseline_hazard(fit, times = tt, type = "survival")
  expect_equal(bh$estimate, as.vector(s$fit), tolerance = 1e-12)
  # martingale residuals from the predicted cumulative hazards at each row's ends:
  # -H(L) right-censored, and given T in (L, R] (H(T) unit exponential) the expected
  # 1 - H(T), D / expm1(D) - H(L) with D = H(R) - H(L)
  rows <- c(which(is.finite(d$R) & d$L > 0)[1:8], which(d$L == 0)[1:4],
            which(!is.finite(d$R))[1:4])
  ref <- vapply(rows, function(i) {
    H <- predict(fit, d[i, ], type = "cumhaz", times = c(d$L[i], min(d$R[i], 10)))
    if (!is.finite(d$R[i])) return(-H[1])
    D <- H[2] - H[1]
    D / expm1(D) - H[1]
  }, 1)
  expect_equal(unname(residuals(fit)[rows]), ref, tolerance = 1e-10)
  expect_s3_class(logLik(fit), "logLik")
  expect_equal(AIC(fit), -2 * fit$loglik + 2 * fit$df)
  expect_equal(nrow(tidy.velmora(fit)), 2L)
  expect_true(is.finite(glance.velmora(fit)$concordance))
  expect_length(predict(fit, type = "survival"), n)
  drawn <- local({
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    plot(fit, type = "survival")
  })
  expect_true(all(drawn$estimate >= 0 & drawn$estimate <= 1))
})

test_that("exact rows among interval rows have residual 1 - H(t), named by their rows", {
  # (the rows in an interval, left- and right-censored rows are checked in the
  # recovery test above)
  set.seed(1)
  n <- 60
  x <- rnorm(n)
  t <- rweibull(n, 1.5, exp(-0.5 * x / 1.5))
  L <- pmax(floor(t * 4) / 4, 0.25)
  R <- L + 0.25
  L[11:18] <- R[11:18] <- t[11:18]
  d <- data.frame(L = L, R = R, x = x)
  rownames(d) <- paste0("r", seq_len(n))
  fit <- velmora(Surv(L, R, type = "interval2") ~ x, data = d)
  ref <- vapply(11:18, function(i) 1 - predict(fit, d[i, ], type = "cumhaz",
                                                times = d$L[i])[1], 1)
  expect_equal(unname(residuals(fit)[11:18]), ref, tolerance = 1e-8)
  expect_identical(names(residuals(fit)), row.names(d))
})

test_that("the Turnbull estimate matches survival's and the Kaplan-Meier estimate", {
  d <- interval_data(seed = 6)
  km <- survival::survfit(Surv(time, status) ~ 1, data = d)
  R <- ifelse(d$status == 1, d$time, Inf)
  tb <- velmora:::turnbull_npmle(d$time, R, tol = 1e-12)
  S <- 1 - cumsum(tb$mass)
  # mass beyond the last censoring time sits on (L, Inf), which has no KM step
  jump <- tb$mass > 1e-9 & is.finite(tb$upper)
  expect_equal(S[jump], km$surv[km$n.event > 0], tolerance = 1e-6)
  v <- inspect(d$true, seed = 7)
  tb <- velmora:::turnbull_npmle(v$L, v$R, tol = 1e-12)
  sv <- survival::survfit(Surv(v$L, v$R, type = "interval2") ~ 1)
  at <- tb$upper[is.finite(tb$upper)]
  ours <- 1 - cumsum(tb$mass)[is.finite(tb$upper)]
  theirs <- summary(sv, times = at)$surv
  expect_equal(ours, theirs, tolerance = 1e-3)
  # whole-number case weights give the estimate of the repeated rows, and the step
  # estimates that plot() draws beside a weighted fit are those of its repeated rows
  # (Turnbull for intervals, Kaplan-Meier and Breslow for right-censored rows)
  w <- rep(1:3, length.out = length(v$L))
  tw <- velmora:::turnbull_npmle(v$L, v$R, w, tol = 1e-12)
  tr <- velmora:::turnbull_npmle(rep(v$L, w), rep(v$R, w), tol = 1e-12)
  expect_equal(tw$mass, tr$mass, tolerance = 1e-6)
  d$L <- v$L
  d$R <- v$R
  d$w <- w
  long <- d[rep(seq_len(nrow(d)), w), ]
  for (f in c(Surv(L, R, type = "interval2") ~ x1, Surv(time, status) ~ x1)) {
    fw <- velmora(f, data = d, weights = w, lambda = 0.1)
    fl <- velmora(f, data = long, lambda = 0.1)
    if (velmora:::is_interval_fit(fw)) {
      expect_equal(velmora:::turnbull_steps(fw, "survival")$estimate,
                   velmora:::turnbull_steps(fl, "survival")$estimate, tolerance = 1e-6)
    } else {
      expect_equal(velmora:::km_steps(fw)$estimate, velmora:::km_steps(fl)$estimate,
                   tolerance = 1e-10)
      # Breslow at the fit's coefficients, which the two fits share
      expect_equal(velmora:::breslow_steps(fw)$estimate,
                   velmora:::breslow_steps(fl)$estimate, tolerance = 1e-6)
    }
  }
})

test_that("bad intervals are refused with the rows named", {
  d <- data.frame(L = c(1, 2, 3, 1, 2, 0.5), R = c(2, 3, 4, 5, Inf, 1), x = 1:6 / 6)
  cases <- list(
    list(mutate = function(d) {
      d$R[3] <- 2.5
      d
    }, type = "interval2", msg = "smaller than its left end in row\\(s\\) 3 "),
    list(mutate = function(d) {
      d$L[2] <- -1
      d
    }, type = "interval2", msg = "not be negative \\(row\\(s\\) 2 "),
    list(mutate = function(d) {
      d$L[4] <- NA
      d$R[4] <- 0
      d
    }, type = "interval2", msg = "empty .* row\\(s\\) 4 "))
  for (cs in cases) {
    expect_error(velmora(Surv(L, R, type = "interval2") ~ x, data = cs$mutate(d)),
                 cs$msg)
  }
  d$ev <- 3
  d$ev[5] <- 0
  d$R[2] <- d$L[2]
  expect_error(velmora(Surv(L, R, ev, type = "interval") ~ x, data = d),
               "empty .* row\\(s\\) 2 ")
  # rows all left-censored, in the data or in a stratum: the likelihood has no
  # maximum (it nears 1 as the baseline hazard grows), so there is no fit to give
  set.seed(3)
  dl <- data.frame(L = 0, R = runif(40, 0.5, 2), x = rnorm(40), s = rep(c("a", "b"), 20))
  expect_error(velmora(Surv(L, R, type = "interval2") ~ x, data = dl),
               "every row of the data is left-censored")
  dl$L[dl$s == "a"] <- dl$R[dl$s == "a"] / 2
  expect_error(velmora(Surv(L, R, type = "interval2") ~ x + strata(s), data = dl),
               "every row of stratum \"b\" is left-censored")
  # rows right-censored at 0 say nothing either
  dl$L <- 0
  dl$R[1:3] <- Inf
  expect_error(velmora(Surv(L, R, type = "interval2") ~ x, data = dl),
               "every row of the data is left-censored")
})

test_that("interval fits are the same on any number of threads", {
  # more rows than one chunk of a row pass, so that the chunks' sums are combined
  set.seed(13)
  n <- 9000
  x <- rnorm(n)
  t <- rweibull(n, 1.3, exp(-0.5 * x / 1.3))
  d <- data.frame(L = pmax(0, t - runif(n, 0, 0.5)), R = t + runif(n, 0, 0.5), x = x)
  d$R[seq(1, n, by = 5)] <- Inf
  fits <- lapply(1:2, function(k) {
    velmora(Surv(L, R, type = "interval2") ~ x, data = d, threads = k)
  })
  expect_identical(coef(fits[[1]]), coef(fits[[2]]))
  expect_identical(fits[[1]]$theta, fits[[2]]$theta)
  expect_identical(vcov(fits[[1]], type = "sandwich"), vcov(fits[[2]], type = "sandwich"))
})

test_that("a hazard unbounded at the origin gets a time scale that bends there", {
  # decreasing Weibull, H0 = 0.8 t^0.6, first visit at 0.1 or later: most early events
  # are left-censored, and the midpoints of their intervals put the 1 % quantile of the
  # representative times some 50 times above that of the event times. The fit's tau
  # is near the true quantile, and near that of its own event-time distribution (an
  # R re-computation from predict()); its submodels keep its basis.
  set.seed(21)
  n <- 800
  x <- rnorm(n)
  x2 <- rbinom(n, 1, 0.5)
  t <- (rexp(n) * exp(-0.5 * x + 0.3 * x2) / 0.8)^(1 / 0.6)
  v <- inspect(t, seed = 22)
  d <- data.frame(L = v$L, R = v$R, x = x, x2 = x2)
  fit <- velmora(Surv(L, R, type = "interval2") ~ x + x2, data = d)
  tau <- fit$basis$blocks[[1L]]$warp$tau
  fin <- is.finite(d$R)
  q_true <- unname(quantile(t, 0.01))
  expect_gt(unname(quantile((d$L[fin] + d$R[fin]) / 2, 0.01)), 20 * q_true)
  expect_true(tau > q_true / 5 && tau < 5 * q_true)
  up <- fit$basis$blocks[[1L]]$boundary[2L]
  grid <- up * 10^seq(-6, 0, length.out = 400)
  F <- colMeans(1 - predict(fit, type = "survival", times = grid))
  q_fit <- approx(F / F[length(F)], grid, 0.01)$y
  expect_true(tau > q_fit / 5 && tau < 5 * q_fit)
  # S(t | x = 0) at early times against the truth, inside four standard errors
  s <- predict(fit, data.frame(x = 0, x2 = 0), type = "survival", times = c(0.01, 0.1),
               se.fit = TRUE)
  expect_true(all(abs(s$fit - exp(-0.8 * c(0.01, 0.1)^0.6)) < 4 * s$se.fit))
  subs <- velmora:::sequential_fits(fit)
  expect_identical(subs[[1L]]$basis$blocks[[1L]]$warp, fit$basis$blocks[[1L]]$warp)
  expect_identical(subs[[2L]]$basis$blocks[[1L]]$knots, fit$basis$blocks[[1L]]$knots)
})

test_that("the time scale moves continuously with the first fit's quantile", {
  # tau of the representative times 0.1 against first-fit quantiles from 1/10 to 10
  # times it: kept within a factor of 2, the quantile itself beyond a factor of 4,
  # and no jump anywhere between (the fit then does not flip on rounding where the
  # two are a factor of 2 apart)
  first <- 0.1 * exp(seq(log(0.1), log(10), length.out = 2001))
  tau <- vapply(first, function(q) velmora:::interval_tau(0.1, q, 2), 0)
  r <- 0.1 / first
  expect_true(all(is.na(tau[abs(log(r)) <= log(2)])))
  far <- abs(log(r)) >= log(4)
  expect_equal(tau[far], first[far], tolerance = 1e-12)
  chosen <- ifelse(is.na(tau), 0.1, tau)
  step <- diff(log(first))[1L]
  expect_lt(max(abs(diff(log(chosen)))), 3.01 * step)  # slope at most 3 on the log scale
})

test_that("a fit at the smoothing weight a fit chose is that fit", {
  # the time scale is taken from a first fit at the weight chosen from the data, also
  # when the weight is given: refits at the weight a fit ended at (update(), a null
  # model, bootstrap-style refits) take the same time scale and give the same fit.
  # Cases: a hazard unbounded at the origin (the time scale is taken again), an
  # increasing one (the midpoints' time scale is kept), strata, given knots.
  set.seed(41)
  n <- 700
  x <- rnorm(n)
  x2 <- rbinom(n, 1, 0.5)
  u <- rexp(n) * exp(-0.5 * x + 0.3 * x2)
  ds <- list(decreasing = (u / 0.8)^(1 / 0.6), increasing = u^(1 / 1.5))
  cases <- list(
    list(shape = "decreasing", f = ~ x + x2, knots = FALSE, moved = TRUE),
    list(shape = "increasing", f = ~ x + x2, knots = FALSE, moved = FALSE),
    list(shape = "decreasing", f = ~ x + strata(x2), knots = FALSE, moved = TRUE),
    list(shape = "decreasing", f = ~ x + x2, knots = TRUE, moved = TRUE))
  for (cs in cases) {
    v <- inspect(ds[[cs$shape]], seed = 42)
    d <- data.frame(L = v$L, R = v$R, x = x, x2 = x2)
    f <- stats::update(Surv(L, R, type = "interval2") ~ ., cs$f)
    fit <- velmora(f, data = d)
    kn <- if (cs$knots) lapply(fit$basis$blocks, `[[`, "knots")
    re <- velmora(f, data = d, lambda = fit$lambda, knots = kn)
    lab <- paste(cs$shape, deparse(cs$f), cs$knots)
    # the time scale of the midpoints (the first fit's) and the one the fit took
    mid <- ifelse(is.finite(d$R), (d$L + d$R) / 2, NA)
    tau_mid <- vapply(split(mid, if (grepl("strata", lab)) d$x2 else 1), function(m)
      velmora:::quantile7(m[!is.na(m) & m > 0], 0.01), 0)
    tau <- vapply(fit$basis$blocks, function(b) b$warp$tau, 0)
    expect_identical(any(abs(log(tau / tau_mid)) > log(2)), cs$moved, label = lab)
    expect_equal(vapply(re$basis$blocks, function(b) b$warp$tau, 0), tau,
                 tolerance = 1e-8, label = lab)
    expect_equal(coef(re), coef(fit), tolerance = 1e-8, label = lab)
    expect_equal(re$theta, fit$theta, tolerance = 1e-8, label = lab)
    expect_equal(re$loglik, fit$loglik, tolerance = 1e-8, label = lab)
    expect_equal(vcov(re), vcov(fit), tolerance = 1e-7, label = lab)
    expect_true(re$lambda_fixed)
  }
})

test_that("many interval rows are grouped in the smoothing search without moving the fit", {
  # 12000 rows censored in an interval (grouped in the reduced problem) against the
  # same 6000 rows with weight 2 (each row by itself): the same estimate, to well
  # inside its standard error, and about the same smoothing weight. The groups keep
  # the counts and the expected events of their rows exactly.
  set.seed(31)
  n <- 6000
  x <- rnorm(n)
  t <- rweibull(n, 1.3, exp(-0.5 * x / 1.3))
  v <- inspect(t, horizon = 2.5, seed = 32)
  d <- data.frame(L = v$L, R = v$R, x = x, w = 2)
  fw <- velmora(Surv(L, R, type = "interval2") ~ x, data = d, weights = w)
  dd <- d[rep(seq_len(n), 2), ]
  fr <- velmora(Surv(L, R, type = "interval2") ~ x, data = dd)
  expect_lt(abs(coef(fr) - coef(fw)), 0.01 * sqrt(vcov(fw)[1, 1]))
  expect_lt(abs(log(fr$lambda / fw$lambda)), 0.1)
  des <- velmora:::velmora_design(stats::model.frame(fr))
  bv <- velmora:::fit_rows(fr$basis, des, rep(1L, 2 * n))
  cb <- list(psi = bv$psi, Psi = bv$Psi, stratum = NULL, blocks = fr$basis$blocks[[1]]$m)
  X <- matrix(des$X[, 1] - fr$xbar, ncol = 1)
  wt <- runif(2 * n, 0.5, 2)
  grp <- velmora:::interval_reduced_groups(cb, bv$type, X, coef(fr), wt, des$interval)
  int <- bv$type == 1L
  expect_lte(nrow(grp$E), 2200)
  expect_equal(sum(grp$cnt), sum(wt[int]), tolerance = 1e-12)
  u <- exp(drop(X %*% coef(fr)))
  expect_equal(colSums(grp$cnt * grp$E), colSums((wt * u * bv$psi)[int, ]),
               tolerance = 1e-10)
})

test_that("a large interval-censored fit is the same for any order of the rows", {
  # more rows than the reduced problem takes one by one (they are grouped by their
  # intervals, tied here at the four visits) and than the time scale's second look
  # takes in full; decreasing hazard, so that the time scale is taken again
  set.seed(31)
  n <- velmora:::level_rows + 500L
  x <- rnorm(n)
  w <- rep(c(1, 2), length.out = n)
  t <- (rexp(n) * exp(-0.5 * x))^(1 / 0.7)
  visits <- c(0.5, 1, 2, 4)
  k <- findInterval(t, visits)
  d <- data.frame(L = c(0, visits)[k + 1L], R = c(visits, Inf)[k + 1L], x = x, w = w,
                  z = as.integer(x > 0))
  o <- sample(n)
  # a binary covariate: rows tied in their interval and in eta, apart in the weight
  for (f in c(Surv(L, R, type = "interval2") ~ x, Surv(L, R, type = "interval2") ~ z)) {
    a <- velmora(f, data = d, weights = w)
    b <- velmora(f, data = d[o, ], weights = w)
    expect_equal(coef(b), coef(a), tolerance = 1e-10)
    expect_equal(b$loglik, a$loglik, tolerance = 1e-12)
    expect_equal(b$kappa, a$kappa, tolerance = 1e-9)
    expect_equal(b$basis$blocks[[1L]]$warp, a$basis$blocks[[1L]]$warp, tolerance = 1e-12)
  }
})
