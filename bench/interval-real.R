# Interval-censored data sets that ship with CRAN packages: velmora's coefficient
# beside the semi-parametric icenReg::ic_sp (bootstrap standard error, 200 samples),
# icenReg::ic_par with four parametric PH baselines and flexsurv::flexsurvspline on
# interval data with 0 to 3 interior knots (PH scale), in the same process. Data:
# icenReg::miceData (144 mice, current status, ~ grp), icenReg::IR_diabetes (731
# subjects, ~ gender) and KMsurv::bcdeter (95 women, breast cosmesis, ~ treat).
#
# For velmora's own fit also: the log-likelihood recomputed in R from predicted
# survival at each row's ends; the profile of the log-likelihood in beta at the fit's
# smoothing weight (beta held by an offset, the baseline refitted: the maximiser of the
# penalized profile must be the estimate, the maximiser of the unpenalized one shows
# the pull of the penalty); the coefficient at a 100 times larger smoothing weight, with
# the interior knots at quantiles of the inspection times (the positive finite ends)
# and with the time scale's tau a quarter and four times the fit's; and
# the share of a time grid where the smooth survival curve of the model without
# covariates lies inside the pointwise 95 % bootstrap band of the Turnbull estimate
# (200 resamples; the band spans the estimate's non-uniqueness in its innermost
# intervals), among the times where that band has width.
#
#   R_LIBS=/path/to/lib Rscript bench/interval-real.R     # about a minute
suppressPackageStartupMessages({
  library(survival)
  library(velmora)
  library(icenReg)
  library(flexsurv)
})
data("miceData", package = "icenReg")
data("IR_diabetes", package = "icenReg")
data("bcdeter", package = "KMsurv")
sets <- list(
  miceData = data.frame(L = miceData$l, R = miceData$u, x = miceData$grp),
  IR_diabetes = data.frame(L = IR_diabetes$left, R = IR_diabetes$right,
                           x = IR_diabetes$gender),
  bcdeter = data.frame(L = bcdeter$lower, R = ifelse(is.na(bcdeter$upper), Inf,
                                                     bcdeter$upper),
                       x = factor(bcdeter$treat)))

# log-likelihood of a velmora fit from its predicted survival at each row's ends
# (exact rows: log h + log S from the hazard predicted at the time)
loglik_r <- function(f, d) {
  exact <- d$L == d$R
  one <- function(i) {
    nd <- d[i, , drop = FALSE]
    if (exact[i]) {
      h <- predict(f, nd, type = "hazard", times = d$L[i])
      S <- predict(f, nd, type = "survival", times = d$L[i])
      return(log(h) + log(S))
    }
    SL <- if (d$L[i] > 0) predict(f, nd, type = "survival", times = d$L[i]) else 1
    SR <- if (is.finite(d$R[i])) predict(f, nd, type = "survival", times = d$R[i]) else 0
    log(SL - SR)
  }
  sum(vapply(seq_len(nrow(d)), function(i) as.numeric(one(i)), 0))
}

# the fit with beta held at b (an offset) on the fit's own basis (its time scale and
# knots) at its smoothing weight, the baseline refitted, as anova() refits submodels
profile_fit <- function(f, b) {
  des <- velmora:::rebuilt_design(f)
  des$offset <- b * des$X[, 1L]
  des$X <- des$X[, 0L, drop = FALSE]
  des$ranges <- des$ranges[, 0L, drop = FALSE]
  des$assign <- des$assign[0L]
  velmora:::velmora_fit(des, lambda = f$lambda, df = NULL,
                        knots = lapply(f$basis$blocks, `[[`, "knots"),
                        control = f$control, keep_y = FALSE,
                        warps = lapply(f$basis$blocks, `[[`, "warp"),
                        blocks = f$basis$blocks)
}

turnbull_at <- function(tb, t, ends) 1 - c(0, cumsum(tb$mass))[findInterval(t, ends) + 1L]

inside_turnbull <- function(d) {
  f0 <- velmora(Surv(L, R, type = "interval2") ~ 1, data = d)
  ends <- c(d$L[d$L > 0], d$R[is.finite(d$R)])
  grid <- seq(0, max(ends), length.out = 300)
  sm <- as.vector(predict(f0, data.frame(row = 1), type = "survival", times = grid))
  boot <- replicate(200, {
    i <- sample.int(nrow(d), replace = TRUE)
    tb <- velmora:::turnbull_npmle(d$L[i], d$R[i])
    cbind(turnbull_at(tb, grid, tb$lower), turnbull_at(tb, grid, tb$upper))
  })
  lo <- apply(boot[, 1, ], 1, stats::quantile, 0.025)
  hi <- apply(boot[, 2, ], 1, stats::quantile, 0.975)
  open <- hi - lo > 1e-9
  mean((sm >= lo - 1e-12 & sm <= hi + 1e-12)[open])
}

