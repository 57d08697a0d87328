# Known-truth simulation of the baseline hazard: how close velmora's smooth baseline
# comes to the truth across follow-up, and whether its default 95% bands cover it,
# side by side with the peers in the same run.
#
#   Rscript bench/baseline-sim.R [quick|full] [cores] [options]
#
#   quick            a few replicates per cell (a smoke run of a few minutes)
#   full             200 replicates per cell (the numbers in bench/README.md)
#   check            the confirmation design alone (below), n = 400 and 2000, 100
#                    replicates per cell: never used to choose between versions,
#                    only to confirm a choice made on the other two
#   cores            worker processes (parallel::mclapply), default 2
#   --velmora-only   refit velmora only; the peers' per-replicate results are read
#                    from results/baseline-sim/<mode>/ (written by an earlier run)
#   --table          fit nothing: print the tables from the stored results
#   --resume         skip the cells whose results are already stored
#   --label=NAME     velmora's results go to (and the tables read them from) files
#                    ending in -velmora-NAME.rds, so that versions can be compared
#   --set=NAME       main, independent or all (default)
#   --shape=NAME     only the shapes whose name contains NAME
#   --n=N1,N2        only these sample sizes
#   --keep-floor     velmora's smoothing criterion keeps the basis coefficients at the
#                    floor (velmora_control(smooth_keep_floor = TRUE))
#
# Two designs, each run with its own seeds:
#   main         x1 ~ Bernoulli(1/2), x2 ~ N(0, 1), beta = (0.5, -0.3); censoring
#                uniform on (0, c) with c set so that 30% are censored;
#                x0 = (1, 0.5) for S(t | x0).
#   independent  x1 ~ U(-1, 1), x2 ~ Bernoulli(0.3), x3 ~ Binomial(3, 0.4),
#                beta = (0.8, 0.4, -0.25); censoring exponential with an end of study
#                where the marginal survival is 0.25, 40% censored in all;
#                x0 = (0.5, 1, 2).
#   check        x1 ~ N(0, 1), x2 ~ Bernoulli(0.6), beta = (-0.6, 0.7); censoring
#                exponential with an end of study where the marginal survival is
#                0.15, 25% censored in all; x0 = (-1, 1); its own shapes and seeds.
# Six baseline shapes in each (listed in `designs` below), n = 100, 400, 2000 (check:
# 400 and 2000).
#
# Per replicate and method, all on the method's own default 95% intervals:
#   h0(t) at the 10/50/90/99% quantiles of follow-up (the true distribution of the
#   observed times; h0 is the baseline hazard at covariates 0) and at the largest
#   observed time of the replicate; S(t | x0) at the 10/50/90% quantiles; the relative
#   ISE of h0 over the central 90% of follow-up, int (h - h0)^2 / int h0^2 (Gauss-
#   Legendre, 40 nodes); beta and its interval; the elapsed time of the fit itself
#   (prediction excluded). The truth is closed form (H0 and h0 of each shape, checked
#   against each other at start-up); the quantiles of follow-up and the censoring
#   constants are solved numerically from the exact marginal survival (Gauss-Hermite
#   or Gauss-Legendre over the continuous covariate, sums over the discrete ones).
#
# A method that fails on a replicate (an error, a non-finite estimate, or more than
# the time limit) is recorded as failed there and the run goes on; shares of
# failures are reported, and the other figures are over the fits that worked.
# Methods: velmora() with its defaults; flexsurv::flexsurvspline(k = 3, scale =
# "hazard") with summary()'s intervals; rstpm2::pstpm2() with predict(se.fit = TRUE);
# survPen::survPen(~ smf(time) + covariates) with predict()'s intervals; coxph +
# survfit (its default "log" intervals for S; no smooth hazard, so h0 columns are NA).
#
# Results: results/baseline-sim/<mode>/<set>-<shape>-n<n>-{peers,velmora}.rds (one
# small array per cell and side), a CSV of every aggregate and a Markdown file with
# the tables (also printed).

suppressPackageStartupMessages({
  library(survival)
  library(parallel)
})

# ---------------------------------------------------------------- command line
argv <- commandArgs(trailingOnly = TRUE)
opt_value <- function(name, default = NULL) {
  hit <- grep(paste0("^--", name, "="), argv, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[1L]) else default
}
positional <- argv[!grepl("^--", argv)]
mode <- if (length(positional) >= 1L) positional[1L] else "quick"
if (!mode %in% c("quick", "full", "check")) {
  stop("mode must be quick, full or check, not ", mode)
}
cores <- if (length(positional) >= 2L) as.integer(positional[2L]) else 2L
velmora_only <- "--velmora-only" %in% argv
table_only <- "--table" %in% argv
resume <- "--resume" %in% argv
keep_floor <- "--keep-floor" %in% argv
which_set <- opt_value("set", "all")
shape_filter <- opt_value("shape", "")
n_filter <- opt_value("n", NULL)
run_label <- opt_value("label", "")
velmora_side_name <- if (nzchar(run_label)) paste0("velmora-", run_label) else "velmora"

sizes <- c(100L, 400L, 2000L)
reps <- switch(mode, full = c(200L, 200L, 200L), check = c(0L, 100L, 100L),
               c(12L, 12L, 4L))
if (mode == "check") {
  sizes <- sizes[-1L]
  reps <- reps[-1L]
}
if (!is.null(n_filter)) {
  keep <- sizes %in% as.integer(strsplit(n_filter, ",")[[1L]])
  sizes <- sizes[keep]
  reps <- reps[keep]
}
script_dir <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1L])) else "bench"
})
out_dir <- file.path(script_dir, "results", "baseline-sim", mode)
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)
level <- 0.95

