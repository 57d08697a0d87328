# Bad new data and arguments give errors that name the problem.

library(survival)

test_that("bad newdata and arguments are refused with a message naming them", {
  fit <- pred_fit("factor")
  fs <- pred_fit("strata")
  fo <- pred_fit("offset")
  good <- data.frame(age = c(50, 60), sexf = c("male", "female"))
  cases <- list(
    list(quote(predict(fit, data.frame(sexf = "male"), type = "lp")),
         "lacks the covariate.*`age`"),
    list(quote(predict(fit, data.frame(age = 50, sexf = "other"), type = "risk")),
         "\"other\".*factor `sexf` not seen in the fit"),
    list(quote(predict(fit, data.frame(age = NA_real_, sexf = "male"), type = "lp")),
         "every row of `newdata` has missing values"),
    list(quote(survfit(fit, newdata = data.frame(age = c(50, NA), sexf = "male"))),
         "missing values in `age` \\(row 2\\)"),
    list(quote(predict(fit, good, type = "survival", times = c(10, -1))),
         "`times` must not be negative"),
    list(quote(predict(fit, good, type = "cumhaz", times = c(10, NA))),
         "`times` must not contain missing values"),
    list(quote(predict(fit, good, type = "cumhaz", times = Inf)), "`times` must be finite"),
    list(quote(predict(fit, good, type = "cumhaz", times = "10")), "`times` must be"),
    list(quote(predict(fit, good, type = "survival")), "`times` is needed"),
    list(quote(predict(fit, good, type = "survival", times = 10, level = 1.5)),
         "`level`"),
    list(quote(predict(fit, good, se.fit = NA)), "`se.fit` must be TRUE or FALSE"),
    list(quote(predict(fit, good, type = "median")), "`type` must be one of \"lp\""),
    list(quote(predict(fit, as.matrix(good))), "`newdata` must be a data frame"),
    list(quote(predict(fit, good[0, ])), "`newdata` has no rows"),
    list(quote(predict(fs, data.frame(age = 50, ph.ecog = 1), type = "survival",
                       times = 5)), "lacks the strata variable.*`sex`"),
    list(quote(predict(fs, data.frame(age = 50, ph.ecog = 1, sex = 3), type = "cumhaz",
                       times = 5)), "strata not in the fit: \"sex=3\""),
    list(quote(survfit(fs, newdata = data.frame(age = 50, ph.ecog = 1, sex = NA))),
         "missing values in the strata"),
    list(quote(predict(fo, data.frame(age = 50, sex = 1), type = "lp")),
         "lacks the covariate.*`o`"),
    list(quote(plot(fo, newdata = data.frame(age = 50, sex = 1, o = NA))),
         "missing values in `offset\\(o\\)`"),
    list(quote(baseline_hazard(fit, times = -2)), "`times` must not be negative"),
    list(quote(baseline_hazard(list(), times = 2)), "`fit` must be a velmora fit"),
    list(quote(survfit(fit, newdata = data.frame(age = 50))),
         "lacks the covariate.*`sexf`"),
    list(quote(survfit(fit, conf.int = 2)), "`conf.int`"),
    list(quote(plot(fit, newdata = data.frame(age = 50, sexf = "x"))), "\"x\".*`sexf`"),
    # (a missing flag passed on to survival's compiled concordance crashed R)
    list(quote(concordance(fit, ranks = NA)), "`ranks` must be TRUE or FALSE"),
    list(quote(concordance(fit, fit, timefix = "yes")), "`timefix` must be TRUE or FALSE"),
    list(quote(concordance(fit, influence = 1.5)), "`influence` must be one of 0, 1")
  )
  for (cs in cases) {
    expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]])[1])
  }
})