set.seed(2027)
rows <- list()
checks <- list()
for (nm in names(sets)) {
  d <- sets[[nm]]
  d$R[!is.finite(d$R)] <- Inf
  xn <- paste0("x", levels(d$x)[2L])
  f <- velmora(Surv(L, R, type = "interval2") ~ x, data = d)
  sp <- ic_sp(cbind(L, R) ~ x, data = d, model = "ph", bs_samples = 200)
  b_sp <- unname(sp$coefficients[1L])
  se_v <- sqrt(vcov(f)[1, 1])
  se_sp <- sqrt(sp$var[1, 1])
  add <- function(method, b, se) {
    rows[[length(rows) + 1L]] <<- data.frame(
      data = nm, method = method, beta = b, se = se,
      `from ic_sp (velmora se)` = (b - b_sp) / se_v,
      `from ic_sp (ic_sp se)` = (b - b_sp) / se_sp,
      `from velmora (velmora se)` = (b - coef(f)[[1L]]) / se_v, check.names = FALSE)
  }
  add("velmora", coef(f)[[1L]], se_v)
  add("velmora sandwich se", coef(f)[[1L]], sqrt(vcov(f, type = "sandwich")[1, 1]))
  add("ic_sp (bootstrap se)", b_sp, se_sp)
  for (ds in c("weibull", "gamma", "lnorm", "loglogistic")) {
    p <- ic_par(cbind(L, R) ~ x, data = d, model = "ph", dist = ds)
    add(paste("ic_par", ds), p$coefficients[[xn]], sqrt(p$var[xn, xn]))
    if (ds == "weibull") wb <- p
  }
  # flexsurvspline on interval data: its default knots need exact times; interior
  # knots at quantiles of the log positive finite ends, boundary at their range
  lend <- log(c(d$L[d$L > 0], d$R[is.finite(d$R)]))
  dl <- transform(d, L = ifelse(L == 0, NA, L))
  # its own starting values fail on current-status data (miceData): on failure it
  # starts again from the Weibull fit (log H0 linear in log t, through ic_par's
  # baseline at the ends of the knots' range), the spline's other terms at 0
  tt <- exp(range(lend))
  S_wb <- 1 - as.vector(getFitEsts(wb, newdata = data.frame(x = levels(d$x)[1L]), q = tt))
  g_wb <- stats::coef(stats::lm(log(-log(S_wb)) ~ log(tt)))
  for (k in 0:3) {
    fss <- function(inits) suppressWarnings(flexsurvspline(
      Surv(L, R, type = "interval2") ~ x, data = dl, scale = "hazard", k = k,
      knots = if (k) stats::quantile(lend, seq_len(k) / (k + 1)),
      bknots = range(lend), inits = inits))
    m <- try(fss(NULL), silent = TRUE)
    if (inherits(m, "try-error")) {
      m <- try(fss(c(g_wb, rep(0, k), wb$coefficients[[xn]])), silent = TRUE)
    }
    if (inherits(m, "try-error")) {
      add(paste0("flexsurvspline k = ", k, " (failed)"), NA, NA)
    } else {
      add(paste0("flexsurvspline k = ", k), m$res[xn, "est"], m$res[xn, "se"])
    }
  }

  # velmora's own fit: likelihood, profile in beta, heavier smoothing
  lr <- loglik_r(f, d)
  grid <- coef(f)[[1L]] + se_v * seq(-1, 1, by = 0.25)
  prof <- t(vapply(grid, function(b) {
    g <- profile_fit(f, b)
    c(g$ploglik, g$loglik)
  }, c(0, 0)))
  # maximiser of a quadratic through the profile
  vertex <- function(y) {
    cf <- stats::coef(stats::lm(y ~ grid + I(grid^2)))
    -cf[[2L]] / (2 * cf[[3L]])
  }
  heavy <- velmora(Surv(L, R, type = "interval2") ~ x, data = d, lambda = min(0.9, 100 * f$lambda))
  # the same number of interior knots at quantiles of the positive finite ends (the
  # inspection times) instead of the midpoints; the time scale's tau a quarter and four
  # times the fit's (smoothing weight chosen again)
  k <- length(f$basis$blocks[[1L]]$knots)
  at_ends <- velmora(Surv(L, R, type = "interval2") ~ x, data = d,
                     knots = unique(stats::quantile(exp(lend), seq_len(k) / (k + 1),
                                                    names = FALSE)))
  tau <- f$basis$blocks[[1L]]$warp$tau
  with_tau <- function(m) {
    coef(velmora:::velmora_fit(velmora:::rebuilt_design(f), lambda = NULL, df = NULL,
                               knots = NULL, control = f$control, keep_y = FALSE,
                               warps = list(list(type = "sqrt", tau = m * tau))))[[1L]]
  }
  checks[[nm]] <- data.frame(
    data = nm, n = nrow(d), `left / interval / right / exact` = paste(
      sum(d$L == 0), sum(d$L > 0 & is.finite(d$R) & d$R > d$L), sum(!is.finite(d$R)),
      sum(d$L == d$R), sep = " / "),
    lambda = signif(f$lambda, 3), edf = round(f$edf, 2),
    `loglik: fit / R` = sprintf("%.6f / %.6f", f$loglik, lr),
    `penalized profile max (se from beta)` = round((vertex(prof[, 1]) - coef(f)[[1L]]) / se_v, 3),
    `profile max (se from beta)` = round((vertex(prof[, 2]) - coef(f)[[1L]]) / se_v, 3),
    `beta at 100 x lambda` = round(coef(heavy)[[1L]], 4),
    `beta, knots at the ends` = round(coef(at_ends)[[1L]], 4),
    `beta, tau / 4, x 4` = sprintf("%.4f, %.4f", with_tau(0.25), with_tau(4)),
    `inside Turnbull band` = round(inside_turnbull(d), 3), check.names = FALSE)
}
tab <- do.call(rbind, rows)
num <- vapply(tab, is.numeric, TRUE)
tab[num] <- lapply(tab[num], function(v) round(v, 3))
md <- function(x) {
  cat("|", paste(names(x), collapse = " | "), "|\n")
  cat("|", paste(rep("---", ncol(x)), collapse = " | "), "|\n")
  for (i in seq_len(nrow(x))) cat("|", paste(format(x[i, ]), collapse = " | "), "|\n")
}
md(tab)
cat("\n")
md(do.call(rbind, checks))