# ---------------------------------------------------------------- quadrature
# Gauss rules by the Golub-Welsch eigenvalue method.
gauss_rule <- function(k, kind = c("legendre", "hermite")) {
  kind <- match.arg(kind)
  i <- seq_len(k - 1L)
  off <- if (kind == "legendre") i / sqrt(4 * i^2 - 1) else sqrt(i / 2)
  J <- matrix(0, k, k)
  J[cbind(i, i + 1L)] <- off
  J[cbind(i + 1L, i)] <- off
  e <- eigen(J, symmetric = TRUE)
  mu0 <- if (kind == "legendre") 2 else sqrt(pi)
  o <- order(e$values)
  list(x = e$values[o], w = mu0 * e$vectors[1L, o]^2)
}
gl_on <- function(a, b, k = 40L) {
  g <- gauss_rule(k, "legendre")
  list(x = (a + b) / 2 + (b - a) / 2 * g$x, w = (b - a) / 2 * g$w)
}

# ---------------------------------------------------------------- shapes
# Each shape: h0(t) and H0(t) in closed form.
softplus <- function(z) ifelse(z > 30, z, log1p(exp(pmin(z, 30))))
shapes_main <- list(
  increasing = list(label = "increasing (Weibull 1.5)",
                    h = function(t) 1.5 * t^0.5, H = function(t) t^1.5),
  decreasing = list(label = "decreasing, unbounded at 0 (Weibull 0.5)",
                    h = function(t) 0.5 * t^-0.5, H = function(t) t^0.5),
  unimodal = list(label = "unimodal, zero at 0 (log-logistic 3)",
                  h = function(t) 3 * t^2 / (1 + t^3), H = function(t) log1p(t^3)),
  bathtub = list(label = "bathtub",
                 h = function(t) 2 * exp(-5 * t) + 0.2 + 0.25 * t^2,
                 H = function(t) 0.4 * (1 - exp(-5 * t)) + 0.2 * t + t^3 / 12),
  laterise = list(label = "flat, then a late rise",
                  h = function(t) 0.15 + 1.5 / (1 + exp(-4 * (t - 3))),
                  H = function(t) 0.15 * t + 1.5 / 4 * (softplus(4 * (t - 3)) -
                                                          softplus(-12))),
  lognormal = list(label = "lognormal (0, 1)",
                   h = function(t) exp(dnorm(log(t), log = TRUE) - log(t) -
                                         pnorm(log(t), lower.tail = FALSE, log.p = TRUE)),
                   H = function(t) -pnorm(log(t), lower.tail = FALSE, log.p = TRUE))
)
shapes_independent <- list(
  gompertz = list(label = "Gompertz, exponential rise",
                  h = function(t) 0.2 * exp(0.8 * t),
                  H = function(t) 0.25 * (exp(0.8 * t) - 1)),
  gamma = list(label = "gamma 0.6, decreasing, unbounded at 0",
               h = function(t) exp(dgamma(t, 0.6, log = TRUE) -
                                     pgamma(t, 0.6, lower.tail = FALSE, log.p = TRUE)),
               H = function(t) -pgamma(t, 0.6, lower.tail = FALSE, log.p = TRUE)),
  weibull3 = list(label = "steep rise, zero at 0 (Weibull 3)",
                  h = function(t) 3 * t^2 / 2, H = function(t) t^3 / 2),
  bimodal = list(label = "two humps",
                 h = function(t) 0.1 + 0.4 * dnorm(t, 0.5, 0.2) + 0.8 * dnorm(t, 2, 0.4),
                 H = function(t) 0.1 * t + 0.4 * (pnorm(t, 0.5, 0.2) - pnorm(0, 0.5, 0.2)) +
                   0.8 * (pnorm(t, 2, 0.4) - pnorm(0, 2, 0.4))),
  constant = list(label = "constant",
                  h = function(t) 0.7 + 0 * t, H = function(t) 0.7 * t),
  humpplateau = list(label = "early hump, then a plateau",
                     h = function(t) 0.3 + 3 * t * exp(-2 * t),
                     H = function(t) 0.3 * t + 0.75 * (1 - exp(-2 * t) * (1 + 2 * t)))
)

# The confirmation design's shapes.
shapes_check <- list(
  loglogistic = list(label = "decreasing from a finite value (log-logistic 1)",
                     h = function(t) 1 / (1 + t), H = function(t) log1p(t)),
  weibull08 = list(label = "mildly decreasing, unbounded at 0 (Weibull 0.8)",
                   h = function(t) 0.8 * t^-0.2, H = function(t) t^0.8),
  linear = list(label = "linear rise from a positive value",
                h = function(t) 0.2 + 0.6 * t, H = function(t) 0.2 * t + 0.3 * t^2),
  lognormal05 = list(label = "steep hump, zero at 0 (lognormal (0, 0.5))",
                     h = function(t) exp(dnorm(log(t), 0, 0.5, log = TRUE) - log(t) -
                                           pnorm(log(t), 0, 0.5, lower.tail = FALSE,
                                                 log.p = TRUE)),
                     H = function(t) -pnorm(log(t), 0, 0.5, lower.tail = FALSE,
                                            log.p = TRUE)),
  step = list(label = "smooth step up at t = 1",
              h = function(t) 0.4 + 0.8 * pnorm((t - 1) / 0.15),
              H = function(t) {
                z <- (t - 1) / 0.15
                z0 <- -1 / 0.15
                0.4 * t + 0.8 * ((t - 1) * pnorm(z) + 0.15 * dnorm(z) -
                                   (-1 * pnorm(z0) + 0.15 * dnorm(z0)))
              }),
  decay = list(label = "early fall to a plateau",
               h = function(t) 0.3 + 1.2 * exp(-1.5 * t),
               H = function(t) 0.3 * t + 0.8 * (1 - exp(-1.5 * t)))
)

