# Fit time of two builds of velmora side by side, as ratios to coxph on the same data,
# with the joint solves of the smoothing search on all rows. Each round starts one R
# process per build, in turn; a process fits the case once to warm up, then times
# velmora() and coxph() alternately `fits` times and reports the median of its
# per-fit ratios, the joint solves and the chosen kappa. The table gives the medians
# over rounds. One BLAS thread, one engine thread.
#
#   Rscript bench/search-speed.R LIB_A LIB_B [rounds] [cases]
#
# cases: "seeds" (bench/data.R p = 5 at n = 1e5, seeds 1-3), "large" (those and the
# basis-size and two-strata rows of engine-speed.R's `size` at 1e5), "huge" (n = 1e6,
# seeds 1-3), "small" (n = 1e2, 1e3, 1e4, seeds 1-3), or several joined by commas.
# Writes results/search-speed-<cases>-<basename of LIB_B>.csv.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- if (length(script)) dirname(normalizePath(script[1L])) else "bench"
args <- commandArgs(trailingOnly = TRUE)

if (identical(args[1L], "worker")) {
  # worker: n p seed df strata fits
  if (!nzchar(Sys.getenv("OPENBLAS_NUM_THREADS"))) Sys.setenv(OPENBLAS_NUM_THREADS = "1")
  source(file.path(bench_dir, "data.R"))
  suppressPackageStartupMessages({library(survival); library(velmora)})
  a <- as.numeric(args[-1L])
  n <- a[1L]; p <- a[2L]; seed <- a[3L]; df <- if (a[4L] > 0) a[4L]; strata <- a[5L]
  fits <- a[6L]
  d <- bench_data(n, p, seed)
  rhs <- paste(paste0("x", seq_len(p)), collapse = " + ")
  if (strata > 1) {
    d$g <- rep_len(seq_len(strata), n)
    d$time <- d$time * (1 + (d$g %% 3) / 4)
    rhs <- paste(rhs, "+ strata(g)")
  }
  f <- stats::as.formula(paste("Surv(time, status) ~", rhs))
  solves <- NA_integer_
  fit <- function() {
    withCallingHandlers(velmora(f, data = d, df = df), message = function(m) {
      s <- regmatches(conditionMessage(m), regexpr("[0-9]+(?= joint solves)",
                                                   conditionMessage(m), perl = TRUE))
      if (length(s)) solves <<- as.integer(s)
      invokeRestart("muffleMessage")
    })
  }
  options(velmora.trace = TRUE)
  v <- fit()
  invisible(coxph(f, data = d))
  tv <- tc <- numeric(fits)
  for (i in seq_len(fits)) {
    tv[i] <- system.time(fit())[[3]]
    tc[i] <- system.time(coxph(f, data = d))[[3]]
  }
  cat(sprintf("RESULT %.6g %.6g %.6g %d %.10g %.10g\n", stats::median(tv), stats::median(tc),
              stats::median(tv / tc), solves, v$kappa, v$loglik[length(v$loglik)]))
  quit(save = "no")
}

libs <- args[1:2]
rounds <- if (length(args) >= 3) as.integer(args[3L]) else 3L
which <- if (length(args) >= 4) strsplit(args[4L], ",")[[1L]] else "large"
case <- function(n, seed, df = 0, strata = 1, fits = 3)
  data.frame(n = n, p = 5, seed = seed, df = df, strata = strata, fits = fits)
cases <- do.call(rbind, c(
  if ("small" %in% which) lapply(c(1e2, 1e3, 1e4), function(n)
    do.call(rbind, lapply(1:3, function(s) case(n, s, fits = if (n < 1e4) 21 else 9)))),
  if ("seeds" %in% which) list(do.call(rbind, lapply(1:3, function(s) case(1e5, s)))),
  if ("large" %in% which) list(do.call(rbind, lapply(1:3, function(s) case(1e5, s))),
                               case(1e5, 1, df = 5), case(1e5, 1, df = 10),
                               case(1e5, 1, df = 20), case(1e5, 1, df = 30),
                               case(1e5, 1, strata = 2), case(1e5, 1, df = 30, strata = 2)),
  if ("huge" %in% which) list(do.call(rbind, lapply(1:3, function(s) case(1e6, s, fits = 1))))))
worker <- function(lib, cs) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(file.path(bench_dir, "search-speed.R"), "worker", cs$n, cs$p, cs$seed,
                   cs$df, cs$strata, cs$fits),
                 stdout = TRUE, env = c(paste0("R_LIBS=", lib), "OPENBLAS_NUM_THREADS=1",
                                        "OMP_NUM_THREADS=1"))
  r <- grep("^RESULT", out, value = TRUE)
  if (!length(r)) return(rep(NA_real_, 6))
  as.numeric(strsplit(r, " ")[[1L]][-1L])
}
rows <- list()
for (i in seq_len(nrow(cases))) {
  cs <- cases[i, ]
  res <- array(NA_real_, c(rounds, 2, 6))
  for (r in seq_len(rounds)) for (b in 1:2) res[r, b, ] <- worker(libs[b], cs)
  med <- apply(res, c(2, 3), stats::median, na.rm = TRUE)
  rows[[i]] <- data.frame(cs[c("n", "p", "seed", "df", "strata")], rounds = rounds,
                          a_velmora = med[1, 1], a_coxph = med[1, 2], a_ratio = med[1, 3],
                          a_solves = med[1, 4], b_velmora = med[2, 1], b_coxph = med[2, 2],
                          b_ratio = med[2, 3], b_solves = med[2, 4],
                          kappa_rel = med[2, 5] / med[1, 5] - 1,
                          loglik_diff = med[2, 6] - med[1, 6])
  print(rows[[i]], digits = 3, row.names = FALSE)
}
tab <- do.call(rbind, rows)
dir.create(file.path(bench_dir, "results"), showWarnings = FALSE)
utils::write.csv(tab, file.path(bench_dir, "results",
                                paste0("search-speed-", paste(which, collapse = "-"), "-",
                                       basename(libs[2L]), ".csv")),
                 row.names = FALSE)
print(tab, digits = 3, row.names = FALSE)
