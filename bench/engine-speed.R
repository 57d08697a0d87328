# Speed of velmora() with the compiled estimation engine, as ratios to survival's
# coxph on the same data, in one process: every round times velmora once, coxph once
# and each peer once (interleaved), and the table reports the medians over rounds and
# the median of the per-round ratios to coxph. Peak memory: for a few cases, a fresh
# R process per case fits once and reports per row (a) R's heap peak during the call
# (gc "max used", reset before the call, minus the heap in use before it) and (b) the
# growth of the resident set (VmHWM after the call, its mark reset just before, minus
# VmRSS before), next to the arrays the fit needs (see bench/README.md).
#
#   Rscript bench/engine-speed.R [quick|full|strata|small|size|large|shapes] [speed|memory|both]
#
# shapes: df = 30 with p = 1 and 20, df = 25, two strata at 10^5 and 2 x 10^5 rows and
# 1000 strata of 50 and 100 rows, each on data of its own seed (speed only, about 4
# minutes): the basis-size and strata rows on other data than the seed-1 sets above.
# large: only n = 1e5 and 1e6 (p = 5, the default basis) on 1 thread and the
# BENCH_THREADS counts, more rounds (9 and 3), and their memory cases (about 6
# minutes), for comparing two builds one after the other.
# size: only the rows of the basis size and of two strata at n = 1e5 (the default basis,
# df = 5/10/20/30, 2 strata with the default basis and with df = 30; speed only, about
# 2 minutes), for comparing two builds one after the other.
# small: only the rows n = 1e2, 1e3 and 1e4 (p = 5, with the peers; about 3 minutes
# with `speed`).
# strata: only the strata rows, 1, 2 and 10 strata at n = 1e5 and 100 and 1000 strata
# of 100 rows each, speed and memory (about 5 minutes).
# quick: n = 1e2 ... 1e5, the p / df / strata rows at 1e4 or 1e5, threads 1/2/4 at
# 1e5, peers up to 1e4 (about 10 minutes); full: also n = 1e6 with threads 1/2/4 and
# the peers at 1e5 (coxph + basehaz and mgcv also at 1e6). Run from the package root
# with velmora installed (R_LIBS=...). One BLAS thread; the thread counts beside 1
# come from BENCH_THREADS (default "2,4"). Writes bench/results/engine-speed-<mode>.csv
# (engine-speed-<mode><label>.csv with BENCH_LABEL=<label>) and
# bench/results/engine-memory-<mode><label>.csv.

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
args <- commandArgs(TRUE)

# Simulated data with `strata` strata of equal size (baseline scale differing by
# stratum).
strata_data <- function(n, p, strata, seed = 1) {
  d <- bench_data(n, p, seed)
  if (strata > 1) {
    d$g <- rep_len(seq_len(strata), n)
    d$time <- d$time * (1 + (d$g %% 3) / 4)
  }
  d
}

case_formula <- function(p, strata) {
  rhs <- paste(paste0("x", seq_len(p)), collapse = " + ")
  if (strata > 1) rhs <- paste(rhs, "+ strata(g)")
  stats::as.formula(paste("Surv(time, status) ~", rhs))
}

