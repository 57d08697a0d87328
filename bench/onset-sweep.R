# velmora's regression coefficients beside coxph's on random small data sets whose
# hazard may be zero until a late onset: 20-300 rows, a Weibull hazard of shape
# 0.5-3 that starts at a time shifted by 0-1 from the origin, one to three strata
# (each with its own scale of time), case weights (whole or not) in some sets, times
# rounded in others, uniform censoring. For each set: the largest distance of a
# coefficient from coxph's in coxph's model-based standard errors, for velmora and
# for flexsurv::flexsurvspline(k = 1, scale = "hazard") (the stratum in every spline
# coefficient), and whether velmora's spline starts at the onset of the hazard in
# some stratum. Then a late onset in small strata: 45 rows in two strata of about 11
# events, a Weibull 3 hazard from t = 1, censoring uniform on (0, 3.5), 40 draws:
# velmora by default and with the spline from the origin (onset = FALSE), beside
# flexsurvspline.
#
#   R_LIBS=/path/to/lib Rscript bench/onset-sweep.R [label] [--sets=N] [--no-peers]
#
# Writes results/onset-sweep[-label].csv and results/onset-sweep-late[-label].csv and
# prints a summary; run it with two libraries (two labels) and set the files side by
# side to compare two versions.
suppressPackageStartupMessages(library(survival))
argv <- commandArgs(trailingOnly = TRUE)
flags <- grepl("^--", argv)
label <- if (any(!flags)) argv[!flags][1L] else ""
peers <- !("--no-peers" %in% argv)
sets_arg <- grep("^--sets=", argv, value = TRUE)
sets <- if (length(sets_arg)) as.integer(sub("^--sets=", "", sets_arg)) else 150L
cores <- 2L

# One random data set (seed `i`) and its description.
sweep_data <- function(i) {
  set.seed(7000L + i)
  n <- sample(20:300, 1L)
  ns <- sample(1:3, 1L, prob = c(0.5, 0.35, 0.15))
  shape <- runif(1L, 0.5, 3)
  shift <- runif(1L, 0, 1) * (runif(1L) < 0.7)
  wt <- sample(c("none", "whole", "real"), 1L, prob = c(0.6, 0.25, 0.15))
  rnd <- sample(c(0, 0.1, 0.01), 1L, prob = c(0.6, 0.2, 0.2))
  s <- sample.int(ns, n, replace = TRUE)
  x1 <- rbinom(n, 1L, 0.5)
  x2 <- rnorm(n)
  sc <- exp(rnorm(ns, 0, 0.3))[s]
  t <- shift + sc * (rexp(n) / exp(0.5 * x1 - 0.3 * x2))^(1 / shape)
  cens <- runif(n, 0, shift + 2.5 * sc)
  time <- pmin(t, cens)
  if (rnd > 0) time <- ceiling(time / rnd) * rnd
  d <- data.frame(time = time, status = as.integer(t <= cens), x1 = x1, x2 = x2,
                  s = factor(s))
  d$w <- switch(wt, none = rep(1, n), whole = sample(1:3, n, replace = TRUE),
                real = runif(n, 0.5, 2))
  list(d = d, n = n, strata = ns, shape = shape, shift = shift, weights = wt,
       rounding = rnd)
}

fit_flex <- function(d, f, ns) {
  tryCatch(suppressWarnings({
    fit <- if (ns == 1L) {
      flexsurv::flexsurvspline(f, data = d, k = 1L, scale = "hazard", weights = w)
    } else {
      flexsurv::flexsurvspline(update(f, . ~ . + s), data = d, k = 1L, scale = "hazard",
                               weights = w, anc = list(gamma1 = ~ s, gamma2 = ~ s))
    }
    stats::setNames(fit$res[, "est"], rownames(fit$res))
  }), error = function(e) NULL)
}

