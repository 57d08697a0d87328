# The cases of the hostile-argument harness. hostile_cases() returns a list; each case
# has a name, a target ("coxph_tovar", "velmora" or "predict"), a function that
# builds its call, and an expectation:
#   "error"  the call must end in an R error whose message names one of `blame`
#            (for coxph_tovar the argument in backquotes, as its checks write it);
#   "either" the input has the right types and shapes but hopeless numbers: an error
#            naming an argument or a well-formed result are both fine;
#   "correct" a legal input that must fit: the result must pass the case's `check`,
#            an expression evaluated with the result as `value` and the messages of
#            its warnings as `warnings` (against coxph, the same data centred or
#            rescaled, or a closed form).
# A crash, a hang, an argument modified in place, or a malformed result fails.
# The list is the same in every process (fixed seeds), so a worker runs cases by index.

.args13 <- c("status", "X", "xbar", "R", "psi", "Psi", "beta", "theta", "lambda",
             "step_div", "tol", "theta_min", "max_iter")

# A copy of x whose dim attribute says dims whatever its length, built through
# serialization because `dim<-` checks the length.
forge_dim <- function(x, dims) {
  s <- rawToChar(serialize(structure(x, dim = c(length(x), 1L)), NULL, ascii = TRUE,
                           version = 2))
  from <- paste0("dim\n13\n2\n", length(x), "\n1\n")
  to <- paste0("dim\n13\n2\n", dims[1], "\n", dims[2], "\n")
  unserialize(charToRaw(sub(from, to, s, fixed = TRUE)))
}

hostile_base <- function() {
  ci_problem(n = 20, p = 2, m = 3, seed = 11, max_iter = 30L)
}

# A case for coxph_tovar: `change` maps the base argument list to the hostile one.
native_case <- function(name, change, expect, blame = .args13) {
  force(change)
  list(name = name, target = "coxph_tovar", expect = expect, blame = blame,
       build = function() change(hostile_base()))
}

# Sets one argument, keeping NULL as a value.
set_arg <- function(a, arg, value) {
  a[arg] <- list(value)
  a
}

