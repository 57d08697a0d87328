# Speed of predict(): 100 covariate rows at 200 times, with standard errors and
# intervals, on a fit of 10^5 rows (the prediction cost does not grow with the size
# of the fit). Also survfit() and baseline_hazard() on the same fit.
#
# Run:  R_LIBS=<library with velmora> Rscript bench/predict-speed.R [n]
suppressPackageStartupMessages({
  library(survival)
  library(velmora)
})
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.integer(args[1L]) else 100000L

set.seed(20240614)
d <- data.frame(x1 = stats::rnorm(n), x2 = factor(sample(c("a", "b", "c"), n, TRUE)),
                x3 = stats::runif(n))
lp <- 0.5 * d$x1 - 0.3 * (d$x2 == "b") + 0.4 * (d$x2 == "c") + 0.2 * d$x3
t <- (-log(stats::runif(n)) / exp(lp))^(1 / 1.3)
cens <- stats::runif(n, 0, 3)
d$time <- pmin(t, cens)
d$status <- as.integer(t <= cens)
fit_time <- system.time(fit <- velmora(Surv(time, status) ~ x1 + x2 + x3, data = d))
cat(sprintf("fit of n = %d rows: %.1f s\n", n, fit_time[["elapsed"]]))

new <- d[sample(n, 100), c("x1", "x2", "x3")]
times <- seq(0.01, 3, length.out = 200)
time_it <- function(label, f, reps = 20L) {
  el <- vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], 1)
  cat(sprintf("%-52s median %6.1f ms, max %6.1f ms (%d runs)\n", label,
              1000 * stats::median(el), 1000 * max(el), reps))
}
time_it("predict survival, 100 rows x 200 times",
        function() predict(fit, new, type = "survival", times = times))
time_it("predict survival + se.fit + interval, 100 x 200",
        function() predict(fit, new, type = "survival", times = times, se.fit = TRUE,
                           interval = "confidence"))
time_it("predict hazard + se.fit + interval, 100 x 200",
        function() predict(fit, new, type = "hazard", times = times, se.fit = TRUE,
                           interval = "confidence"))
time_it("survfit, 100 rows (1001 grid times)",
        function() survfit(fit, newdata = new), reps = 5L)
time_it("baseline_hazard, 200 times", function() baseline_hazard(fit, times = times))
p <- predict(fit, new, type = "survival", times = times, se.fit = TRUE,
             interval = "confidence")
cat("dimensions of each component:", paste(dim(p$fit), collapse = " x "), "\n")
