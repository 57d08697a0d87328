# The shortcuts that keep a small fit cheap give what the general tools give: the
# design and its attributes those of model.matrix() and .getXlevels(), the quantiles
# those of stats::quantile().

library(survival)

test_that("the design equals model.matrix()'s for numeric and other terms", {
  set.seed(11)
  n <- 40
  d <- data.frame(time = rexp(n), status = rbinom(n, 1, 0.7), x1 = rnorm(n),
                  x2 = rnorm(n), i1 = sample(1:5, n, TRUE), off = rnorm(n, 0, 0.1),
                  f = factor(sample(c("a", "b", "c"), n, TRUE)), g = rep_len(1:2, n),
                  ch = sample(c("p", "q"), n, TRUE), lg = runif(n) > 0.5)
  d$x1[4] <- NA
  rownames(d) <- paste0("r", seq_len(n))
  formulas <- list(
    Surv(time, status) ~ x1 + x2, Surv(time, status) ~ x2 + i1 + offset(off),
    Surv(time, status) ~ I(x2^2) + log(i1) + strata(g), Surv(time, status) ~ x2 + f,
    Surv(time, status) ~ strata(g) + f * x1 + ch,
    Surv(time, status) ~ x2 + ch, Surv(time, status) ~ x2 + lg,
    Surv(time, status) ~ x1 * x2, Surv(time, status) ~ splines::ns(x2, 3),
    Surv(time, status) ~ x2 + I(x2 > 0), Surv(time, status) ~ scale(x2),
    Surv(time, status) ~ 1)
  for (f in formulas) {
    des <- velmora:::velmora_design(velmora:::velmora_frame(
      call("velmora", formula = f, data = quote(d)), environment()))
    mf <- model.frame(f, data = d)
    tf <- terms(f, specials = "strata")
    st <- attr(tf, "specials")$strata
    tx <- delete.response(if (length(st)) tf[-(st - 1L)] else tf)
    attr(tx, "intercept") <- 1L
    mm <- model.matrix(tx, mf)
    keep <- colnames(mm) != "(Intercept)"
    X <- mm[, keep, drop = FALSE]
    storage.mode(X) <- "double"
    lab <- deparse(f)
    expect_identical(des$X, X, label = lab)
    expect_identical(des$assign, attr(mm, "assign")[keep], label = lab)
    expect_identical(des$contrasts, attr(mm, "contrasts"), label = lab)
    expect_identical(des$xlevels, .getXlevels(tx, mf), label = lab)
    # the covariate terms rebuild the same rows from new data (the knots of ns()
    # kept with them)
    rows <- c("r1", "r2", "r3", "r5")
    expect_identical(model.matrix(des$terms_x, model.frame(des$terms_x, d[rows, ])),
                     mm[rows, , drop = FALSE], ignore_attr = TRUE, label = lab)
  }
})

test_that("type-7 quantiles equal stats::quantile()'s", {
  set.seed(12)
  cases <- list(list(rexp(1), c(0.01, 0.5)), list(rexp(2), 0.01),
                list(rexp(300), seq_len(8) / 9), list(round(rexp(50), 1), c(0, 0.3, 1)),
                list(rep(2.5, 7), c(0.2, 0.8)), list(c(b = 3, a = 1, c = 2), 0.5),
                list(numeric(0), 0.5), list(rexp(5000), seq_len(8) / 9),
                list(round(rexp(3000), 1), c(0.01, seq_len(10) / 11)),
                # already in increasing order (the sort is skipped), ties included
                list(sort(round(rexp(3000), 1)), c(0.01, seq_len(10) / 11)),
                list(sort(rexp(40)), c(0, 0.01, 1)))
  for (cs in cases) {
    expect_identical(velmora:::quantile7(cs[[1]], cs[[2]]),
                     unname(quantile(cs[[1]], cs[[2]], type = 7, names = FALSE)))
  }
})

test_that("the rows sorted once by (time, event) give each step what its own sort gives", {
  # tied times (events and censorings at the same time) beyond the pilot size of the
  # level, as velmora_fit() sorts them
  set.seed(13)
  n <- velmora:::level_rows + 5000L
  time <- round(rexp(n), 2) + 0.01
  status <- rbinom(n, 1, 0.6)
  blk <- velmora:::basis_block(time[status == 1L], 0, max(time[status == 1L]))
  o <- order(time, status == 1L)
  ev_sorted <- o[status[o] == 1L]
  expect_identical(velmora:::baseline_level(blk, time, status == 1L, ord = o),
                   velmora:::baseline_level(blk, time, status == 1L))
  expect_identical(velmora:::basis_block(time[ev_sorted], 0, max(time)),
                   velmora:::basis_block(time[status == 1L], 0, max(time)))
  basis <- velmora:::basis_assemble(list(blk), 3L)
  expect_identical(velmora:::reduced_groups(basis, time, status, NULL,
                                            ev_order = cumsum(status)[ev_sorted]),
                   velmora:::reduced_groups(basis, time, status, NULL))
})

