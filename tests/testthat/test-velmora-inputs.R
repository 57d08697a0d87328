# Bad input gives a clear error or a documented warning.

library(survival)

test_that("responses and data that cannot be fitted are refused with a message", {
  d <- lung
  d$neg <- d$time - 100
  d$start <- 0
  d$start[1:3] <- d$time[1:3]
  d$none <- 0
  d$one <- 1
  d$grp <- ifelse(seq_len(nrow(d)) <= 20, "a", "b")
  d$ev_a <- ifelse(d$grp == "a", 0, d$status - 1)
  cases <- list(
    list(quote(velmora(time ~ age, data = d)), "Surv"),
    list(quote(velmora(Surv(time, status, type = "left") ~ age, data = d)), "left"),
    list(quote(velmora(Surv(neg, status) ~ age, data = d)), "negative"),
    list(quote(velmora(Surv(start, time, status) ~ age, data = d)), "start"),
    list(quote(velmora(Surv(time, none) ~ age, data = d)), "no events"),
    list(quote(velmora(Surv(time, ev_a) ~ age + strata(grp), data = d)),
         "stratum \"a\" has no events"),
    list(quote(velmora(Surv(time, status) ~ age, data = d, weights = none)), "weights"),
    list(quote(velmora(Surv(time, status) ~ age * strata(sex), data = d)),
         "interaction"),
    list(quote(velmora(Surv(time, status) ~ age, data = d, knots = c(100, 2000))),
         "knots"),
    list(quote(velmora(Surv(time, status) ~ age, data = d, knots = list(1, 2))),
         "one element per stratum"),
    list(quote(velmora(Surv(time, status) ~ age, data = d, lambda = 1)), "lambda"),
    list(quote(velmora(Surv(time, status) ~ age, data = d, lambda = -0.1)), "lambda"),
    list(quote(velmora(Surv(time, status) ~ age, data = d, df = 2)), "df"),
    list(quote(velmora(Surv(time, status) ~ age, data = d, control = list())),
         "control"),
    list(quote(velmora(Surv(time, status) ~ age, data = d, tol = -1)), "tol"),
    list(quote(velmora(Surv(time, status) ~ ph.ecog, data = d, na.action = na.fail)),
         "missing"),
    list(quote(velmora(Surv(time, status) ~ age, data = d, bogus = 1)), "bogus")
  )
  for (cs in cases) {
    expect_error(eval(cs[[1]]), cs[[2]], label = deparse(cs[[1]]))
  }
})

test_that("control settings are validated by name", {
  for (arg in c("tol", "max_iter", "step_div", "theta_min", "smooth_tol",
                "smooth_max_iter", "onset")) {
    expect_error(do.call(velmora_control, stats::setNames(list(NA), arg)), arg)
  }
  expect_error(velmora_control(step_div = 1), "step_div")
  expect_error(velmora_control(max_iter = 2.5), "max_iter")
  # Values the routine cannot use: an iteration limit beyond R's integers was stored
  # as NA and failed later; a divisor just above 1 made every line search run all of
  # its reductions.
  cases <- list(list(max_iter = 3e9), list(smooth_max_iter = 2^31),
                list(step_div = 1 + 1e-12), list(step_div = 1.05))
  for (cs in cases) {
    expect_error(do.call(velmora_control, cs), names(cs), label = deparse(cs))
  }
  ok <- velmora_control(max_iter = .Machine$integer.max, step_div = 1.1)
  expect_identical(ok$max_iter, .Machine$integer.max)
  # arguments added later come after the earlier ones, so positional calls written
  # for the earlier order keep their meaning
  pos <- velmora_control(1e-7, 1000L, 2, 1e-10, 0.01, 30L, 0.5, 2L)
  expect_identical(pos$threads, 2L)
  expect_true(pos$onset)
})

test_that("what the fit keeps is asked for by TRUE or FALSE, named when not", {
  for (arg in c("model", "x", "y")) {
    for (bad in list(NA, "yes", c(TRUE, FALSE))) {
      expect_error(do.call(velmora, c(list(Surv(time, status) ~ age, data = lung),
                                      stats::setNames(list(bad), arg))),
                   paste0("`", arg, "` must be TRUE or FALSE"))
    }
  }
})

