# Calibration of the proportional-hazards test velmora_zph() under a proportional
# hazards truth, next to survival::cox.zph on the same data sets.
#
# Truth: h(t | x) = 1.5 t^0.5 exp(0.5 x1 - 0.7 x2 + 0.3 x3), x1 ~ N(0, 1),
# x2 ~ Bernoulli(0.4), x3 a three-level factor (effects 0, 0.3, 0.6 for levels b, c
# against a), censoring uniform on (0, 2) (about 40 % censored). Each replicate
# fits velmora (automatic smoothing) and coxph (Efron) and records the p-values of
# the per-term and global tests (default "km" transform). Under the truth every
# p-value is uniform: the script reports the rejection rates at 5 % and 10 % (Monte
# Carlo SE about 1 % and 1.3 % for 500 replicates) and the Kolmogorov-Smirnov test of
# uniformity per term, plus how often the two tests agree on p < 0.05.
#
# Run:  R_LIBS=<library with velmora> Rscript bench/zph-uniform.R [replicates] [n]
suppressPackageStartupMessages({
  library(survival)
  library(velmora)
})
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1L]) else 500L
n <- if (length(args) >= 2L) as.integer(args[2L]) else 200L

simulate <- function(seed) {
  set.seed(seed)
  x1 <- rnorm(n)
  x2 <- rbinom(n, 1, 0.4)
  x3 <- factor(sample(c("a", "b", "c"), n, replace = TRUE))
  eta <- 0.5 * x1 - 0.7 * x2 + c(a = 0, b = 0.3, c = 0.6)[as.character(x3)]
  t0 <- (-log(runif(n)) / exp(eta))^(1 / 1.5)
  cens <- runif(n, 0, 2)
  data.frame(time = pmin(t0, cens), status = as.integer(t0 <= cens), x1, x2, x3)
}

one <- function(seed) {
  d <- simulate(seed)
  f <- velmora(Surv(time, status) ~ x1 + x2 + x3, data = d, x = TRUE)
  c(velmora = velmora_zph(f)$table[, "p"],
    coxzph = cox.zph(coxph(Surv(time, status) ~ x1 + x2 + x3, data = d))$table[, "p"])
}
options(width = 200)
res <- do.call(rbind, parallel::mclapply(seq_len(reps), one, mc.cores = 2L))
terms <- c("x1", "x2", "x3", "GLOBAL")
tab <- do.call(rbind, lapply(terms, function(tm) {
  do.call(rbind, lapply(c("velmora", "coxzph"), function(m) {
    p <- res[, paste0(m, ".", tm)]
    data.frame(term = tm, test = if (m == "velmora") "velmora_zph" else "cox.zph",
               reject_05 = mean(p < 0.05), reject_10 = mean(p < 0.10),
               ks_p = suppressWarnings(ks.test(p, "punif")$p.value))
  }))
}))
agree <- vapply(terms, function(tm) {
  mean((res[, paste0("velmora.", tm)] < 0.05) == (res[, paste0("coxzph.", tm)] < 0.05))
}, numeric(1))
cat("replicates:", reps, " n:", n, " mean events:",
    mean(vapply(seq_len(min(reps, 50L)), function(s) sum(simulate(s)$status), 1)), "\n")
print(tab, digits = 3, row.names = FALSE)
cat("\nsame verdict (p < 0.05) as cox.zph:\n")
print(round(agree, 3))
dir.create("bench/results", showWarnings = FALSE)
utils::write.csv(tab, sprintf("bench/results/zph-uniform-n%d.csv", n), row.names = FALSE)