# ---------------------------------------------------------------- designs
gh <- gauss_rule(40L, "hermite")
gl <- gauss_rule(24L, "legendre")
designs <- list(
  main = list(
    seed = 20261222L, shapes = shapes_main, beta = c(x1 = 0.5, x2 = -0.3),
    x0 = data.frame(x1 = 1, x2 = 0.5), censoring = "uniform", censored = 0.30,
    covariates = function(n) data.frame(x1 = rbinom(n, 1, 0.5), x2 = rnorm(n)),
    # nodes and weights of the covariate distribution, for the marginal survival
    nodes = local({
      z <- sqrt(2) * gh$x
      w <- gh$w / sqrt(pi)
      list(x = cbind(x1 = rep(0:1, each = length(z)), x2 = rep(z, 2)),
           w = rep(w, 2) / 2)
    })),
  independent = list(
    seed = 7340119L, shapes = shapes_independent,
    beta = c(x1 = 0.8, x2 = 0.4, x3 = -0.25),
    x0 = data.frame(x1 = 0.5, x2 = 1, x3 = 2), censoring = "exponential",
    censored = 0.40, end_survival = 0.25,
    covariates = function(n) data.frame(x1 = runif(n, -1, 1), x2 = rbinom(n, 1, 0.3),
                                        x3 = rbinom(n, 3, 0.4)),
    nodes = local({
      g <- expand.grid(i = seq_along(gl$x), x2 = 0:1, x3 = 0:3)
      list(x = cbind(x1 = gl$x[g$i], x2 = g$x2, x3 = g$x3),
           w = gl$w[g$i] / 2 * dbinom(g$x2, 1, 0.3) * dbinom(g$x3, 3, 0.4))
    }))
)
designs$check <- list(
  seed = 5512093L, shapes = shapes_check, beta = c(x1 = -0.6, x2 = 0.7),
  x0 = data.frame(x1 = -1, x2 = 1), censoring = "exponential", censored = 0.25,
  end_survival = 0.15,
  covariates = function(n) data.frame(x1 = rnorm(n), x2 = rbinom(n, 1, 0.6)),
  nodes = local({
    z <- sqrt(2) * gh$x
    w <- gh$w / sqrt(pi)
    list(x = cbind(x1 = rep(z, 2), x2 = rep(0:1, each = length(z))),
         w = c(w * 0.4, w * 0.6))
  }))
# the confirmation design runs in its own mode only
designs <- if (mode == "check") designs["check"] else
  designs[setdiff(names(designs), "check")]
if (which_set != "all") designs <- designs[which_set]

# Marginal survival of the event time, E_x exp(-H0(t) exp(x'beta)).
marginal_S <- function(t, shape, des) {
  r <- exp(drop(des$nodes$x %*% des$beta))
  vapply(t, function(tt) sum(des$nodes$w * exp(-shape$H(tt) * r)), 0)
}

# Censoring of a cell: its survival function, a sampler and the end of study.
censoring_for <- function(shape, des) {
  if (des$censoring == "uniform") {
    share <- function(c) integrate(function(t) marginal_S(t, shape, des), 0, c)$value / c
    c <- uniroot(function(c) share(c) - des$censored, c(1e-3, 1e3), tol = 1e-10)$root
    list(S = function(t) pmax(1 - t / c, 0), draw = function(n) runif(n, 0, c), end = c)
  } else {
    end <- uniroot(function(t) marginal_S(t, shape, des) - des$end_survival,
                   c(1e-6, 1e3), tol = 1e-12)$root
    share <- function(rate) {
      integrate(function(t) marginal_S(t, shape, des) * rate * exp(-rate * t),
                0, end)$value + marginal_S(end, shape, des) * exp(-rate * end)
    }
    rate <- uniroot(function(r) share(r) - des$censored, c(1e-8, 1e3), tol = 1e-12)$root
    list(S = function(t) ifelse(t < end, exp(-rate * t), 0),
         draw = function(n) pmin(rexp(n, rate), end), end = end)
  }
}

# Everything a cell needs that does not depend on the replicate.
cell_truth <- function(shape, des) {
  cens <- censoring_for(shape, des)
  SY <- function(t) marginal_S(t, shape, des) * cens$S(t)
  q <- vapply(c(0.05, 0.10, 0.50, 0.90, 0.95, 0.99), function(p) {
    uniroot(function(t) SY(t) - (1 - p), c(1e-10, cens$end), tol = 1e-12)$root
  }, 0)
  names(q) <- c("q05", "q10", "q50", "q90", "q95", "q99")
  tS <- q[c("q10", "q50", "q90")]
  eta0 <- sum(des$beta * unlist(des$x0[names(des$beta)]))
  grid <- gl_on(q[["q05"]], q[["q95"]])
  list(q = q, th = q[c("q10", "q50", "q90", "q99")], tS = tS,
       h = shape$h(q[c("q10", "q50", "q90", "q99")]),
       S = exp(-shape$H(tS) * exp(eta0)), grid = grid, hgrid = shape$h(grid$x),
       h2 = sum(grid$w * shape$h(grid$x)^2), cens = cens)
}

# Closed forms checked against each other: h0 = dH0/dt and H0 = integral of h0.
check_shapes <- function(shapes) {
  for (nm in names(shapes)) {
    s <- shapes[[nm]]
    t <- c(0.05, 0.3, 0.9, 1.7, 2.8, 4.1)
    d <- (s$H(t * (1 + 1e-6)) - s$H(t * (1 - 1e-6))) / (2e-6 * t)
    i <- vapply(t, function(u) integrate(s$h, 0, u, rel.tol = 1e-10)$value, 0)
    if (max(abs(d / s$h(t) - 1)) > 1e-6 || max(abs(i / s$H(t) - 1)) > 1e-6) {
      stop("shape ", nm, ": h0 and H0 do not agree")
    }
  }
}

# Event times by inverting H0 (vectorised bisection on log t).
draw_times <- function(shape, target) {
  lo <- rep(log(1e-12), length(target))
  hi <- rep(log(1e3), length(target))
  for (k in 1:200) {
    mid <- (lo + hi) / 2
    up <- shape$H(exp(mid)) < target
    lo[up] <- mid[up]
    hi[!up] <- mid[!up]
    if (max(hi - lo) < 1e-13) break
  }
  exp((lo + hi) / 2)
}

simulate_cell <- function(n, shape, des, truth) {
  d <- des$covariates(n)
  eta <- drop(as.matrix(d[names(des$beta)]) %*% des$beta)
  t <- draw_times(shape, rexp(n) / exp(eta))
  c <- truth$cens$draw(n)
  # Times are recorded at a resolution of 1e-6 of the end of study (rounded up), as a
  # study records them in finite units: unrounded, the shapes unbounded at 0 give
  # events within 1e-8 of the origin, which survival's aeqSurv() merges with it.
  res <- 1e-6 * truth$cens$end
  d$time <- ceiling(pmin(t, c) / res) * res
  d$status <- as.integer(t <= c)
  d
}

