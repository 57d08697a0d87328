# What-if: the smoothing criterion with the basis coefficients at their floor kept in
# the penalty and the penalized information, against the criterion of the fits, which
# leaves them out (and so steps by several units whenever a coefficient reaches or
# leaves the floor: interval-rough.R). On the design of interval-sim.R (three shapes,
# n = 200 and 1000) and, on the same subjects, the exact event times right-censored at
# the last inspection. Per data set: the fit's time scale and knots are kept and both
# criteria are evaluated on one grid of lambda (1e-6 to 0.5, 20 points in log); each
# choice is the grid point of its largest value (the maximiser on the grid, without the
# margin below it that the fits take, so both are compared alike). Reported: the share
# of fits with a coefficient at the floor at velmora's own weight, the share of data
# sets whose grid shows a step above 1 between the two criteria, the share whose two
# maximisers are more than a factor of 3 apart, and at the two maximisers the ISE of h0
# over (0, q80], the coverage of the 95 % band of S(t | x0) at the three times of
# interval-sim.R and the RMSE of beta (both coefficients); the paired difference of the
# ISE with its standard error. The same again at the weight the default's rule takes on
# each criterion (below the maximiser, where the criterion has fallen by the fit's
# margin; by bisection on the grid), with the distance of that rule on the fits' own
# criterion from the default fit's weight (how well the emulation follows the search).
#
#   R_LIBS=/path/to/lib Rscript bench/interval-criterion.R [reps] [cores]
# (defaults 100 and 2: about 15 minutes on 2 cores). Writes
# bench/results/interval-criterion.csv.
suppressPackageStartupMessages({
  library(survival)
  library(velmora)
})
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[1L]) else 100L
cores <- if (length(args) > 1L) as.integer(args[2L]) else 2L
here <- {
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1L])) else "bench"
}
source(file.path(here, "interval-design.R"))
cal <- lapply(shapes, calibrate)

# the fit's own smoothing statistics; beside them, the shift of the criterion when every
# coefficient is free
stats_of_fit <- velmora:::smooth_stats
kept <- new.env()
utils::assignInNamespace("smooth_stats", function(H, R, theta, kappa, p, free, M2 = NULL,
                                                  cols = NULL) {
  out <- stats_of_fit(H, R, theta, kappa, p, free, M2, cols)
  kept$shift <- if (all(free)) 0 else stats_of_fit(H, R, theta, kappa, p,
                                                   rep(TRUE, length(free)), M2,
                                                   cols)$laplace_part - out$laplace_part
  out
}, "velmora")
grid <- 10^seq(-6, log10(0.5), length.out = 20)

