# Shared set-up of the replicate simulations (robust-weights.R, tests-calibration.R):
# loads survival and velmora, reads [reps] [cores] from the command line, runs the
# replicates on `cores` processes and writes a table to bench/results/<name>.csv.

suppressPackageStartupMessages({
  library(survival)
  library(velmora)
})

# The number of replicates and cores from the command line, with defaults.
replicate_args <- function(reps = 400L, cores = 2L) {
  args <- commandArgs(trailingOnly = TRUE)
  list(reps = if (length(args) >= 1) as.integer(args[1]) else reps,
       cores = if (length(args) >= 2) as.integer(args[2]) else cores)
}

# One row per replicate of `fun(r)`, r = 1..reps, run on `cores` processes.
run_replicates <- function(fun, a) {
  do.call(rbind, parallel::mclapply(seq_len(a$reps), fun, mc.cores = a$cores))
}

write_result <- function(tab, name) {
  dir.create(file.path("bench", "results"), showWarnings = FALSE)
  utils::write.csv(tab, file.path("bench", "results", paste0(name, ".csv")),
                   row.names = FALSE)
}
