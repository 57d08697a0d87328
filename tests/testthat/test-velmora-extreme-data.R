# Legal data at the edges of double precision or of what the model can estimate: each
# fits as coxph (or the same data rescaled) does, or stops with a message in the
# model's terms.

library(survival)

lung_ok <- na.omit(lung[, c("time", "status", "age", "sex")])

test_that("one very late event leaves the fit close to coxph and the penalty usable", {
  # 1000 rows followed to t = 10 and one event at t = 10^6: the penalty on those knots
  # spans 40 orders of magnitude and used to force a straight baseline, with beta 50
  # coxph standard errors away and edf < 0.
  set.seed(4)
  n <- 1000
  x <- rnorm(n)
  t_ev <- rexp(n, 0.1 * exp(0.5 * x))
  cz <- runif(n, 0, 10)
  d <- data.frame(time = pmin(t_ev, cz, 10), status = as.integer(t_ev <= pmin(cz, 10)),
                  x = x)
  d <- rbind(d, data.frame(time = 1e6, status = 1, x = 0))
  cf <- coxph(Surv(time, status) ~ x, data = d)
  fit <- velmora(Surv(time, status) ~ x, data = d)
  expect_lt(abs(coef(fit) - coef(cf)) / sqrt(vcov(cf)[1, 1]), 1)
  expect_true(fit$converged)
  expect_gt(fit$edf, 2)
  ev <- eigen(fit$penalty, symmetric = TRUE, only.values = TRUE)$values
  expect_gte(min(ev), -1e-10 * max(ev))
  expect_gte(sum(fit$theta_centred * (fit$penalty %*% fit$theta_centred)), 0)
})

# (With age + sex alone the search for the smoothing weight on these rows ends where
# its shortcut from the reduced problem is taken or not by rounding, and the unit 1e150
# takes it: a weight 6 % apart. That is the search's own threshold, not the unit.)
test_that("time units from 1e-60 to 1e150 give the same fit", {
  lo <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog")])
  f0 <- velmora(Surv(time, status) ~ age + sex + ph.ecog, data = lo)
  nd <- lo[c(1, 50), ]
  s0 <- predict(f0, nd, type = "survival", times = c(100, 400), se.fit = TRUE)
  for (u in c(1e-60, 1e60, 1e150)) {
    d <- transform(lo, time = time * u)
    fu <- velmora(Surv(time, status) ~ age + sex + ph.ecog, data = d)
    expect_equal(coef(fu), coef(f0), tolerance = 1e-8, label = paste("unit", u))
    expect_equal(vcov(fu), vcov(f0), tolerance = 1e-8, label = paste("unit", u))
    su <- predict(fu, nd, type = "survival", times = c(100, 400) * u, se.fit = TRUE)
    expect_equal(su, s0, tolerance = 1e-8, ignore_attr = TRUE, label = paste("unit", u))
  }
  # beyond, an internal error ("infinite or missing values in 'x'") named the times
  expect_error(velmora(Surv(time, status) ~ age, data = transform(lo, time = time * 1e152)),
               "within 1e154 of 0.*larger unit")
})

test_that("covariates scaled by 1e-300 to 1e154 fit as their unscaled form", {
  # used to stop with an internal error, or drop the covariate as constant
  f0 <- velmora(Surv(time, status) ~ age + sex, data = lung_ok)
  for (s in c(1e-300, 1e-160, 1e-100, 1e154)) {
    d <- transform(lung_ok, age = age * s)
    fs <- velmora(Surv(time, status) ~ age + sex, data = d)
    expect_equal(unname(coef(fs) * c(s, 1)), unname(coef(f0)), tolerance = 1e-8,
                 label = paste("scale", s))
    # the variance of beta_age scales by 1/s^2, representable for this one
    if (s == 1e-100) {
      expect_equal(sqrt(diag(vcov(fs))) * c(s, 1), sqrt(diag(vcov(f0))),
                   tolerance = 1e-8)
    }
    expect_equal(unname(fs$theta_centred), unname(f0$theta_centred), tolerance = 1e-8)
  }
})

test_that("a coefficient the likelihood does not bound stops the fit, naming it", {
  # all events at x = 1, and event order fully determined by x: coxph warns that the
  # coefficient may be infinite, velmora reported a finite one with a tiny SE
  set.seed(1)
  d1 <- data.frame(time = rexp(40), status = rep(0:1, 20), z = rnorm(40))
  d1$x <- as.integer(d1$status == 1 | seq_len(40) %in% seq(1, 19, by = 2))
  n <- 100
  x <- rnorm(n)
  d2 <- data.frame(time = rank(-x), status = rbinom(n, 1, 0.7), x = x, z = rnorm(n))
  for (d in list(d1, d2)) {
    said <- character()
    withCallingHandlers(coxph(Surv(time, status) ~ x + z, data = d),
                        warning = function(w) {
                          said <<- c(said, conditionMessage(w))
                          invokeRestart("muffleWarning")
                        })
    expect_true(any(grepl("infinite", said)))
    expect_error(velmora(Surv(time, status) ~ x + z, data = d),
                 "no maximum.*`x`.*infinite")
  }
  # the sum of two covariates orders the event times: coxph gives one of them NA and
  # the other 232 (SE 20) without a warning; both are named
  set.seed(4)
  d3 <- data.frame(x1 = rnorm(40), x2 = rnorm(40), z = rnorm(40),
                   status = rbinom(40, 1, 0.7))
  d3$time <- rank(-(d3$x1 + d3$x2))
  expect_error(velmora(Surv(time, status) ~ x1 + x2 + z, data = d3),
               "no maximum.*coefficients of `x1`, `x2` grow")
})