native_cases <- function() {
  base <- hostile_base()
  n <- length(base$status)
  p <- ncol(base$X)
  m <- ncol(base$R)
  cases <- list()
  add <- function(name, change, expect, blame = .args13)
    cases[[length(cases) + 1]] <<- native_case(name, change, expect, blame)
  # Closures made in loops: force() binds the current values, not the loop's last.
  with_value <- function(arg, f) {
    force(arg)
    force(f)
    function(a) set_arg(a, arg, f(a[[arg]]))
  }
  const <- function(v) {
    force(v)
    function(x) v
  }
  middle_element <- function(v) {
    force(v)
    function(x) {
      x[length(x) %/% 2 + 1] <- v
      x
    }
  }

  # Wrong types, for every argument: each is refused by name.
  same_dim <- function(v, x) {
    dim(v) <- dim(x)
    v
  }
  wrong_types <- list(
    "NULL" = function(x) NULL,
    "character" = function(x) same_dim(as.character(x), x),
    "list" = function(x) as.list(x),
    "complex" = function(x) same_dim(as.complex(x), x),
    "function" = function(x) sum,
    "data.frame" = function(x) as.data.frame(x)
  )
  for (arg in .args13)
    for (tn in names(wrong_types))
      add(sprintf("%s as %s", arg, tn), with_value(arg, wrong_types[[tn]]), "error", arg)
  # Types that R code easily produces but the routine does not read.
  for (arg in c("X", "xbar", "R", "psi", "Psi", "beta", "theta")) {
    add(paste(arg, "as integer"),
        with_value(arg, function(x) same_dim(as.integer(round(x)), x)), "error", arg)
    add(paste(arg, "as logical"), with_value(arg, function(x) same_dim(x != 0, x)), "error",
        arg)
  }
  add("status as double 0/1", with_value("status", as.double), "error", "status")
  add("status as logical", with_value("status", as.logical), "either")
  add("status as factor", with_value("status", factor), "either")

  # Lengths one off, empty vectors, and vectors given a dimension.
  for (arg in c("status", "xbar", "beta", "theta")) {
    add(paste(arg, "one short"), with_value(arg, function(x) x[-1]), "error", arg)
    add(paste(arg, "one long"), with_value(arg, function(x) c(x, x[1])), "error", arg)
    add(paste(arg, "empty"), with_value(arg, function(x) x[0]), "error", arg)
    add(paste(arg, "as one-column matrix"), with_value(arg, function(x) matrix(x)),
        "either")
  }
  # Matrices: a row or a column off, transposed, flattened, three-dimensional, empty.
  # Changing X changes n or p, so another argument may be the one found inconsistent.
  for (arg in c("X", "R", "psi", "Psi")) {
    blame <- if (arg %in% c("X", "R")) .args13 else arg
    add(paste(arg, "one row short"), with_value(arg, function(x) x[-1, , drop = FALSE]),
        "error", blame)
    add(paste(arg, "one row long"), with_value(arg, function(x) rbind(x, x[1, ])),
        "error", blame)
    add(paste(arg, "one column short"), with_value(arg, function(x) x[, -1, drop = FALSE]),
        "error", blame)
    add(paste(arg, "one column long"), with_value(arg, function(x) cbind(x, x[, 1])),
        "error", blame)
    add(paste(arg, "flattened to a vector"), with_value(arg, as.vector), "error", blame)
    add(paste(arg, "as 3-d array"), with_value(arg, function(x) array(x, c(dim(x), 1))),
        "error", blame)
    add(paste(arg, "with zero rows"), with_value(arg, function(x) x[0, , drop = FALSE]),
        "error", blame)
    add(paste(arg, "with zero columns"), with_value(arg, function(x) x[, 0, drop = FALSE]),
        "error", blame)
    if (arg != "R")
      add(paste(arg, "transposed"), with_value(arg, t), "error", blame)
  }
  # A dim attribute that claims more elements than the vector holds (R's `dim<-`
  # refuses it; a deserialized or C-built object can carry it).
  for (arg in c("X", "R", "psi", "Psi"))
    add(paste(arg, "with a dim claiming more than it holds"),
        with_value(arg, function(x) forge_dim(x[-1], dim(x))), "error", arg)
  # Wrong argument counts: R's own error for a registered routine.
  for (k in c(0L, 1L, 12L, 14L, 20L))
    cases[[length(cases) + 1]] <- list(
      name = sprintf("%d arguments", k), target = "coxph_tovar", expect = "error",
      blame = "expecting 13", blame_regex = TRUE, nargs = k, build = hostile_base)
  add("R transposed (square)", with_value("R", t), "either")
  add("every dimension zero", function(a) {
    a$X <- a$X[0, 0, drop = FALSE]
    a$R <- a$R[0, 0, drop = FALSE]
    a
  }, "error")
  add("n = p = m = 1, consistent", function(a) {
    list(status = 1L, X = matrix(0.3), xbar = 0, R = matrix(1), psi = matrix(0.1),
         Psi = matrix(0.5), beta = 0, theta = 1, lambda = 0.1, step_div = 2, tol = 1e-7,
         theta_min = 1e-10, max_iter = 30L)
  }, "either")
  add("more covariates than observations", function(a) {
    b <- ci_problem(n = 5, p = 8, m = 3, seed = 12, max_iter = 30L)
    b
  }, "either")

  # Scalars: wrong lengths and types.
  for (arg in c("lambda", "step_div", "tol", "theta_min", "max_iter")) {
    add(paste(arg, "empty"), with_value(arg, function(x) x[0]), "error", arg)
    add(paste(arg, "of length 2"), with_value(arg, function(x) c(x, x)), "error", arg)
    add(paste(arg, "as a 1x1 matrix"), with_value(arg, function(x) matrix(x)), "either")
  }
  add("max_iter as character '30'", with_value("max_iter", function(x) "30"), "error",
      "max_iter")
  add("max_iter as NA_character_", with_value("max_iter", function(x) NA_character_),
      "error", "max_iter")

  # Hopeless numbers with the right types and shapes: an error or a well-formed result.
  bad_numbers <- list(`NA` = NA_real_, `NaN` = NaN, `Inf` = Inf, `-Inf` = -Inf)
  for (arg in c("X", "xbar", "R", "psi", "Psi", "beta", "theta"))
    for (vn in names(bad_numbers))
      add(sprintf("%s with %s", arg, vn),
          with_value(arg, middle_element(bad_numbers[[vn]])), "either")
  for (arg in c("lambda", "step_div", "tol", "theta_min"))
    for (v in list(NA_real_, NaN, Inf, -Inf, 0, -1, 1e300, NA))
      add(sprintf("%s = %s", arg, deparse(v)), with_value(arg, const(v)), "either")
  for (v in list(NA_integer_, 0L, -1L, 1e10, -1e10, TRUE, 2.7, NaN, Inf))
    add(sprintf("max_iter = %s", deparse(v)), with_value("max_iter", const(v)),
        "either")
  add("lambda = 1", with_value("lambda", function(x) 1), "either")
  add("lambda = 2", with_value("lambda", function(x) 2), "either")
  add("step_div = 1 (steps never shrink)", with_value("step_div", function(x) 1), "either")
  add("step_div = 0.5 (steps grow)", with_value("step_div", function(x) 0.5), "either")
  add("status NA", with_value("status", function(x) replace(x, 2, NA)), "error",
      "status")
  add("status 2 and -1", with_value("status", function(x) replace(x, 1:2, c(2L, -1L))),
      "error", "status")
  add("status 2 only", with_value("status", function(x) replace(x, x == 1L, 2L)),
      "error", "status")
  add("status logical NA", with_value("status", function(x) replace(x == 1L, 3, NA)),
      "error", "status")
  add("status all censored", with_value("status", function(x) 0L * x), "either")
  add("psi all zero (h0 = 0)", with_value("psi", function(x) 0 * x), "either")
  add("theta all zero", with_value("theta", function(x) 0 * x), "either")
  add("theta negative", with_value("theta", function(x) -x), "either")
  add("R not symmetric", with_value("R", function(x) { x[1, 3] <- 5; x }), "either")
  add("R negative definite", with_value("R", function(x) -diag(nrow(x))), "either")
  add("X huge (1e300)", with_value("X", function(x) x * 1e300), "either")
  add("X constant column", with_value("X", function(x) { x[, 1] <- 1; x }), "either")
  add("X collinear columns", with_value("X", function(x) { x[, 2] <- x[, 1]; x }), "either")
  add("beta huge (1e3)", with_value("beta", function(x) x + 1e3), "either")
  cases
}

