# Current-status data with the design of icenReg::miceData (144 mice, one inspection
# each, 96 in group "ce" and 48 in "ge"), simulated from smooth proportional-hazards
# models fitted to it: how far velmora's coefficient lies from ic_sp's when the truth
# is known, and which of the two (and the Weibull ic_par) is closer to it.
#
# Each truth is an ic_par fit to miceData (Weibull, gamma and lognormal baselines, PH:
# S(t | x) = S0(t)^exp((x - x_off) beta), x_off its covariate offset); each replicate
# keeps every mouse's inspection time and group, draws its tumour time from the truth
# and records only whether it came before the inspection. Per replicate: velmora
# (default smoothing; its model-based standard error), ic_sp (point estimate; no
# bootstrap) and ic_par with the Weibull baseline. Reported: bias, RMSE and median
# absolute error of beta against the truth, velmora's 95 % coverage, the distance
# |velmora - ic_sp| in velmora standard errors (median, 90 % quantile, share above
# 0.25) and the share of replicates at least as far apart as on miceData itself.
#
#   R_LIBS=/path/to/lib Rscript bench/interval-mice.R [reps] [cores]
# (defaults 500 and 2: about 2 minutes on 2 cores). Writes
# bench/results/interval-mice.csv.
suppressPackageStartupMessages({
  library(survival)
  library(velmora)
  library(icenReg)
})
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[1L]) else 500L
cores <- if (length(args) > 1L) as.integer(args[2L]) else 2L
here <- {
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1L])) else "bench"
}

data("miceData", package = "icenReg")
mice <- data.frame(l = miceData$l, u = miceData$u, grp = miceData$grp)
# the inspection time of each mouse: the right end of a left-censored row, the left
# end of a right-censored one
inspect <- ifelse(mice$l == 0, mice$u, mice$l)
x <- as.numeric(mice$grp == "ge")

observed <- function(d) {
  f <- velmora(Surv(l, u, type = "interval2") ~ grp, data = d, y = FALSE)
  sp <- suppressWarnings(ic_sp(cbind(l, u) ~ grp, data = d, model = "ph",
                               bs_samples = 0))
  c(velmora = unname(coef(f)), se = sqrt(vcov(f)[1, 1]),
    ic_sp = unname(sp$coefficients[1L]))
}
obs <- observed(mice)
obs_dist <- abs(obs[["velmora"]] - obs[["ic_sp"]]) / obs[["se"]]

# the truths: quantile function of the baseline survival S0 and beta
truths <- lapply(c(weibull = "weibull", gamma = "gamma", lnorm = "lnorm"), function(ds) {
  f <- ic_par(cbind(l, u) ~ grp, data = mice, model = "ph", dist = ds)
  cf <- f$coefficients
  q0 <- switch(ds,
    weibull = function(p) stats::qweibull(p, exp(cf[[1L]]), exp(cf[[2L]])),
    gamma = function(p) stats::qgamma(p, exp(cf[[1L]]), scale = exp(cf[[2L]])),
    lnorm = function(p) stats::qlnorm(p, cf[[1L]], exp(cf[[2L]])))
  list(q0 = q0, beta = cf[["grpge"]], offset = as.vector(f$covarOffset))
})

one <- function(truth, r) {
  tr <- truths[[truth]]
  set.seed(5e6 + 1e4 * match(truth, names(truths)) + r)
  # S0(T)^exp(lp) = U: T = q0(1 - U^exp(-lp))
  lp <- (x - tr$offset) * tr$beta
  t <- tr$q0(1 - stats::runif(length(x))^exp(-lp))
  d <- data.frame(l = ifelse(t <= inspect, 0, inspect),
                  u = ifelse(t <= inspect, inspect, Inf), grp = mice$grp)
  if (!any(d$l == 0) || all(d$l == 0)) return(NULL)
  o <- tryCatch(observed(d), error = function(e) NULL)
  wb <- tryCatch(ic_par(cbind(l, u) ~ grp, data = d, model = "ph", dist = "weibull"),
                 error = function(e) NULL)
  if (is.null(o) || is.null(wb)) return(NULL)
  data.frame(truth = truth, rep = r, beta = tr$beta, velmora = o[["velmora"]],
             se = o[["se"]], ic_sp = o[["ic_sp"]],
             ic_par = unname(wb$coefficients[["grpge"]]))
}

jobs <- expand.grid(r = seq_len(reps), truth = names(truths), stringsAsFactors = FALSE)
res <- do.call(rbind, parallel::mclapply(seq_len(nrow(jobs)), function(j) {
  one(jobs$truth[j], jobs$r[j])
}, mc.cores = cores))
dir.create(file.path(here, "results"), showWarnings = FALSE)
utils::write.csv(res, file.path(here, "results", "interval-mice.csv"), row.names = FALSE)

cat(sprintf(paste0("miceData: velmora %.3f (se %.3f), ic_sp %.3f: %.2f velmora SE ",
                   "apart\n\n"), obs[["velmora"]], obs[["se"]], obs[["ic_sp"]], obs_dist))
cat("| truth | beta | fits | method | bias | RMSE | median abs error |\n")
cat("| --- | --- | --- | --- | --- | --- | --- |\n")
for (tr in names(truths)) {
  d <- res[res$truth == tr, ]
  for (m in c("velmora", "ic_sp", "ic_par")) {
    e <- d[[m]] - d$beta
    cat(sprintf("| %s | %.3f | %d | %s | %+.3f | %.3f | %.3f |\n", tr, d$beta[1L],
                nrow(d), m, mean(e), sqrt(mean(e^2)), stats::median(abs(e))))
  }
}
cat("\n| truth | velmora cover beta | velmora closer than ic_sp | |velmora - ic_sp| / se: median | 90 % | share > 0.25 | share >= miceData's |\n")
cat("| --- | --- | --- | --- | --- | --- | --- |\n")
for (tr in names(truths)) {
  d <- res[res$truth == tr, ]
  dist <- abs(d$velmora - d$ic_sp) / d$se
  cat(sprintf("| %s | %.3f | %.3f | %.2f | %.2f | %.3f | %.3f |\n", tr,
              mean(abs(d$velmora - d$beta) <= stats::qnorm(0.975) * d$se),
              mean(abs(d$velmora - d$beta) < abs(d$ic_sp - d$beta)),
              stats::median(dist), stats::quantile(dist, 0.9), mean(dist > 0.25),
              mean(dist >= obs_dist)))
}
