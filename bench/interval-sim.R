# Known-truth simulation of interval-censored data: velmora beside icenReg::ic_sp
# (semi-parametric PH, bootstrap standard errors), icenReg::ic_par (Weibull PH) and
# flexsurv::flexsurvspline (spline on the log cumulative hazard, PH scale), all on the
# same data sets in the same process.
#
# Model: h(t | x) = h0(t) exp(0.5 x1 - 0.5 x2), x1 ~ N(0, 1), x2 ~ Bernoulli(1/2), with
# three baseline shapes (increasing Weibull, decreasing Weibull, a rise and fall). Each
# subject has 2-10 inspections, uniform on (0, tau) with the last in (0.9 tau, tau];
# the event is known to lie between the last inspection before it and the first after
# (left-censored before the first, right-censored after the last). tau is set per
# shape for 15-35 % right-censored rows.
#
# Per fit: beta (bias, RMSE, 95 % coverage with each method's own standard errors:
# velmora's default sandwich, ic_sp's bootstrap, the inverse information of the two
# parametric fits), pointwise 95 % coverage of S(t | x0) at three times (x0 = (0.5, 1);
# velmora's log(-log) band, the delta-method band on the same scale for the parametric
# fits; ic_sp gives no band), ISE of h0 over (0, q80] (q80 the 80 % quantile of T;
# ic_sp's step baseline has no hazard) and the time per fit including its standard
# errors. velmora runs on every replicate; the peers on the first `peer_reps` of them
# (their cost), so velmora's coverage carries a smaller Monte Carlo error.
#
#   Rscript bench/interval-sim.R [quick|full] [cores] [--method=name,...]
# (names: velmora, ic_sp, ic_par, flexsurvspline, and velmora_kept, the smoothing
# criterion that keeps the coefficients at the floor, run only when named)
# writes bench/results/interval-sim-<mode>.csv (one row per fit) and prints the table
# of bench/README.md ("Interval-censored data"). With --method, only those methods are
# refitted (on the same replicates, from their seeds) and their rows replaced in the
# stored results; with --table, the tables are printed from the stored results.
suppressPackageStartupMessages({
  library(survival)
  library(velmora)
  library(icenReg)
  library(flexsurv)
})
args <- commandArgs(trailingOnly = TRUE)
only <- sub("^--method=", "", grep("^--method=", args, value = TRUE))
only <- if (length(only)) strsplit(only, ",")[[1L]] else NULL
table_only <- "--table" %in% args
args <- grep("^--", args, value = TRUE, invert = TRUE)
mode <- if (length(args)) args[1L] else "quick"
cores <- if (length(args) > 1L) as.integer(args[2L]) else 2L
plan <- switch(mode,
  quick = data.frame(n = c(200, 1000, 5000), reps = c(100, 100, 20),
                     peer_reps = c(20, 20, 3)),
  full = data.frame(n = c(200, 1000, 5000), reps = c(1000, 1000, 300),
                    peer_reps = c(100, 100, 10)),
  stop("mode must be quick or full"))
bs_samples <- 100L
here <- {
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1L])) else "bench"
}
source(file.path(here, "interval-design.R"))
cal <- lapply(shapes, calibrate)

z <- stats::qnorm(0.975)
grid_ise <- function(cl) seq(cl$hi / 400, cl$hi, length.out = 400)
ise <- function(est, truth, grid) {
  d2 <- (est - truth)^2
  sum((d2[-1] + d2[-length(d2)]) / 2 * diff(grid))
}
# band for S = exp(-exp(g)) from g and its standard error: lower, upper
loglog_band <- function(g, se) cbind(exp(-exp(g + z * se)), exp(-exp(g - z * se)))

fit_velmora <- function(d, cl, sh, keep_floor = FALSE) {
  tm <- system.time({
    f <- velmora(Surv(L, R, type = "interval2") ~ x1 + x2, data = d, y = FALSE,
                 smooth_keep_floor = keep_floor)
    se <- sqrt(diag(vcov(f)))
    s <- predict(f, as.data.frame(as.list(x0)), type = "survival", times = cl$times,
                 interval = "confidence")
  })[["elapsed"]]
  g <- grid_ise(cl)
  h0 <- baseline_hazard(f, times = g)$estimate
  list(beta = coef(f), se = se, S = as.vector(s$fit),
       band = cbind(as.vector(s$lower), as.vector(s$upper)),
       ise = ise(h0, sh$h(g), g), time = tm)
}