test_that("rows of newdata with missing values predict NA, as predict.coxph's", {
  d <- pred_lung()
  nd <- data.frame(age = c(60, NA, 70, 65, 55), sex = c(1, 1, 2, NA, 2),
                   ph.ecog = c(1, 2, NA, 0, 1), o = c(0, 0.1, 0.2, NA, 0),
                   time = c(100, 200, 300, 400, NA), status = 1)
  fits <- list(strata = list(pred_fit("strata"), coxph(Surv(time, status) ~ age +
                 ph.ecog + strata(sex), data = d)),
               offset = list(pred_fit("offset"), coxph(Surv(time, status) ~ age + sex +
                 offset(o), data = d)))
  for (nm in names(fits)) {
    fit <- fits[[nm]][[1]]
    for (type in c("lp", "risk")) {
      got <- predict(fit, nd, type = type, se.fit = TRUE)
      ref <- predict(fits[[nm]][[2]], nd, type = type)
      expect_identical(is.na(got$fit), is.na(ref), label = paste(nm, type))
      ok <- !is.na(ref)
      expect_equal(unname(got$fit[ok]), unname(predict(fit, nd[ok, ], type = type)),
                   label = nm)
      expect_identical(names(got$se.fit), row.names(nd))
    }
    # at given times, and at each row's own time (which row 5 lacks)
    S <- predict(fit, nd, type = "survival", times = c(50, 150))
    ok <- stats::complete.cases(nd[, all.vars(delete.response(terms(fits[[nm]][[2]])))])
    expect_identical(rownames(S), row.names(nd))
    expect_identical(unname(rowSums(is.na(S)) > 0), !ok, label = nm)
    expect_equal(S[ok, ], predict(fit, nd[ok, ], type = "survival", times = c(50, 150)))
    own <- predict(fit, nd, type = "expected")
    expect_identical(unname(is.na(own)), !(ok & !is.na(nd$time)), label = nm)
    # a term is missing where its own variables are (all of a row's without its
    # stratum), as predict.coxph's; the others are those of the row completed
    tm <- predict(fit, nd, type = "terms")
    expect_identical(unname(is.na(tm)),
                     unname(is.na(predict(fits[[nm]][[2]], nd, type = "terms"))),
                     label = nm)
    filled <- nd
    filled[is.na(filled)] <- 1
    tf <- predict(fit, filled, type = "terms")
    expect_equal(tm[!is.na(tm)], tf[!is.na(tm)], label = nm)
  }
})

test_that("factor levels given as characters or factors with other level sets work", {
  fit <- pred_fit("factor")
  a <- predict(fit, data.frame(age = 55, sexf = "female"), type = "lp")
  b <- predict(fit, data.frame(age = 55, sexf = factor("female")), type = "lp")
  c <- predict(fit, data.frame(age = 55, sexf = factor("female",
                                                         levels = c("female", "male"))),
               type = "lp")
  expect_equal(a, b)
  expect_equal(a, c)
  d <- pred_lung()
  expect_equal(unname(a), unname(predict(fit, d[d$sexf == "female" & d$age == 55, ][1, ],
                                         type = "lp")))
})

test_that("an unknown stratum's message lists a few of the fit's strata, not all", {
  set.seed(12)
  d <- data.frame(g = rep(sprintf("s%02d", 1:12), each = 30), x = rnorm(360))
  d$time <- rexp(360, exp(0.3 * d$x))
  d$status <- 1L
  fit <- velmora(Surv(time, status) ~ x + strata(g), data = d)
  err <- tryCatch(predict(fit, data.frame(x = 0, g = "s99"), type = "cumhaz",
                          times = 1), error = conditionMessage)
  expect_match(err, "strata not in the fit: \"s99\"", fixed = TRUE)
  expect_match(err, "\"s10\", ... (12 in all)", fixed = TRUE)
  expect_false(grepl("s11", err, fixed = TRUE))
})