one <- function(job) {
  sh <- shapes[[job$shape]]
  cl <- cal[[job$shape]]
  d <- simulate(sh, cl, job$n, 4e6 + 1e4 * (job$n > 200) + job$rep)
  if (job$data == "exact") {
    # the same subjects with their event times, right-censored at the last inspection
    set.seed(4e6 + 1e4 * (job$n > 200) + job$rep)
    x1 <- stats::rnorm(job$n)
    x2 <- stats::rbinom(job$n, 1, 0.5)
    t <- draw_times(sh, job$n, x1, x2)
    stopifnot(all(x1 == d$x1), all(t > d$L), all(t <= d$R))
    d$time <- ifelse(is.finite(d$R), t, d$L)
    d$status <- as.integer(is.finite(d$R))
    f <- velmora(Surv(time, status) ~ x1 + x2, data = d, y = FALSE)
  } else {
    f <- velmora(Surv(L, R, type = "interval2") ~ x1 + x2, data = d, y = FALSE)
  }
  des <- velmora:::velmora_design(stats::model.frame(f))
  warps <- lapply(f$basis$blocks, `[[`, "warp")
  knots <- lapply(f$basis$blocks, `[[`, "knots")
  fits <- vector("list", length(grid))
  tab <- t(vapply(seq_along(grid), function(i) {
    g <- velmora:::velmora_fit(des, lambda = grid[i], df = NULL, knots = knots,
                               control = f$control, keep_y = FALSE, warps = warps,
                               blocks = f$basis$blocks)
    g[c("call", "terms", "formula")] <- f[c("call", "terms", "formula")]
    class(g) <- class(f)
    fits[[i]] <<- g
    c(g$laplace, g$laplace + kept$shift)
  }, numeric(2)))
  S_true <- exp(-sh$H(cl$times) * exp(sum(x0 * beta)))
  gg <- seq(cl$hi / 400, cl$hi, length.out = 400)
  measure <- function(g) {
    d2 <- (baseline_hazard(g, times = gg)$estimate - sh$h(gg))^2
    s <- predict(g, as.data.frame(as.list(x0)), type = "survival", times = cl$times,
                 interval = "confidence")
    c(sum((d2[-1] + d2[-400]) / 2 * diff(gg)),
      mean(as.vector(s$lower) <= S_true & S_true <= as.vector(s$upper)),
      g$coefficients - beta)
  }
  i_cur <- which.max(tab[, 1L])
  i_all <- which.max(tab[, 2L])
  m_cur <- measure(fits[[i_cur]])
  m_all <- if (i_all == i_cur) m_cur else measure(fits[[i_all]])
  # the default's rule on each criterion: the weight below the maximiser where the
  # criterion has fallen by the fit's margin, by bisection in log lambda between the
  # grid points around it (the maximiser itself when it never falls that far)
  fit_at <- function(l) {
    g <- velmora:::velmora_fit(des, lambda = l, df = NULL, knots = knots,
                               control = f$control, keep_y = FALSE, warps = warps,
                               blocks = f$basis$blocks)
    g[c("call", "terms", "formula")] <- f[c("call", "terms", "formula")]
    class(g) <- class(f)
    list(fit = g, crit = c(g$laplace, g$laplace + kept$shift))
  }
  at_margin <- function(k, i) {
    target <- tab[i, k] - f$smooth_margin
    j <- rev(which(seq_along(grid) < i & tab[, k] <= target))[1L]
    if (is.na(j)) return(list(fit = fits[[i]], lambda = grid[i]))
    lo <- log(grid[j])
    hi <- log(grid[j + 1L])
    best <- fits[[j + 1L]]
    for (it in 1:6) {
      mid <- (lo + hi) / 2
      e <- fit_at(exp(mid))
      if (e$crit[k] <= target) lo <- mid else {
        hi <- mid
        best <- e$fit
      }
    }
    list(fit = best, lambda = exp(hi))
  }
  a_cur <- at_margin(1L, i_cur)
  a_all <- at_margin(2L, i_all)
  n_cur <- measure(a_cur$fit)
  n_all <- measure(a_all$fit)
  data.frame(shape = job$shape, n = job$n, data = job$data, rep = job$rep,
             floor_at_fit = sum(f$active), step = max(abs(diff(tab[, 1L]) - diff(tab[, 2L]))),
             lambda_fit = grid[i_cur], lambda_kept = grid[i_all],
             ise_fit = m_cur[1L], ise_kept = m_all[1L],
             cover_fit = m_cur[2L], cover_kept = m_all[2L],
             e1_fit = m_cur[3L], e2_fit = m_cur[4L], e1_kept = m_all[3L], e2_kept = m_all[4L],
             lambda_default = f$lambda, lambda_fit_m = a_cur$lambda, lambda_kept_m = a_all$lambda,
             ise_fit_m = n_cur[1L], ise_kept_m = n_all[1L], cover_fit_m = n_cur[2L],
             cover_kept_m = n_all[2L], e1_fit_m = n_cur[3L], e2_fit_m = n_cur[4L],
             e1_kept_m = n_all[3L], e2_kept_m = n_all[4L])
}
jobs <- expand.grid(rep = seq_len(reps), n = c(200, 1000), shape = names(shapes),
                    data = c("interval", "exact"), stringsAsFactors = FALSE)
res <- do.call(rbind, parallel::mclapply(split(jobs, seq_len(nrow(jobs))), one,
                                         mc.cores = cores, mc.preschedule = FALSE))
dir.create(file.path(here, "results"), showWarnings = FALSE)
utils::write.csv(res, file.path(here, "results", "interval-criterion.csv"), row.names = FALSE)

f3 <- function(x) sprintf("%.3f", x)
table_of <- function(sfx, title) {
cat("\n", title, "\n\n", sep = "")
f4 <- function(x) sprintf("%.4f", x)
cat("| data | shape | n | fits | floor at the fit | step > 1 | weights > 3 x apart |",
    "ISE: criterion of the fits / kept | paired difference (se) | cover S: fits / kept |",
    "RMSE beta: fits / kept |\n")
cat("| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n")
for (r in split(res, list(res$shape, res$n, res$data), drop = TRUE)) {
  col <- function(nm) r[[paste0(nm, sfx)]]
  dI <- col("ise_kept") - col("ise_fit")
  cat(sprintf("| %s | %s | %d | %d | %.2f | %.2f | %.2f | %s / %s | %s (%s) | %s / %s | %s / %s |\n",
              r$data[1L], r$shape[1L], r$n[1L], nrow(r), mean(r$floor_at_fit > 0),
              mean(r$step > 1),
              mean(abs(log(col("lambda_fit") / col("lambda_kept"))) > log(3)),
              f4(mean(col("ise_fit"))), f4(mean(col("ise_kept"))), f4(mean(dI)),
              f4(stats::sd(dI) / sqrt(nrow(r))), f3(mean(col("cover_fit"))),
              f3(mean(col("cover_kept"))),
              f4(sqrt(mean(c(col("e1_fit"), col("e2_fit"))^2))),
              f4(sqrt(mean(c(col("e1_kept"), col("e2_kept"))^2)))))
}
}
table_of("", "At the grid maximiser of each criterion:")
table_of("_m", "At the margin below the maximiser (the default's rule):")
cat(sprintf("\nThe rule on the fits' criterion against the default fit's own weight: median |log ratio| %.3f, 90 %% quantile %.3f\n",
            stats::median(abs(log(res$lambda_fit_m / res$lambda_default))),
            stats::quantile(abs(log(res$lambda_fit_m / res$lambda_default)), 0.9)))