fit_ic_sp <- function(d, cl, sh) {
  tm <- system.time({
    f <- ic_sp(cbind(L, R) ~ x1 + x2, data = d, model = "ph", bs_samples = bs_samples)
    se <- sqrt(diag(f$var))
  })[["elapsed"]]
  S <- 1 - as.vector(getFitEsts(f, newdata = as.data.frame(as.list(x0)), q = cl$times))
  list(beta = f$coefficients[names(beta)], se = se[names(beta)], S = S,
       band = matrix(NA_real_, 3, 2), ise = NA_real_, time = tm)
}

fit_ic_par <- function(d, cl, sh) {
  tm <- system.time({
    f <- ic_par(cbind(L, R) ~ x1 + x2, data = d, model = "ph", dist = "weibull")
    V <- f$var
  })[["elapsed"]]
  cf <- f$coefficients
  k <- exp(cf[["log_shape"]])
  lsc <- cf[["log_scale"]]
  # ic_par's baseline is that of covariates at their means (covarOffset):
  # log(-log S(t | x)) = k (log t - log scale) + (x - offset)'beta
  dx <- x0 - as.vector(f$covarOffset)
  g <- k * (log(cl$times) - lsc) + sum(dx * cf[names(beta)])
  J <- cbind(k * (log(cl$times) - lsc), -k, matrix(dx, 3, 2, byrow = TRUE))
  se_g <- sqrt(rowSums((J %*% V) * J))
  grid <- grid_ise(cl)
  sc <- exp(lsc)
  h0 <- k / sc * (grid / sc)^(k - 1) * exp(-sum(as.vector(f$covarOffset) * cf[names(beta)]))
  list(beta = cf[names(beta)], se = sqrt(diag(V))[names(beta)], S = exp(-exp(g)),
       band = loglog_band(g, se_g), ise = ise(h0, sh$h(grid), grid), time = tm)
}

fit_flexsurv <- function(d, cl, sh) {
  tm <- system.time({
    # two interior knots at tertiles of the log midpoints of the finite intervals,
    # boundary at the smallest and largest finite end points (the default knot choice
    # needs exact event times)
    fin <- is.finite(d$R)
    lm <- log((d$L[fin] + d$R[fin]) / 2)
    ends <- c(d$L[d$L > 0], d$R[fin])
    f <- suppressWarnings(flexsurvspline(
      Surv(L, R, type = "interval2") ~ x1 + x2, data = d, scale = "hazard",
      knots = stats::quantile(lm, c(1, 2) / 3), bknots = log(range(ends))))
    V <- stats::vcov(f)
  })[["elapsed"]]
  cf <- f$coefficients
  gam <- cf[grep("^gamma", names(cf))]
  # log(-log S(t | x)) = s(log t)'gamma + x'beta
  B <- flexsurv::basis(f$knots, log(cl$times))
  g <- drop(B %*% gam) + sum(x0 * cf[names(beta)])
  J <- cbind(B, matrix(x0, 3, 2, byrow = TRUE))
  idx <- c(names(gam), names(beta))
  se_g <- sqrt(rowSums((J %*% V[idx, idx]) * J))
  grid <- grid_ise(cl)
  Bg <- flexsurv::basis(f$knots, log(grid))
  dB <- flexsurv::dbasis(f$knots, log(grid))
  h0 <- exp(drop(Bg %*% gam)) * drop(dB %*% gam) / grid
  list(beta = cf[names(beta)], se = sqrt(diag(V))[names(beta)], S = exp(-exp(g)),
       band = loglog_band(g, se_g), ise = ise(h0, sh$h(grid), grid), time = tm)
}

methods <- list(velmora = fit_velmora, ic_sp = fit_ic_sp, ic_par = fit_ic_par,
                flexsurvspline = fit_flexsurv,
                velmora_kept = function(d, cl, sh) fit_velmora(d, cl, sh, TRUE))
