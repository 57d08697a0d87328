# What drives the coverage of S(t | x) at early times in interval-censored data: the
# square-root time scale u(t) = sqrt(t + tau) - sqrt(tau), whose tau is a low quantile
# of the event times. The design is that of interval-sim.R (three baseline shapes,
# 2-10 inspections per subject, x0 = (0.5, 1), S(t | x0) at the 20/40/60 % quantiles
# of T); velmora is fitted as it fits ("chosen": tau from the rows' representative
# times, the midpoints of their intervals, and taken again from the event-time
# distribution of that first fit when it lies more than a factor of 2 away,
# interval_refit_warps()) and, as a what-if, with the first fit kept ("midpoints").
# Per cell: the median tau, coverage of the pointwise 95 % band, the bias and the
# standard deviation of the estimate over the replicates, the mean standard error the
# band implies (half its width / 1.96), the mean ISE of h0 over (0, q80] and the share
# of fits that took tau again.
#
#   R_LIBS=/path/to/lib Rscript bench/interval-warp.R [reps] [n] [cores]
# (defaults 200, 1000, 2: about 2 minutes on 2 cores).
suppressPackageStartupMessages({
  library(survival)
  library(velmora)
})
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[1L]) else 200L
n <- if (length(args) > 1L) as.integer(args[2L]) else 1000L
cores <- if (length(args) > 2L) as.integer(args[3L]) else 2L
here <- {
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1L])) else "bench"
}
source(file.path(here, "interval-design.R"))

# the what-if: no second fit (the factor beyond any change of tau)
chosen_refit <- velmora:::interval_refit_warps
no_refit <- chosen_refit
formals(no_refit)$factor <- Inf
variants <- c("midpoints", "chosen")

one <- function(shape, r) {
  sh <- shapes[[shape]]
  cl <- cal[[shape]]
  d <- simulate(sh, cl, n, 3e6 + 1e4 * match(shape, names(shapes)) + r)
  S_true <- exp(-sh$H(cl$times) * exp(sum(x0 * beta)))
  grid <- seq(cl$hi / 400, cl$hi, length.out = 400)
  out <- lapply(variants, function(v) {
    utils::assignInNamespace("interval_refit_warps",
                             if (v == "chosen") chosen_refit else no_refit, "velmora")
    f <- velmora(Surv(L, R, type = "interval2") ~ x1 + x2, data = d, y = FALSE)
    s <- predict(f, as.data.frame(as.list(x0)), type = "survival", times = cl$times,
                 interval = "confidence")
    lo <- as.vector(s$lower)
    hi <- as.vector(s$upper)
    d2 <- (baseline_hazard(f, times = grid)$estimate - sh$h(grid))^2
    data.frame(shape = shape, variant = v, time = 1:3,
               cover = lo <= S_true & S_true <= hi, err = as.vector(s$fit) - S_true,
               se = (hi - lo) / (2 * stats::qnorm(0.975)),
               tau = f$basis$blocks[[1L]]$warp$tau,
               ise = sum((d2[-1] + d2[-400]) / 2 * diff(grid)))
  })
  out[[2L]]$refit <- out[[2L]]$tau != out[[1L]]$tau
  out[[1L]]$refit <- FALSE
  do.call(rbind, out)
}
cal <- lapply(shapes, calibrate)
jobs <- expand.grid(r = seq_len(reps), shape = names(shapes), stringsAsFactors = FALSE)
res <- do.call(rbind, parallel::mclapply(seq_len(nrow(jobs)), function(j) {
  one(jobs$shape[j], jobs$r[j])
}, mc.cores = cores))
tab <- do.call(rbind, lapply(split(res, list(res$shape, res$variant, res$time)), function(d) {
  data.frame(shape = d$shape[1], variant = d$variant[1], t = d$time[1],
             tau = stats::median(d$tau), cover = mean(d$cover), bias = mean(d$err),
             sd = stats::sd(d$err), se = mean(d$se), ise = mean(d$ise),
             refit = mean(d$refit))
}))
tab <- tab[order(tab$t), ]
cat(sprintf("n = %d, %d replicates per shape\n\n", n, reps))
cat("| shape | tau from | median tau | refitted | cover S at t1/t2/t3 | bias S t1/t2/t3 | sd / band se at t1 | ISE h0 |\n")
cat("| --- | --- | --- | --- | --- | --- | --- | --- |\n")
for (sh in names(shapes)) {
  for (v in variants) {
    k <- tab[tab$shape == sh & tab$variant == v, ]
    cat(sprintf("| %s | %s | %.4f | %.2f | %s | %s | %.4f / %.4f | %.4f |\n", sh, v,
                k$tau[1], k$refit[1], paste(sprintf("%.3f", k$cover), collapse = "/"),
                paste(sprintf("%+.4f", k$bias), collapse = "/"), k$sd[1], k$se[1],
                k$ise[1]))
  }
}