# ---------------------------------------------------------------- methods
# Each returns the fit time, h0 (estimate, lower, upper) at the quantile times and
# at the largest observed time, h0 on the ISE grid, S(t | x0) with limits, and beta
# (estimate, lower, upper). `nd0` is the covariate row at 0.
z95 <- qnorm((1 + level) / 2)
wald <- function(est, se) cbind(est, est - z95 * se, est + z95 * se)

fit_velmora <- function(d, des, tt, truth, nd0) {
  f <- stats::reformulate(names(des$beta), quote(Surv(time, status)))
  time <- system.time(gcFirst = FALSE, fit <- velmora::velmora(
    f, data = d, smooth_keep_floor = keep_floor))[["elapsed"]]
  bh <- velmora::baseline_hazard(fit, times = c(tt, truth$grid$x), level = level)
  k <- length(tt)
  S <- stats::predict(fit, des$x0, type = "survival", times = unname(truth$tS),
                      interval = "confidence", level = level)
  list(time = time, h = cbind(bh$estimate, bh$lower, bh$upper)[seq_len(k), ],
       hgrid = bh$estimate[-seq_len(k)],
       S = cbind(c(S$fit), c(S$lower), c(S$upper)),
       beta = cbind(coef(fit)[names(des$beta)],
                    confint(fit, level = level)[names(des$beta), , drop = FALSE]),
       extra = c(as.numeric(isTRUE(fit$smooth_limit)), fit$edf))
}

fit_flexsurv <- function(d, des, tt, truth, nd0) {
  f <- stats::reformulate(names(des$beta), quote(Surv(time, status)))
  time <- system.time(gcFirst = FALSE, fit <- flexsurv::flexsurvspline(f, data = d, k = 3,
                                                      scale = "hazard"))[["elapsed"]]
  at <- function(newdata, type, t, ci = TRUE) {
    o <- order(t)
    s <- summary(fit, newdata = newdata, type = type, t = t[o], ci = ci, tidy = TRUE,
                 cl = level)
    s <- s[order(o), , drop = FALSE]
    if (ci) cbind(s$est, s$lcl, s$ucl) else s$est
  }
  list(time = time, h = at(nd0, "hazard", tt), hgrid = at(nd0, "hazard", truth$grid$x, FALSE),
       S = at(des$x0, "survival", unname(truth$tS)),
       beta = fit$res[names(des$beta), c("est", "L95%", "U95%"), drop = FALSE])
}

fit_pstpm2 <- function(d, des, tt, truth, nd0) {
  f <- stats::reformulate(names(des$beta), quote(Surv(time, status)))
  time <- system.time(gcFirst = FALSE, fit <- rstpm2::pstpm2(f, data = d))[["elapsed"]]
  # predict, vcov and coef unqualified: the S4 methods of the attached rstpm2
  at <- function(newdata, type, t, se = TRUE) {
    nd <- data.frame(newdata[rep(1L, length(t)), , drop = FALSE], time = t)
    p <- predict(fit, newdata = nd, type = type, se.fit = se, level = level)
    if (se) as.matrix(p[, c("Estimate", "lower", "upper")]) else as.vector(p)
  }
  V <- vcov(fit)
  nm <- names(des$beta)
  list(time = time, h = at(nd0, "haz", tt), hgrid = at(nd0, "haz", truth$grid$x, FALSE),
       S = at(des$x0, "surv", unname(truth$tS)),
       beta = wald(coef(fit)[nm], sqrt(diag(V))[nm]))
}

fit_survpen <- function(d, des, tt, truth, nd0) {
  f <- stats::as.formula(paste("~ smf(time) +", paste(names(des$beta), collapse = " + ")))
  time <- system.time(gcFirst = FALSE, fit <- survPen::survPen(f, data = d, t1 = time,
                                              event = status))[["elapsed"]]
  at <- function(newdata, t) {
    stats::predict(fit, data.frame(newdata[rep(1L, length(t)), , drop = FALSE], time = t),
                   conf.int = level)
  }
  ph <- at(nd0, tt)
  ps <- at(des$x0, unname(truth$tS))
  nm <- names(des$beta)
  list(time = time, h = cbind(ph$haz, ph$haz.inf, ph$haz.sup),
       hgrid = at(nd0, truth$grid$x)$haz,
       S = cbind(ps$surv, ps$surv.inf, ps$surv.sup),
       beta = wald(fit$coefficients[nm], sqrt(diag(fit$Vp))[nm]))
}

fit_coxph <- function(d, des, tt, truth, nd0) {
  f <- stats::reformulate(names(des$beta), quote(Surv(time, status)))
  time <- system.time(gcFirst = FALSE, fit <- coxph(f, data = d))[["elapsed"]]
  s <- summary(survfit(fit, newdata = des$x0, conf.int = level),
               times = unname(truth$tS), extend = TRUE)
  list(time = time, h = matrix(NA_real_, length(tt), 3L), hgrid = NULL,
       S = cbind(s$surv, s$lower, s$upper),
       beta = cbind(coef(fit), confint(fit, level = level))[names(des$beta), , drop = FALSE])
}

peers <- c(coxph = "fit_coxph", flexsurvspline = "fit_flexsurv", pstpm2 = "fit_pstpm2",
           survPen = "fit_survpen")
methods_all <- c(velmora = "fit_velmora", peers)

# One number per quantity: what the tables need, computed in the worker so that the
# stored results stay small.
quantity_names <- function(p) {
  c(as.vector(outer(c("est", "lo", "hi"), c("h10", "h50", "h90", "h99", "hmax"),
                    function(a, b) paste(b, a, sep = "_"))),
    "hmax_true", as.vector(outer(c("est", "lo", "hi"), c("S10", "S50", "S90"),
                                 function(a, b) paste(b, a, sep = "_"))),
    "ise", as.vector(outer(c("est", "lo", "hi"), paste0("b", seq_len(p)),
                           function(a, b) paste(b, a, sep = "_"))),
    "time", "limit", "edf", "ok")
}