test_that("constant and collinear covariates are dropped with a warning", {
  d <- lung
  d$const <- 3
  d$twice_age <- 2 * d$age
  expect_warning(fit <- velmora(Surv(time, status) ~ age + const + sex + twice_age,
                                data = d), "const, twice_age")
  ref <- velmora(Surv(time, status) ~ age + sex, data = d)
  expect_true(all(is.na(coef(fit)[c("const", "twice_age")])))
  expect_equal(coef(fit)[c("age", "sex")], coef(ref), tolerance = 1e-8)
  expect_equal(dim(vcov(fit)), c(2L, 2L))
  expect_output(print(fit), "const")
  # every covariate aliased (coxph: NA), or one constant within every risk set of an
  # event (a level held only by rows censored before the first event: an internal
  # error): the fit without them on the same rows
  null <- velmora(Surv(time, status) ~ 1, data = d)
  expect_warning(all_gone <- velmora(Surv(time, status) ~ const, data = d), "const")
  expect_true(is.na(coef(all_gone)))
  expect_equal(logLik(all_gone), logLik(null))
  d$early <- 0L
  d[1:3, c("time", "status", "early")] <- list(1, 1, 1L)
  expect_warning(fit <- velmora(Surv(time, status) ~ age + early, data = d),
                 "early dropped: constant within the risk set of every event")
  expect_true(is.na(coef(coxph(Surv(time, status) ~ age + early, data = d))[["early"]]))
  expect_true(is.na(coef(fit)[["early"]]))
  expect_equal(coef(fit)[["age"]],
               coef(velmora(Surv(time, status) ~ age, data = d))[["age"]])
})

test_that("a covariate within rounding of another is dropped, one just clear of it fits", {
  # age plus a column e orthogonal to it, of size r relative to centred age: below
  # 1e-7 the fit did not converge (1e-8: coefficients of 5.6e5 with SE 0.005) or
  # stopped on an internal error (1e-9); the fitter of the start values leaves out
  # such columns up to about 1e-6, which must not be read as a coefficient without
  # bound. Fitted, the coefficients are those of age and e (the same model) mapped
  # back.
  d <- na.omit(lung[, c("time", "status", "age")])
  a <- d$age - mean(d$age)
  set.seed(1)
  e <- rnorm(nrow(d))
  e <- e - mean(e)
  e <- e - a * sum(e * a) / sum(a^2)
  d$e <- e * sqrt(sum(a^2) / sum(e^2))
  alone <- coef(velmora(Surv(time, status) ~ age, data = d))
  for (r in c(1e-4, 1e-6, 1e-7 / 2, 1e-8, 1e-10)) {
    d$near <- d$age + r * d$e
    dropped <- r < 1e-7
    if (dropped) {
      expect_warning(got <- velmora(Surv(time, status) ~ age + near, data = d), "near")
      expect_equal(coef(got)[["age"]], alone[["age"]], tolerance = 1e-6)
    } else {
      expect_no_warning(got <- velmora(Surv(time, status) ~ age + near, data = d))
      d$re <- r * d$e
      same <- coef(velmora(Surv(time, status) ~ age + re, data = d))
      expect_equal(sum(coef(got)), same[["age"]], tolerance = 1e-4, label = format(r))
    }
    expect_identical(is.na(coef(got)[["near"]]), dropped, label = format(r))
  }
})

test_that("rows with missing values are left out and kept track of", {
  omit <- velmora(Surv(time, status) ~ age + ph.ecog, data = lung)
  cc <- velmora(Surv(time, status) ~ age + ph.ecog,
                data = lung[!is.na(lung$ph.ecog), ])
  expect_equal(coef(omit), coef(cc))
  expect_equal(omit$n, sum(!is.na(lung$ph.ecog)))
  excl <- velmora(Surv(time, status) ~ age + ph.ecog, data = lung,
                  na.action = na.exclude)
  r <- residuals(excl)
  expect_length(r, nrow(lung))
  expect_true(is.na(r[is.na(lung$ph.ecog)]))
})

test_that("a fit stopped by the iteration limit warns and says so", {
  expect_warning(fit <- velmora(Surv(time, status) ~ age + sex, data = lung,
                                lambda = 0.01, tol = 1e-300, max_iter = 1),
                 "did not converge")
  expect_false(fit$converged)
  expect_output(print(fit), "did not converge")
})

test_that("factors and interactions are coded as coxph codes them", {
  f <- Surv(time, status) ~ trt + celltype * karno
  fit <- velmora(f, data = veteran)
  cf <- coxph(f, data = veteran)
  expect_named(coef(fit), names(coef(cf)))
  d <- veteran
  d$celltype <- relevel(d$celltype, "large")
  expect_equal(names(coef(velmora(f, data = d)))[2], "celltypesquamous")
})