test_that("the fit stops exactly when one covariate's partial likelihood is monotone", {
  # With one covariate the partial likelihood rises without bound iff every event has
  # the largest (or every one the smallest) covariate value of its risk set; it is
  # flat when the covariate is constant within every risk set, and coxph then leaves
  # the coefficient out (NA). Small data sets where coxph only ran out of
  # iterations, or its estimate overflowed to NA, gave finite coefficients with small
  # SEs (2 rows: 7.7, SE 2.2, z = 3.6); a flat one stopped on an internal error.
  outcome <- function(d) {
    ev <- which(d$status == 1)
    top <- vapply(ev, function(i) d$x[i] >= max(d$x[d$time >= d$time[i]]), NA)
    low <- vapply(ev, function(i) d$x[i] <= min(d$x[d$time >= d$time[i]]), NA)
    if (all(top & low)) "dropped" else if (all(top) || all(low)) "stopped" else "fitted"
  }
  sim <- function(seed) {
    set.seed(seed)
    n <- sample(4:25, 1)
    x <- if (runif(1) < 0.5) rbinom(n, 1, 0.5) else rnorm(n)
    t <- rexp(n, exp(runif(1, 0, 4) * x))
    cens <- rexp(n, 0.3)
    data.frame(time = pmin(t, cens), status = as.integer(t <= cens), x = x)
  }
  set.seed(2)
  ordered <- data.frame(time = sort(rexp(30)), status = 1,
                        x = sort(rnorm(30), decreasing = TRUE))
  cases <- c(list(data.frame(time = 1:2, status = 1, x = 1:0),
                  data.frame(time = 1:10, status = 1, x = 10:1), ordered),
             lapply(c(12, 21, 56, 124, 157, 163, 175, 1, 3, 4, 5), sim))
  for (d in cases) {
    got <- tryCatch(velmora(Surv(time, status) ~ x, data = d), warning = function(w) w,
                    error = function(e) e)
    said <- if (inherits(got, "condition")) conditionMessage(got) else ""
    seen <- if (inherits(got, "error") && grepl("no maximum.*`x`", said)) "stopped" else
      if (inherits(got, "warning") && grepl("x dropped: constant within", said))
        "dropped" else if (inherits(got, "velmora")) "fitted" else said
    expect_identical(seen, outcome(d))
  }
})

test_that("two events and two covariates fit without an internal error", {
  set.seed(1)
  d <- data.frame(time = rexp(30), status = c(1, 1, rep(0, 28)), x1 = rnorm(30),
                  x2 = rnorm(30))
  fit <- velmora(Surv(time, status) ~ x1 + x2, data = d)
  expect_true(all(is.finite(coef(fit))))
  expect_true(all(is.finite(fit$theta_centred)))
})

test_that("strata that cannot carry a baseline of their own are named", {
  l <- lung_ok
  l$one <- c("a", rep("b", nrow(l) - 1L))
  l$quiet <- ifelse(seq_len(nrow(l)) <= 20, "a", "b")
  l$ev <- ifelse(l$quiet == "a", 1L, l$status)
  # one row: the sandwich variance came out negative and the model SE 2e-17; no
  # events: the fit stopped on the first such stratum with an internal message
  expect_error(velmora(Surv(time, status) ~ age + strata(one), data = l),
               "stratum \"a\" has a single event")
  expect_error(velmora(Surv(time, ev) ~ age + strata(quiet), data = l),
               "stratum \"a\" has no events")
  # 3 events a stratum: a baseline each biases beta (here 1.7 times coxph's), and
  # 10^4 such strata tried to allocate 11 GB
  set.seed(2)
  small <- function(k) {
    d <- data.frame(s = rep(seq_len(k), each = 3), x = rnorm(3 * k))
    d$time <- rexp(3 * k, exp(0.5 * d$x))
    d$status <- 1L
    d
  }
  d <- small(30)
  expect_warning(fit <- velmora(Surv(time, status) ~ x + strata(s), data = d),
                 "strata \"s=1\".*25 more have fewer than 10 events.*coxph")
  cf <- coxph(Surv(time, status) ~ x + strata(s), data = d)
  expect_gt(coef(fit) / coef(cf), 1.3)
  # 100 such strata took a minute (300, an hour): refused, naming them
  expect_error(velmora(Surv(time, status) ~ x + strata(s), data = small(100)),
               "100 strata .*95 more.* have fewer than 10 events each.*coxph")
  # 10^4 such strata: refused at once (the compact basis fits; the baselines do not)
  expect_error(velmora(Surv(time, status) ~ x + strata(s), data = small(10000)),
               "10000 strata .* have fewer than 10 events each")
  # a basis beyond the memory available is refused before anything is allocated
  expect_error(velmora:::check_basis_memory(1e5, rep(100L, 1000), 10, NULL, have = 2^26),
               "1,000 strata would hold 100,000 rows x 10 basis functions .*10,000 in all")
  expect_error(velmora:::check_basis_memory(1e5, rep(5e4L, 2), 10, NULL, have = 2^20),
               "2 strata would hold 100,000 rows x 20 basis functions")
  expect_silent(velmora:::check_basis_memory(1e5, rep(100L, 1000), 10, NULL, have = 2^32))
})

test_that("a smoothing weight next to 1 is not printed as 1", {
  fit <- velmora(Surv(time, status) ~ age + sex, data = lung_ok, lambda = 1 - 1e-9)
  expect_output(print(summary(fit)), "lambda = 1 - 1e-09")
  expect_output(print(fit), "lambda = 1 - 1e-09")
})

