# Two versions of velmora on the same replicates of baseline-sim.R: per cell, the share
# of replicates whose ISE of h0 moved, the mean ISE of each, the paired difference
# (LABEL minus BASE) with its standard error and z, and the mean log ratio; then the
# number of cells where LABEL is lower or higher by more than two standard errors.
#
#   Rscript bench/baseline-paired.R [full|check] LABEL [BASE]
#
# LABEL and BASE are the --label of the runs (BASE "" or missing: the unlabelled
# files, main's); the per-replicate results are results/baseline-sim/<mode>/
# <cell>-velmora[-LABEL].rds.
options(width = 200)
args <- commandArgs(trailingOnly = TRUE)
mode <- if (length(args)) args[1L] else "full"
lab <- if (length(args) > 1L) args[2L] else stop("give the LABEL of a run")
base <- if (length(args) > 2L) args[3L] else ""
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1L])) else "bench"
})
dir <- file.path(here, "results", "baseline-sim", mode)
file_of <- function(cell, label) {
  file.path(dir, paste0(cell, "-velmora", if (nzchar(label)) "-", label, ".rds"))
}
cells <- sub("-velmora\\.rds$", "", list.files(dir, pattern = "-n[0-9]+-velmora\\.rds$"))
out <- do.call(rbind, lapply(cells, function(cell) {
  fa <- file_of(cell, base)
  fb <- file_of(cell, lab)
  if (!file.exists(fa) || !file.exists(fb)) return(NULL)
  a <- readRDS(fa)$values[, 1, "ise"]
  b <- readRDS(fb)$values[, 1, "ise"]
  ok <- is.finite(a) & is.finite(b)
  d <- b[ok] - a[ok]
  se <- stats::sd(d) / sqrt(sum(ok))
  data.frame(cell = cell, moved = mean(abs(d) > 1e-9 * a[ok]), ise_base = mean(a[ok]),
             ise_label = mean(b[ok]), difference = mean(d), se = se,
             z = if (se > 0) mean(d) / se else 0, log_ratio = mean(log(b[ok] / a[ok])))
}))
if (is.null(out)) stop("no cell has both runs in ", dir)
num <- vapply(out, is.numeric, logical(1))
out[num] <- lapply(out[num], signif, 3)
print(out, row.names = FALSE)
cat(sprintf("\n%s, %s against %s: ISE lower by more than 2 se in %d cells, higher in %d, of %d\n",
            mode, lab, if (nzchar(base)) base else "main", sum(out$z < -2), sum(out$z > 2),
            nrow(out)))
