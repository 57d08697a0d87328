# Heavily tied event times: velmora's full likelihood (which takes every recorded
# time as exact, tied or not) against coxph's Efron and Breslow approximations and its
# exact discrete partial likelihood.
#
# Truth: h(t | x) = 1.5 t^0.5 exp(0.5 x1 - 0.7 x2), x1 ~ N(0, 1), x2 ~ Bernoulli(1/2),
# censoring uniform on (0, 2.5); the times are then rounded up to a grid of width w,
# as when follow-up is recorded in whole months or years. w = 0 keeps the exact times;
# larger w means fewer distinct times and larger groups of ties. Reported per grid:
# distinct event times, mean events per distinct time, and for each method the mean
# estimate, its bias against the truth, the empirical SD and the RMSE over the
# replicates (fixed seeds, the same data for every method), and the mean absolute
# difference from coxph's Efron estimate. A data set with genuine ties, survival::mgus2
# (follow-up in months), is fitted by all four.
#
# Run:  R_LIBS=<library with velmora> Rscript bench/ties.R [replicates] [n]
suppressPackageStartupMessages({
  library(survival)
  library(velmora)
})
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1L]) else 300L
n <- if (length(args) >= 2L) as.integer(args[2L]) else 300L
beta <- c(x1 = 0.5, x2 = -0.7)
widths <- c(0, 0.05, 0.2, 0.5)

simulate <- function(seed, w) {
  set.seed(seed)
  x1 <- rnorm(n)
  x2 <- rbinom(n, 1, 0.5)
  t0 <- (-log(runif(n)) / exp(0.5 * x1 - 0.7 * x2))^(1 / 1.5)
  cens <- runif(n, 0, 2.5)
  time <- pmin(t0, cens)
  if (w > 0) time <- ceiling(time / w) * w
  data.frame(time = time, status = as.integer(t0 <= cens), x1, x2)
}

methods <- c("velmora", "efron", "breslow", "exact")
one <- function(seed, w) {
  d <- simulate(seed, w)
  f <- Surv(time, status) ~ x1 + x2
  est <- rbind(velmora = coef(velmora(f, data = d)),
               efron = coef(coxph(f, data = d, ties = "efron")),
               breslow = coef(coxph(f, data = d, ties = "breslow")),
               exact = coef(coxph(f, data = d, ties = "exact")))
  ev <- d$time[d$status == 1]
  list(est = est, distinct = length(unique(ev)), per_time = length(ev) / length(unique(ev)))
}

rows <- list()
for (w in widths) {
  out <- parallel::mclapply(seq_len(reps), one, w = w, mc.cores = 2L)
  est <- simplify2array(lapply(out, `[[`, "est"))   # method x coef x replicate
  for (m in methods) {
    for (k in names(beta)) {
      e <- est[m, k, ]
      rows[[length(rows) + 1L]] <- data.frame(
        width = w, distinct = mean(vapply(out, `[[`, 1, "distinct")),
        per_time = mean(vapply(out, `[[`, 1, "per_time")), method = m, coef = k,
        mean = mean(e), bias = mean(e) - beta[[k]], sd = sd(e),
        rmse = sqrt(mean((e - beta[[k]])^2)),
        mad_vs_efron = mean(abs(e - est["efron", k, ])))
    }
  }
}
tab <- do.call(rbind, rows)
options(width = 200)
cat("replicates:", reps, " n:", n, " truth: beta =", beta, "\n")
print(tab, digits = 3, row.names = FALSE)

# survival::mgus2: death after a monoclonal gammopathy, follow-up in whole months
mg <- na.omit(survival::mgus2[c("futime", "death", "age", "sex", "hgb", "creat")])
f <- Surv(futime, death) ~ age + sex + hgb + creat
ev <- mg$futime[mg$death == 1]
cat("\nmgus2: n =", nrow(mg), " events =", length(ev), " distinct event times =",
    length(unique(ev)), "\n")
vf <- velmora(f, data = mg)
fits <- list(velmora = vf, efron = coxph(f, data = mg),
             breslow = coxph(f, data = mg, ties = "breslow"),
             exact = coxph(f, data = mg, ties = "exact"))
mg_tab <- t(vapply(fits, coef, numeric(4)))
se_efron <- sqrt(diag(vcov(fits$efron)))
print(signif(mg_tab, 4))
cat("difference from Efron in Efron standard errors:\n")
print(round(sweep(sweep(mg_tab, 2L, mg_tab["efron", ]), 2L, se_efron, `/`), 3))
dir.create("bench/results", showWarnings = FALSE)
utils::write.csv(tab, "bench/results/ties.csv", row.names = FALSE)
