# Benchmark of velmora against its peers on simulated data (p = 5 covariates, m = 10
# basis functions for the direct native fits), in one process, interleaved: every
# round times each method once, and the table reports medians over rounds.
#
#   Rscript bench/run.R [quick|full]
#
# quick: n = 1e3, 1e4, 1e5 (about 3 minutes); full: also n = 1e6 (about 30 minutes,
# most of it in the flexible-baseline peers).
# Run from the package root with velmora installed (R_LIBS=...). One BLAS thread:
# OPENBLAS_NUM_THREADS=1 is set below before any BLAS call when it is not set already.
#
# Rows:
#   coxph_tovar/pass   native routine, (time at max_iter 25 - time at 5) / 20, tol 0
#   coxph_tovar/fit    native routine from beta = 0, theta = 1 to convergence
#   plain_r/pass, plain_r/fit   the same two for the vectorised R version (plain_r.R)
#   velmora            velmora() end to end (automatic smoothing, variances), when the
#                      package has it
#   coxph, coxph+basehaz, mgcv_gam (cox.ph with s(x1)), flexsurvspline, pstpm2 (when
#                      installed; see install.R)
# Columns: median and minimum seconds, rounds, bytes allocated (bench::mark mem_alloc),
# peak heap growth during one call (gc "max used" minus the heap before the call; see
# peak_heap()), for velmora at n >= 1e5 also the live-data peak (the
# same with a collection every 100 allocations), the bytes the native routine itself
# holds for that problem (inputs, work arrays and post-fit score matrices, see
# native_bytes() in data.R) and the ratios of the peaks to it, passes of
# the native loop (summed over all native calls for velmora), native calls, and
# velmora's median over the row's median.
# Writes bench/results/run-<mode>-<blas>.csv.

if (!nzchar(Sys.getenv("OPENBLAS_NUM_THREADS"))) Sys.setenv(OPENBLAS_NUM_THREADS = "1")
bench_dir <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
})
source(file.path(bench_dir, "data.R"))
source(file.path(bench_dir, "plain_r.R"))
source(file.path(bench_dir, "probe.R"))
source(file.path(bench_dir, "native_efficiency.R"))
suppressPackageStartupMessages({
  library(survival)
  library(velmora)
})
if (!requireNamespace("bench", quietly = TRUE)) stop("install bench first: Rscript bench/install.R")

mode <- commandArgs(TRUE)[1]
if (is.na(mode)) mode <- "quick"
mode <- match.arg(mode, c("quick", "full"))
ns <- if (mode == "quick") c(1e3, 1e4, 1e5) else c(1e3, 1e4, 1e5, 1e6)
# Rounds per n. A method whose first run took longer than long_run seconds is not
# repeated (rounds = 1 in the table); bytes allocated are measured only for methods
# whose first run took at most mem_budget seconds.
rounds_for <- function(n) if (n <= 1e3) 7L else if (n <= 1e4) 5L else 3L
long_run <- if (mode == "quick") 2 else 20
mem_budget <- if (mode == "quick") 2 else 60
# A method whose time, extrapolated linearly in n from the previous size, exceeds this
# is skipped at the larger size with a message.
budget <- if (mode == "quick") 12 else 900

has_velmora <- exists("velmora", envir = asNamespace("velmora"), inherits = FALSE)
velmora_fun <- if (has_velmora) get("velmora", envir = asNamespace("velmora"))
if (!has_velmora) message("velmora() is not in this build of the package: its rows are skipped")
peers <- c(flexsurv = "flexsurvspline", rstpm2 = "pstpm2")
for (pkg in names(peers)) {
  if (!requireNamespace(pkg, quietly = TRUE))
    message(pkg, " is not installed (see bench/install.R): ", peers[[pkg]], " is skipped")
}

rhs <- "x1 + x2 + x3 + x4 + x5"
f_surv <- stats::as.formula(paste("Surv(time, status) ~", rhs))
f_gam <- time ~ s(x1) + x2 + x3 + x4 + x5

