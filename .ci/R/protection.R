# Workload of the protection stage. Each case is a small call that succeeds; it runs
# once as it is and once with gctorture(TRUE) switched on around the call alone (a
# garbage collection at every allocation, so an object left unprotected is collected
# while still in use). The two results must be identical, and neither call may leave
# "stack imbalance" on the message stream: R prints that with REprintf when a .Call
# returns with more or fewer protections than it started with, which catches a
# missing PROTECT whose counter was still incremented, and the reverse.
source(file.path(Sys.getenv("VELMORA_CI_DIR"), "R", "fixture.R"))
library(velmora)
# The byte-code compiler would otherwise compile the case closures on their tortured
# call, which takes a good while under torture and tests nothing of the package.
invisible(compiler::enableJIT(0))

# Runs f() and returns its value with the message stream captured alongside.
with_messages <- function(f, torture) {
  value <- NULL
  msgs <- utils::capture.output(type = "message", {
    if (torture) gctorture(TRUE)
    value <- tryCatch(f(), error = function(e) e, finally = gctorture(FALSE))
  })
  list(value = value, msgs = msgs)
}

# The arguments are made before the case runs, so that only the call is tortured.
call_with <- function(a) {
  force(a)
  function() ci_fit(a)
}
engine_with <- function(a) {
  force(a)
  function() ci_engine(a)
}
named <- ci_problem(n = 12, p = 2, m = 3, seed = 2)
names(named$beta) <- c("age", "sex")
names(named$theta) <- paste0("b", 1:3)
long <- ci_problem(40, 17, 17, seed = 4)
nan_psi <- ci_problem(12, 2, 3, seed = 3)
nan_psi$psi[2, 1] <- NaN
cases <- list(
  "coxph_tovar n=12 p=2 m=3" = call_with(ci_problem(12, 2, 3, seed = 1)),
  "coxph_tovar n=20 p=1 m=1" = call_with(ci_problem(20, 1, 1, seed = 2)),
  "coxph_tovar n=17 p=3 m=5 max_iter=0" = call_with(ci_problem(17, 3, 5, max_iter = 0L)),
  "coxph_tovar named start values" = call_with(named),
  "coxph_tovar NaN in psi" = call_with(nan_psi),
  # Vectors of more than 16 doubles are allocated one by one and freed when collected,
  # so on the sanitizer build a collected object still in use is seen at its next use.
  "coxph_tovar n=40 p=17 m=17" = call_with(long),
  "velmora_engine interval rows, kappa chosen" =
    engine_with(ci_engine_problem(45, 2, 4, kappa = NULL, interval = TRUE)),
  "velmora_engine interval rows, grouped events" = local({
    a <- ci_engine_problem(40, 17, 17, strata = 2, interval = TRUE)
    ev <- which(a$status == 1L & a$type == 0L)
    a$E <- a$psi[ev, , drop = FALSE]
    a$e_cnt <- rep(1, length(ev))
    a$e_stratum <- a$stratum[ev]
    engine_with(a)
  }),
  "velmora_engine interval rows grouped with the events" = local({
    a <- ci_engine_problem(40, 17, 17, strata = 2, interval = TRUE)
    ev <- which(a$status == 1L)
    a$E <- a$psi[ev, , drop = FALSE]
    a$e_cnt <- rep(1, length(ev))
    a$e_stratum <- a$stratum[ev]
    a$e_u <- as.double(a$type[ev])
    engine_with(a)
  }),
  "velmora_engine interval rows, per-row scores" = local({
    a <- ci_engine_problem(40, 17, 17, interval = TRUE)
    a$control <- c(a$control, evaluate = TRUE, scores = 2)
    engine_with(a)
  }),
  "velmora_engine fixed kappa" = engine_with(ci_engine_problem(30, 2, 4)),
  "velmora_engine kappa chosen, 3 strata" =
    engine_with(ci_engine_problem(45, 2, 4, strata = 3, kappa = NULL)),
  "velmora_engine weights, no covariates" =
    engine_with(ci_engine_problem(30, 0, 5, weights = rep(c(1, 2), 15))),
  "velmora_engine n=40 p=17 m=17, 2 threads" =
    engine_with(ci_engine_problem(40, 17, 17, kappa = NULL, threads = 2L)),
  # The penalties of many strata in one call (a fit needs hundreds of strata to
  # reach it): three blocks with their own knots and interval weights.
  "penalty_values, 3 blocks" = local({
    ns <- asNamespace("velmora")
    if (is.null(ns$C_penalty_values)) return(NULL)
    gl <- ns$gauss_legendre_rule(3L)
    knots <- list(c(0, 0.3, 0.6, 1), c(0, 0.5, 1), c(0, 0.2, 0.4, 0.7, 1))
    wts <- lapply(knots, function(k) seq(1, 0.2, length.out = length(k) - 1L))
    function() .Call(ns$C_penalty_values, knots, 3L, as.double(gl$x),
                     as.double(gl$w), wts)
  })
)
cases <- Filter(Negate(is.null), cases)