run_method <- function(fun, d, des, truth, limit) {
  tmax <- max(d$time)
  tt <- c(unname(truth$th), tmax)
  nd0 <- as.data.frame(as.list(stats::setNames(rep(0, length(des$beta)), names(des$beta))))
  shape_h <- truth$shape$h
  res <- tryCatch({
    setTimeLimit(elapsed = limit, transient = TRUE)
    on.exit(setTimeLimit(elapsed = Inf), add = TRUE)
    suppressWarnings(suppressMessages(get(fun)(d, des, tt, truth, nd0)))
  }, error = function(e) conditionMessage(e))
  setTimeLimit(elapsed = Inf)
  p <- length(des$beta)
  out <- stats::setNames(rep(NA_real_, length(quantity_names(p))), quantity_names(p))
  out[["ok"]] <- 0
  if (is.character(res)) return(list(values = out, msg = res))
  ise <- if (is.null(res$hgrid)) NA_real_ else
    sum(truth$grid$w * (res$hgrid - truth$hgrid)^2) / truth$h2
  # velmora also reports whether the smoothing ended at its limit, and the edf
  vals <- c(as.vector(t(res$h)), shape_h(tmax), as.vector(t(res$S)), ise,
            as.vector(t(res$beta)), res$time,
            if (is.null(res$extra)) c(NA_real_, NA_real_) else res$extra)
  if (length(vals) != length(out) - 1L) {
    return(list(values = out, msg = "unexpected shape of the results"))
  }
  out[seq_along(vals)] <- vals
  # Estimates must be finite; a limit may be infinite (or NaN, counted as not covering).
  need <- grepl("_est$", names(out)) | names(out) %in% c("hmax_true", "ise", "time")
  if (fun == "fit_coxph") need <- need & !grepl("^h", names(out)) & names(out) != "ise"
  need[names(out) == "hmax_true"] <- TRUE
  if (any(!is.finite(out[need]))) {
    return(list(values = out, msg = "non-finite estimate"))
  }
  out[["ok"]] <- 1
  list(values = out, msg = NA_character_)
}

# Replicate r of a cell: the data from the replicate's own seed, then each method
# (order rotated across replicates) from a seed of its own.
run_replicate <- function(r, n, shape, des, truth, methods, seed, limit) {
  set.seed(seed + r)
  d <- simulate_cell(n, shape, des, truth)
  ord <- methods[(seq_along(methods) + r - 2L) %% length(methods) + 1L]
  res <- lapply(ord, function(m) {
    set.seed(seed + r + 7919L)
    run_method(m, d, des, truth, limit)
  })
  names(res) <- names(ord)
  res <- res[names(methods)]
  list(values = t(vapply(res, `[[`, numeric(length(res[[1L]]$values)), "values")),
       msg = vapply(res, `[[`, "", "msg"), censored = mean(d$status == 0),
       signature = sum(d$time * (1 + d$status)))
}

run_cell <- function(set, des, shape_name, k, j, n, R, methods) {
  shape <- des$shapes[[shape_name]]
  truth <- cell_truth(shape, des)
  truth$shape <- shape
  seed <- des$seed + 100000L * k + 10000L * j
  limit <- 60 + n / 10
  t0 <- proc.time()[["elapsed"]]
  # One replicate in this process first, so that every worker forked below inherits
  # the loaded functions and initialised code of each method: otherwise each fresh
  # fork pays their first-call costs inside the timed fit.
  invisible(run_replicate(0L, n = n, shape = shape, des = des, truth = truth,
                          methods = methods, seed = seed, limit = limit))
  runs <- mclapply(seq_len(R), run_replicate, n = n, shape = shape, des = des,
                   truth = truth, methods = methods, seed = seed, limit = limit,
                   mc.cores = cores, mc.preschedule = FALSE)
  # A replicate whose worker died (a crash in compiled code) counts as failed for
  # every method.
  qn <- quantity_names(length(des$beta))
  for (r in which(!vapply(runs, is.list, TRUE))) {
    v <- matrix(NA_real_, length(methods), length(qn), dimnames = list(names(methods), qn))
    v[, "ok"] <- 0
    runs[[r]] <- list(values = v, censored = NA_real_, signature = NA_real_,
                      msg = stats::setNames(rep(paste("worker died:", runs[[r]]),
                                                length(methods)), names(methods)))
  }
  vals <- simplify2array(lapply(runs, `[[`, "values"))  # method x quantity x replicate
  vals <- aperm(vals, c(3L, 1L, 2L))
  msgs <- do.call(rbind, lapply(runs, `[[`, "msg"))
  truth_keep <- truth[c("q", "th", "tS", "h", "S")]
  list(values = compact_values(vals, truth_keep, des$beta), msgs = msgs, truth = truth_keep,
       censored = mean(vapply(runs, `[[`, 0, "censored"), na.rm = TRUE),
       signature = vapply(runs, `[[`, 0, "signature"),
       elapsed = proc.time()[["elapsed"]] - t0, seed = seed, n = n, R = R,
       set = set, shape = shape_name, label = shape$label, beta = des$beta)
}