# The methods: each returns a function of the data (d) and native inputs (inp) that
# runs one call and returns list(passes, calls, m), where known.
methods_for <- function(n) {
  ms <- list()
  k1 <- 5L
  k2 <- 25L
  ms[["coxph_tovar/k5"]] <- function(d, inp) {
    native_fit(inp, max_iter = k1, tol = 0)
    list(passes = k1, calls = 1, m = inp$m)
  }
  ms[["coxph_tovar/k25"]] <- function(d, inp) {
    native_fit(inp, max_iter = k2, tol = 0)
    list(passes = k2, calls = 1, m = inp$m)
  }
  ms[["coxph_tovar/fit"]] <- function(d, inp) {
    r <- native_fit(inp)
    list(passes = r$iter + 1L, calls = 1, m = inp$m)
  }
  plain <- function(max_iter, tol) function(d, inp) {
    r <- plain_r_fit(inp$status, inp$X, inp$xbar, inp$R, inp$psi, inp$Psi, rep(0, inp$p),
                     rep(1, inp$m), bench_controls$lambda, bench_controls$step_div, tol,
                     bench_controls$theta_min, max_iter)
    list(passes = r$passes, calls = NA, m = inp$m)
  }
  ms[["plain_r/k5"]] <- plain(k1, 0)
  ms[["plain_r/k25"]] <- plain(k2, 0)
  ms[["plain_r/fit"]] <- plain(10000L, bench_controls$tol)
  if (has_velmora) {
    ms[["velmora"]] <- function(d, inp) {
      fit <- NULL
      cnt <- count_native(function() fit <<- velmora_fun(f_surv, data = d))
      list(passes = cnt[["passes"]], calls = cnt[["calls"]],
           m = ncol(fit$native$matrices$H) - inp$p, fit = fit)
    }
  }
  ms[["coxph"]] <- function(d, inp) {
    coxph(f_surv, data = d)
    list()
  }
  ms[["coxph+basehaz"]] <- function(d, inp) {
    basehaz(coxph(f_surv, data = d))
    list()
  }
  ms[["mgcv_gam"]] <- function(d, inp) {
    mgcv::gam(f_gam, family = mgcv::cox.ph(), weights = status, data = d)
    list()
  }
  if (requireNamespace("flexsurv", quietly = TRUE)) {
    ms[["flexsurvspline"]] <- function(d, inp) {
      flexsurv::flexsurvspline(f_surv, data = d, k = 3, scale = "hazard")
      list()
    }
  }
  if (requireNamespace("rstpm2", quietly = TRUE)) {
    # pstpm2 re-evaluates its call as gsm(...), which must be found on the search path.
    suppressPackageStartupMessages(require("rstpm2", character.only = TRUE))
    ms[["pstpm2"]] <- function(d, inp) {
      rstpm2::pstpm2(f_surv, data = d)
      list()
    }
  }
  ms
}

heap_bytes <- function(g, col) sum(g[, col] * c(56, 8))  # Ncells, Vcells

# Peak growth of R's heap during fun(): gc "max used" after the call minus "used"
# before it. "Max used" follows the heap at its largest, garbage not yet collected
# included: the heap R really held, which depends on when it collected. With
# gc_every > 0 a collection runs every gc_every allocations (gctorture2), which leaves
# little garbage: close to the peak of live data.
peak_heap <- function(fun, gc_every = 0L) {
  gc()
  g0 <- gc(reset = TRUE)
  if (gc_every > 0L) {
    gctorture2(gc_every)
    on.exit(gctorture2(0L))
  }
  fun()
  if (gc_every > 0L) gctorture2(0L)
  g1 <- gc()
  heap_bytes(g1, "max used") - heap_bytes(g0, "used")
}

