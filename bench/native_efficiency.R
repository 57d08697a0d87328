# Per-pass time of the native fit against the floor set by its own fixed BLAS calls
# plus one streaming pass per elementwise loop (blas_floor.c), and against the same
# passes of the plain R version, all in one process and interleaved.
#
#   Rscript bench/native_efficiency.R [n] [rounds]
#
# Run it once per BLAS; the one in use is read from extSoftVersion(). OpenBLAS for this
# process only (see README.md):
#   OB=/usr/lib/x86_64-linux-gnu/openblas-pthread
#   LD_PRELOAD="$OB/libblas.so.3 $OB/liblapack.so.3" OPENBLAS_NUM_THREADS=1 \
#     Rscript bench/native_efficiency.R 1e6
# Writes bench/results/native-efficiency-<blas>-n<n>.csv and prints a summary.

bench_dir <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
})
source(file.path(bench_dir, "data.R"))
source(file.path(bench_dir, "plain_r.R"))
suppressPackageStartupMessages(library(velmora))

blas_name <- function() {
  b <- extSoftVersion()[["BLAS"]]
  if (grepl("openblas", b, ignore.case = TRUE)) "openblas" else if (grepl("/blas/", b)) "reference" else basename(b)
}

# Compiles blas_floor.c in a temporary folder (nothing is left in bench/) and loads it.
load_blas_floor <- function() {
  dir <- file.path(tempdir(), "blas_floor")
  dir.create(dir, showWarnings = FALSE)
  file.copy(file.path(bench_dir, "blas_floor.c"), dir, overwrite = TRUE)
  writeLines("PKG_LIBS = $(LAPACK_LIBS) $(BLAS_LIBS) $(FLIBS)", file.path(dir, "Makevars"))
  owd <- setwd(dir)
  on.exit(setwd(owd))
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "blas_floor.c"),
                 stdout = TRUE, stderr = TRUE)
  so <- file.path(dir, "blas_floor.so")
  if (!file.exists(so)) stop("could not build blas_floor.c:\n", paste(out, collapse = "\n"))
  dyn.load(so)
  so
}

# Which floor entries one pass needs when no step is shortened: the regression step
# (score, curvature, product X beta, residual, weighted design and exp/log loops) and the
# baseline step (two gradient reductions, basis over h0, two products, its loop).
pass_ops <- c("gemm_resid_X", "syrk_xw", "gemm_X_beta", "gemm_status_psiwork",
              "gemm_risk_Psi", "gemm_Psi_theta", "gemm_psi_theta", "small_pxp_mxm",
              "loop_resid", "loop_xw", "loop_eval_beta", "loop_psi_work", "loop_eval_theta")

native_efficiency <- function(n, rounds = 5, k1 = 5L, k2 = 25L, plain = TRUE) {
  inp <- native_inputs(bench_data(n))
  load_blas_floor()
  wall <- function(expr) {
    t0 <- proc.time()[["elapsed"]]
    force(expr)
    proc.time()[["elapsed"]] - t0
  }
  nat <- function(k) wall(native_fit(inp, max_iter = k, tol = 0))
  pl <- function(k) {
    ev <- NULL
    t <- wall(ev <- plain_r_fit(inp$status, inp$X, inp$xbar, inp$R, inp$psi, inp$Psi,
                                rep(0, inp$p), rep(1, inp$m), bench_controls$lambda,
                                bench_controls$step_div, 0, bench_controls$theta_min,
                                k)$evals)
    c(time = t, ev)
  }
  # The floor is measured at the parameters of passes k1..k2 of the same fit.
  mid <- native_fit(inp, max_iter = (k1 + k2) %/% 2, tol = 0)
  beta_mid <- mid$coef$Beta
  theta_mid <- mid$coef$Theta / mid$ploglik[2]
  rows <- list()
  for (r in seq_len(rounds)) {
    a1 <- nat(k1); a2 <- nat(k2)
    fl <- .Call("blas_floor", inp$status, inp$X, inp$psi, inp$Psi, beta_mid, theta_mid, 5L)
    rec <- c(native_pass = (a2 - a1) / (k2 - k1), fl[pass_ops], fl[grep("^bw_", names(fl))])
    if (plain) {
      b1 <- pl(k1); b2 <- pl(k2)
      rec <- c(rec, plain_pass = (b2[["time"]] - b1[["time"]]) / (k2 - k1),
               extra_evals = (b2[["beta"]] + b2[["theta"]] - b1[["beta"]] - b1[["theta"]]) -
                 2 * (k2 - k1))
    }
    rows[[r]] <- rec
  }
  tab <- do.call(rbind, rows)
  med <- apply(tab, 2, stats::median)
  floor_pass <- sum(med[pass_ops])
  blas_pass <- sum(med[grep("^(gemm|syrk|small)", pass_ops, value = TRUE)])
  loops_pass <- sum(med[grep("^loop", pass_ops, value = TRUE)])
  out <- data.frame(
    blas = blas_name(), n = n, rounds = rounds,
    native_pass_ms = 1e3 * med[["native_pass"]],
    floor_pass_ms = 1e3 * floor_pass, blas_calls_ms = 1e3 * blas_pass,
    loops_ms = 1e3 * loops_pass,
    native_over_floor = med[["native_pass"]] / floor_pass,
    plain_pass_ms = if (plain) 1e3 * med[["plain_pass"]] else NA_real_,
    native_over_plain = if (plain) med[["native_pass"]] / med[["plain_pass"]] else NA_real_,
    extra_evals = if (plain) med[["extra_evals"]] else NA_real_)
  detail <- data.frame(blas = blas_name(), n = n, op = names(med), median_ms = 1e3 * med,
                       row.names = NULL)
  list(summary = out, detail = detail)
}

if (sys.nframe() == 0L) {
  args <- commandArgs(TRUE)
  n <- if (length(args) >= 1) as.numeric(args[1]) else 1e6
  rounds <- if (length(args) >= 2) as.integer(args[2]) else 5L
  res <- native_efficiency(n, rounds)
  dir.create(file.path(bench_dir, "results"), showWarnings = FALSE)
  f <- file.path(bench_dir, "results",
                 sprintf("native-efficiency-%s-n%s.csv", blas_name(), format(n, scientific = FALSE)))
  utils::write.csv(merge(res$detail, res$summary[, c("blas", "n")]), f, row.names = FALSE)
  utils::write.csv(res$summary, sub("\\.csv$", "-summary.csv", f), row.names = FALSE)
  print(res$detail, digits = 3)
  print(res$summary, digits = 3)
}