# the methods fitted on every replicate; velmora_kept (the smoothing criterion that
# keeps the basis coefficients at the floor, velmora_control(smooth_keep_floor = TRUE))
# only when asked for with --method
every_rep <- c("velmora", "velmora_kept")
if (is.null(only)) methods$velmora_kept <- NULL

one_rep <- function(job) {
  sh <- shapes[[job$shape]]
  cl <- cal[[job$shape]]
  d <- simulate(sh, cl, job$n, job$seed)
  S_true <- exp(-sh$H(cl$times) * exp(sum(x0 * beta)))
  use <- if (job$peers) names(methods) else intersect(every_rep, names(methods))
  if (!is.null(only)) use <- intersect(use, only)
  rows <- lapply(use, function(m) {
    r <- tryCatch(methods[[m]](d, cl, sh), error = function(e) NULL)
    if (is.null(r)) {
      return(data.frame(shape = job$shape, n = job$n, rep = job$rep, method = m,
                        ok = FALSE))
    }
    cover_b <- abs(r$beta - beta) <= z * r$se
    cover_s <- r$band[, 1] <= S_true & S_true <= r$band[, 2]
    data.frame(shape = job$shape, n = job$n, rep = job$rep, method = m, ok = TRUE,
               b1 = r$beta[[1]], b2 = r$beta[[2]], se1 = r$se[[1]], se2 = r$se[[2]],
               cb1 = cover_b[[1]], cb2 = cover_b[[2]],
               S1 = r$S[1] - S_true[1], S2 = r$S[2] - S_true[2], S3 = r$S[3] - S_true[3],
               cs1 = cover_s[1], cs2 = cover_s[2], cs3 = cover_s[3], ise = r$ise,
               time = r$time, right_cens = mean(!is.finite(d$R)),
               left_cens = mean(d$L == 0))
  })
  do.call(rbind, lapply(rows, function(r) {
    full <- c("shape", "n", "rep", "method", "ok", "b1", "b2", "se1", "se2", "cb1",
              "cb2", "S1", "S2", "S3", "cs1", "cs2", "cs3", "ise", "time", "right_cens",
              "left_cens")
    for (nm in setdiff(full, names(r))) r[[nm]] <- NA
    r[full]
  }))
}

jobs <- list()
for (i in seq_len(nrow(plan))) {
  for (s in names(shapes)) {
    for (r in seq_len(plan$reps[i])) {
      jobs[[length(jobs) + 1L]] <- list(shape = s, n = plan$n[i], rep = r,
                                        seed = 1e6 * i + 1e4 * match(s, names(shapes)) + r,
                                        peers = r <= plan$peer_reps[i])
    }
  }
}
# peers first, so that the slow jobs spread over the cores
jobs <- jobs[order(!vapply(jobs, `[[`, logical(1), "peers"))]
if (!is.null(only)) {
  jobs <- Filter(function(j) j$peers || any(every_rep %in% only), jobs)
}
dir.create(file.path(here, "results"), showWarnings = FALSE)
stored <- file.path(here, "results", paste0("interval-sim-", mode, ".csv"))
if (table_only) {
  res <- utils::read.csv(stored, stringsAsFactors = FALSE)
} else {
  t0 <- Sys.time()
  res <- parallel::mclapply(jobs, one_rep, mc.cores = cores, mc.preschedule = FALSE)
  bad <- vapply(res, inherits, logical(1), "try-error")
  if (any(bad)) {
    message(sum(bad), " replicate(s) failed: ",
            conditionMessage(attr(res[[which(bad)[1]]], "condition")))
  }
  res <- do.call(rbind, res[!bad])
  message("run time: ", format(round(difftime(Sys.time(), t0, units = "mins"), 1)))
  if (!is.null(only)) {
    old <- utils::read.csv(stored, stringsAsFactors = FALSE)
    res <- rbind(old[!old$method %in% only, ], res[names(old)])
  }
  num <- vapply(res, is.double, logical(1))
  res[num] <- lapply(res[num], signif, 6)
  utils::write.csv(res, stored, row.names = FALSE)
}

