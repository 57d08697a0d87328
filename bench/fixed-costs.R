# The fixed costs of a fit at small n: where velmora() spends its time on small data
# (simulated n = 100 and 1000 with p = 5, lung, veteran with a factor and strata, a
# stratified simulated design), each main step timed on its own with the arguments it
# received in a fit (bench::mark medians, microseconds), and the whole fit and the
# methods users call after it (summary, predict, survfit) against coxph's in one
# process (interleaved rounds, medians of the times and of the per-round ratios).
#
#   Rscript bench/fixed-costs.R [rounds]
#
# Run from the package root with velmora installed (R_LIBS=...); one BLAS thread;
# about 2 minutes. Writes bench/results/fixed-costs-steps.csv and
# bench/results/fixed-costs-ratios.csv.

if (!nzchar(Sys.getenv("OPENBLAS_NUM_THREADS"))) Sys.setenv(OPENBLAS_NUM_THREADS = "1")
bench_dir <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
})
source(file.path(bench_dir, "data.R"))
suppressPackageStartupMessages({
  library(survival)
  library(velmora)
})
rounds <- as.integer(commandArgs(TRUE)[1])
if (is.na(rounds)) rounds <- 41L

cases <- local({
  sim <- function(n) bench_data(n)
  strat <- bench_data(300)
  strat$g <- rep_len(1:2, 300)
  list(
    sim100 = list(d = sim(100), f = Surv(time, status) ~ x1 + x2 + x3 + x4 + x5),
    sim1000 = list(d = sim(1000), f = Surv(time, status) ~ x1 + x2 + x3 + x4 + x5),
    lung = list(d = survival::lung, f = Surv(time, status) ~ age + sex + ph.ecog),
    veteran = list(d = survival::veteran,
                   f = Surv(time, status) ~ trt + celltype + karno + strata(prior)),
    strata300 = list(d = strat, f = Surv(time, status) ~ x1 + x2 + x3 + strata(g)))
})

steps <- c("velmora_frame", "velmora_design", "basis_block", "baseline_level",
           "basis_values", "basis_penalty_full", "penalty_size", "drop_aliased",
           "start_beta", "engine_estimate", "native_fit", "engine_final_fit", "fit_post",
           "fit_covariance", "fit_object")
ns_v <- asNamespace("velmora")
steps <- steps[vapply(steps, exists, TRUE, envir = ns_v, inherits = FALSE)]

# The arguments of the first call of each step during one fit.
capture_steps <- function(fit_once) {
  cap <- new.env()
  orig <- mget(steps, envir = ns_v)
  for (nm in steps) local({
    f0 <- orig[[nm]]
    key <- nm
    unlockBinding(key, ns_v)
    assign(key, function(...) {
      a <- list(...)
      if (is.null(cap[[key]])) cap[[key]] <- a
      f0(...)
    }, envir = ns_v)
  })
  on.exit(for (nm in steps) {
    assign(nm, orig[[nm]], envir = ns_v)
    lockBinding(nm, ns_v)
  })
  fit_once()
  list(args = as.list(cap), fun = orig)
}

median_us <- function(expr_fun) {
  m <- bench::mark(expr_fun(), iterations = 200, check = FALSE, filter_gc = FALSE)
  1e6 * as.numeric(m$median)
}

step_rows <- NULL
ratio_rows <- NULL
for (nm in names(cases)) {
  d <- cases[[nm]]$d
  f <- cases[[nm]]$f
  environment(f) <- environment()
  vel <- function() velmora(f, data = d)
  cox <- function() coxph(f, data = d)
  for (i in 1:10) {
    vel()
    cox()
  }
  cp <- capture_steps(vel)
  for (st in names(cp$args)) {
    fn <- cp$fun[[st]]
    a <- cp$args[[st]]
    step_rows <- rbind(step_rows, data.frame(case = nm, step = st,
                                             us = median_us(function() do.call(fn, a, quote = TRUE))))
  }
  step_rows <- rbind(step_rows, data.frame(case = nm, step = "(whole fit)",
                                           us = median_us(vel)))
  # interleaved rounds: the fit and the methods after it, velmora then coxph
  vf <- vel()
  cf <- cox()
  pairs <- list(
    fit = list(vel, cox),
    summary = list(function() summary(vf), function() summary(cf)),
    predict = list(function() predict(vf), function() predict(cf)),
    survfit = list(function() survfit(vf), function() survfit(cf)))
  for (pn in names(pairs)) {
    tv <- tc <- numeric(rounds)
    for (r in seq_len(rounds)) {
      t0 <- bench::hires_time()
      pairs[[pn]][[1]]()
      t1 <- bench::hires_time()
      pairs[[pn]][[2]]()
      t2 <- bench::hires_time()
      tv[r] <- t1 - t0
      tc[r] <- t2 - t1
    }
    ratio_rows <- rbind(ratio_rows, data.frame(
      case = nm, n = nrow(stats::model.frame(vf)), call = pn,
      velmora_ms = 1e3 * median(tv), coxph_ms = 1e3 * median(tc),
      ratio = median(tv / tc)))
  }
}

dir.create(file.path(bench_dir, "results"), showWarnings = FALSE)
utils::write.csv(step_rows, file.path(bench_dir, "results", "fixed-costs-steps.csv"),
                 row.names = FALSE)
utils::write.csv(ratio_rows, file.path(bench_dir, "results", "fixed-costs-ratios.csv"),
                 row.names = FALSE)
wide <- stats::reshape(step_rows, idvar = "step", timevar = "case", direction = "wide")
names(wide) <- sub("^us\\.", "", names(wide))
cat("Median microseconds of each step alone (its arguments from one fit):\n")
print(wide, row.names = FALSE, digits = 4)
cat("\nvelmora against coxph, interleaved rounds (medians):\n")
print(ratio_rows, row.names = FALSE, digits = 3)
