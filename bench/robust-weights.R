# Cluster-robust standard errors and case weights beside coxph, by simulation with
# known truth.
#
#   R_LIBS=/path/to/lib Rscript bench/robust-weights.R [reps] [cores]
#
# Two designs, `reps` replicates each (default 200), fixed seeds:
#   cluster   150 clusters of 4 dependent rows (a Clayton copula, Kendall's tau 1/3,
#             on times whose marginal model is a Cox model with beta = (0.5, -0.5)),
#             a cluster-level and a row-level covariate, about 45% censored. Per replicate: the ratio of velmora's cluster-robust SE to
#             coxph's (cluster = id), and the coverage of the true beta by the 95%
#             intervals of velmora (cluster sandwich and model-based) and coxph.
#   weights   n = 400 rows with sampling weights Exp(1) (a design whose weights do
#             not change the truth), Weibull baseline, beta = (0.6, -0.8). Per
#             replicate: the gap between velmora's and coxph's coefficients in
#             coxph's SEs, with and without the weights, and the ratio of velmora's
#             robust SE to coxph's robust SE.
# Plus the cgd data (recurrent infections, cluster(id)) once.
# Writes bench/results/robust-weights.csv and prints the summary table.

source(file.path("bench", "replicates.R"))
a <- replicate_args(reps = 200L)

cluster_rep <- function(r) {
  set.seed(1000 + r)
  g <- 150
  k <- 4
  id <- rep(seq_len(g), each = k)
  # uniforms joined by a Clayton copula (theta = 1, Kendall's tau 1/3), turned into
  # times with the marginal hazard 0.1 exp(0.5 x1 - 0.5 x2): the Cox model holds for
  # each row, with rows of a cluster dependent
  w <- rep(rgamma(g, shape = 1, rate = 1), each = k)
  u <- (1 + rexp(g * k) / w)^(-1)
  x1 <- rep(rnorm(g), each = k)
  x2 <- rnorm(g * k)
  t <- -log(u) / (0.1 * exp(0.5 * x1 - 0.5 * x2))
  cens <- runif(g * k, 0, 20)
  d <- data.frame(time = pmin(t, cens), status = as.integer(t <= cens), x1, x2, id)
  truth <- c(0.5, -0.5)
  cx <- coxph(Surv(time, status) ~ x1 + x2, data = d, cluster = id)
  vf <- velmora(Surv(time, status) ~ x1 + x2, data = d, cluster = id)
  cover <- function(b, se) as.numeric(abs(b - truth) < qnorm(0.975) * se)
  se_v <- sqrt(diag(vcov(vf)))
  se_m <- sqrt(diag(vcov(vf, type = "model")))
  se_c <- sqrt(diag(vcov(cx)))
  c(ratio1 = se_v[[1]] / se_c[[1]], ratio2 = se_v[[2]] / se_c[[2]],
    cov_v = cover(coef(vf), se_v), cov_vm = cover(coef(vf), se_m),
    cov_c = cover(coef(cx), se_c))
}

# Weibull times (shape 1.3, rate 0.5) for covariates x1 ~ N(1, 1), x2 ~ Bernoulli(0.4),
# uniform censoring on (0.2, 4), and independent sampling weights Exp(1).
weibull_design <- function(n, beta = c(0.6, -0.8)) {
  x <- cbind(x1 = rnorm(n, 1), x2 = as.numeric(runif(n) < 0.4))
  rate <- 0.5 * exp(drop(x %*% beta))
  t <- (-log(runif(n)) / rate)^(1 / 1.3)
  cens <- runif(n, 0.2, 4)
  data.frame(time = pmin(t, cens), status = as.integer(t <= cens), x, w = rexp(n))
}

weights_rep <- function(r) {
  set.seed(2000 + r)
  d <- weibull_design(400)
  f <- Surv(time, status) ~ x1 + x2
  cu <- coxph(f, data = d)
  vu <- velmora(f, data = d)
  cw <- coxph(f, data = d, weights = w)
  vw <- velmora(f, data = d, weights = w)
  se_u <- sqrt(diag(vcov(cu)))
  se_w <- sqrt(diag(vcov(cw)))
  c(gap_u = (coef(vu) - coef(cu)) / se_u, gap_w = (coef(vw) - coef(cw)) / se_w,
    ratio = sqrt(diag(vcov(vw))) / se_w)
}

cl <- run_replicates(cluster_rep, a)
wt <- run_replicates(weights_rep, a)

cx <- coxph(Surv(tstart, tstop, status) ~ treat + sex + age + cluster(id), data = cgd)
vf <- velmora(Surv(tstart, tstop, status) ~ treat + sex + age + cluster(id), data = cgd)
cgd_ratio <- sqrt(diag(vcov(vf))) / sqrt(diag(vcov(cx)))

q <- function(x) sprintf("%.3f [%.3f, %.3f]", median(x), quantile(x, 0.05),
                         quantile(x, 0.95))
mc <- function(p) sprintf("%.3f (MC se %.3f)", mean(p), sqrt(mean(p) * (1 - mean(p)) /
                                                          length(p)))
tab <- rbind(
  c("cluster", "SE ratio velmora / coxph, x1 (cluster-level)", q(cl[, "ratio1"])),
  c("cluster", "SE ratio velmora / coxph, x2 (row-level)", q(cl[, "ratio2"])),
  c("cluster", "coverage x1: velmora cluster / model / coxph cluster",
    paste(mc(cl[, "cov_v1"]), mc(cl[, "cov_vm1"]), mc(cl[, "cov_c1"]), sep = " / ")),
  c("cluster", "coverage x2: velmora cluster / model / coxph cluster",
    paste(mc(cl[, "cov_v2"]), mc(cl[, "cov_vm2"]), mc(cl[, "cov_c2"]), sep = " / ")),
  c("weights", "|gap| in coxph SEs, unweighted, x1 / x2",
    paste(q(abs(wt[, "gap_u.x1"])), q(abs(wt[, "gap_u.x2"])), sep = " / ")),
  c("weights", "|gap| in coxph SEs, weighted, x1 / x2",
    paste(q(abs(wt[, "gap_w.x1"])), q(abs(wt[, "gap_w.x2"])), sep = " / ")),
  c("weights", "robust SE ratio velmora / coxph, x1 / x2",
    paste(q(wt[, "ratio.x1"]), q(wt[, "ratio.x2"]), sep = " / ")),
  c("cgd", "cluster SE ratio treat / sex / age",
    paste(sprintf("%.3f", cgd_ratio), collapse = " / ")))
colnames(tab) <- c("design", "quantity", "median [5%, 95%] or mean")
write_result(tab, "robust-weights")
cat("replicates:", a$reps, "\n")
print(noquote(tab))
