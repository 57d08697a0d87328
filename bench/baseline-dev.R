# Quick known-truth check of the baseline hazard of velmora (velmora alone; the full
# comparison with peers is the simulation harness). Six baseline shapes, two
# covariates (binary and normal, beta = (0.5, -0.3)), about 30 % uniform censoring.
#
#   R_LIBS=/path/to/lib Rscript bench/baseline-dev.R [reps] [label] [sizes] [shapes]
#
# e.g. `Rscript bench/baseline-dev.R 60 main 100,400,2000`. Writes the summary per
# cell to bench/results/baseline-dev-<label>.csv (and prints it). Two cores.
suppressPackageStartupMessages({
  library(survival)
  library(velmora)
})
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1L]) else 60L
label <- if (length(args) >= 2L) args[2L] else "dev"
sizes <- if (length(args) >= 3L) as.integer(strsplit(args[3L], ",")[[1L]]) else
  c(100L, 400L, 2000L)
cores <- 2L
# settings to try, e.g. BASELINE_DEV_OPTIONS='options(velmora.warp = "log")'
opt <- Sys.getenv("BASELINE_DEV_OPTIONS")
if (nzchar(opt)) eval(parse(text = opt))

# Baseline hazards h and cumulative hazards H (covariates at zero).
shapes <- list(
  increasing = list(H = function(t) t^1.5, h = function(t) 1.5 * t^0.5),
  decreasing = list(H = function(t) t^0.6, h = function(t) 0.6 * t^-0.4),
  unimodal = list(H = function(t) log1p(t^3), h = function(t) 3 * t^2 / (1 + t^3)),
  bathtub = list(H = function(t) 0.4 * sqrt(t) + (t / 2)^3,
                 h = function(t) 0.2 / sqrt(t) + 3 * t^2 / 8),
  late_rise = list(H = function(t) 0.2 * t + 0.75 * (log1p(exp((t - 2) / 0.25)) -
                                                       log1p(exp(-8))),
                   h = function(t) 0.2 + 3 * stats::plogis((t - 2) / 0.25)),
  lognormal = list(H = function(t) -stats::plnorm(t, 0, 0.8, lower.tail = FALSE,
                                                  log.p = TRUE),
                   h = function(t) exp(stats::dlnorm(t, 0, 0.8, log = TRUE) -
                                         stats::plnorm(t, 0, 0.8, lower.tail = FALSE,
                                                       log.p = TRUE))))
if (length(args) >= 4L) shapes <- shapes[strsplit(args[4L], ",")[[1L]]]
beta <- c(0.5, -0.3)
x0 <- data.frame(x1 = 1, x2 = 1)

# Event times by bisection on log t: H(T) = E exp(-eta).
draw_times <- function(H, target) {
  lo <- rep(-25, length(target))
  hi <- rep(log(50), length(target))
  for (i in 1:60) {
    mid <- (lo + hi) / 2
    up <- H(exp(mid)) > target
    hi[up] <- mid[up]
    lo[!up] <- mid[!up]
  }
  exp((lo + hi) / 2)
}
simulate <- function(shape, n, cmax) {
  x1 <- stats::rbinom(n, 1, 0.5)
  x2 <- stats::rnorm(n)
  tt <- draw_times(shape$H, stats::rexp(n) * exp(-(beta[1] * x1 + beta[2] * x2)))
  cc <- stats::runif(n, 0, cmax)
  data.frame(time = pmin(tt, cc), status = as.integer(tt <= cc), x1 = x1, x2 = x2)
}
# cmax for 30 % censoring and the follow-up quantiles, from one large sample.
calibrate <- function(shape) {
  set.seed(1)
  f <- function(cmax) mean(simulate(shape, 2e4, cmax)$status == 0) - 0.3
  cmax <- stats::uniroot(f, c(0.05, 200), tol = 1e-3)$root
  d <- simulate(shape, 1e5, cmax)
  q <- unname(stats::quantile(d$time, c(0.05, 0.1, 0.5, 0.9, 0.95, 0.99)))
  list(cmax = cmax, q = q)
}