one_set <- function(i) {
  g <- sweep_data(i)
  d <- g$d
  f <- Surv(time, status) ~ x1 + x2
  fs <- if (g$strata > 1L) update(f, . ~ . + strata(s)) else f
  cx <- coxph(fs, data = d, weights = w)
  se <- sqrt(diag(vcov(cx)))
  v <- tryCatch(velmora::velmora(fs, data = d, weights = w), error = function(e) NULL)
  dist <- function(b) {
    if (is.null(b)) return(NA_real_)
    b <- b[names(coef(cx))]
    if (anyNA(b)) NA_real_ else max(abs((b - coef(cx)) / se))
  }
  onset <- if (!is.null(v)) any(!vapply(v$onset_exposure, is.null, NA)) else NA
  data.frame(set = i, n = g$n, strata = g$strata, shape = round(g$shape, 2),
             shift = round(g$shift, 2), weights = g$weights, rounding = g$rounding,
             events = cx$nevent, first = min(d$time[d$status == 1L]),
             velmora = dist(if (!is.null(v)) coef(v)), onset = onset,
             flexsurvspline = if (peers) dist(fit_flex(d, f, g$strata)) else NA_real_)
}

rows <- parallel::mclapply(seq_len(sets), one_set, mc.cores = cores,
                           mc.preschedule = FALSE)
bad <- vapply(rows, inherits, NA, "try-error")
if (any(bad)) stop("sets ", paste(which(bad), collapse = ", "), " failed")
tab <- do.call(rbind, rows)
dir.create(file.path("bench", "results"), showWarnings = FALSE)
out <- file.path("bench", "results",
                 paste0("onset-sweep", if (nzchar(label)) paste0("-", label), ".csv"))
utils::write.csv(tab, out, row.names = FALSE)
q <- function(x) sprintf("%.2f / %.2f / %.2f", stats::median(x, na.rm = TRUE),
                         stats::quantile(x, 0.9, na.rm = TRUE, names = FALSE),
                         max(x, na.rm = TRUE))
cat("sets:", nrow(tab), " velmora failed:", sum(is.na(tab$velmora)),
    " onset in:", sum(tab$onset, na.rm = TRUE), "\n")
cat("velmora        median / 90% / max:", q(tab$velmora),
    " beyond 0.25:", mean(tab$velmora > 0.25, na.rm = TRUE), "\n")
if (peers) {
  cat("flexsurvspline median / 90% / max:", q(tab$flexsurvspline),
      " beyond 0.25:", mean(tab$flexsurvspline > 0.25, na.rm = TRUE), "\n")
}
print(utils::head(tab[order(-tab$velmora), ], 10L), row.names = FALSE, digits = 3)

late_set <- function(i) {
  set.seed(100L + i)
  n <- 45L
  s <- rep(1:2, length.out = n)
  x1 <- rbinom(n, 1L, 0.5)
  x2 <- rnorm(n)
  t <- 1 + (rexp(n) / exp(0.5 * x1 - 0.3 * x2))^(1 / 3)
  cens <- runif(n, 0, 3.5)
  d <- data.frame(time = pmin(t, cens), status = as.integer(t <= cens), x1 = x1,
                  x2 = x2, s = factor(s), w = 1)
  f <- Surv(time, status) ~ x1 + x2
  fs <- update(f, . ~ . + strata(s))
  cx <- coxph(fs, data = d)
  se <- sqrt(diag(vcov(cx)))
  dist <- function(b) {
    if (is.null(b)) return(NA_real_)
    b <- b[names(coef(cx))]
    if (anyNA(b)) NA_real_ else max(abs((b - coef(cx)) / se))
  }
  v <- suppressWarnings(velmora::velmora(fs, data = d))
  v0 <- suppressWarnings(velmora::velmora(fs, data = d, onset = FALSE))
  data.frame(draw = i, events = cx$nevent, velmora = dist(coef(v)),
             strata_moved = sum(!vapply(v$onset_exposure, is.null, NA)),
             origin = dist(coef(v0)),
             flexsurvspline = if (peers) dist(fit_flex(d, f, 2L)) else NA_real_)
}
late <- do.call(rbind, parallel::mclapply(1:40, late_set, mc.cores = cores))
utils::write.csv(late, sub("onset-sweep", "onset-sweep-late", out), row.names = FALSE)
cat("\nlate onset, 45 rows in two strata (40 draws): median / 90% / max\n")
for (m in c("velmora", "origin", "flexsurvspline")) {
  if (!all(is.na(late[[m]]))) cat(sprintf("  %-15s %s\n", m, q(late[[m]])))
}
cat("  strata whose spline starts at the onset, mean per draw:",
    mean(late$strata_moved), "\n")
