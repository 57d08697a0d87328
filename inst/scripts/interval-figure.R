# Renders the README figure man/figures/velmora-interval.png and prints the numbers
# behind it: velmora on two interval-censored data sets of icenReg, IR_diabetes
# (time to diabetic nephropathy, ~ gender) and miceData (lung tumours in mice, current
# status data, ~ grp), beside icenReg::ic_sp (semi-parametric PH, 100 bootstrap
# samples for its standard errors). Each panel: the Turnbull (nonparametric maximum
# likelihood) estimate of the survival function with a pointwise 95% bootstrap band
# (200 resamples; the band spans the estimate's non-uniqueness inside its innermost
# intervals), and velmora's smooth survival curve of the model without covariates
# with its pointwise 95% band. Prints the coefficients and the share of the grid on
# which the smooth curve lies inside the Turnbull band.
#
# Run from the repository (with velmora and icenReg installed):
#   Rscript inst/scripts/interval-figure.R [output.png]
suppressPackageStartupMessages({
  library(survival)
  library(velmora)
  library(icenReg)
})

args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1L] else {
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  root <- if (length(file_arg)) {
    normalizePath(file.path(dirname(sub("^--file=", "", file_arg[1L])), "..", ".."))
  } else {
    getwd()
  }
  if (!file.exists(file.path(root, "DESCRIPTION"))) {
    stop("run the script from the repository, or give the output file", call. = FALSE)
  }
  file.path(root, "man", "figures", "velmora-interval.png")
}
dir.create(dirname(out), showWarnings = FALSE, recursive = TRUE)

data("IR_diabetes", package = "icenReg")
data("miceData", package = "icenReg")
sets <- list(
  list(name = "IR_diabetes", data = IR_diabetes, L = "left", R = "right",
       covariate = "gender", unit = "years"),
  list(name = "miceData", data = miceData, L = "l", R = "u", covariate = "grp",
       unit = "days"))

# survival of the Turnbull estimate at times t, mass put at the left or at the right
# ends of its innermost intervals (the two extremes of the non-unique estimate)
turnbull_at <- function(tb, t) {
  cw <- cumsum(tb$mass)
  at <- function(ends) {
    k <- findInterval(t, ends)
    1 - c(0, cw)[k + 1L]
  }
  list(high = at(tb$upper), low = at(tb$lower))
}

set.seed(2026)
png(out, width = 1600, height = 700, res = 150)
op <- par(mfrow = c(1, 2), mar = c(4.2, 4.2, 2.5, 1))
for (s in sets) {
  d <- s$data
  L <- d[[s$L]]
  R <- d[[s$R]]
  R[!is.finite(R)] <- Inf
  dd <- data.frame(L2 = L, R2 = R, x = d[[s$covariate]])
  names(dd)[3L] <- s$covariate
  fit <- velmora(stats::as.formula(paste("Surv(L2, R2, type = 'interval2') ~",
                                         s$covariate)), data = dd)
  sp <- ic_sp(stats::as.formula(paste("cbind(L2, R2) ~", s$covariate)), data = dd,
              model = "ph", bs_samples = 100)
  wb <- ic_par(stats::as.formula(paste("cbind(L2, R2) ~", s$covariate)), data = dd,
               model = "ph", dist = "weibull")
  cat(sprintf("%s: ic_par (Weibull PH) beta %.4f (se %.4f)\n", s$name,
              wb$coefficients[[3L]], sqrt(wb$var[3L, 3L])))
  se_v <- sqrt(diag(vcov(fit)))
  se_sp <- sqrt(diag(sp$var))
  cat(sprintf("%s: velmora beta %.4f (se %.4f); ic_sp beta %.4f (bootstrap se %.4f); difference %.2f velmora SE, %.2f ic_sp SE\n",
              s$name, coef(fit), se_v, sp$coefficients, se_sp,
              abs(coef(fit) - sp$coefficients) / se_v,
              abs(coef(fit) - sp$coefficients) / se_sp))

  # marginal curves: the model without covariates and the Turnbull estimate
  f0 <- velmora(Surv(L2, R2, type = "interval2") ~ 1, data = dd)
  ends <- c(L[L > 0], R[is.finite(R)])
  grid <- seq(0, max(ends), length.out = 300)
  sm <- predict(f0, data.frame(row = 1), type = "survival", times = grid,
                interval = "confidence")
  lt <- ifelse(is.na(L), 0, L)
  tb <- velmora:::turnbull_npmle(lt, R)
  boot <- replicate(200, {
    i <- sample.int(length(L), replace = TRUE)
    b <- turnbull_at(velmora:::turnbull_npmle(lt[i], R[i]), grid)
    cbind(b$low, b$high)
  })
  band_lo <- apply(boot[, 1, ], 1, stats::quantile, 0.025)
  band_hi <- apply(boot[, 2, ], 1, stats::quantile, 0.975)
  inside <- as.vector(sm$fit) >= band_lo - 1e-12 & as.vector(sm$fit) <= band_hi + 1e-12
  open <- band_hi - band_lo > 1e-9
  cat(sprintf(paste("%s: smooth survival inside the Turnbull band at %.1f%% of %d grid",
                    "times, at %.1f%% of the %d where the band is not a single point",
                    "(edf %.2f)\n"),
              s$name, 100 * mean(inside), length(grid), 100 * mean(inside[open]),
              sum(open), f0$edf))

  plot(range(grid), c(0, 1), type = "n", xlab = paste0("time (", s$unit, ")"),
       ylab = "survival", main = paste0(s$name, ": ", nrow(d), " subjects"))
  graphics::polygon(c(grid, rev(grid)), c(band_lo, rev(band_hi)),
                    col = grDevices::adjustcolor("grey60", 0.35), border = NA)
  est <- turnbull_at(tb, grid)
  graphics::lines(grid, est$high, type = "s", col = "grey25")
  graphics::lines(grid, est$low, type = "s", col = "grey25", lty = 3)
  graphics::polygon(c(grid, rev(grid)), c(sm$lower, rev(sm$upper)),
                    col = grDevices::adjustcolor("steelblue", 0.3), border = NA)
  graphics::lines(grid, sm$fit, col = "steelblue4", lwd = 2)
  graphics::legend("bottomleft", bty = "n", cex = 0.8,
                   legend = c("velmora, no covariates (95% band)",
                              "Turnbull estimate (dotted: mass at left ends)",
                              "Turnbull 95% bootstrap band"),
                   col = c("steelblue4", "grey25", "grey60"), lwd = c(2, 1, 8),
                   lty = c(1, 1, 1))
}
par(op)
invisible(dev.off())
cat("wrote", out, "\n")
