# Fit time of velmora() with the onset of the hazard read from the time at risk (this
# tree's R/basis.R and R/velmora.R) against a reference build's rule, in one process,
# interleaved rounds, medians; data of bench/data.R (p = 5), one BLAS thread, and
# coxph on the same data. The reference build is loaded; the functions the change
# touches are evaluated from the reference's R/basis.R and R/velmora.R (REF_DIR, e.g.
# from `git show`) and from this tree's, byte-compiled alike, and swapped into its
# namespace for their rounds (the compiled code is the same).
#
#   R_LIBS=/path/to/reference/lib Rscript bench/onset-exposure-speed.R REF_DIR [seeds]
#
# Writes results/onset-exposure-speed.csv.

suppressPackageStartupMessages({library(survival); library(velmora)})
if (!nzchar(Sys.getenv("OPENBLAS_NUM_THREADS"))) Sys.setenv(OPENBLAS_NUM_THREADS = "1")
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- if (length(script)) dirname(normalizePath(script[1L])) else "bench"
source(file.path(bench_dir, "data.R"))
argv <- commandArgs(trailingOnly = TRUE)
ref_dir <- argv[1L]
seeds <- if (length(argv) > 1L) as.integer(strsplit(argv[2L], ",")[[1L]]) else 1:2
ns <- asNamespace("velmora")
touched <- c("onset_time", "event_onset", "strata_blocks", "velmora_fit")
# (each side's functions keep the environment they were evaluated in, whose parent is
# the namespace: they find their own helpers and constants first; both sides are
# evaluated from source the same way, byte-compiled alike)
from_source <- function(dir) {
  e <- new.env(parent = ns)
  for (f in file.path(dir, c("basis.R", "velmora.R"))) {
    sys.source(f, envir = e, keep.source = FALSE)
  }
  lapply(stats::setNames(touched, touched), function(nm) compiler::cmpfun(get(nm, e)))
}
versions <- list(reference = from_source(ref_dir),
                 tree = from_source(file.path(bench_dir, "..", "R")))
installed <- lapply(stats::setNames(touched, touched), get, envir = ns)
use <- function(v) {
  for (nm in names(v)) {
    unlockBinding(nm, ns)
    assign(nm, v[[nm]], envir = ns)
    lockBinding(nm, ns)
  }
}
f <- Surv(time, status) ~ x1 + x2 + x3 + x4 + x5
rows <- list()
for (n in c(100, 1000, 1e5)) for (seed in seeds) {
  d <- bench_data(n, 5, seed)
  rounds <- if (n <= 1000) 41L else 9L
  inner <- if (n <= 1000) 10L else 1L
  tm <- matrix(NA_real_, rounds, 3, dimnames = list(NULL, c("reference", "tree", "coxph")))
  same <- NA
  for (r in seq_len(rounds)) {
    ord <- if (r %% 2) 1:3 else 3:1
    for (j in ord) {
      side <- colnames(tm)[j]
      if (side != "coxph") use(versions[[side]])
      tm[r, j] <- system.time(for (i in seq_len(inner)) {
        fit <- if (side == "coxph") coxph(f, data = d) else velmora(f, data = d)
      })[["elapsed"]] / inner
      if (r == 1L && side == "reference") ref_fit <- fit
      if (r == 1L && side == "tree") same <- identical(coef(fit), coef(ref_fit))
    }
  }
  med <- apply(tm, 2, stats::median)
  rows[[length(rows) + 1L]] <- data.frame(
    n = n, seed = seed, reference_s = med[["reference"]], tree_s = med[["tree"]],
    coxph_s = med[["coxph"]], ratio = med[["tree"]] / med[["reference"]],
    tree_over_coxph = med[["tree"]] / med[["coxph"]], same_coef = same)
}
use(installed)
out <- do.call(rbind, rows)
print(out, row.names = FALSE, digits = 3)
dir.create(file.path(bench_dir, "results"), showWarnings = FALSE)
utils::write.csv(out, file.path(bench_dir, "results", "onset-exposure-speed.csv"),
                 row.names = FALSE)
