# The proportional-hazards test: the same statistic as cox.zph at the same
# coefficients, the same verdicts at velmora's own, calibrated under proportional
# hazards and able to see a time-varying effect.

library(survival)

# A fit whose coefficients are replaced by those of a coxph fit with Breslow's ties,
# so that both tests are computed at the same beta.
zph_at_coxph <- function(formula, data) {
  fit <- velmora(formula, data = data, x = TRUE)
  cb <- coxph(formula, data = data, ties = "breslow", model = TRUE)
  fit$coefficients[] <- coef(cb)
  list(fit = fit, cox = cb)
}

test_that("at the same coefficients the test is cox.zph's, for every transform", {
  lung2 <- lung[!is.na(lung$ph.ecog), ]
  split <- survSplit(Surv(time, status) ~ ., data = lung2, cut = c(100, 300),
                     episode = "ep")
  cases <- list(
    list(Surv(time, status) ~ age + sex + ph.ecog + ph.karno, lung, "km"),
    list(Surv(time, status) ~ age + sex + ph.ecog + ph.karno, lung, "rank"),
    list(Surv(time, status) ~ age + sex + ph.ecog + ph.karno, lung, "log"),
    list(Surv(time, status) ~ trt + celltype + karno + strata(prior), veteran,
         "identity"),
    list(Surv(tstart, time, status) ~ age + sex + ph.ecog, split, "km"))
  for (cs in cases) {
    pr <- zph_at_coxph(cs[[1]], cs[[2]])
    a <- velmora_zph(pr$fit, transform = cs[[3]])
    b <- cox.zph(pr$cox, transform = cs[[3]])
    # rounding only: the same sums in another order
    expect_equal(a$table, b$table, tolerance = 1e-8, label = cs[[3]])
    expect_equal(unname(a$x), unname(b$x), tolerance = 1e-12)
  }
  pr <- zph_at_coxph(Surv(time, status) ~ age + sex, lung)
  f <- function(t) sqrt(t)
  expect_equal(velmora_zph(pr$fit, transform = f, global = FALSE)$table,
               cox.zph(pr$cox, transform = f, global = FALSE)$table, tolerance = 1e-8)
})

test_that("the verdicts at velmora's coefficients are those of cox.zph on lung, veteran and colon", {
  cd <- subset(colon, etype == 2)
  cases <- list(
    list(Surv(time, status) ~ age + sex + ph.ecog + ph.karno + pat.karno + meal.cal +
           wt.loss, lung),
    list(Surv(time, status) ~ trt + celltype + karno + diagtime + age + prior, veteran),
    list(Surv(time, status) ~ rx + sex + age + obstruct + perfor + adhere + nodes +
           differ + extent + surg, cd))
  for (cs in cases) {
    fit <- velmora(cs[[1]], data = cs[[2]], x = TRUE)
    v <- velmora_zph(fit)$table
    e <- cox.zph(coxph(cs[[1]], data = cs[[2]]))$table
    expect_equal(rownames(v), rownames(e))
    expect_equal(v[, "df"], e[, "df"])
    expect_equal(v[, "p"] < 0.05, e[, "p"] < 0.05)
    # the coefficients differ by a few per cent of a standard error, and so do the
    # statistics
    expect_equal(v[, "chisq"], e[, "chisq"], tolerance = 0.15)
  }
})

test_that("p-values are roughly uniform under proportional hazards, small under a time-varying effect", {
  # Weibull baseline H0(t) = t^1.5 / 2; the effect of x2 is b1 before t = 1, b2 after
  sim <- function(seed, b1, b2, n = 150) {
    set.seed(seed)
    x1 <- rnorm(n)
    x2 <- rbinom(n, 1, 0.5)
    u <- -log(runif(n))
    r1 <- exp(0.5 * x1 + b1 * x2)
    r2 <- exp(0.5 * x1 + b2 * x2)
    t0 <- ifelse(u <= r1 / 2, (2 * u / r1)^(1 / 1.5),
                 (1 + (2 * u - r1) / r2)^(1 / 1.5))
    cens <- runif(n, 0.5, 3)
    data.frame(time = pmin(t0, cens), status = as.integer(t0 <= cens), x1, x2)
  }
  p_null <- vapply(1:12, function(s) {
    velmora_zph(velmora(Surv(time, status) ~ x1 + x2, data = sim(s, 0.7, 0.7),
                        x = TRUE))$table[, "p"]
  }, numeric(3))
  # 36 p-values (the rows are dependent): far from 0 and 1 on average; the full
  # uniformity check is bench/zph-uniform.R
  expect_gt(min(p_null), 0.005)
  expect_gt(stats::ks.test(p_null["x1", ], "punif")$p.value, 0.01)
  expect_gt(stats::ks.test(p_null["x2", ], "punif")$p.value, 0.01)
  p_alt <- vapply(1:2, function(s) {
    velmora_zph(velmora(Surv(time, status) ~ x1 + x2, data = sim(s, 1, -1, n = 300),
                        x = TRUE))$table[, "p"]
  }, numeric(3))
  expect_lt(max(p_alt["x2", ]), 0.01)
})