# The first run of a method, timed (bench::mark) under peak_heap(): its result
# (passes, calls, m), its time and heap peak. Then, when that run took at most
# mem_budget seconds, a run under memory profiling for the bytes allocated (the
# profiler slows allocation-heavy code several times, so it is never timed); and for
# live_methods at n >= live_from a run with frequent collections for the live-data
# peak (at smaller n the heap is dominated by R's fixed collection threshold anyway).
live_methods <- c("velmora")
live_from <- 1e5
first_run <- function(nm, fun, d, inp) {
  info <- NULL
  t <- NULL
  peak <- peak_heap(function() t <<- timed_run(function(d, inp) info <<- fun(d, inp), d, inp))
  alloc <- if (t <= mem_budget) {
    as.numeric(bench::mark(fun(d, inp), iterations = 1, check = FALSE, memory = TRUE,
                           filter_gc = FALSE)$mem_alloc)
  } else NA_real_
  live <- if (nm %in% live_methods && nrow(d) >= live_from) peak_heap(function() fun(d, inp), 100L) else NA_real_
  list(info = info, time = t, mem_alloc = alloc, peak = peak, live = live)
}

timed_run <- function(fun, d, inp) {
  bm <- bench::mark(fun(d, inp), iterations = 1, check = FALSE, memory = FALSE,
                    filter_gc = FALSE, time_unit = "s")
  as.numeric(bm$median)
}

blas <- local({
  b <- extSoftVersion()[["BLAS"]]
  if (grepl("openblas", b, ignore.case = TRUE)) "openblas" else if (grepl("/blas/", b)) "reference" else basename(b)
})
message(sprintf("mode %s, BLAS %s (%s thread), R %s", mode, blas,
                Sys.getenv("OPENBLAS_NUM_THREADS"), getRversion()))

rows <- list()
last_time <- list()
for (n in ns) {
  d <- bench_data(n)
  inp <- native_inputs(d)
  ms <- methods_for(n)
  # Skip what the previous size says would exceed the budget.
  for (nm in names(ms)) {
    prev <- last_time[[nm]]
    if (!is.null(prev) && prev$time * n / prev$n > budget) {
      message(sprintf("%s skipped at n = %g: about %.0f s expected (budget %g s)", nm, n,
                      prev$time * n / prev$n, budget))
      ms[[nm]] <- NULL
    }
  }
  rounds <- rounds_for(n)
  mem <- list()
  times <- setNames(vector("list", length(ms)), names(ms))
  spent <- setNames(numeric(length(ms)), names(ms))
  for (nm in names(ms)) {
    spent[[nm]] <- system.time(mem[[nm]] <- first_run(nm, ms[[nm]], d, inp))[["elapsed"]]
  }
  # The per-pass pair is repeated together, so that their difference is not lost to
  # one of them being run only once.
  single <- function(nm) {
    pair <- if (grepl("/k(5|25)$", nm)) paste0(sub("/k(5|25)$", "", nm), c("/k5", "/k25")) else nm
    any(vapply(pair, function(q) !is.null(mem[[q]]) && mem[[q]]$time > long_run, TRUE))
  }
  for (nm in names(ms)) times[[nm]] <- mem[[nm]]$time
  for (r in seq_len(rounds - 1L)) {
    for (nm in names(ms)) {
      if (single(nm)) next
      spent[[nm]] <- spent[[nm]] + system.time(
        times[[nm]] <- c(times[[nm]], timed_run(ms[[nm]], d, inp)))[["elapsed"]]
    }
  }
  for (nm in names(ms)) {
    info <- mem[[nm]]$info
    m_used <- if (is.null(info$m)) inp$m else info$m
    nb <- native_bytes(n, inp$p, m_used)[["total"]]
    rows[[length(rows) + 1L]] <- data.frame(
      n = n, method = nm, rounds = length(times[[nm]]),
      median_s = stats::median(times[[nm]]), min_s = min(times[[nm]]),
      mem_alloc_bytes = mem[[nm]]$mem_alloc, peak_bytes = mem[[nm]]$peak,
      live_peak_bytes = mem[[nm]]$live, native_bytes = nb,
      peak_over_native = mem[[nm]]$peak / nb, live_over_native = mem[[nm]]$live / nb,
      passes = if (is.null(info$passes)) NA_real_ else info$passes,
      native_calls = if (is.null(info$calls)) NA_real_ else info$calls,
      m = m_used, stringsAsFactors = FALSE)
    last_time[[nm]] <- list(n = n, time = stats::median(times[[nm]]))
  }
  message(sprintf("n = %g done; seconds spent: %s", n,
                  paste(sprintf("%s %.1f", names(spent), spent), collapse = ", ")))
}
tab <- do.call(rbind, rows)