# Summary: per shape, n and method.
summ <- function(d) {
  ok <- d[d$ok, ]
  mc <- function(x) sqrt(mean(x) * (1 - mean(x)) / length(x))
  data.frame(fits = nrow(ok), failed = sum(!d$ok),
             bias1 = mean(ok$b1 - beta[1]), bias2 = mean(ok$b2 - beta[2]),
             rmse1 = sqrt(mean((ok$b1 - beta[1])^2)), rmse2 = sqrt(mean((ok$b2 - beta[2])^2)),
             cov_beta = mean(c(ok$cb1, ok$cb2)), mc_beta = mc(c(ok$cb1, ok$cb2)),
             cov_S = mean(c(ok$cs1, ok$cs2, ok$cs3)),
             mc_S = if (all(is.na(ok$cs1))) NA else mc(c(ok$cs1, ok$cs2, ok$cs3)),
             cov_S_t = paste(sprintf("%.3f", c(mean(ok$cs1), mean(ok$cs2), mean(ok$cs3))),
                             collapse = "/"),
             rmse_S = sqrt(mean(c(ok$S1, ok$S2, ok$S3)^2)),
             ise = mean(ok$ise), time_med = stats::median(ok$time),
             right_cens = mean(ok$right_cens))
}
keys <- unique(res[, c("shape", "n", "method")])
tab <- do.call(rbind, lapply(seq_len(nrow(keys)), function(i) {
  k <- keys[i, ]
  cbind(k, summ(res[res$shape == k$shape & res$n == k$n & res$method == k$method, ]))
}))
tab <- tab[order(tab$n, match(tab$shape, names(shapes)), match(tab$method, names(methods))), ]
num <- vapply(tab, is.numeric, logical(1))
tab[num] <- lapply(tab[num], function(x) signif(x, 3))
print(tab, row.names = FALSE)

# Speed: per replicate, peer time over velmora's time on the same data; medians.
sp <- res[res$ok & res$rep <= plan$peer_reps[match(res$n, plan$n)], ]
ratio <- do.call(rbind, lapply(split(sp, list(sp$shape, sp$n), drop = TRUE), function(d) {
  v <- d$time[d$method == "velmora"][order(d$rep[d$method == "velmora"])]
  out <- lapply(setdiff(names(methods), "velmora"), function(m) {
    pm <- d[d$method == m, ]
    pm <- pm[order(pm$rep), ]
    common <- intersect(pm$rep, d$rep[d$method == "velmora"])
    vv <- d$time[d$method == "velmora"][match(common, d$rep[d$method == "velmora"])]
    data.frame(shape = d$shape[1], n = d$n[1], peer = m,
               median_ratio = stats::median(pm$time[match(common, pm$rep)] / vv))
  })
  do.call(rbind, out)
}))
ratio$median_ratio <- signif(ratio$median_ratio, 3)
print(ratio, row.names = FALSE)

# Targets at n >= 1000 (velmora).
v <- tab[tab$method == "velmora" & tab$n >= 1000, ]
isp <- tab[tab$method == "ic_sp" & tab$n >= 1000, ]
cat("\nTargets (velmora, n >= 1000):\n")
cat(sprintf("  beta coverage in [0.93, 0.97]: %d of %d cells\n",
            sum(v$cov_beta >= 0.93 & v$cov_beta <= 0.97), nrow(v)))
cat(sprintf("  S(t|x) coverage in [0.92, 0.98]: %d of %d cells\n",
            sum(v$cov_S >= 0.92 & v$cov_S <= 0.98), nrow(v)))
m <- merge(v[, c("shape", "n", "rmse1", "rmse2")], isp[, c("shape", "n", "rmse1", "rmse2")],
           by = c("shape", "n"), suffixes = c("", "_icsp"))
cat(sprintf("  beta RMSE no worse than ic_sp's (both coefficients): %d of %d cells\n",
            sum(m$rmse1 <= m$rmse1_icsp & m$rmse2 <= m$rmse2_icsp), nrow(m)))
r1 <- ratio[ratio$peer == "ic_sp" & ratio$n == 1000, ]
cat(sprintf("  ic_sp (%d bootstrap samples) / velmora time at n = 1000: %s\n", bs_samples,
            paste(r1$median_ratio, collapse = ", ")))

