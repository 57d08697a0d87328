# A check set for velmora's interval-censored fits, not used to choose the estimator:
# the three baseline shapes of check_shapes (bathtub, gamma, lognormal; see
# interval-design.R) under both inspection schemes, and the three shapes of
# interval-sim.R under the periodic scheme, at n = 1000 and 5000. Per cell, velmora as
# it fits ("chosen") and, at n = 1000, with the time scale's tau left at the
# representative times of the rows ("midpoints": the first fit kept, as before the
# refit of interval_refit_warps()). Reported: bias and 95 % coverage of beta (model-
# based covariance), coverage of the pointwise 95 % band of S(t | x0) at the 20, 40
# and 60 % quantiles of T, the ISE of h0 over (0, q80] and the median tau of the time
# scale.
#
#   R_LIBS=/path/to/lib Rscript bench/interval-check.R [reps1000] [reps5000] [cores]
# (defaults 400, 100, 2). Writes bench/results/interval-check.csv.
suppressPackageStartupMessages({
  library(survival)
  library(velmora)
})
args <- commandArgs(trailingOnly = TRUE)
reps <- c(if (length(args)) as.integer(args[1L]) else 400L,
          if (length(args) > 1L) as.integer(args[2L]) else 100L)
cores <- if (length(args) > 2L) as.integer(args[3L]) else 2L
here <- {
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1L])) else "bench"
}
source(file.path(here, "interval-design.R"))
all_shapes <- c(shapes, check_shapes)
cal <- lapply(all_shapes, calibrate)
z <- stats::qnorm(0.975)

# the what-if: no refit of the time scale (the factor beyond any change of tau)
chosen_refit <- velmora:::interval_refit_warps
no_refit <- chosen_refit
formals(no_refit)$factor <- Inf

cells <- rbind(
  expand.grid(shape = names(check_shapes), scheme = c("uniform", "periodic"),
              stringsAsFactors = FALSE),
  data.frame(shape = names(shapes), scheme = "periodic"))
jobs <- do.call(rbind, lapply(1:2, function(k) {
  do.call(rbind, lapply(seq_len(nrow(cells)), function(c) {
    data.frame(shape = cells$shape[c], scheme = cells$scheme[c], n = c(1000, 5000)[k],
               rep = seq_len(reps[k]), cell = c)
  }))
}))

one <- function(j) {
  job <- jobs[j, ]
  sh <- all_shapes[[job$shape]]
  cl <- cal[[job$shape]]
  d <- simulate(sh, cl, job$n, 7e6 + 1e5 * job$cell + 1e4 * (job$n > 1000) + job$rep,
                scheme = job$scheme)
  S_true <- exp(-sh$H(cl$times) * exp(sum(x0 * beta)))
  grid <- seq(cl$hi / 400, cl$hi, length.out = 400)
  h_true <- sh$h(grid)
  variants <- if (job$n == 1000) c("chosen", "midpoints") else "chosen"
  do.call(rbind, lapply(variants, function(v) {
    utils::assignInNamespace("interval_refit_warps",
                             if (v == "chosen") chosen_refit else no_refit, "velmora")
    f <- tryCatch(velmora(Surv(L, R, type = "interval2") ~ x1 + x2, data = d, y = FALSE),
                  error = function(e) NULL)
    if (is.null(f)) return(NULL)
    se <- sqrt(diag(vcov(f)))
    s <- predict(f, as.data.frame(as.list(x0)), type = "survival", times = cl$times,
                 interval = "confidence")
    h0 <- baseline_hazard(f, times = grid)$estimate
    d2 <- (h0 - h_true)^2
    cs <- as.vector(s$lower) <= S_true & S_true <= as.vector(s$upper)
    data.frame(shape = job$shape, scheme = job$scheme, n = job$n, rep = job$rep,
               variant = v, b1 = coef(f)[[1]] - beta[[1]], b2 = coef(f)[[2]] - beta[[2]],
               cb = mean(abs(coef(f) - beta) <= z * se), cs1 = cs[1], cs2 = cs[2],
               cs3 = cs[3], ise = sum((d2[-1] + d2[-400]) / 2 * diff(grid)),
               tau = f$basis$blocks[[1L]]$warp$tau,
               right = mean(!is.finite(d$R)), left = mean(d$L == 0))
  }))
}
res <- do.call(rbind, parallel::mclapply(seq_len(nrow(jobs)), one, mc.cores = cores,
                                         mc.preschedule = TRUE))
dir.create(file.path(here, "results"), showWarnings = FALSE)
utils::write.csv(res, file.path(here, "results", "interval-check.csv"), row.names = FALSE)

cat("| shape | scheme | n | tau from | fits | right / left cens | bias b1 / b2 | cover beta | cover S at t1/t2/t3 | ISE h0 | median tau |\n")
cat("| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n")
for (k in unique(res$n)) {
  for (c in seq_len(nrow(cells))) {
    for (v in c("chosen", "midpoints")) {
      r <- res[res$n == k & res$shape == cells$shape[c] & res$scheme == cells$scheme[c] &
                 res$variant == v, ]
      if (!nrow(r)) next
      cat(sprintf("| %s | %s | %d | %s | %d | %.2f / %.2f | %+.3f / %+.3f | %.3f | %.3f/%.3f/%.3f | %.4f | %.4g |\n",
                  cells$shape[c], cells$scheme[c], k, v, nrow(r), mean(r$right),
                  mean(r$left), mean(r$b1), mean(r$b2), mean(r$cb), mean(r$cs1),
                  mean(r$cs2), mean(r$cs3), mean(r$ise), stats::median(r$tau)))
    }
  }
}
