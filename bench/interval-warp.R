# What drives the coverage of S(t | x) at early times in interval-censored data: the
# square-root time scale u(t) = sqrt(t + tau) - sqrt(tau), whose tau is the 1 %
# quantile of the rows' representative times (for a row censored in (L, R] the
# midpoint, (0 + R) / 2 for a left-censored one). The design is that of
# interval-sim.R (three baseline shapes, 2-10 inspections per subject, x0 = (0.5, 1),
# S(t | x0) at the 20/40/60 % quantiles of T); velmora is fitted with the time scale
# it chooses ("midpoints") and, as what-ifs, with tau divided by 10 ("tau / 10") and
# with tau the 1 % quantile of the left ends of the rows with an event ("left ends",
# left-censored rows left out), the knots unchanged. Per cell: coverage of the
# pointwise 95 % band, the bias and the standard deviation of the estimate over the
# replicates, and the mean standard error the band implies (half its width / 1.96).
#
#   R_LIBS=/path/to/lib Rscript bench/interval-warp.R [reps] [n] [cores]
# (defaults 200, 1000, 2: about 3 minutes on 2 cores).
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

# the what-ifs replace the time scale velmora chooses (default_warp) for one fit
ns <- asNamespace("velmora")
chosen_warp <- ns$default_warp
what_if <- new.env()
utils::assignInNamespace("default_warp", function(event_time, lower, upper, ...) {
  w <- chosen_warp(if (is.null(what_if$times)) event_time else what_if$times, lower,
                   upper, ...)
  if (!is.null(what_if$divide)) w$tau <- w$tau / what_if$divide
  w
}, "velmora")
variants <- c("midpoints", "tau / 10", "left ends")

one <- function(shape, r) {
  sh <- shapes[[shape]]
  cl <- cal[[shape]]
  d <- simulate(sh, cl, n, 3e6 + 1e4 * match(shape, names(shapes)) + r)
  S_true <- exp(-sh$H(cl$times) * exp(sum(x0 * beta)))
  ev <- is.finite(d$R)
  do.call(rbind, lapply(variants, function(v) {
    what_if$times <- if (v == "left ends") d$L[ev]
    what_if$divide <- if (v == "tau / 10") 10
    f <- velmora(Surv(L, R, type = "interval2") ~ x1 + x2, data = d, y = FALSE)
    what_if$times <- what_if$divide <- NULL
    s <- predict(f, as.data.frame(as.list(x0)), type = "survival", times = cl$times,
                 interval = "confidence")
    lo <- as.vector(s$lower)
    hi <- as.vector(s$upper)
    data.frame(shape = shape, variant = v, time = 1:3,
               cover = lo <= S_true & S_true <= hi, err = as.vector(s$fit) - S_true,
               se = (hi - lo) / (2 * stats::qnorm(0.975)),
               tau = f$basis$blocks[[1L]]$warp$tau)
  }))
}
cal <- lapply(shapes, calibrate)
jobs <- expand.grid(r = seq_len(reps), shape = names(shapes), stringsAsFactors = FALSE)
res <- do.call(rbind, parallel::mclapply(seq_len(nrow(jobs)), function(j) {
  one(jobs$shape[j], jobs$r[j])
}, mc.cores = cores))
tab <- do.call(rbind, lapply(split(res, list(res$shape, res$variant, res$time)), function(d) {
  data.frame(shape = d$shape[1], variant = d$variant[1], t = d$time[1],
             tau = stats::median(d$tau), cover = mean(d$cover), bias = mean(d$err),
             sd = stats::sd(d$err), se = mean(d$se))
}))
tab <- tab[order(tab$t), ]
cat(sprintf("n = %d, %d replicates per shape\n\n", n, reps))
cat("| shape | tau from | median tau | cover S at t1/t2/t3 | bias S t1/t2/t3 | sd / band se at t1 |\n")
cat("| --- | --- | --- | --- | --- | --- |\n")
for (sh in names(shapes)) {
  for (v in variants) {
    k <- tab[tab$shape == sh & tab$variant == v, ]
    cat(sprintf("| %s | %s | %.4f | %s | %s | %.4f / %.4f |\n", sh, v, k$tau[1],
                paste(sprintf("%.3f", k$cover), collapse = "/"),
                paste(sprintf("%+.4f", k$bias), collapse = "/"), k$sd[1], k$se[1]))
  }
}
