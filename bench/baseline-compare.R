# Two versions of velmora side by side on the stored runs of baseline-sim.R: per
# version, the (cell, quantity) pairs outside the targets (coverage of h0 and S at the
# 10/50/90 % quantiles within 0.92-0.98, at least 0.90 at n = 100; h0 at the 99 %
# quantile at least 0.90; each beta within 0.93-0.97; the hazard below 10 % of the
# truth at the end of follow-up in at most 2 % of fits), the cells whose median ISE is
# no worse than the best smooth peer's, the geometric mean of ISE / best peer per n,
# and every cell where a quantity moved across its target.
#
#   Rscript bench/baseline-compare.R [full|check] LABEL [BASE]
#
# LABEL and BASE are the --label of the runs (BASE "" or missing: the unlabelled
# files, main's); the summaries are results/baseline-sim/<mode>/summary[-LABEL].csv.
args <- commandArgs(trailingOnly = TRUE)
mode <- if (length(args)) args[1L] else "full"
lab <- if (length(args) > 1L) args[2L] else ""
base <- if (length(args) > 2L) args[3L] else ""
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1L])) else "bench"
})
read_summary <- function(label) {
  f <- file.path(here, "results", "baseline-sim", mode,
                 paste0("summary", if (nzchar(label)) "-", label, ".csv"))
  utils::read.csv(f, stringsAsFactors = FALSE)
}
peers <- c("flexsurvspline", "pstpm2", "survPen")
cov_cols <- c("cov_h10", "cov_h50", "cov_h90", "cov_S10", "cov_S50", "cov_S90")

# one row per (cell, quantity): value and whether it meets its target
targets <- function(tab) {
  v <- tab[tab$method == "velmora", ]
  best <- tapply(ifelse(tab$method %in% peers, tab$ise, NA),
                 paste(tab$set, tab$shape, tab$n), min, na.rm = TRUE)
  out <- list()
  for (i in seq_len(nrow(v))) {
    r <- v[i, ]
    cell <- paste(r$set, r$shape, r$n)
    inside <- function(x) if (r$n <= 100) x >= 0.90 else x >= 0.92 & x <= 0.98
    bc <- grep("^b[0-9]+_cov$", names(r), value = TRUE)
    bc <- bc[!is.na(unlist(r[bc]))]
    q <- c(cov_cols, "cov_h99", "tail_low", bc)
    val <- unlist(r[q])
    ok <- c(inside(val[cov_cols]), val["cov_h99"] >= 0.90, val["tail_low"] <= 0.02,
            val[bc] >= 0.93 & val[bc] <= 0.97)
    out[[i]] <- data.frame(cell = cell, quantity = q, value = val, ok = ok,
                           stringsAsFactors = FALSE)
    out[[i]] <- rbind(out[[i]], data.frame(cell = cell, quantity = "ise / best peer",
                                           value = r$ise / best[[cell]],
                                           ok = r$ise <= best[[cell]] * (1 + 1e-12)))
  }
  do.call(rbind, out)
}
a <- targets(read_summary(base))
b <- targets(read_summary(lab))
stopifnot(identical(a$cell, b$cell), identical(a$quantity, b$quantity))
nm <- function(x) if (nzchar(x)) x else "main (unlabelled)"
isr <- a$quantity == "ise / best peer"
n_of <- as.integer(sub(".* ", "", a$cell))
gm <- function(x, n) vapply(sort(unique(n)), function(k) exp(mean(log(x[n == k]))), 0)
cat(sprintf("%s design, %s -> %s\n", mode, nm(base), nm(lab)))
cat(sprintf("misses (coverage, tail, beta) of %d: %d -> %d\n", sum(!isr),
            sum(!a$ok[!isr]), sum(!b$ok[!isr])))
cat(sprintf("ISE <= best peer: %d -> %d of %d cells\n", sum(a$ok[isr]), sum(b$ok[isr]),
            sum(isr)))
cat(sprintf("ISE / best peer, geometric mean per n (%s): %s -> %s\n",
            paste(sort(unique(n_of)), collapse = "/"),
            paste(sprintf("%.3f", gm(a$value[isr], n_of[isr])), collapse = " / "),
            paste(sprintf("%.3f", gm(b$value[isr], n_of[isr])), collapse = " / ")))
moved <- which(a$ok != b$ok | (isr & abs(log(b$value / a$value)) > 0.1))
if (length(moved)) {
  d <- data.frame(cell = a$cell, quantity = a$quantity, before = round(a$value, 3),
                  after = round(b$value, 3),
                  change = ifelse(a$ok == b$ok, "", ifelse(b$ok, "joins", "leaves")))
  print(d[moved, ], row.names = FALSE)
}