test_that("velmora_zph returns the scaled residuals, prints, plots and checks its arguments", {
  fit <- pred_fit("strata")
  zp <- velmora_zph(fit, terms = FALSE)
  expect_s3_class(zp, "velmora_zph")
  expect_equal(zp$y, residuals(fit, type = "scaledsch"), ignore_attr = TRUE)
  expect_equal(levels(zp$strata), fit$strata_levels)
  expect_equal(rownames(zp$table), c(names(coef(fit)), "GLOBAL"))
  expect_output(print(zp), "GLOBAL")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(zp, var = "age"))
  expect_invisible(plot(zp, var = 2, hr = TRUE, resid = FALSE))
  expect_invisible(plot(velmora_zph(fit, transform = "identity")))
  expect_error(plot(zp, var = "nope"), "`var`")
  # subsetting by term, as cox.zph(fit)[i]: a two-column term keeps both columns
  zf <- velmora_zph(pred_fit("factor"))
  expect_equal(zf[2]$table, zf$table[2, , drop = FALSE])
  zt <- velmora_zph(velmora(Surv(time, status) ~ poly(age, 2) + sex, data = pred_lung()))
  expect_equal(colnames(zt["poly(age, 2)"]$y), colnames(zt$y)[1:2])
  expect_equal(zt[c(2, 1)]$var, zt$var[c(3, 1, 2), c(3, 1, 2)])
  expect_invisible(plot(zt["sex"]))
  expect_error(zt["GLOBAL"], "`i`")
  expect_error(velmora_zph(fit, transform = "sqrt"), "`transform`")
  expect_error(velmora_zph(fit, transform = function(t) 1), "`transform`")
  expect_error(velmora_zph(fit, terms = NA), "`terms`")
  null <- velmora(Surv(time, status) ~ 1, data = pred_lung())
  expect_error(velmora_zph(null), "no covariates")
  expect_equal(dim(residuals(null, type = "dfbeta")), c(null$n, 0L))
  expect_equal(dim(residuals(null, type = "schoenfeld")), c(null$nevent, 0L))
  d <- pred_lung()
  d$left <- pmax(d$time - 30, 1)
  d$right <- ifelse(d$status == 2, d$time, Inf)
  ifit <- velmora(Surv(left, right, type = "interval2") ~ age + sex, data = d)
  expect_error(velmora_zph(ifit), "interval-censored")
  expect_error(residuals(ifit, type = "score"), "interval-censored")
  expect_error(predict(ifit, type = "expected"), "interval-")
})

test_that("case weights enter the risk sets: cox.zph's test, and integer weights act as repeated rows", {
  d <- lung[!is.na(lung$ph.ecog), ]
  set.seed(4)
  d$w <- runif(nrow(d), 0.5, 2)
  pr <- local({
    fit <- velmora(Surv(time, status) ~ age + sex + ph.ecog, data = d, weights = w,
                   x = TRUE)
    cb <- coxph(Surv(time, status) ~ age + sex + ph.ecog, data = d, weights = w,
                ties = "breslow", model = TRUE)
    fit$coefficients[] <- coef(cb)
    list(fit = fit, cox = cb)
  })
  # with the identity transform (cox.zph's "km" ignores the weights)
  expect_equal(velmora_zph(pr$fit, transform = "identity")$table,
               cox.zph(pr$cox, transform = "identity")$table, tolerance = 1e-8)
  expect_equal(unname(residuals(pr$fit, type = "schoenfeld")),
               unname(as.matrix(residuals(pr$cox, type = "schoenfeld"))),
               tolerance = 1e-10, ignore_attr = TRUE)
  d$k <- rep(1:3, length.out = nrow(d))
  fw <- velmora(Surv(time, status) ~ age + sex, data = d, weights = k, x = TRUE)
  rep_rows <- d[rep(seq_len(nrow(d)), d$k), ]
  fr <- velmora(Surv(time, status) ~ age + sex, data = rep_rows, x = TRUE)
  expect_equal(velmora_zph(fw)$table, velmora_zph(fr)$table, tolerance = 1e-6)
  expect_equal(colSums(residuals(fw, type = "dfbeta")),
               colSums(residuals(fr, type = "dfbeta")), tolerance = 1e-6)
})
