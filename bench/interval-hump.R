# What-ifs for the bias of S(t | x0) at the first time of the lognormal hump under
# periodic visits (interval-band.R): the default interval fit beside (a) the same
# number of interior knots at quantiles of the true event times of the rows with an
# event (knots an oracle would place; the default takes the midpoints of the
# intervals), (b) four more basis functions (the default's cap is 8 interior knots),
# and (c) the exact event times of the same subjects, right-censored at their last
# inspection (the default fit of exact data). The other periodic shapes of the check
# set and the three shapes of interval-sim.R (uniform visits) as controls, n = 1000.
# Per cell and variant: the bias and standard deviation of S(t | x0) at the three times
# of interval-design.R, the coverage of its 95 % band and the ISE of h0 over (0, q80].
#
#   R_LIBS=/path/to/lib Rscript bench/interval-hump.R [reps] [cores] [variant,...]
# (defaults 200, 2 and all four variants: about 5 minutes on 2 cores). Writes
# bench/results/interval-hump.csv (one row per fit and time; the seeds are fixed, so
# runs of two builds pair by cell and replicate).
suppressPackageStartupMessages({
  library(survival)
  library(velmora)
})
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[1L]) else 200L
cores <- if (length(args) > 1L) as.integer(args[2L]) else 2L
here <- {
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1L])) else "bench"
}
source(file.path(here, "interval-design.R"))
all_shapes <- c(shapes, check_shapes)
cells <- data.frame(shape = c("lognormal", "gamma", "bathtub", "increasing", "decreasing",
                              "risefall"),
                    scheme = c("periodic", "periodic", "periodic", "uniform", "uniform",
                               "uniform"))
cal <- lapply(stats::setNames(nm = cells$shape), function(s) calibrate(all_shapes[[s]]))
variants <- c("default", "oracle knots", "df + 4", "exact times")
if (length(args) > 2L) variants <- intersect(variants, strsplit(args[3L], ",")[[1L]])

one <- function(job) {
  shape <- cells$shape[job$cell]
  sh <- all_shapes[[shape]]
  cl <- cal[[shape]]
  seed <- 5e6 + 1e4 * job$cell + job$rep
  d <- simulate(sh, cl, 1000, seed, scheme = cells$scheme[job$cell])
  set.seed(seed)
  x1 <- stats::rnorm(1000)
  x2 <- stats::rbinom(1000, 1, 0.5)
  t <- draw_times(sh, 1000, x1, x2)
  stopifnot(all(x1 == d$x1), all(t > d$L), all(t <= d$R))
  S_true <- exp(-sh$H(cl$times) * exp(sum(x0 * beta)))
  gg <- seq(cl$hi / 400, cl$hi, length.out = 400)
  f0 <- velmora(Surv(L, R, type = "interval2") ~ x1 + x2, data = d, y = FALSE)
  ev <- is.finite(d$R)
  out <- lapply(variants, function(v) {
    f <- switch(v,
      default = f0,
      `oracle knots` = {
        k <- length(f0$basis$blocks[[1L]]$knots)
        velmora(Surv(L, R, type = "interval2") ~ x1 + x2, data = d, y = FALSE,
                knots = stats::quantile(t[ev], seq_len(k) / (k + 1), names = FALSE))
      },
      `df + 4` = velmora(Surv(L, R, type = "interval2") ~ x1 + x2, data = d, y = FALSE,
                         df = f0$basis$blocks[[1L]]$m + 4L),
      `exact times` = velmora(Surv(ifelse(ev, t, L), as.integer(ev)) ~ x1 + x2,
                              data = d, y = FALSE))
    s <- predict(f, as.data.frame(as.list(x0)), type = "survival", times = cl$times,
                 interval = "confidence")
    d2 <- (baseline_hazard(f, times = gg)$estimate - sh$h(gg))^2
    data.frame(cell = job$cell, rep = job$rep, variant = v, time = 1:3,
               err = as.vector(s$fit) - S_true,
               cover = as.vector(s$lower) <= S_true & S_true <= as.vector(s$upper),
               ise = sum((d2[-1] + d2[-400]) / 2 * diff(gg)))
  })
  do.call(rbind, out)
}
jobs <- expand.grid(rep = seq_len(reps), cell = seq_len(nrow(cells)))
res <- do.call(rbind, parallel::mclapply(split(jobs, seq_len(nrow(jobs))), one,
                                         mc.cores = cores, mc.preschedule = FALSE))

dir.create(file.path(here, "results"), showWarnings = FALSE)
utils::write.csv(res, file.path(here, "results", "interval-hump.csv"), row.names = FALSE)
f4 <- function(x) sprintf("%+.4f", x)
cat("| shape | scheme | variant | fits | bias S t1/t2/t3 | sd S t1 | cover S t1/t2/t3 | ISE h0 |\n")
cat("| --- | --- | --- | --- | --- | --- | --- | --- |\n")
for (c in seq_len(nrow(cells))) {
  for (v in variants) {
    r <- res[res$cell == c & res$variant == v, ]
    by_t <- function(f) vapply(1:3, function(k) f(r[r$time == k, ]), 0)
    cat(sprintf("| %s | %s | %s | %d | %s | %.4f | %s | %.4f |\n", cells$shape[c],
                cells$scheme[c], v, length(unique(r$rep)),
                paste(f4(by_t(function(x) mean(x$err))), collapse = "/"),
                stats::sd(r$err[r$time == 1]),
                paste(sprintf("%.3f", by_t(function(x) mean(x$cover))), collapse = "/"),
                mean(r$ise[r$time == 1])))
  }
}