# ---- memory of one fit in this (fresh) process -------------------------------------
# Called as: engine-speed.R memory-case n p df strata threads
if (identical(args[1], "memory-case")) {
  a <- suppressWarnings(as.numeric(args[-1]))
  n <- a[1]; p <- a[2]; df <- if (is.na(a[3])) NULL else a[3]; strata <- a[4]
  f <- case_formula(p, strata)
  ctl <- velmora_control(threads = a[5])
  # first-call costs (lazy loading, byte compilation) out of the measurement: the same
  # model once on a small data set (40 rows a stratum: enough events for each)
  small <- strata_data(max(2000, 40 * strata), p, strata, seed = 2)
  invisible(suppressWarnings(velmora(f, data = small, df = df, control = ctl)))
  rm(small)
  d <- strata_data(n, p, strata)
  status_kb <- function(field) {
    x <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", x)) * 1024
  }
  invisible(gc(reset = TRUE))
  g0 <- gc()
  before <- sum(g0[, 2])
  rss0 <- status_kb("VmRSS")
  cat("5", file = "/proc/self/clear_refs")  # resets VmHWM to the current resident set
  fit <- velmora(f, data = d, df = df, control = ctl)
  hwm <- status_kb("VmHWM")
  g1 <- gc()
  heap <- (sum(g1[, 6]) - before) * 2^20
  # the vector heap alone (the cons cells' part is the garbage of the per-stratum R
  # steps up to the collector's threshold, which the packages loaded set)
  vheap <- (g1[2L, 6L] - g0[2L, 2L]) * 2^20
  k <- max(lengths(fit$basis$cols))
  m <- length(fit$theta)
  module <- p >= 1 && strata <= 2  # the final fit runs in the compiled module
  # the estimation engine's storage: what one call of it allocates (its work arrays, the
  # band copies of the basis rows, the chunks' partial sums, its result), the largest
  # call of a second fit of the same data, recorded by Rprofmem()
  engine_b <- NA_real_
  if (capabilities("profmem")) {
    log_file <- tempfile()
    Rprofmem(log_file, threshold = 0)
    fit2 <- velmora(f, data = d, df = df, control = ctl)
    Rprofmem(NULL)
    lines <- grep("^[0-9]+ :", readLines(log_file), value = TRUE)
    in_engine <- grepl('^[0-9]+ :"native_engine"', lines)
    # the allocations of one call come one after the other in the record
    call_id <- cumsum(c(TRUE, in_engine[-1L] != in_engine[-length(in_engine)]))
    bytes <- as.numeric(sub(" :.*", "", lines))
    engine_b <- if (any(in_engine)) {
      max(tapply(bytes[in_engine], call_id[in_engine], sum)) / n
    } else {
      0
    }
    fit2 <- NULL
  }
  # the arrays of the fit, bytes per row: the design, time and status (and the strata),
  # the basis and its integral, the per-row vectors the result keeps (y, linear
  # predictors, cumulative hazards, residuals) and, where it runs, the working arrays
  # of the compiled module's final fit (exp(eta), h0, H0, H0 exp(eta), residuals,
  # status, the risk-weighted design, and psi / h0, which then holds the per-row scores:
  # n (p + m + p + 6) doubles), or else the engine's storage in its last pass; the
  # engine's estimate before the final fit needs its own storage, so the larger of the
  # two is counted
  data_b <- 8 * p + 8 + 4 + if (strata > 1) 4 else 0
  # (the compiled module reads the block-diagonal basis of two strata, m columns)
  basis_b <- 16 * if (module) m else k
  result_b <- 16 + 3 * 8
  module_b <- if (module) 8 * ((p + m) + p + 6) else 0
  need <- data_b + basis_b + result_b + max(module_b, engine_b, na.rm = TRUE)
  cat(sprintf("MEMORY %g %g %s %g %g %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.2f\n", n,
              p, if (is.null(df)) "NA" else df, strata, a[5], heap / n, (hwm - rss0) / n,
              data_b + basis_b + result_b, module_b, engine_b, need, heap / n / need,
              vheap / n, vheap / n / need))
  quit(save = "no")
}

mode <- if (length(args) >= 1) args[1] else "quick"
mode <- match.arg(mode, c("quick", "full", "strata", "small", "size", "large", "shapes"))
what <- if (length(args) >= 2) args[2] else "both"
what <- match.arg(what, c("both", "speed", "memory"))
if (mode %in% c("size", "shapes")) what <- "speed"
threads <- c(1L, as.integer(strsplit(Sys.getenv("BENCH_THREADS", "2,4"), ",")[[1]]))

rounds_for <- function(n) {
  if (n <= 1e3) 21L else if (n <= 1e4) 9L else if (mode == "large") {
    if (n <= 1e5) 9L else 3L
  } else if (n <= 1e5) 5L else 2L
}