# A case for the formula interface: `expr` is evaluated in an environment holding
# d (simulated data), d_new (new data) and, for predict cases, fit.
front_case <- function(target, name, expr, expect, blame, check = NULL) {
  list(name = name, target = target, expect = expect, blame = blame, expr = expr,
       check = check)
}

front_data <- function() {
  d <- ci_data(n = 60, p = 2, seed = 13)
  d$g <- factor(rep(c("a", "b", "c"), length.out = nrow(d)))
  d
}

velmora_cases <- function() {
  e <- function(name, expr, expect = "error", blame = ".")
    front_case("velmora", name, substitute(expr), expect, blame)
  # a legal input that must fit, and the check its result must pass
  ok <- function(name, expr, check)
    front_case("velmora", name, substitute(expr), "correct", ".", substitute(check))
  c(correct_cases(ok), list(
    e("response not Surv", velmora(time ~ x1, data = d), blame = "Surv|response"),
    e("response a plain matrix", velmora(cbind(time, status) ~ x1, data = d),
      blame = "Surv|response"),
    e("interval with its right end before its left end",
      velmora(Surv(time, time / 2, type = "interval2") ~ x1, data = d),
      blame = "right end|left end"),
    e("interval with a negative left end",
      velmora(Surv(time - 100, time + 1, type = "interval2") ~ x1, data = d),
      blame = "negative"),
    e("empty intervals (L, L]",
      velmora(Surv(time, time, rep(3, length(time)), type = "interval") ~ x1, data = d),
      blame = "empty"),
    e("interval with infinite left end",
      velmora(Surv(ifelse(seq_along(time) == 2, Inf, time), time + 1,
                   type = "interval2") ~ x1, data = d),
      blame = "right end|left end|finite|interval"),
    e("left-censored Surv", velmora(Surv(time, status, type = "left") ~ x1, data = d),
      blame = "Surv|type|left|right"),
    e("negative times", velmora(Surv(time - 100, status) ~ x1, data = d),
      blame = "negative|time"),
    e("start not before stop", velmora(Surv(time, time, status) ~ x1, data = d),
      blame = "start|stop|time"),
    e("no events", velmora(Surv(time, 0 * status) ~ x1, data = d), blame = "event"),
    e("variable not in data", velmora(Surv(time, status) ~ nope, data = d),
      blame = "nope"),
    e("data with zero rows", velmora(Surv(time, status) ~ x1, data = d[0, ]),
      blame = "data|row|observation|event|empty"),
    e("data a character string", velmora(Surv(time, status) ~ x1, data = "d"),
      blame = "data"),
    e("formula a number", velmora(42, data = d), blame = "formula"),
    e("formula without response", velmora(~ x1, data = d),
      blame = "formula|response|Surv"),
    e("weights negative", velmora(Surv(time, status) ~ x1, data = d, weights = x1 - 3),
      blame = "weights"),
    e("lambda negative", velmora(Surv(time, status) ~ x1, data = d, lambda = -1),
      blame = "lambda"),
    e("lambda = 1", velmora(Surv(time, status) ~ x1, data = d, lambda = 1),
      blame = "lambda"),
    e("lambda NA", velmora(Surv(time, status) ~ x1, data = d, lambda = NA),
      blame = "lambda"),
    e("lambda character", velmora(Surv(time, status) ~ x1, data = d, lambda = "a"),
      blame = "lambda"),
    e("df too small", velmora(Surv(time, status) ~ x1, data = d, df = 1), blame = "df"),
    e("df not a number", velmora(Surv(time, status) ~ x1, data = d, df = "ten"),
      blame = "df"),
    e("knot outside the data", velmora(Surv(time, status) ~ x1, data = d, knots = 1e6),
      blame = "knot"),
    e("NaN time", velmora(Surv(replace(time, 3, NaN), status) ~ x1, data = d),
      expect = "either"),
    e("Inf covariate", velmora(Surv(time, status) ~ I(replace(x1, 3, Inf)), data = d),
      expect = "either"),
    e("NA covariate rows", velmora(Surv(time, status) ~ replace(x1, 1:5, NA), data = d),
      expect = "either"),
    e("constant covariate", velmora(Surv(time, status) ~ x1 + I(0 * x2 + 1), data = d),
      expect = "either"),
    e("collinear covariates", velmora(Surv(time, status) ~ x1 + I(2 * x1), data = d),
      expect = "either"),
    e("huge covariate", velmora(Surv(time, status) ~ I(x1 * 1e200), data = d),
      expect = "either"),
    e("one observation",
      velmora(Surv(time, status) ~ x1, data = d[which(d$status == 1)[1], ]),
      expect = "either"),
    e("stratum with one row",
      velmora(Surv(time, status) ~ x1 + strata(s),
              data = transform(d, s = c("a", rep("b", nrow(d) - 1)))),
      blame = "stratum \"a\" has (a single event|no events)"),
    e("stratum without events",
      velmora(Surv(time, status) ~ x1 + strata(s),
              data = transform(d, s = ifelse(status == 0 & x1 > 0, "a", "b"))),
      blame = "stratum \"a\" has no events"),
    e("20000 strata of 3 events",
      velmora(Surv(time, status) ~ x + strata(s),
              data = data.frame(s = rep(1:20000, each = 3), x = (1:60000) %% 7,
                                time = (1:60000) %% 11 + 1, status = 1)),
      blame = "20000 strata .*fewer than 10 events each"),
    e("every event at x = 1 (monotone likelihood)",
      velmora(Surv(time, status) ~ x1 + I(as.integer(status == 1 | x2 > 1)), data = d),
      blame = "no maximum.*infinite"),
    e("factor with one level", velmora(Surv(time, status) ~ x1 + f,
                                       data = transform(d, f = factor("k"))),
      expect = "either"),
    e("control not from velmora_control", velmora(Surv(time, status) ~ x1, data = d,
                                                  control = list(tol = 1)),
      blame = "control"),
    e("max_iter beyond R's integers", velmora(Surv(time, status) ~ x1, data = d,
                                              max_iter = 3e9), blame = "max_iter"),
    e("step_div next to 1", velmora(Surv(time, status) ~ x1, data = d,
                                    step_div = 1 + 1e-12), blame = "step_div")
  ))
}

