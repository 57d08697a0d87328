# Residuals, concordance and the "expected" and "terms" predictions, against coxph at
# velmora's coefficients (where the definitions coincide), a brute-force quadrature
# of the score integral, and leave-one-out refits.

# A coxph fit held at velmora's coefficients (no iterations), with Breslow's ties,
# whose risk sets are those of the full likelihood.
coxph_at <- function(fit, data) {
  survival::coxph(stats::formula(fit), data = data, ties = "breslow",
                  init = stats::coef(fit),
                  control = survival::coxph.control(iter.max = 0), model = TRUE)
}

diag_cases <- function() {
  d <- pred_lung()
  cp <- pred_counting()
  cp$z <- round(cos(seq_len(nrow(cp))), 2)
  list(plain = list(fit = pred_fit("lung"), data = d),
       strata = list(fit = pred_fit("strata"), data = d),
       offset = list(fit = pred_fit("offset"), data = d),
       counting = list(fit = velmora(Surv(start, stop, status) ~ x + z, data = cp),
                       data = cp))
}

test_that("Schoenfeld residuals and the sum of the score residuals are coxph's at the same coefficients", {
  for (nm in names(diag_cases())) {
    cs <- diag_cases()[[nm]]
    cf <- coxph_at(cs$fit, cs$data)
    sch <- residuals(cs$fit, type = "schoenfeld")
    # rounding only: the same sums in another order
    schc <- as.matrix(residuals(cf, type = "schoenfeld"))
    expect_equal(unname(sch), unname(schc), tolerance = 1e-10, label = nm,
                 ignore_attr = TRUE)
    expect_equal(rownames(sch), rownames(schc))
    expect_equal(as.vector(attr(sch, "strata")), as.vector(attr(schc, "strata")))
    L <- residuals(cs$fit, type = "score")
    Lc <- as.matrix(residuals(cf, type = "score"))
    expect_equal(dim(L), c(cs$fit$n, sum(!cs$fit$aliased)))
    expect_equal(dimnames(L), dimnames(Lc))
    # their sum is the partial-likelihood score at beta, whatever the baseline
    expect_equal(colSums(L), colSums(Lc), tolerance = 1e-8, label = nm)
    # the rows differ only by the smooth against the step baseline
    expect_gt(min(diag(stats::cor(L, Lc))), 0.98)
  }
})

test_that("score residuals are the integral of x - xbar(t) against the fitted martingale", {
  for (nm in c("plain", "counting")) {
    cs <- diag_cases()[[nm]]
    fit <- cs$fit
    d <- cs$data
    L <- residuals(fit, type = "score")
    X <- stats::model.matrix(fit$terms_x, d)[, -1L, drop = FALSE]
    lp <- drop(X %*% fit$coefficients)
    y <- fit$y
    stop_t <- y[, ncol(y) - 1L]
    start_t <- if (ncol(y) == 3L) y[, 1L] else rep(0, nrow(y))
    for (i in c(3L, 10L, which.max(stop_t))) {
      # midpoint rule on a fine grid, risk sets found by brute force
      grid <- seq(start_t[i], stop_t[i], length.out = 20001L)
      mid <- (grid[-1L] + grid[-length(grid)]) / 2
      h <- drop(predict(fit, d[i, , drop = FALSE], type = "hazard", times = mid))
      xbar <- t(vapply(mid, function(s) {
        at <- start_t < s & stop_t >= s
        w <- exp(lp[at])
        colSums(w * X[at, , drop = FALSE]) / sum(w)
      }, numeric(ncol(X))))
      xbar <- matrix(xbar, ncol = ncol(X))
      integral <- colSums((rep(X[i, ], each = length(mid)) - xbar) * h * diff(grid))
      ev <- y[i, "status"] == 1
      at <- start_t < stop_t[i] & stop_t >= stop_t[i]
      xbar_t <- colSums(exp(lp[at]) * X[at, , drop = FALSE]) / sum(exp(lp[at]))
      ref <- ev * (X[i, ] - xbar_t) - integral
      # the grid misses the jumps of xbar(t) by at most half a step
      expect_equal(unname(L[i, ]), unname(ref), tolerance = 2e-3,
                   label = paste(nm, "row", i))
    }
  }
})

