# Installs what the benchmarks need from CRAN, into the default library (or the first
# entry of R_LIBS). The peers flexsurv, rstpm2 and survPen are optional for run.R (a
# failed install is reported and it skips them); baseline-sim.R needs all three, and
# interval-sim.R flexsurv and icenReg (interval-real.R also KMsurv, for its data).
#   Rscript bench/install.R
# Debian's OpenBLAS (for the one-process BLAS comparison) is a system package; see
# bench/README.md for how to install it without changing the system's default BLAS.
repos <- "https://cloud.r-project.org"
need <- c("bench", "survival", "splines2", "mgcv")
optional <- c("flexsurv", "rstpm2", "survPen", "icenReg", "KMsurv")
have <- rownames(utils::installed.packages())
missing <- setdiff(need, have)
if (length(missing)) utils::install.packages(missing, repos = repos)
for (pkg in setdiff(optional, have)) {
  # Warnings (an index file the mirror lacks, a failed dependency) are shown, not fatal;
  # whether the package loads afterwards is what counts.
  tryCatch(utils::install.packages(pkg, repos = repos), error = function(e)
    message(pkg, ": ", conditionMessage(e)))
  ok <- requireNamespace(pkg, quietly = TRUE)
  message(pkg, if (ok) " installed" else " could not be installed; the benchmark will skip it")
}