# What is stored of the limits: whether each interval holds the truth (1/0; NA for a
# quantity the method does not estimate; a missing limit counts as a miss), in place
# of the lower and upper limit. Estimates keep 6 significant digits and times ms.
compact_values <- function(vals, truth, beta) {
  q <- dimnames(vals)[[3L]]
  if (!"h10_lo" %in% q) return(vals)
  keys <- c(h10 = 1, h50 = 2, h90 = 3, h99 = 4, hmax = NA, S10 = 1, S50 = 2, S90 = 3,
            stats::setNames(seq_along(beta), paste0("b", seq_along(beta))))
  for (key in names(keys)) {
    lo <- vals[, , paste0(key, "_lo"), drop = FALSE]
    hi <- vals[, , paste0(key, "_hi"), drop = FALSE]
    tv <- if (key == "hmax") vals[, , "hmax_true", drop = FALSE] else
      if (startsWith(key, "h")) truth$h[[keys[[key]]]] else
        if (startsWith(key, "S")) truth$S[[keys[[key]]]] else beta[[keys[[key]]]]
    hit <- lo <= tv & tv <= hi
    hit <- ifelse(is.na(lo) & is.na(hi), NA_real_, as.numeric(!is.na(hit) & hit))
    vals[, , paste0(key, "_lo")] <- hit
  }
  vals <- vals[, , !grepl("_hi$", q), drop = FALSE]
  dimnames(vals)[[3L]] <- sub("_lo$", "_cov", dimnames(vals)[[3L]])
  est <- !dimnames(vals)[[3L]] %in% c("time", "ok", "limit") & !grepl("_cov$", dimnames(vals)[[3L]])
  vals[, , est] <- signif(vals[, , est], 6)
  vals[, , "time"] <- round(vals[, , "time"], 3)
  vals
}

# The velmora part of a cell, with coxph's fit time on the same replicates.
velmora_side <- function(cell) {
  vm <- cell
  vm$values <- cell$values[, "velmora", , drop = FALSE]
  vm$msgs <- cell$msgs[, "velmora", drop = FALSE]
  vm$coxph_time <- cell$values[, "coxph", "time"]
  vm
}

cell_file <- function(set, shape, n, side) {
  file.path(out_dir, sprintf("%s-%s-n%d-%s.rds", set, shape, n, side))
}

# ---------------------------------------------------------------- run
if (!table_only) {
  if (!requireNamespace("velmora", quietly = TRUE)) stop("velmora is not installed")
  # attached: rstpm2 evaluates some of its own functions from the caller's frame
  for (pk in if (velmora_only) character() else c("flexsurv", "rstpm2", "survPen")) {
    if (!requireNamespace(pk, quietly = TRUE)) {
      stop(pk, " is not installed: Rscript bench/install.R")
    }
    suppressPackageStartupMessages(library(pk, character.only = TRUE))
  }
  message(sprintf("baseline-sim %s, %d cores, %s, velmora %s", mode, cores,
                  if (velmora_only) "velmora only (peers from the stored results)" else
                    "all methods", utils::packageVersion("velmora")))
  t_all <- proc.time()[["elapsed"]]
  for (set in names(designs)) {
    des <- designs[[set]]
    check_shapes(des$shapes)
    for (k in seq_along(des$shapes)) {
      shape_name <- names(des$shapes)[k]
      if (nzchar(shape_filter) && !grepl(shape_filter, shape_name, fixed = TRUE)) next
      for (j in seq_along(sizes)) {
        n <- sizes[j]
        jj <- match(n, c(100L, 400L, 2000L))
        if (velmora_only) {
          pf <- cell_file(set, shape_name, n, "peers")
          if (!file.exists(pf)) stop("no stored peer results ", pf, ": run without ",
                                     "--velmora-only first")
          stored <- readRDS(pf)
          # coxph is refitted beside velmora as the yardstick of its fit time
          cell <- run_cell(set, des, shape_name, k, jj, n, stored$R,
                           methods_all[c("velmora", "coxph")])
          # The same data: the same truth, censoring, data signature and coxph fits.
          bs <- paste0("b", seq_along(des$beta), "_est")
          same <- isTRUE(all.equal(cell$truth, stored$truth)) &&
            abs(cell$censored - stored$censored) < 1e-12 &&
            (is.null(stored$signature) ||
               isTRUE(all.equal(cell$signature, stored$signature, tolerance = 1e-12))) &&
            isTRUE(all.equal(cell$values[, "coxph", bs],
                             compact_values(stored$values, stored$truth,
                                            stored$beta)[, "coxph", bs],
                             tolerance = 1e-5))
          if (!same) stop("the stored peer results of ", pf, " come from other data")
          saveRDS(velmora_side(cell), cell_file(set, shape_name, n, velmora_side_name),
                  compress = "xz")
        } else {
          if (resume && file.exists(cell_file(set, shape_name, n, "peers")) &&
              file.exists(cell_file(set, shape_name, n, velmora_side_name))) next
          cell <- run_cell(set, des, shape_name, k, jj, n, reps[j], methods_all)
          vm <- velmora_side(cell)
          pe <- cell
          pe$values <- cell$values[, names(peers), , drop = FALSE]
          pe$msgs <- cell$msgs[, names(peers), drop = FALSE]
          saveRDS(vm, cell_file(set, shape_name, n, velmora_side_name), compress = "xz")
          saveRDS(pe, cell_file(set, shape_name, n, "peers"), compress = "xz")
        }
        fails <- colSums(!is.na(cell$msgs))
        message(sprintf("%-11s %-12s n = %4d  R = %3d  censored %.2f  %6.1f s  failures: %s",
                        set, shape_name, n, cell$R, cell$censored, cell$elapsed,
                        paste(names(fails), fails, sep = " ", collapse = ", ")))
      }
    }
  }
  message(sprintf("total %.1f min", (proc.time()[["elapsed"]] - t_all) / 60))
}

# ---------------------------------------------------------------- tables
# Share of intervals containing the truth (NA if the method does not estimate it).
cover <- function(v, key) {
  hit <- v[, paste0(key, "_cov")]
  if (all(is.na(hit))) NA_real_ else mean(hit)
}