# 1000 rows followed to about t = 10 and one more event at t = 10^6.
late_event_data <- function() {
  d <- ci_data(n = 1000, p = 2, seed = 5)
  rbind(d, data.frame(time = 1e6, status = 1L, x1 = 0, x2 = 0))
}

# Legal inputs that used to give a plainly wrong answer. `ref` fits the same model on
# well-scaled data; `same` compares what users read off two fits.
correct_cases <- function(ok) {
  list(
    ok("covariate near 3000 with a large effect (xbar'beta ~ 1500)",
       velmora(Surv(time, status) ~ I(3000 + x1 / 2) + g, data = d),
       same(value, velmora(Surv(time, status) ~ I(x1 / 2) + g, data = d), d_new)),
    ok("constant offset 1000",
       velmora(Surv(time, status) ~ x1 + g + offset(rep(1000, nrow(d))), data = d),
       same(value, velmora(Surv(time, status) ~ x1 + g, data = d), NULL)),
    ok("constant offset -746",
       velmora(Surv(time, status) ~ x1 + g + offset(rep(-746, nrow(d))), data = d),
       same(value, velmora(Surv(time, status) ~ x1 + g, data = d), NULL)),
    ok("times in units of 1e-60", velmora(Surv(time * 1e-60, status) ~ x1 + g, data = d),
       same_coef(value, velmora(Surv(time, status) ~ x1 + g, data = d))),
    ok("times in units of 1e60", velmora(Surv(time * 1e60, status) ~ x1 + g, data = d),
       same_coef(value, velmora(Surv(time, status) ~ x1 + g, data = d))),
    ok("covariate scaled by 1e-300", velmora(Surv(time, status) ~ I(x1 * 1e-300) + g,
                                             data = d),
       same_coef(value, velmora(Surv(time, status) ~ x1 + g, data = d), c(1e-300, 1, 1))),
    ok("covariate scaled by 1e-160", velmora(Surv(time, status) ~ I(x1 * 1e-160) + g,
                                             data = d),
       same_coef(value, velmora(Surv(time, status) ~ x1 + g, data = d), c(1e-160, 1, 1))),
    ok("covariate scaled by 1e154", velmora(Surv(time, status) ~ I(x1 * 1e154) + g,
                                            data = d),
       same_coef(value, velmora(Surv(time, status) ~ x1 + g, data = d), c(1e154, 1, 1))),
    ok("one very late event",
       velmora(Surv(time, status) ~ x1 + x2, data = late_event_data()),
       near_coxph(value, coxph(Surv(time, status) ~ x1 + x2, data = late_event_data())))
  )
}