test_that("dfbeta approximates the change from leaving a row out", {
  d <- pred_lung()
  fit <- velmora(Surv(time, status) ~ age + sex + ph.ecog, data = d, lambda = 0.01)
  dfb <- residuals(fit, type = "dfbeta")
  se <- sqrt(diag(vcov(fit, type = "model")))
  # the most influential rows, leaving out the last follow-up time (dropping it would
  # move the boundary of the spline, a different model)
  infl <- rowSums(abs(dfb / rep(se, each = nrow(dfb))))
  infl[d$time == max(d$time)] <- 0
  for (i in order(-infl)[1:3]) {
    drop_i <- velmora(Surv(time, status) ~ age + sex + ph.ecog, data = d[-i, ],
                      lambda = 0.01)
    change <- coef(fit) - coef(drop_i)
    # first order: coxph's own dfbeta is 10-20 % off its leave-one-out changes here
    expect_lt(sqrt(sum((dfb[i, ] - change)^2) / sum(change^2)), 0.25)
    expect_gt(sqrt(sum(change^2 / se^2)), 0.3)
  }
  expect_equal(residuals(fit, type = "dfbetas"), sweep(dfb, 2L, se, `/`))
  # summed over all rows, D'D is the robust covariance to within the baseline's share
  expect_equal(sqrt(diag(crossprod(dfb))), sqrt(diag(vcov(fit, type = "sandwich"))),
               tolerance = 0.05)
  g <- rep(seq_len(50), length.out = nrow(d))
  expect_equal(unname(residuals(fit, type = "dfbeta", collapse = g)),
               unname(rowsum(dfb, g, reorder = FALSE)))
  expect_error(residuals(fit, type = "schoenfeld", collapse = g), "`collapse`")
  expect_error(residuals(fit, type = "score", collapse = 1:3), "`collapse`")
  expect_error(residuals(fit, type = "dfbeta", weighted = TRUE), "`weighted`")
})

test_that("scaled Schoenfeld residuals are close to coxph's and centre on beta", {
  cs <- diag_cases()$plain
  sc <- residuals(cs$fit, type = "scaledsch")
  scc <- as.matrix(residuals(coxph_at(cs$fit, cs$data), type = "scaledsch"))
  # coxph scales by the inverse partial information, velmora by the model-based
  # covariance of the full likelihood: a few per cent apart
  expect_equal(unname(sc), unname(scc), tolerance = 0.05)
  expect_equal(colMeans(sc), coef(cs$fit), tolerance = 0.05)
})