# A velmora() fit runs mostly R code, which cannot break protection and would take
# minutes under torture; so the torture is switched on only inside the package's
# functions that make a native call (every one of them: the basis, the design's
# ranges and centring, the engine, the final fit and the fitted rows).
ns <- asNamespace("velmora")
native_callers <- Filter(function(f) {
  is.function(ns[[f]]) &&
    any(grepl(".Call(C_", deparse(ns[[f]]), fixed = TRUE))
}, ls(ns, all.names = TRUE))
tortured_calls <- new.env()
tortured_calls$n <- 0
torture_native_only <- function(f) function() {
  start <- function() {
    tortured_calls$n <- tortured_calls$n + 1
    gctorture(TRUE)
  }
  tracer <- bquote(.(start)())
  for (fn in native_callers)
    suppressMessages(trace(fn, tracer = tracer, exit = quote(gctorture(FALSE)),
                           where = ns, print = FALSE))
  on.exit(for (fn in native_callers) suppressMessages(untrace(fn, where = ns)))
  f()
}
if (ci_has_frontend()) {
  d <- ci_data(n = 40, p = 2, seed = 6)
  fixed <- if ("lambda" %in% names(formals(ns$velmora))) 0.1
  fit_small <- function(lambda) function() {
    args <- list(survival::Surv(time, status) ~ x1 + x2, data = d)
    args$lambda <- lambda
    do.call(ns$velmora, args)
  }
  cat("native calls of velmora() are tortured inside:",
      paste(native_callers, collapse = ", "), "\n")
  cases[["velmora() n=40 p=2, automatic smoothing"]] <- fit_small(NULL)
  # Two strata take the block-diagonal basis, three the compact one per stratum.
  fit_strata <- function(k) function() {
    dd <- d
    dd$g <- rep(seq_len(k), length.out = nrow(d))
    ns$velmora(survival::Surv(time, status) ~ x1 + x2 + strata(g), data = dd)
  }
  cases[["velmora() n=40 p=2, 2 strata"]] <- fit_strata(2L)
  cases[["velmora() n=40 p=2, 3 strata"]] <- fit_strata(3L)
  if (!is.null(fixed)) cases[["velmora() n=40 p=2, fixed lambda"]] <- fit_small(fixed)
} else {
  cat("velmora() does not exist yet: front-end case skipped\n")
}

bad <- 0
for (name in names(cases)) {
  t0 <- proc.time()[["elapsed"]]
  f <- cases[[name]]
  plain <- with_messages(f, torture = FALSE)
  tortured <- if (startsWith(name, "velmora()")) {
    with_messages(torture_native_only(f), torture = FALSE)
  } else {
    with_messages(f, torture = TRUE)
  }
  problems <- character()
  for (run in list(plain, tortured)) {
    if (inherits(run$value, "error"))
      problems <- c(problems, paste("error:", conditionMessage(run$value)))
    if (any(grepl("stack imbalance", run$msgs)))
      problems <- c(problems, grep("stack imbalance", run$msgs, value = TRUE))
  }
  if (startsWith(name, "velmora()")) {
    cat("    native calls made under torture:", tortured_calls$n, "\n")
    if (tortured_calls$n == 0) problems <- c(problems, "no native call was tortured")
    tortured_calls$n <- 0
  }
  same <- identical(ci_strip_env(plain$value), ci_strip_env(tortured$value))
  if (!length(problems) && !same)
    problems <- c(problems, "results differ with and without gctorture")
  cat(sprintf("%-40s %s (%.1fs)\n", name, if (length(problems)) "FAIL" else "ok",
              proc.time()[["elapsed"]] - t0))
  if (length(problems)) {
    cat(paste0("    ", unique(problems), "\n"), sep = "")
    bad <- bad + 1
  }
}
if (bad) {
  cat(bad, "of", length(cases), "protection cases failed\n")
  quit(status = 1)
}
cat("protection workload done:", length(cases), "cases\n")