test_that("column ranges, scales and centres equal their R re-computation", {
  set.seed(13)
  n <- 500
  X <- cbind(cont = rnorm(n, 3, 10), dummy = rbinom(n, 1, 0.3),
             tern = sample(c(-1, 0, 1), n, TRUE), const = rep(1, n),
             half = sample(c(-0.5, 0, 1), n, TRUE), two = sample(0:2, n, TRUE),
             tiny = rnorm(n) * 1e-300, zero = 0)
  rg <- velmora:::design_ranges(X)
  tern <- apply(X, 2, function(x) all(x %in% c(-1, 0, 1)))
  expect_identical(rg, rbind(apply(X, 2, min), apply(X, 2, max), as.numeric(tern)),
                   ignore_attr = TRUE)
  # the fallback for other storage gives the same
  Xi <- X[, c("dummy", "tern", "two")]
  storage.mode(Xi) <- "integer"
  expect_equal(velmora:::design_ranges(Xi), rg[, c(2, 3, 6)])
  w <- runif(n)
  for (wt in list(NULL, w)) {
    m <- if (is.null(wt)) colMeans(X) else colSums(X * wt) / sum(wt)
    expect_identical(velmora:::coxph_means(X, wt), ifelse(tern, 0, m))
  }
  big <- pmax(abs(apply(X, 2, min)), abs(apply(X, 2, max)))
  expect_identical(velmora:::column_scales(X),
                   2^round(log2(ifelse(big > 0, big, 1))))
  # a NaN shows in the range, so that the design check refuses it
  X[7, "cont"] <- NaN
  expect_true(all(is.nan(velmora:::design_ranges(X)[1:2, 1])))
  d <- data.frame(time = rexp(20), status = 1, x = c(NaN, rnorm(19)))
  expect_error(velmora:::velmora_design(model.frame(Surv(time, status) ~ x, d,
                                                    na.action = na.pass)),
               "covariates must be finite")
})

test_that("group sums equal rowsum()'s, empty groups 0", {
  set.seed(14)
  x <- rnorm(2000) * 10^runif(2000, -5, 5)
  g <- sample(c(1:6, 9), 2000, TRUE)
  s <- rowsum(x, g, reorder = TRUE)
  out <- velmora:::native_index_sums(x, g, 10)
  expect_identical(out[as.integer(rownames(s))], unname(s[, 1]))
  expect_identical(out[c(7, 8, 10)], numeric(3))
  expect_error(velmora:::native_index_sums(x, replace(g, 3, 11L), 10), "1..k")
})

test_that("rows with missing values leave the frame as model.frame() leaves them", {
  set.seed(13)
  n <- 40
  d <- data.frame(time = rexp(n) + 0.05, status = rbinom(n, 1, 0.7), x1 = rnorm(n),
                  x2 = rnorm(n), f = factor(sample(c("a", "b", "c"), n, TRUE)),
                  g = rep_len(1:2, n), w = runif(n, 0.5, 2), id = rep_len(1:10, n),
                  st = runif(n, 0, 0.01))
  d$x1[c(2, 9)] <- NA
  d$f[5] <- NA
  d$w[7] <- NA
  d$time[13] <- NA
  d$id[11] <- NA
  dl <- d
  attr(dl$x2, "label") <- "a label that row subsetting drops"
  calls <- list(
    quote(velmora(Surv(time, status) ~ x1 + x2, data = d)),
    quote(velmora(Surv(time, status) ~ x1 + f + strata(g), data = d, weights = w)),
    quote(velmora(Surv(st, time, status) ~ x2, data = d, cluster = id,
                  subset = x2 > -1)),
    quote(velmora(Surv(time, status) ~ x1 + x2, data = dl)),
    quote(velmora(Surv(time, status) ~ x1 + x2, data = d, na.action = na.exclude)))
  for (cl in calls) {
    cl <- match.call(velmora, cl)
    mcall <- cl[c(1L, match(c("formula", "data", "subset", "na.action", "weights",
                              "cluster"), names(cl), 0L))]
    mcall[[1L]] <- quote(stats::model.frame)
    mcall$formula <- terms(eval(cl$formula), specials = c("strata", "cluster"))
    expect_identical(velmora:::velmora_frame(cl, environment()), eval(mcall),
                     label = deparse1(cl))
  }
  # another default action is taken as model.frame() takes it
  op <- options(na.action = "na.exclude")
  cl <- match.call(velmora, calls[[1]])
  mf <- velmora:::velmora_frame(cl, environment())
  options(op)
  expect_s3_class(attr(mf, "na.action"), "exclude")
})

test_that("the strata keep the levels droplevels() keeps", {
  cases <- list(factor(c("a", "b", "a")), factor(c("a", "b"), levels = c("a", "b", "c")),
                factor(c("b", "a", NA)), ordered(c("lo", "hi"), levels = c("lo", "hi")),
                structure(factor(c("x", "y")), contrasts = "contr.sum"),
                addNA(factor(c("a", "b"))),
                strata(data.frame(a = c(1, 2, 1), b = c(3, 3, 4)), shortlabel = TRUE))
  for (f in cases) expect_identical(velmora:::used_levels(f), droplevels(f))
})
