# Cluster-robust standard errors: the sandwich over per-cluster sums of per-row scores.

library(survival)

test_that("the per-row scores formed in R give the compiled fit's score cross-product", {
  fit <- velmora(Surv(time, status) ~ age + sex + ph.ecog, data = lung)
  # without clusters, one cluster per row gives the row sandwich exactly as the
  # compiled fit forms it from its own per-row scores; robust fits default to it
  d <- na.omit(lung[c("time", "status", "age", "sex", "ph.ecog")])
  d$row <- seq_len(nrow(d))
  fr <- velmora(Surv(time, status) ~ age + sex + ph.ecog, data = d, cluster = row)
  expect_equal(vcov(fr, which = "all"), vcov(fit, type = "sandwich", which = "all"),
               tolerance = 1e-6)
  expect_true(fr$robust)
  # robust = TRUE without clusters is that same row sandwich
  expect_equal(vcov(velmora(Surv(time, status) ~ age + sex + ph.ecog, data = d,
                            robust = TRUE)), vcov(fit, type = "sandwich"),
               tolerance = 1e-10)
  expect_equal(vcov(fit), vcov(fit, type = "model"))
})

test_that("cluster-robust standard errors agree with coxph on cgd within 10%", {
  cx <- coxph(Surv(tstart, tstop, status) ~ treat + sex + age + cluster(id), data = cgd)
  vf <- velmora(Surv(tstart, tstop, status) ~ treat + sex + age + cluster(id),
                data = cgd)
  va <- velmora(Surv(tstart, tstop, status) ~ treat + sex + age, data = cgd,
                cluster = id)
  expect_equal(vcov(va), vcov(vf))
  expect_equal(vf$n_cluster, length(unique(cgd$id)))
  ratio <- sqrt(diag(vcov(vf))) / sqrt(diag(vcov(cx)))
  expect_true(all(abs(ratio - 1) < 0.1), label = paste(format(ratio), collapse = " "))
  # the clusters matter here: the row sandwich is off by more for the treatment
  rows <- velmora(Surv(tstart, tstop, status) ~ treat + sex + age, data = cgd)
  expect_gt(sqrt(vcov(vf)[1, 1]) / sqrt(vcov(rows)[1, 1]), 1.1)
})

test_that("cluster-robust standard errors agree with coxph on a simulated frailty design", {
  set.seed(11)
  g <- 150
  k <- 4
  id <- rep(seq_len(g), each = k)
  z <- rep(rgamma(g, shape = 1, rate = 1), each = k)  # shared frailty, variance 1
  x1 <- rep(rnorm(g), each = k)                        # a cluster-level covariate
  x2 <- rnorm(g * k)
  t <- rexp(g * k, z * exp(0.5 * x1 - 0.5 * x2)) * 10
  cens <- runif(g * k, 0, 20)
  d <- data.frame(time = pmin(t, cens), status = as.integer(t <= cens), x1, x2, id)
  cx <- coxph(Surv(time, status) ~ x1 + x2, data = d, cluster = id)
  vf <- velmora(Surv(time, status) ~ x1 + x2, data = d, cluster = id)
  ratio <- sqrt(diag(vcov(vf))) / sqrt(diag(vcov(cx)))
  expect_true(all(abs(ratio - 1) < 0.1), label = paste(format(ratio), collapse = " "))
})

test_that("the robust score test agrees with coxph's within 10%", {
  d <- na.omit(lung[c("time", "status", "age", "sex", "ph.ecog")])
  fits <- list(
    cgd = list(Surv(tstart, tstop, status) ~ treat + sex + age + cluster(id), cgd, NULL),
    rows = list(Surv(time, status) ~ age + sex + ph.ecog, d, TRUE))
  for (nm in names(fits)) {
    fm <- fits[[nm]]
    vf <- velmora(fm[[1]], data = fm[[2]], robust = fm[[3]])
    cx <- coxph(fm[[1]], data = fm[[2]], robust = if (is.null(fm[[3]])) TRUE else fm[[3]])
    tab <- summary(vf)$tests
    expect_identical(rownames(tab)[4], "Robust score")
    expect_equal(tab[4, "statistic"], summary(cx)$robscore[["test"]], tolerance = 0.1,
                 label = nm)
  }
  expect_identical(nrow(summary(velmora(Surv(time, status) ~ age, data = d))$tests), 3L)
})
