# Calibration of the tests of summary() and anova() under a true null hypothesis.
#
#   R_LIBS=/path/to/lib Rscript bench/tests-calibration.R [reps] [cores]
#
# n = 200 rows, Weibull baseline (shape 1.3), about 30% censored; x1 has a true
# effect 0.5, x2 none. Per replicate (fixed seeds):
#   summary()  the likelihood-ratio, Wald and score tests of the model ~ x2 alone
#              (the null model is true), beside coxph's three tests;
#   anova()    anova(fit(~ x1), fit(~ x1 + x2)): the test of x2 on the full
#              likelihood with df = p + edf, beside anova() of the coxph fits.
#   clusters   a clustered null (rows of a cluster dependent, a cluster-level
#              covariate without effect): the tests that assume independent rows
#              and the Wald test with the cluster sandwich and the robust score test.
# Reports the rejection rate at 5% and 1% and a Kolmogorov-Smirnov test of
# uniformity of the p-values. Writes bench/results/tests-calibration.csv.

source(file.path("bench", "replicates.R"))
a <- replicate_args(reps = 400L)

one_rep <- function(r) {
  set.seed(3000 + r)
  n <- 200
  x1 <- rnorm(n)
  x2 <- rnorm(n)
  t <- (-log(runif(n)) / (0.5 * exp(0.5 * x1)))^(1 / 1.3)
  cens <- runif(n, 0.5, 5)
  d <- data.frame(time = pmin(t, cens), status = as.integer(t <= cens), x1, x2)
  v2 <- velmora(Surv(time, status) ~ x2, data = d)
  c2 <- summary(coxph(Surv(time, status) ~ x2, data = d))
  v1 <- velmora(Surv(time, status) ~ x1, data = d)
  v12 <- velmora(Surv(time, status) ~ x1 + x2, data = d)
  c1 <- coxph(Surv(time, status) ~ x1, data = d)
  c12 <- coxph(Surv(time, status) ~ x1 + x2, data = d)
  tests <- summary(v2)$tests
  c(v_lr = tests[1, "p"], v_wald = tests[2, "p"], v_score = tests[3, "p"],
    c_lr = c2$logtest[["pvalue"]], c_wald = c2$waldtest[["pvalue"]],
    c_score = c2$sctest[["pvalue"]],
    v_anova = anova(v1, v12)[["Pr(>|Chi|)"]][2],
    v_anova_df = anova(v1, v12)$Df[2],
    c_anova = anova(c1, c12)[["Pr(>|Chi|)"]][2])
}

# Clustered null: 100 clusters of 4 rows dependent through a Clayton copula (Kendall's
# tau 1/2), a cluster-level covariate without effect; velmora with cluster = id.
cluster_rep <- function(r) {
  set.seed(4000 + r)
  g <- 100
  id <- rep(seq_len(g), each = 4)
  w <- rep(rgamma(g, shape = 0.5, rate = 0.5), each = 4)
  u <- (1 + rexp(4 * g) / w)^(-0.5)
  x <- rep(rnorm(g), each = 4)
  t <- -log(u) / 0.1
  cens <- runif(4 * g, 0, 20)
  d <- data.frame(time = pmin(t, cens), status = as.integer(t <= cens), x, id)
  tests <- summary(velmora(Surv(time, status) ~ x, data = d, cluster = id))$tests
  cs <- summary(coxph(Surv(time, status) ~ x, data = d, cluster = id))
  c(v_lr = tests[1, "p"], v_wald = tests[2, "p"], v_score = tests[3, "p"],
    v_robust_score = tests[4, "p"], c_lr = cs$logtest[["pvalue"]],
    c_wald = cs$waldtest[["pvalue"]], c_score = cs$sctest[["pvalue"]],
    c_robust_score = cs$robscore[["pvalue"]])
}

res <- run_replicates(one_rep, a)
clu <- run_replicates(cluster_rep, a)
cols <- c("v_lr", "v_wald", "v_score", "c_lr", "c_wald", "c_score", "v_anova",
          "c_anova")
rates <- function(res, cols) t(vapply(cols, function(k) {
  p <- res[, k]
  p <- p[!is.na(p)]
  c(reject_5 = mean(p < 0.05), reject_1 = mean(p < 0.01), undefined = mean(is.na(res[, k])),
    ks_p = suppressWarnings(stats::ks.test(p, "punif")$p.value))
}, numeric(4)))
tab <- rbind(rates(res, cols), rates(clu, colnames(clu)))
rownames(tab) <- c(cols, paste0("cluster_", colnames(clu)))
write_result(cbind(test = rownames(tab), as.data.frame(tab)), "tests-calibration")
cat("replicates:", a$reps, " (MC se of a 5% rate:",
    sprintf("%.3f", sqrt(0.05 * 0.95 / a$reps)), ")\n")
cat("anova df of x2 (p + edf difference): median", sprintf("%.3f", median(res[, "v_anova_df"])),
    "[5%", sprintf("%.3f", quantile(res[, "v_anova_df"], 0.05)), ", 95%",
    sprintf("%.3f", quantile(res[, "v_anova_df"], 0.95)), "]\n")
print(round(tab, 3))
