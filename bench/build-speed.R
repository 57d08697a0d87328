# Fit time of velmora() from two or more installed builds, each as a ratio to
# survival's coxph on the same data, in one process: every round loads each build in
# turn (the namespace unloaded and loaded again from its library), fits coxph and
# velmora once each on the data of bench/data.R (p = 5, the default basis), and the
# table reports per build, n and seed the median velmora and coxph times, the median
# of the per-round ratios, and the joint solves and Newton iterations of the engine's
# smoothing search in that fit. One BLAS thread.
#
#   Rscript bench/build-speed.R LIB1,LIB2[,...] [n1,n2,...] [seeds] [rounds] [label] [data]
#
# e.g. Rscript bench/build-speed.R /work/lib/ref,/work/lib/new 1e5 1,2,3 7 knots
# `data`: bench (the default: bench_data(), Weibull 1.5 and five covariates of effects
# up to 0.5) or weibull3 (a steep Weibull 3 rise, five covariates of effects up to 0.2,
# uniform censoring on (0, 2)). Writes bench/results/build-speed[-label].csv.

if (!nzchar(Sys.getenv("OPENBLAS_NUM_THREADS"))) Sys.setenv(OPENBLAS_NUM_THREADS = "1")
bench_dir <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
})
source(file.path(bench_dir, "data.R"))
suppressPackageStartupMessages(library(survival))
args <- commandArgs(TRUE)
if (!length(args)) stop("usage: build-speed.R LIB1,LIB2 [n] [seeds] [rounds] [label]")
libs <- strsplit(args[1], ",")[[1]]
ns <- if (length(args) > 1) as.numeric(strsplit(args[2], ",")[[1]]) else 1e5
seeds <- if (length(args) > 2) as.integer(strsplit(args[3], ",")[[1]]) else 1:2
rounds <- if (length(args) > 3) as.integer(args[4]) else 5L
label <- if (length(args) > 4) paste0("-", args[5]) else ""
which_data <- if (length(args) > 5) args[6] else "bench"
make_data <- switch(which_data,
  bench = function(n, seed) bench_data(n, 5, seed),
  weibull3 = function(n, seed) {
    set.seed(seed)
    X <- matrix(stats::rnorm(n * 5), n, 5, dimnames = list(NULL, paste0("x", 1:5)))
    eta <- drop(X %*% c(0.2, -0.1, 0.1, -0.1, 0.05))
    t_event <- (-log(stats::runif(n)) / (0.5 * exp(eta)))^(1 / 3)
    t_cens <- stats::runif(n, 0, 2)
    data.frame(time = pmin(t_event, t_cens), status = as.integer(t_event <= t_cens), X)
  },
  stop("unknown data: ", which_data))

use_build <- function(lib) {
  if ("velmora" %in% loadedNamespaces()) unloadNamespace("velmora")
  loadNamespace("velmora", lib.loc = lib)
}
# the engine's count of joint solves and Newton iterations of one fit
solves <- function(fit_call) {
  old <- options(velmora.trace = TRUE)
  on.exit(options(old))
  msg <- character()
  withCallingHandlers(fit_call(), message = function(m) {
    msg <<- c(msg, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  m <- regmatches(msg, regexpr("[0-9]+ joint solves, [0-9]+ Newton", msg))
  if (!length(m)) return(c(NA, NA))
  as.numeric(regmatches(m[1], gregexpr("[0-9]+", m[1]))[[1]])
}

f <- Surv(time, status) ~ x1 + x2 + x3 + x4 + x5
rows <- list()
for (n in ns) for (seed in seeds) {
  d <- make_data(n, seed)
  inner <- if (n <= 1e3) 20L else if (n <= 1e4) 5L else 1L
  tv <- tc <- matrix(NA_real_, rounds, length(libs))
  info <- matrix(NA_real_, length(libs), 3)
  for (b in seq_along(libs)) {
    v <- use_build(libs[b])
    fit <- v$velmora(f, data = d)
    info[b, ] <- c(solves(function() v$velmora(f, data = d)), length(fit$theta))
  }
  for (r in seq_len(rounds)) for (b in (if (r %% 2) seq_along(libs) else rev(seq_along(libs)))) {
    v <- use_build(libs[b])
    invisible(v$velmora(f, data = d[seq_len(min(n, 200)), ]))
    tc[r, b] <- system.time(for (i in seq_len(inner)) coxph(f, data = d))[[3]] / inner
    tv[r, b] <- system.time(for (i in seq_len(inner)) v$velmora(f, data = d))[[3]] / inner
  }
  for (b in seq_along(libs)) {
    rows[[length(rows) + 1L]] <- data.frame(
      build = basename(libs[b]), data = which_data, n = n, seed = seed, velmora_s = median(tv[, b]),
      coxph_s = median(tc[, b]), ratio = median(tv[, b] / tc[, b]),
      joint_solves = info[b, 1], newton_iter = info[b, 2], basis = info[b, 3])
    print(rows[[length(rows)]], digits = 3, row.names = FALSE)
  }
}
tab <- do.call(rbind, rows)
out <- file.path(bench_dir, "results", paste0("build-speed", label, ".csv"))
utils::write.csv(tab, out, row.names = FALSE)
print(tab, digits = 3, row.names = FALSE)
