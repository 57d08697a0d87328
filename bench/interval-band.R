# The survival band of interval-censored fits at the cells where the stored runs of
# interval-sim.R and interval-check.R put a coverage near or outside 0.92-0.98 (the
# lognormal hump and the two unbounded check shapes under the periodic scheme, the
# increasing Weibull under the uniform one), again on seeds of their own and with more
# replicates. Design of interval-design.R; S(t | x0) at the 20/40/60 % quantiles of T.
# Per cell and time: coverage of the pointwise 95 % band of
# predict(type = "survival", interval = "confidence"), the bias and the standard
# deviation of the estimate over the replicates, the mean standard error of the
# estimate (delta method), the coverage of the band around the estimate alone (the
# same spread, without the stretch towards the value corrected for the pull of the
# penalty) and the shares of replicates with the truth above and below the band.
#
#   R_LIBS=/path/to/lib Rscript bench/interval-band.R [reps1000] [reps5000] [cores]
# (defaults 600, 400, 2). Writes bench/results/interval-band.csv.
suppressPackageStartupMessages({
  library(survival)
  library(velmora)
})
args <- commandArgs(trailingOnly = TRUE)
reps <- c(if (length(args)) as.integer(args[1L]) else 600L,
          if (length(args) > 1L) as.integer(args[2L]) else 400L)
cores <- if (length(args) > 2L) as.integer(args[3L]) else 2L
here <- {
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1L])) else "bench"
}
source(file.path(here, "interval-design.R"))
all_shapes <- c(shapes, check_shapes)
z <- stats::qnorm(0.975)

cells <- data.frame(shape = c("lognormal", "gamma", "bathtub", "increasing"),
                    scheme = c("periodic", "periodic", "periodic", "uniform"))
cal <- lapply(stats::setNames(nm = cells$shape), function(s) calibrate(all_shapes[[s]]))
jobs <- do.call(rbind, lapply(1:2, function(k) {
  do.call(rbind, lapply(seq_len(nrow(cells)), function(c) {
    data.frame(cell = c, n = c(1000, 5000)[k], rep = seq_len(reps[k]))
  }))
}))

one <- function(j) {
  job <- jobs[j, ]
  shape <- cells$shape[job$cell]
  sh <- all_shapes[[shape]]
  cl <- cal[[shape]]
  d <- simulate(sh, cl, job$n, 9e6 + 1e5 * job$cell + 1e4 * (job$n > 1000) + job$rep,
                scheme = cells$scheme[job$cell])
  S_true <- exp(-sh$H(cl$times) * exp(sum(x0 * beta)))
  f <- velmora(Surv(L, R, type = "interval2") ~ x1 + x2, data = d, y = FALSE)
  s <- predict(f, as.data.frame(as.list(x0)), type = "survival", times = cl$times,
               interval = "confidence", se.fit = TRUE)
  S <- as.vector(s$fit)
  H <- -log(S)
  # the band around the estimate alone: H exp(-+ z se(log H))
  sl <- as.vector(s$se.fit) / (S * H)
  data.frame(shape = shape, scheme = cells$scheme[job$cell], n = job$n, rep = job$rep,
             time = 1:3, truth = S_true, est = S, se = as.vector(s$se.fit),
             lower = as.vector(s$lower), upper = as.vector(s$upper),
             lower_est = exp(-H * exp(z * sl)), upper_est = exp(-H * exp(-z * sl)))
}
res <- do.call(rbind, parallel::mclapply(seq_len(nrow(jobs)), one, mc.cores = cores,
                                         mc.preschedule = TRUE))
dir.create(file.path(here, "results"), showWarnings = FALSE)
num <- vapply(res, is.double, NA)
res[num] <- lapply(res[num], signif, 6)
utils::write.csv(res, file.path(here, "results", "interval-band.csv"), row.names = FALSE)

cat("| shape | scheme | n | time | fits | cover | bias | sd | mean se | cover around the estimate | truth above / below |\n")
cat("| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n")
for (k in unique(res$n)) {
  for (c in seq_len(nrow(cells))) {
    for (tm in 1:3) {
      r <- res[res$n == k & res$shape == cells$shape[c] & res$time == tm, ]
      if (!nrow(r)) next
      cat(sprintf("| %s | %s | %d | t%d | %d | %.3f | %+.4f | %.4f | %.4f | %.3f | %.3f / %.3f |\n",
                  cells$shape[c], cells$scheme[c], k, tm, nrow(r),
                  mean(r$lower <= r$truth & r$truth <= r$upper), mean(r$est - r$truth),
                  stats::sd(r$est), mean(r$se),
                  mean(r$lower_est <= r$truth & r$truth <= r$upper_est),
                  mean(r$truth > r$upper), mean(r$truth < r$lower)))
    }
  }
}