test_that("predict type = 'terms' follows predict.coxph and adds up to the linear predictor", {
  d <- pred_lung()
  fit <- velmora(Surv(time, status) ~ age + sex + poly(ph.ecog, 2), data = d)
  cf <- coxph_at(fit, d)
  pt <- predict(fit, type = "terms", se.fit = TRUE)
  pc <- predict(cf, type = "terms", se.fit = TRUE)
  expect_equal(pt$fit, pc$fit, tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(attr(pt$fit, "constant"), attr(pc$fit, "constant"), tolerance = 1e-10)
  expect_equal(colnames(pt$fit), c("age", "sex", "poly(ph.ecog, 2)"))
  expect_equal(rowSums(pt$fit), predict(fit, type = "lp"), ignore_attr = TRUE)
  # standard error of a two-column term from its 2 x 2 covariance block
  V <- vcov(fit)[3:4, 3:4]
  Xp <- stats::model.matrix(fit$terms_x, d)[, 4:5] - rep(fit$means[3:4], each = nrow(d))
  expect_equal(unname(pt$se.fit[, 3]), unname(sqrt(rowSums((Xp %*% V) * Xp))))
  nd <- predict(fit, d[c(5, 9), ], type = "terms")
  expect_equal(unname(nd), unname(pt$fit[c(5, 9), ]), ignore_attr = TRUE)
  expect_equal(attr(nd, "constant"), attr(pt$fit, "constant"))
  # factors and strata: coxph's centring, overall by default, per stratum on request
  fs <- velmora(Surv(time, status) ~ age + factor(ph.ecog) + strata(sexf), data = d)
  cs <- coxph_at(fs, d)
  for (ref in list(NULL, "strata", "zero")) {
    a <- do.call(predict, c(list(fs, type = "terms"), reference = ref))
    b <- do.call(predict, c(list(cs, type = "terms"), reference = ref))
    expect_equal(unname(a), unname(b), tolerance = 1e-10, ignore_attr = TRUE,
                 label = paste("reference", ref))
    expect_equal(unname(attr(a, "constant")), unname(attr(b, "constant")),
                 tolerance = 1e-10)
  }
})

test_that("martingale and deviance residuals are named by the rows, as coxph's", {
  # (they had no names: after na.omit they could not be matched to the data)
  for (na in c("na.omit", "na.exclude")) {
    f <- velmora(Surv(time, status) ~ age + ph.ecog, data = lung, na.action = na)
    cf <- coxph(Surv(time, status) ~ age + ph.ecog, data = lung, na.action = na)
    for (type in c("martingale", "deviance")) {
      expect_identical(names(residuals(f, type = type)), names(residuals(cf, type = type)),
                       label = paste(na, type))
    }
  }
})

test_that("predict type = 'expected' is the fitted events of each row's follow-up", {
  for (nm in c("strata", "offset", "counting")) {
    cs <- diag_cases()[[nm]]
    fit <- cs$fit
    e <- predict(fit, type = "expected")
    expect_equal(unname(e), unname(fit$y[, "status"] - residuals(fit)), tolerance = 1e-8,
                 label = nm)
    expect_equal(unname(predict(fit, cs$data[c(2, 7), ], type = "expected")),
                 unname(e[c(2, 7)]), tolerance = 1e-10)
  }
  fit <- pred_fit("lung")
  expect_error(predict(fit, type = "expected", times = 100), "cumhaz")
  expect_error(predict(fit, pred_lung()[, c("age", "sex", "ph.ecog")], type = "expected"),
               "response")
})

test_that("concordance() dispatches to velmora fits and equals coxph's at the same coefficients", {
  for (nm in names(diag_cases())) {
    cs <- diag_cases()[[nm]]
    a <- survival::concordance(cs$fit)
    b <- survival::concordance(coxph_at(cs$fit, cs$data))
    expect_s3_class(a, "concordance")
    expect_equal(a[c("concordance", "count", "var", "n")],
                 b[c("concordance", "count", "var", "n")], tolerance = 1e-12, label = nm)
  }
  cs <- diag_cases()$plain
  cf <- coxph_at(cs$fit, cs$data)
  nd <- cs$data[1:90, ]
  expect_equal(survival::concordance(cs$fit, newdata = nd, timewt = "S")[c("concordance", "var")],
               survival::concordance(cf, newdata = nd, timewt = "S")[c("concordance", "var")],
               tolerance = 1e-12)
  # several fits: the joint covariance of coxph's comparison, with and without clusters
  small <- velmora(Surv(time, status) ~ age, data = cs$data)
  cs_small <- coxph_at(small, cs$data)
  g <- rep(seq_len(40), length.out = nrow(cs$data))
  for (cl in list(NULL, g)) {
    a <- do.call(survival::concordance, c(list(small, cs$fit), cluster = list(cl)))
    b <- do.call(survival::concordance, c(list(cs_small, cf), cluster = list(cl)))
    expect_equal(unname(a$var), unname(b$var), tolerance = 1e-12)
    expect_equal(unname(a$concordance), unname(b$concordance), tolerance = 1e-12)
    expect_equal(unname(a$count), unname(b$count))
  }
  expect_equal(names(survival::concordance(small, cf)$concordance), c("small", "cf"))
  expect_error(survival::concordance(small, "x"), "velmora or coxph")
  expect_error(survival::concordance(small, pred_fit("counting")), "same rows")
  expect_error(survival::concordance(cs$fit, newdata = nd[, c("age", "sex", "ph.ecog")]),
               "response")
})
