# Two builds of velmora on the same data, in fresh processes that alternate between the
# builds: each process fits the data of bench/data.R (p = 5, `strata` strata as in
# engine-speed.R) once to warm up, then times velmora() and coxph() in turns, each after
# a garbage collection, for `rounds` rounds (with the collector's time of each velmora()
# call), and then three velmora() fits back to back without a collection between them.
# Prints, per build, the medians of velmora's and coxph's times, the median and
# quartiles of the per-round ratios, the collector's time per fit in both protocols.
#
#   Rscript bench/build-compare.R LIB_A LIB_B [n] [seed] [processes] [rounds] [strata]
#
# LIB_A and LIB_B are libraries holding a velmora build each (R_LIBS of the processes).
# Defaults: n = 1e5, seed 1, 3 processes per build, 5 rounds, 1 stratum. One BLAS
# thread, one engine thread. Run from the package root.

bench_dir <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
})
args <- commandArgs(TRUE)

if (identical(args[1], "one-process")) {
  Sys.setenv(OPENBLAS_NUM_THREADS = "1")
  source(file.path(bench_dir, "data.R"))
  suppressPackageStartupMessages({
    library(survival)
    library(velmora)
  })
  a <- as.numeric(args[-1])
  n <- a[1]; seed <- a[2]; rounds <- a[3]; strata <- a[4]
  d <- bench_data(n, 5, seed)
  rhs <- "x1 + x2 + x3 + x4 + x5"
  if (strata > 1) {
    d$g <- rep_len(seq_len(strata), n)
    d$time <- d$time * (1 + (d$g %% 3) / 4)
    rhs <- paste(rhs, "+ strata(g)")
  }
  f <- stats::as.formula(paste("Surv(time, status) ~", rhs))
  invisible(velmora(f, data = d))
  invisible(coxph(f, data = d))
  clock <- function() as.numeric(bench::hires_time())
  for (r in seq_len(rounds)) {
    invisible(gc(FALSE))
    g0 <- gc.time()[1]
    t0 <- clock()
    fit <- velmora(f, data = d)
    t1 <- clock()
    g1 <- gc.time()[1]
    fit <- NULL
    invisible(gc(FALSE))
    t2 <- clock()
    cf <- coxph(f, data = d)
    t3 <- clock()
    cat(sprintf("ROUND %.5f %.5f %.4f\n", t1 - t0, t3 - t2, g1 - g0))
  }
  g0 <- gc.time()[1]
  t0 <- clock()
  for (i in 1:3) fit <- velmora(f, data = d)
  cat(sprintf("BACK %.5f %.4f\n", (clock() - t0) / 3, (gc.time()[1] - g0) / 3))
  quit(save = "no")
}

if (length(args) < 2) stop("usage: build-compare.R LIB_A LIB_B [n] [seed] [processes] [rounds] [strata]")
libs <- args[1:2]
opt <- function(i, default) if (length(args) >= i) as.numeric(args[i]) else default
n <- opt(3, 1e5)
seed <- opt(4, 1)
procs <- opt(5, 3)
rounds <- opt(6, 5)
strata <- opt(7, 1)
script <- file.path(bench_dir, "build-compare.R")
runs <- list()
for (i in seq_len(procs)) {
  for (lib in libs) {
    out <- system2(file.path(R.home("bin"), "Rscript"),
                   c(shQuote(script), "one-process", n, seed, rounds, strata),
                   stdout = TRUE, env = paste0("R_LIBS=", lib))
    runs[[length(runs) + 1L]] <- list(lib = lib, out = out)
  }
}
field <- function(lines, tag) {
  v <- strsplit(sub(paste0("^", tag, " "), "", grep(paste0("^", tag, " "), lines,
                                                   value = TRUE)), " ")
  do.call(rbind, lapply(v, as.numeric))
}
for (lib in libs) {
  out <- unlist(lapply(Filter(function(r) r$lib == lib, runs), `[[`, "out"))
  r <- field(out, "ROUND")
  b <- field(out, "BACK")
  ratio <- r[, 1] / r[, 2]
  cat(sprintf(paste0("%s: n = %g, seed %g, strata %g, %d rounds: velmora %.4f s, coxph %.4f s,",
                     " ratio %.3f (quartiles %.3f-%.3f), collection %.4f s a fit; back to",
                     " back %.4f s a fit, collection %.4f s\n"),
              lib, n, seed, strata, nrow(r), median(r[, 1]), median(r[, 2]), median(ratio),
              stats::quantile(ratio, 0.25), stats::quantile(ratio, 0.75), median(r[, 3]),
              median(b[, 1]), median(b[, 2])))
}