one_fit <- function(sh, cal, n, seed) {
  set.seed(seed)
  d <- simulate(sh, n, cal$cmax)
  tq <- cal$q[c(2, 3, 4, 6)]
  t0 <- proc.time()[["elapsed"]]
  fit <- tryCatch(suppressWarnings(velmora(Surv(time, status) ~ x1 + x2, data = d)),
                  error = function(e) conditionMessage(e))
  el <- proc.time()[["elapsed"]] - t0
  if (is.character(fit)) return(data.frame(seed = seed, error = fit))
  out <- data.frame(seed = seed, error = NA_character_, time = el,
                    limit = isTRUE(fit$smooth_limit), edf = fit$edf)
  grid <- seq(cal$q[1], cal$q[5], length.out = 200)
  hg <- baseline_hazard(fit, grid)$estimate
  out$ise <- sum((hg - sh$h(grid))^2) / sum(sh$h(grid)^2)
  tl <- max(d$time)
  out$last_ratio <- baseline_hazard(fit, tl)$estimate / sh$h(tl)
  Strue <- exp(-sh$H(tq) * exp(sum(beta * unlist(x0))))
  for (vt in c("model", "sandwich")) {
    bh <- baseline_hazard(fit, tq, vcov.type = vt)
    ps <- predict(fit, x0, type = "survival", times = tq, interval = "confidence",
                  vcov.type = vt)
    cov_h <- bh$lower <= sh$h(tq) & sh$h(tq) <= bh$upper
    cov_s <- ps$lower <= Strue & Strue <= ps$upper
    for (k in seq_along(tq)) {
      lab <- c("10", "50", "90", "99")[k]
      out[[paste0("h", lab, "_", vt)]] <- cov_h[k]
      if (k < 4) out[[paste0("S", lab, "_", vt)]] <- cov_s[k]
    }
    se <- sqrt(diag(vcov(fit, type = vt)))
    out[[paste0("b1_", vt)]] <- abs(coef(fit)[1] - beta[1]) < 1.96 * se[1]
    out[[paste0("b2_", vt)]] <- abs(coef(fit)[2] - beta[2]) < 1.96 * se[2]
  }
  out$b1 <- coef(fit)[[1]]
  out$b2 <- coef(fit)[[2]]
  out
}

cells <- expand.grid(shape = names(shapes), n = sizes, stringsAsFactors = FALSE)
cals <- lapply(shapes, calibrate)
res <- list()
for (i in seq_len(nrow(cells))) {
  sh <- cells$shape[i]
  n <- cells$n[i]
  r <- parallel::mclapply(seq_len(reps), function(k) {
    one_fit(shapes[[sh]], cals[[sh]], n, 1000L * n + k)
  }, mc.cores = cores)
  r <- do.call(rbind, lapply(r, function(x) {
    if (is.null(x$time)) {
      full <- res_template
      full$seed <- x$seed
      full$error <- x$error
      full
    } else x
  }))
  r$shape <- sh
  r$n <- n
  res[[i]] <- r
  if (i == 1L) res_template <- r[1, ][NA, ]
  message(sh, " n=", n, " done")
}
fits <- do.call(rbind, res)
dir.create("bench/results", showWarnings = FALSE)
ok <- is.na(fits$error)
summ <- do.call(rbind, lapply(split(fits[ok, ], list(fits$shape[ok], fits$n[ok]),
                                    drop = TRUE), function(f) {
  m <- function(v) round(mean(f[[v]]), 2)
  data.frame(shape = f$shape[1], n = f$n[1], fits = nrow(f),
             h10 = m("h10_model"), h50 = m("h50_model"), h90 = m("h90_model"),
             h99 = m("h99_model"), S10 = m("S10_model"), S50 = m("S50_model"),
             S90 = m("S90_model"), h10s = m("h10_sandwich"), S10s = m("S10_sandwich"),
             ise = signif(stats::median(f$ise), 2),
             last10 = round(mean(f$last_ratio < 0.1), 2),
             b1 = m("b1_model"), b2 = m("b2_model"), b1s = m("b1_sandwich"),
             b2s = m("b2_sandwich"), bias1 = round(mean(f$b1) - beta[1], 3),
             limit = m("limit"), sec = round(stats::median(f$time), 3))
}))
summ <- summ[order(match(summ$shape, names(shapes)), summ$n), ]
rownames(summ) <- NULL
utils::write.csv(summ, sprintf("bench/results/baseline-dev-%s.csv", label),
                 row.names = FALSE)
cat("errors:", sum(!ok), "\n")
print(summ)