# Peers on the same data (the covariates of the case, no strata): each returns a
# function that fits once. Their largest n is where they still fit in seconds.
peer_fits <- function(d, f, n) {
  out <- list()
  out$coxph_basehaz <- function() survival::basehaz(coxph(f, data = d))
  if (requireNamespace("mgcv", quietly = TRUE)) {
    rhs <- paste(attr(stats::terms(f), "term.labels"), collapse = " + ")
    gf <- stats::as.formula(paste("time ~", rhs))
    out$mgcv_coxph <- function() mgcv::gam(gf, family = mgcv::cox.ph(), data = d,
                                           weights = d$status)
  }
  if (n <= peer_max && requireNamespace("rstpm2", quietly = TRUE)) {
    # stpm2 calls some of its own functions unqualified: attached, as in baseline-sim.R
    suppressPackageStartupMessages(library(rstpm2))
    out$stpm2_df4 <- function() rstpm2::stpm2(f, data = d, df = 4)
  }
  if (n <= peer_max && requireNamespace("survPen", quietly = TRUE)) {
    sf <- stats::as.formula(paste("~ smf(time) +",
                                  paste(attr(stats::terms(f), "term.labels"),
                                        collapse = " + ")))
    out$survPen <- function() survPen::survPen(sf, data = d, t1 = time, event = status)
  }
  if (n <= peer_max && requireNamespace("flexsurv", quietly = TRUE)) {
    out$flexsurvspline <- function() flexsurv::flexsurvspline(f, data = d, k = 3,
                                                              scale = "hazard")
  }
  out
}
peer_max <- if (mode == "full") 1e5 else 1e4

# Seconds of one call of f(), after a garbage collection as system.time() does, on a
# microsecond clock (system.time() reads milliseconds, a quarter of a fit at n = 100).
elapsed <- function(f) {
  invisible(gc(FALSE))
  t0 <- bench::hires_time()
  f()
  as.numeric(bench::hires_time() - t0)
}

run_case <- function(n, p = 5, df = NULL, strata = 1, threads = 1, peers = FALSE,
                     seed = 1) {
  d <- strata_data(n, p, strata, seed)
  f <- case_formula(p, strata)
  # survfit() behind basehaz() finds the data where the formula was made
  environment(f) <- environment()
  ctl <- velmora_control(threads = threads)
  fits <- list(velmora = function() velmora(f, data = d, df = df, control = ctl),
               coxph = function() coxph(f, data = d))
  if (peers) fits <- c(fits, peer_fits(d, f, n))
  # warm-up (first-call costs): velmora and coxph always, a peer at small n only (its
  # package is loaded there; at large n a second fit would cost minutes)
  for (j in seq_along(fits)) if (j <= 2 || n <= 1e3) invisible(fits[[j]]())
  R <- rounds_for(n)
  # a peer slower than a second in the first round is timed in that round only
  tm <- matrix(NA_real_, R, length(fits), dimnames = list(NULL, names(fits)))
  for (r in seq_len(R)) {
    for (j in seq_along(fits)) {
      if (r > 1 && j > 2 && tm[1, j] > 1) next
      tm[r, j] <- elapsed(fits[[j]])
    }
  }
  med <- apply(tm, 2, stats::median, na.rm = TRUE)
  ratio <- median(tm[, "velmora"] / pmax(tm[, "coxph"], 1e-4))
  row <- data.frame(n = n, p = p, df = if (is.null(df)) NA else df, strata = strata,
                    threads = threads, rounds = R, velmora = med[["velmora"]],
                    coxph = med[["coxph"]], ratio = ratio)
  if (seed != 1) row$seed <- seed
  for (nm in setdiff(names(fits), c("velmora", "coxph"))) row[[nm]] <- med[[nm]] / med[["coxph"]]
  row
}

# rbind() of data frames whose columns differ (the peers of a row), NA where missing
bind_rows <- function(a, b) {
  if (is.null(a)) return(b)
  for (nm in setdiff(names(b), names(a))) a[[nm]] <- NA_real_
  for (nm in setdiff(names(a), names(b))) b[[nm]] <- NA_real_
  rbind(a, b[names(a)])
}

dir.create(file.path(bench_dir, "results"), showWarnings = FALSE)