summarise_method <- function(v, cell, coxph_time) {
  ok <- v[, "ok"] == 1
  ratio <- v[ok, "time"] / coxph_time[ok]
  f <- mean(!ok)
  v <- v[ok, , drop = FALSE]
  tr <- cell$truth
  out <- c(fail = f, reps = nrow(v))
  if (!nrow(v)) v <- matrix(NA_real_, 1L, ncol(v), dimnames = list(NULL, colnames(v)))
  for (i in seq_along(tr$h)) {
    key <- c("h10", "h50", "h90", "h99")[i]
    out[[paste0("cov_", key)]] <- cover(v, key)
    lg <- log(v[, paste0(key, "_est")])
    lg <- lg[is.finite(lg)]
    out[[paste0("zbias_", key)]] <- (mean(lg) - log(tr$h[[i]])) / stats::sd(lg)
  }
  out[["cov_hmax"]] <- cover(v, "hmax")
  out[["tail_low"]] <- mean(v[, "hmax_est"] < 0.1 * v[, "hmax_true"])
  for (i in seq_along(tr$S)) {
    key <- c("S10", "S50", "S90")[i]
    out[[paste0("cov_", key)]] <- cover(v, key)
  }
  out[["ise"]] <- stats::median(v[, "ise"])
  for (i in seq_along(cell$beta)) {
    b <- paste0("b", i)
    e <- v[, paste0(b, "_est")]
    out[[paste0(b, "_bias")]] <- mean(e) - cell$beta[[i]]
    out[[paste0(b, "_rmse")]] <- sqrt(mean((e - cell$beta[[i]])^2))
    out[[paste0(b, "_cov")]] <- cover(v, b)
  }
  # fits whose smoothing ended at its limit (velmora; NA for the others and for
  # results stored before the flag was recorded), and the coverage within them
  lim <- if ("limit" %in% colnames(v)) v[, "limit"] == 1 else rep(NA, nrow(v))
  out[["limit_share"]] <- mean(lim)
  out[["edf_median"]] <- if ("edf" %in% colnames(v)) stats::median(v[, "edf"]) else NA_real_
  for (key in c("h10", "h50", "h90", "S10", "S50", "S90")) {
    hit <- v[, paste0(key, "_cov")]
    out[[paste0("limcov_", key)]] <- if (isTRUE(any(lim))) mean(hit[lim]) else NA_real_
  }
  out[["time_ms"]] <- 1000 * stats::median(v[, "time"])
  out[["time_coxph"]] <- stats::median(ratio[is.finite(ratio)])
  out
}

read_cells <- function() {
  tail_name <- paste0("-", velmora_side_name, ".rds")
  files <- list.files(out_dir, full.names = TRUE)
  files <- files[endsWith(files, tail_name)]
  rows <- list()
  for (vf in files) {
    pf <- paste0(substr(vf, 1L, nchar(vf) - nchar(tail_name)), "-peers.rds")
    vm <- readRDS(vf)
    if (!vm$set %in% names(designs)) next
    cells <- list(vm)
    if (file.exists(pf)) cells <- c(cells, list(readRDS(pf)))
    for (cell in cells) {
      cell$values <- compact_values(cell$values, cell$truth, cell$beta)
      # fit time against coxph's on the same replicates of the same run
      ct <- if (!is.null(cell$coxph_time)) cell$coxph_time else
        if ("coxph" %in% dimnames(cell$values)[[2L]]) cell$values[, "coxph", "time"] else
          rep(NA_real_, dim(cell$values)[1L])
      for (m in dimnames(cell$values)[[2L]]) {
        s <- summarise_method(cell$values[, m, ], cell, ct)
        rows[[length(rows) + 1L]] <- data.frame(
          set = cell$set, shape = cell$shape, label = cell$label, n = cell$n,
          censored = cell$censored, method = m, t(s), check.names = FALSE)
      }
    }
  }
  if (!length(rows)) stop("no stored results in ", out_dir)
  cols <- unique(unlist(lapply(rows, names)))
  tab <- do.call(rbind, lapply(rows, function(r) {
    r[setdiff(cols, names(r))] <- NA_real_
    r[cols]
  }))
  lev <- unlist(lapply(designs, function(d) names(d$shapes)))
  tab$method <- factor(tab$method, levels = names(methods_all))
  tab[order(match(tab$set, names(designs)), match(tab$shape, lev), tab$n, tab$method), ]
}

fmt <- function(x, d = 2) ifelse(is.na(x), "–", formatC(x, format = "f", digits = d))
fmt_sig <- function(x) ifelse(is.na(x), "–", formatC(x, format = "g", digits = 2))

markdown_cells <- function(tab, set) {
  tb <- tab[tab$set == set, ]
  p <- length(designs[[set]]$beta)
  bcols <- paste0("b", seq_len(p))
  head <- c("shape", "n", "method", "h0 q10", "h0 q50", "h0 q90", "h0 q99",
            "S q10", "S q50", "S q90", "ISE", "tail < 10%", "β cov", "β bias",
            "β RMSE", "ms", "fail")
  lines <- c(paste0("| ", paste(head, collapse = " | "), " |"),
             paste0("|", paste(rep(" --- |", length(head)), collapse = "")))
  for (i in seq_len(nrow(tb))) {
    r <- tb[i, ]
    cells <- c(r$shape, r$n, as.character(r$method),
               fmt(unlist(r[c("cov_h10", "cov_h50", "cov_h90", "cov_h99")])),
               fmt(unlist(r[c("cov_S10", "cov_S50", "cov_S90")])),
               fmt(r$ise, 3), fmt(r$tail_low),
               paste(fmt(unlist(r[paste0(bcols, "_cov")])), collapse = "/"),
               paste(fmt(unlist(r[paste0(bcols, "_bias")]), 3), collapse = "/"),
               paste(fmt(unlist(r[paste0(bcols, "_rmse")]), 3), collapse = "/"),
               fmt_sig(r$time_ms), fmt(r$fail))
    lines <- c(lines, paste0("| ", paste(cells, collapse = " | "), " |"))
  }
  lines
}

