# Where velmora() spends its time and memory on the benchmark data:
#   Rscript bench/profile_velmora.R [n]
# Prints the native calls and passes, the time below each velmora function (R
# profiler), the call sites of allocations of n/2 doubles or more, and the time of a
# single native fit from velmora's own start values next to the whole call.

bench_dir <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
})
if (!nzchar(Sys.getenv("OPENBLAS_NUM_THREADS"))) Sys.setenv(OPENBLAS_NUM_THREADS = "1")
source(file.path(bench_dir, "data.R"))
source(file.path(bench_dir, "probe.R"))
suppressPackageStartupMessages(library(survival))

n <- as.numeric(commandArgs(TRUE)[1])
if (is.na(n)) n <- 1e5
d <- bench_data(n)
vel <- get("velmora", envir = asNamespace("velmora"))
f_surv <- Surv(time, status) ~ x1 + x2 + x3 + x4 + x5
run <- function() vel(f_surv, data = d)

invisible(run())
t_all <- system.time(fit <- run())[["elapsed"]]
cnt <- count_native(run)
cat(sprintf("n = %g: velmora %.3f s, %d native call(s), %d passes, m = %d, kappa = %.3g\n",
            n, t_all, cnt[["calls"]], cnt[["passes"]], ncol(fit$native$matrices$H) - 5,
            fit$kappa))
t_cox <- system.time(coxph(f_surv, data = d))[["elapsed"]]
t_bh <- system.time(basehaz(coxph(f_surv, data = d)))[["elapsed"]]
cat(sprintf("coxph %.3f s, coxph + basehaz %.3f s\n", t_cox, t_bh))

cat("\nCalls and inclusive seconds of the main steps:\n")
steps <- c("velmora_frame", "velmora_design", "basis_values", "find_aliased", "start_beta",
           "engine_estimate", "native_engine", "native_fit", "fit_post",
           "fit_covariance")
print(time_calls(run, steps), row.names = FALSE)
cat("\nTime below each function (s), R profiler:\n")
print(time_by_function(run), row.names = FALSE)
cat(sprintf("\nAllocations of %g bytes or more (n/2 doubles), by site:\n", 4 * n))
print(large_allocations(run, 4 * n), row.names = FALSE)