# Markdown tables of bench/README.md.
md <- function(d) {
  cat("| ", paste(names(d), collapse = " | "), " |\n", sep = "")
  cat("|", paste(rep(" --- ", ncol(d)), collapse = "|"), "|\n", sep = "")
  for (i in seq_len(nrow(d))) {
    cat("| ", paste(vapply(d[i, ], function(x) as.character(x), ""), collapse = " | "),
        " |\n", sep = "")
  }
}
f3 <- function(x) ifelse(is.na(x), "-", formatC(x, format = "f", digits = 3))
cat("\n")
md(data.frame(shape = tab$shape, n = tab$n, method = tab$method, fits = tab$fits,
              `bias b1 / b2` = paste(f3(tab$bias1), f3(tab$bias2), sep = " / "),
              `RMSE b1 / b2` = paste(f3(tab$rmse1), f3(tab$rmse2), sep = " / "),
              `cover beta` = f3(tab$cov_beta),
              `cover S at t1/t2/t3` = ifelse(is.na(tab$cov_S), "-", tab$cov_S_t),
              `RMSE S` = f3(tab$rmse_S), `ISE h0` = f3(tab$ise),
              `s / fit` = signif(tab$time_med, 2), check.names = FALSE))
# beta RMSE on the same replicates as ic_sp (paired), with a bootstrap standard error
# of the ratio over replicates
cat("\n")
pair <- do.call(rbind, lapply(split(res[res$ok, ], list(res$shape[res$ok], res$n[res$ok]),
                                    drop = TRUE), function(d) {
  a <- d[d$method == "velmora", ]
  b <- d[d$method == "ic_sp", ]
  r <- intersect(a$rep, b$rep)
  if (!length(r)) return(NULL)
  a <- a[match(r, a$rep), ]
  b <- b[match(r, b$rep), ]
  ratio <- function(i) {
    sqrt(mean((a$b1[i] - beta[1])^2 + (a$b2[i] - beta[2])^2) /
           mean((b$b1[i] - beta[1])^2 + (b$b2[i] - beta[2])^2))
  }
  set.seed(1)
  bs <- replicate(500, ratio(sample.int(length(r), replace = TRUE)))
  data.frame(shape = d$shape[1], n = d$n[1], replicates = length(r),
             `RMSE velmora / ic_sp (both coefficients)` = f3(ratio(seq_along(r))),
             `bootstrap se` = f3(stats::sd(bs)), check.names = FALSE)
}))
pair <- pair[order(pair$n, match(pair$shape, names(shapes))), ]
md(pair)

# With velmora_kept in the results: the two smoothing criteria on the same replicates,
# the paired difference of the ISE of h0 (kept minus default) with its standard error.
if ("velmora_kept" %in% res$method) {
  cat("\n")
  ok <- res[res$ok, ]
  kp <- do.call(rbind, lapply(split(ok, list(ok$shape, ok$n), drop = TRUE), function(d) {
    a <- d[d$method == "velmora", ]
    b <- d[d$method == "velmora_kept", ]
    r <- intersect(a$rep, b$rep)
    if (!length(r)) return(NULL)
    a <- a[match(r, a$rep), ]
    b <- b[match(r, b$rep), ]
    dif <- b$ise - a$ise
    data.frame(shape = d$shape[1], n = d$n[1], replicates = length(r),
               `fits that moved` = f3(mean(abs(dif) > 1e-9 * a$ise)),
               `ISE: default / kept` = paste(f3(mean(a$ise)), f3(mean(b$ise)), sep = " / "),
               `paired difference (se)` = sprintf("%.4f (%.4f)", mean(dif),
                                                  stats::sd(dif) / sqrt(length(r))),
               `cover beta: default / kept` = paste(f3(mean(c(a$cb1, a$cb2))),
                                                    f3(mean(c(b$cb1, b$cb2))), sep = " / "),
               `cover S: default / kept` = paste(f3(mean(c(a$cs1, a$cs2, a$cs3))),
                                                 f3(mean(c(b$cs1, b$cs2, b$cs3))), sep = " / "),
               check.names = FALSE)
  }))
  md(kp[order(kp$n, match(kp$shape, names(shapes))), ])
}