predict_cases <- function() {
  e <- function(name, expr, expect = "error", blame = ".")
    front_case("predict", name, substitute(expr), expect, blame)
  list(
    e("newdata missing a covariate", predict(fit, newdata = d_new[, "x1", drop = FALSE]),
      blame = "x2|newdata|not found"),
    e("newdata with a new factor level",
      predict(fit, newdata = transform(d_new, g = factor("zz"))), blame = "level|g"),
    e("newdata with NA", predict(fit, newdata = transform(d_new, x1 = NA)),
      expect = "either"),
    e("newdata not a data frame", predict(fit, newdata = "d"), blame = "newdata"),
    e("newdata with zero rows", predict(fit, newdata = d_new[0, ]), expect = "either"),
    e("unknown type", predict(fit, newdata = d_new, type = "bogus"), blame = "type|arg"),
    e("survival without times", predict(fit, newdata = d_new, type = "survival"),
      expect = "either"),
    e("negative times", predict(fit, newdata = d_new, type = "survival", times = -1),
      blame = "times|negative"),
    e("NA times", predict(fit, newdata = d_new, type = "cumhaz", times = NA),
      expect = "either"),
    e("character times", predict(fit, newdata = d_new, type = "hazard", times = "a"),
      blame = "times"),
    e("times beyond the last knot", predict(fit, newdata = d_new, type = "hazard",
                                            times = 1e6), expect = "either"),
    e("level outside (0, 1)", predict(fit, newdata = d_new, type = "survival", times = 1,
                                      se.fit = TRUE, interval = "confidence", level = 2),
      blame = "level")
  )
}