# Per-pass rows from the two max_iter settings.
per_pass <- function(tab, prefix) {
  out <- list()
  for (n in unique(tab$n)) {
    a <- tab[tab$n == n & tab$method == paste0(prefix, "/k5"), ]
    b <- tab[tab$n == n & tab$method == paste0(prefix, "/k25"), ]
    if (nrow(a) && nrow(b)) {
      row <- b
      row$method <- paste0(prefix, "/pass")
      row$median_s <- (b$median_s - a$median_s) / 20
      row$min_s <- (b$min_s - a$min_s) / 20
      row$mem_alloc_bytes <- (b$mem_alloc_bytes - a$mem_alloc_bytes) / 20
      row$passes <- 1
      # The peaks are those of whole calls, not of a pass.
      row[, c("peak_bytes", "live_peak_bytes", "peak_over_native", "live_over_native")] <- NA
      out[[length(out) + 1L]] <- row
    }
  }
  do.call(rbind, out)
}
tab <- rbind(tab, per_pass(tab, "coxph_tovar"), per_pass(tab, "plain_r"))
tab <- tab[!grepl("/k(5|25)$", tab$method), ]
tab$velmora_over <- NA_real_
for (n in unique(tab$n)) {
  v <- tab$median_s[tab$n == n & tab$method == "velmora"]
  if (length(v)) tab$velmora_over[tab$n == n] <- v / tab$median_s[tab$n == n]
}
order_m <- c("velmora", "coxph", "coxph+basehaz", "mgcv_gam", "flexsurvspline", "pstpm2",
             "coxph_tovar/fit", "coxph_tovar/pass", "plain_r/fit", "plain_r/pass")
tab <- tab[order(tab$n, match(tab$method, order_m)), ]
tab$mode <- mode
tab$blas <- blas
tab$commit <- Sys.getenv("BENCH_COMMIT", NA_character_)
rownames(tab) <- NULL

dir.create(file.path(bench_dir, "results"), showWarnings = FALSE)
out_file <- file.path(bench_dir, "results", sprintf("run-%s-%s.csv", mode, blas))
utils::write.csv(tab, out_file, row.names = FALSE)

show <- data.frame(
  n = format(tab$n, scientific = TRUE), method = tab$method,
  median = ifelse(tab$median_s < 1, sprintf("%.1f ms", 1e3 * tab$median_s),
                  sprintf("%.2f s", tab$median_s)),
  rounds = tab$rounds, passes = tab$passes, calls = tab$native_calls,
  alloc_MB = round(tab$mem_alloc_bytes / 2^20, 1),
  peak_MB = round(tab$peak_bytes / 2^20, 1),
  peak_native = round(tab$peak_over_native, 2),
  live_native = round(tab$live_over_native, 2),
  velmora_over = round(tab$velmora_over, 2))
options(width = 200)
print(show, row.names = FALSE)
message("written ", out_file)

# Native efficiency at the largest size of the mode: per pass against the floor of its
# own BLAS calls and loops, and against the plain R pass (native_efficiency.R).
n_eff <- if (mode == "quick") 1e5 else 1e6
eff <- native_efficiency(n_eff, rounds = if (mode == "quick") 3L else 5L)
eff_file <- file.path(bench_dir, "results", sprintf("native-efficiency-%s-%s.csv", mode, blas))
utils::write.csv(merge(eff$detail, eff$summary[, c("blas", "n")]), eff_file, row.names = FALSE)
cat("\nNative pass at n =", format(n_eff, scientific = TRUE), "(ms):\n")
print(eff$summary[, c("blas", "native_pass_ms", "floor_pass_ms", "blas_calls_ms", "loops_ms",
                      "native_over_floor", "plain_pass_ms", "native_over_plain",
                      "extra_evals")], row.names = FALSE, digits = 3)
message("written ", eff_file)