test_that("a choice outside its set is refused naming the argument; partial names work", {
  fit <- pred_fit("factor")
  nd <- data.frame(age = 50, sexf = "male")
  cases <- list(
    list(quote(vcov(fit, type = "robust")), "type"),
    list(quote(vcov(fit, which = "both")), "which"),
    list(quote(coef(fit, which = 1)), "which"),
    list(quote(summary(fit, type = NA)), "type"),
    list(quote(predict(fit, nd, interval = "prediction")), "interval"),
    list(quote(predict(fit, nd, reference = "mean")), "reference"),
    list(quote(predict(fit, nd, vcov.type = c("model", "x"))), "vcov.type"),
    list(quote(residuals(fit, type = "pearson")), "type"),
    list(quote(survfit(fit, conf.type = "probit")), "conf.type"),
    list(quote(baseline_hazard(fit, type = "density")), "type"),
    list(quote(concordance(fit, timewt = "x")), "timewt"),
    list(quote(tidy.velmora(fit, vcov.type = "boot")), "vcov.type"),
    list(quote(augment.velmora(fit, type.predict = "median")), "type.predict"),
    list(quote(augment.velmora(fit, type.residuals = "pearson")), "type.residuals")
  )
  for (cs in cases) {
    expect_error(eval(cs[[1]]), paste0("^`", cs[[2]], "` must be one of \""),
                 label = deparse(cs[[1]])[1])
  }
  expect_identical(vcov(fit, type = "sand"), vcov(fit, type = "sandwich"))
  expect_identical(predict(fit, nd, type = "surv", times = 5),
                   predict(fit, nd, type = "survival", times = 5))
  expect_identical(residuals(fit, type = "dev"), residuals(fit, type = "deviance"))
})

test_that("a fit whose data are gone still predicts its own linear predictors", {
  # (as predict.coxph; the rebuild of the rows stopped, though the fit holds them)
  e <- new.env()
  e$dd <- pred_lung()
  f <- eval(quote(velmora(Surv(time, status) ~ age + sex + offset(o), data = dd)), e)
  lp <- predict(f)
  rm("dd", envir = e)
  expect_equal(predict(f), lp, tolerance = 1e-12)
  expect_equal(predict(f, type = "risk"), exp(lp), tolerance = 1e-12)
  expect_error(predict(f, se.fit = TRUE), "not available")
})

test_that("strata of several variables are found for rows of new data alone", {
  # strata(sex, ph.ecog < 2) labels the logical's values "TRUE " beside "FALSE"; a
  # row of new data alone was labelled "TRUE" and refused as a stratum not in the fit
  d <- pred_lung()
  fit <- velmora(Surv(time, status) ~ age + strata(sex, ph.ecog < 2), data = d)
  rows <- d[c(1, 5, 20, 40), ]
  together <- predict(fit, rows, type = "survival", times = c(100, 300))
  alone <- t(vapply(seq_len(nrow(rows)), function(i)
    predict(fit, rows[i, ], type = "survival", times = c(100, 300))[1, ], numeric(2)))
  expect_equal(unname(alone), unname(together))
  lp <- vapply(seq_len(nrow(rows)), function(i)
    predict(fit, rows[i, ], type = "lp", reference = "strata"), 1)
  # centred at the mean age of the row's stratum
  centre <- vapply(seq_len(nrow(rows)), function(i) {
    mean(d$age[d$sex == rows$sex[i] & (d$ph.ecog < 2) == (rows$ph.ecog[i] < 2)])
  }, 1)
  expect_equal(unname(lp), unname((rows$age - centre) * coef(fit)))
})

test_that("strata whose labels differ in their blanks alone keep their own curves", {
  # "a b" and "ab" are one label without blanks: a row of "ab" got the curve of "a b"
  set.seed(2)
  n <- 300
  d <- data.frame(x = rnorm(n), g = sample(c("a b", "ab"), n, TRUE))
  tt <- rexp(n, ifelse(d$g == "ab", 3, 0.3) * exp(0.5 * d$x))
  d$t <- pmin(tt, 5)
  d$s <- as.integer(tt < 5)
  fit <- velmora(Surv(t, s) ~ x + strata(g), data = d)
  bh <- baseline_hazard(fit, times = 1, type = "survival")
  got <- predict(fit, data.frame(x = 0, g = c("ab", "a b")), type = "survival", times = 1)
  expect_equal(unname(got[, 1]), bh$estimate[match(c("ab", "a b"), bh$strata)])
  expect_error(predict(fit, data.frame(x = 0, g = "a  b"), type = "lp",
                       reference = "strata"), "strata not in the fit")
})