# Cases for the estimation engine: one argument of a valid call replaced. Errors must
# name the argument in backquotes (control fields as `control$name`); hopeless numbers
# may also give a result (a list with a status code).
engine_set <- function(arg, value, kappa = 0.1) {
  a <- ci_engine_problem(n = 24, p = 2, m = 4, strata = 2, seed = 21, kappa = kappa)
  if (startsWith(arg, "control$")) {
    a$control[sub("control$", "", arg, fixed = TRUE)] <- list(value)
  } else {
    a[arg] <- list(value)
  }
  a
}

engine_cases <- function() {
  cases <- list()
  add <- function(name, arg, value, expect, blame = arg) {
    expr <- bquote(ci_engine(engine_set(.(arg), .(value))))
    cases[[length(cases) + 1]] <<- front_case("velmora_engine", name, expr, expect,
                                               paste0("`", gsub("$", "\\$", blame,
                                                                fixed = TRUE), "`"))
  }
  a <- ci_engine_problem(n = 24, p = 2, m = 4, strata = 2, seed = 21)
  wrong <- list("NULL" = NULL, character = "a", list = list(1), complex = 1i,
                "function" = quote(sum))
  for (arg in c("status", "X", "psi", "Psi", "blocks", "R", "beta", "theta", "control"))
    for (tn in names(wrong))
      if (!(arg == "control" && tn == "list"))
        add(sprintf("engine %s as %s", arg, tn), arg, wrong[[tn]], "error")
  n <- length(a$status)
  add("engine status 2", "status", replace(a$status, 1, 2L), "error")
  add("engine status NA", "status", replace(a$status, 1, NA), "error")
  add("engine weights negative", "weights", rep(-1, n), "error")
  add("engine weights NaN", "weights", replace(rep(1, n), 2, NaN), "error")
  add("engine weights short", "weights", rep(1, n - 1), "error")
  add("engine type interval on censored rows", "type", rep(1L, n), "error")
  add("engine type 2", "type", replace(integer(n), 1, 2L), "error")
  add("engine type short", "type", integer(n - 1), "error")
  add("engine type interval on events", "type", as.integer(a$status == 1L), "either")
  add("engine stratum out of range", "stratum", rep(3L, n), "error")
  add("engine stratum missing", "stratum", NULL, "error")
  add("engine blocks too wide", "blocks", c(5L, 4L), "error")
  add("engine blocks NA", "blocks", c(NA, 4L), "error")
  add("engine psi one row short", "psi", a$psi[-1, ], "error")
  add("engine Psi one column short", "Psi", a$Psi[, -1], "error")
  add("engine X one row short", "X", a$X[-1, ], "error", "psi")
  add("engine R short", "R", a$R[-1], "error")
  add("engine beta long", "beta", c(a$beta, 0), "error")
  add("engine theta short", "theta", a$theta[-1], "error")
  add("engine E without counts", "E", a$psi[1:3, ], "error", "e_cnt")
  add("engine e_u without E", "e_u", 1, "error")
  add("engine control kappa NA", "control$kappa", NA_real_, "error")
  add("engine control floor zero", "control$floor", 0, "error")
  add("engine control threads 0", "control$threads", 0L, "error")
  add("engine control newton_max_iter 0", "control$newton_max_iter", 0L, "error")
  add("engine control kappa missing", "control$kappa", NULL, "error")
  for (v in list(NaN, Inf, -Inf))
    for (arg in c("X", "psi", "Psi", "beta", "theta")) {
      x <- a[[arg]]
      x[length(x) %/% 2 + 1] <- v
      add(sprintf("engine %s with %s", arg, deparse(v)), arg, x, "either")
    }
  add("engine psi all zero", "psi", 0 * a$psi, "either")
  add("engine theta negative", "theta", -a$theta, "either")
  add("engine control kappa huge", "control$kappa", 1e300, "either")
  add("engine control threads 1000", "control$threads", 1000L, "either")
  cases
}

hostile_cases <- function() {
  c(native_cases(), velmora_cases(), predict_cases(), engine_cases())
}