# Worst case over the shapes, per method and n: the figures the targets are about.
markdown_worst <- function(tab, set) {
  tb <- tab[tab$set == set, ]
  head <- c("n", "method", "min cov h0 q10–q90", "max cov h0 q10–q90",
            "min cov h0 q99", "min cov S", "max cov S", "max tail < 10%",
            "ISE ≤ best peer", "min β cov", "max β cov", "median ms", "time / coxph",
            "max fail")
  lines <- c(paste0("| ", paste(head, collapse = " | "), " |"),
             paste0("|", paste(rep(" --- |", length(head)), collapse = "")))
  smooth_peers <- c("flexsurvspline", "pstpm2", "survPen")
  for (n in sort(unique(tb$n))) {
    tn <- tb[tb$n == n, ]
    best <- tapply(ifelse(tn$method %in% smooth_peers, tn$ise, NA), tn$shape, min,
                   na.rm = TRUE)
    for (m in levels(tn$method)) {
      r <- tn[tn$method == m, ]
      if (!nrow(r)) next
      hc <- as.matrix(r[c("cov_h10", "cov_h50", "cov_h90")])
      sc <- as.matrix(r[c("cov_S10", "cov_S50", "cov_S90")])
      bc <- as.matrix(r[grep("^b[0-9]+_cov$", names(r))])
      bc <- bc[, colSums(!is.na(bc)) > 0, drop = FALSE]
      beats <- if (all(is.na(r$ise))) "–" else
        sprintf("%d of %d", sum(r$ise <= best[r$shape] * (1 + 1e-12), na.rm = TRUE),
                nrow(r))
      cells <- c(n, m, fmt(min(hc)), fmt(max(hc)), fmt(min(r$cov_h99)), fmt(min(sc)),
                 fmt(max(sc)), fmt(max(r$tail_low)), beats, fmt(suppressWarnings(min(bc))), fmt(suppressWarnings(max(bc))),
                 fmt_sig(stats::median(r$time_ms)), fmt_sig(stats::median(r$time_coxph)),
                 fmt(max(r$fail)))
      cells[is.infinite(suppressWarnings(as.numeric(cells)))] <- "–"
      lines <- c(lines, paste0("| ", paste(cells, collapse = " | "), " |"))
    }
  }
  lines
}

# velmora against the targets, per n: in how many shapes each one is met. Coverage
# of h0 and S at the 10/50/90 % quantiles within 0.92-0.98 (at least 0.90 at
# n = 100), of h0 at the 99 % quantile at least 0.90, median ISE at most the best
# smooth peer's, a hazard below 10 % of the truth at the last follow-up time in at
# most 2 % of fits, beta coverage within 0.93-0.97.
markdown_targets <- function(tab, set, method = "velmora") {
  tb <- tab[tab$set == set, ]
  head <- c("n", "h0 q10–q90", "S q10–q90", "h0 q99 ≥ 0.90", "ISE ≤ best peer",
            "tail ≤ 0.02", "β 0.93–0.97", "all")
  lines <- c(paste0("| ", paste(head, collapse = " | "), " |"),
             paste0("|", paste(rep(" --- |", length(head)), collapse = "")))
  smooth_peers <- c("flexsurvspline", "pstpm2", "survPen")
  for (n in sort(unique(tb$n))) {
    tn <- tb[tb$n == n, ]
    r <- tn[tn$method == method, ]
    if (!nrow(r)) next
    best <- tapply(ifelse(tn$method %in% smooth_peers, tn$ise, NA), tn$shape, min,
                   na.rm = TRUE)
    inside <- function(x) if (n <= 100) x >= 0.90 else x >= 0.92 & x <= 0.98
    h <- apply(as.matrix(r[c("cov_h10", "cov_h50", "cov_h90")]), 1, function(x) all(inside(x)))
    S <- apply(as.matrix(r[c("cov_S10", "cov_S50", "cov_S90")]), 1, function(x) all(inside(x)))
    q99 <- r$cov_h99 >= 0.90
    ise <- r$ise <= best[r$shape] * (1 + 1e-12)
    tail <- r$tail_low <= 0.02
    bc <- as.matrix(r[grep("^b[0-9]+_cov$", names(r))])
    b <- apply(bc, 1, function(x) all(x >= 0.93 & x <= 0.97, na.rm = TRUE))
    all_ok <- h & S & q99 & ise & tail & b
    count <- function(x) sprintf("%d of %d", sum(x, na.rm = TRUE), length(x))
    cells <- c(n, vapply(list(h, S, q99, ise, tail, b, all_ok), count, ""))
    lines <- c(lines, paste0("| ", paste(cells, collapse = " | "), " |"))
  }
  lines
}

# velmora's fits whose smoothing ended at its limit: their share, and the coverage of
# h0 and S(t | x) at the 10/50/90 % quantiles within those fits.
markdown_limit <- function(tab, set, method = "velmora") {
  tb <- tab[tab$set == set & tab$method == method, ]
  if (all(is.na(tb$limit_share))) return(character())
  head <- c("shape", "n", "at limit", "median edf", "h0 q10/q50/q90 in them",
            "S q10/q50/q90 in them")
  lines <- c(paste0("| ", paste(head, collapse = " | "), " |"),
             paste0("|", paste(rep(" --- |", length(head)), collapse = "")))
  for (i in seq_len(nrow(tb))) {
    r <- tb[i, ]
    cells <- c(r$shape, r$n, fmt(r$limit_share), fmt(r$edf_median, 1),
               paste(fmt(unlist(r[paste0("limcov_", c("h10", "h50", "h90"))])), collapse = "/"),
               paste(fmt(unlist(r[paste0("limcov_", c("S10", "S50", "S90"))])), collapse = "/"))
    lines <- c(lines, paste0("| ", paste(cells, collapse = " | "), " |"))
  }
  lines
}

tab <- read_cells()
utils::write.csv(tab, file.path(out_dir, paste0("summary", if (nzchar(run_label)) "-", run_label,
                                                 ".csv")), row.names = FALSE)
md <- character()
for (set in intersect(names(designs), unique(tab$set))) {
  md <- c(md, sprintf("### %s design (%s mode): velmora, shapes meeting each target", set,
                      mode), "", markdown_targets(tab, set), "",
          sprintf("### %s design, worst case over the shapes", set), "",
          markdown_worst(tab, set), "",
          sprintf("### %s design, every cell", set), "",
          markdown_cells(tab, set), "",
          sprintf("### %s design, fits at the limit of smoothing", set), "",
          markdown_limit(tab, set), "")
}
writeLines(md, file.path(out_dir, paste0("tables", if (nzchar(run_label)) "-", run_label, ".md")))
cat(md, sep = "\n")