if (what != "memory") {
  cases <- list()
  add <- function(...) cases[[length(cases) + 1]] <<- list(...)
  ns <- if (mode == "quick") c(1e2, 1e3, 1e4, 1e5) else c(1e2, 1e3, 1e4, 1e5, 1e6)
  if (mode %in% c("strata", "size", "large", "shapes")) ns <- numeric(0)
  if (mode == "small") ns <- c(1e2, 1e3, 1e4)
  if (mode == "size") {
    add(n = 1e5)
    for (df in c(5, 10, 20, 30)) add(n = 1e5, df = df)
    add(n = 1e5, strata = 2)
    add(n = 1e5, df = 30, strata = 2)
  }
  if (mode == "large") for (n in c(1e5, 1e6)) for (th in threads) add(n = n, threads = th)
  if (mode == "shapes") {
    add(n = 1e5, p = 1, df = 30, seed = 2)
    add(n = 1e5, p = 20, df = 30, seed = 3)
    add(n = 1e5, df = 25, seed = 4)
    add(n = 1e5, strata = 2, seed = 5)
    add(n = 2e5, strata = 2, seed = 6)
    add(n = 5e4, strata = 1000, seed = 7)
    add(n = 1e5, strata = 1000, seed = 8)
  }
  for (n in ns) add(n = n, peers = n <= 1e5 || mode == "full")
  if (!mode %in% c("strata", "small", "size", "large", "shapes")) {
    for (p in c(1, 20, 50)) add(n = 1e4, p = p)
    for (p in c(1, 20, 50)) add(n = 1e5, p = p)
    for (df in c(5, 10, 20, 30)) add(n = 1e5, df = df)
  }
  # strata of equal size; 1000 strata of 100 rows have 46 to 70 events each
  if (mode == "strata") add(n = 1e5)
  if (!mode %in% c("small", "size", "large", "shapes")) {
    for (s in c(2, 10)) add(n = 1e5, strata = s)
    add(n = 1e4, strata = 100)
    add(n = 1e5, strata = 1000)
  }
  if (!mode %in% c("strata", "small", "size", "large", "shapes")) {
    for (th in setdiff(threads, 1L)) add(n = 1e5, threads = th)
    if (mode == "full") for (th in setdiff(threads, 1L)) add(n = 1e6, threads = th)
  }
  out <- NULL
  for (cs in cases) {
    row <- do.call(run_case, cs)
    print(row, row.names = FALSE, digits = 3)
    out <- bind_rows(out, row)
  }
  utils::write.csv(out, file.path(bench_dir, "results", paste0("engine-speed-", mode,
                                                              Sys.getenv("BENCH_LABEL"),
                                                              ".csv")), row.names = FALSE)
  print(out, row.names = FALSE, digits = 3)
}

if (what != "speed") {
  # one fresh process per case
  mcases <- list(c(1e4, 5, NA, 1, 1), c(1e5, 5, NA, 1, 1), c(1e5, 1, NA, 1, 1),
                 c(1e5, 50, NA, 1, 1), c(1e5, 5, 30, 1, 1), c(1e5, 5, NA, 10, 1),
                 c(1e5, 5, NA, 1, 4))
  if (mode == "full") mcases <- c(mcases, list(c(1e6, 5, NA, 1, 1), c(1e6, 5, NA, 1, 4)))
  # memory per row against the number of strata
  strata_cases <- list(c(1e5, 5, NA, 1, 1), c(1e5, 5, NA, 2, 1), c(1e5, 5, NA, 10, 1),
                       c(1e4, 5, NA, 100, 1), c(1e5, 5, NA, 1000, 1))
  mcases <- if (mode == "strata") strata_cases else c(mcases, strata_cases[c(2, 4, 5)])
  if (mode == "large") {
    mcases <- list(c(1e5, 5, NA, 1, 1), c(1e5, 5, NA, 1, 4), c(1e6, 5, NA, 1, 1),
                   c(1e6, 5, NA, 1, 4))
  }
  script <- file.path(bench_dir, "engine-speed.R")
  rows <- lapply(mcases, function(a) {
    res <- system2(file.path(R.home("bin"), "Rscript"),
                   c(shQuote(script), "memory-case", a), stdout = TRUE)
    v <- strsplit(sub("^MEMORY ", "", grep("^MEMORY ", res, value = TRUE)), " ")[[1]]
    v <- as.numeric(v)
    data.frame(n = v[1], p = v[2], df = v[3], strata = v[4], threads = v[5],
               heap_bytes_per_row = v[6], rss_bytes_per_row = v[7],
               arrays_bytes_per_row = v[8], module_bytes_per_row = v[9],
               engine_bytes_per_row = v[10], needed_bytes_per_row = v[11],
               heap_over_needed = v[12], vector_heap_bytes_per_row = v[13],
               vector_heap_over_needed = v[14])
  })
  mem <- do.call(rbind, rows)
  utils::write.csv(mem, file.path(bench_dir, "results",
                                  paste0("engine-memory-", mode, Sys.getenv("BENCH_LABEL"),
                                         ".csv")), row.names = FALSE)
  print(mem, row.names = FALSE, digits = 3)
}
