# Renders the README figure man/figures/velmora-lung.png: velmora on survival::lung,
# Surv(time, status) ~ age + sex. Left, the smooth hazard for the sample-average
# covariates with its pointwise 95% band; right, the survival curve for the same
# covariates with its band, over the Kaplan-Meier estimate of the data (dotted: its
# 95% band). Prints the numbers the figure shows.
#
# Run from the repository (with velmora installed):
#   Rscript inst/scripts/readme-figure.R [output.png]
suppressPackageStartupMessages({
  library(survival)
  library(velmora)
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
  file.path(root, "man", "figures", "velmora-lung.png")
}
dir.create(dirname(out), showWarnings = FALSE, recursive = TRUE)

fit <- velmora(Surv(time, status) ~ age + sex, data = lung)
km <- survfit(Surv(time, status) ~ 1, data = lung)

grDevices::png(out, width = 1800, height = 760, res = 170)
op <- graphics::par(mfrow = c(1, 2), mar = c(4.2, 4.4, 2.8, 1), las = 1)
h <- plot(fit, type = "hazard", xlab = "Days since enrolment",
          ylab = "Hazard per 100 days", main = "Smooth hazard, mean age and sex",
          yaxt = "n", col = "#1B6CA8", band.col = grDevices::adjustcolor("#1B6CA8", 0.25))
ticks <- pretty(c(0, max(h$upper)) * 100)
graphics::axis(2, at = ticks / 100, labels = ticks)
graphics::rug(lung$time[lung$status == 2], col = "grey40", ticksize = 0.02)
s <- plot(fit, type = "survival", xlab = "Days since enrolment",
          ylab = "Survival probability", main = "Survival against Kaplan-Meier",
          col = "#1B6CA8", band.col = grDevices::adjustcolor("#1B6CA8", 0.25),
          legend = FALSE)
graphics::legend("topright", bty = "n", lwd = c(2, 1, 1), lty = c(1, 1, 3),
                 col = c("#1B6CA8", "grey45", "grey45"),
                 legend = c("velmora, mean age and sex", "Kaplan-Meier",
                            "Kaplan-Meier 95% band"))
graphics::par(op)
invisible(grDevices::dev.off())

# The numbers behind the figure.
mean_cov <- data.frame(age = mean(lung$age), sex = mean(lung$sex))
grid <- seq(quantile(lung$time, 0.05), quantile(lung$time, 0.95), length.out = 400)
S <- predict(fit, mean_cov, type = "survival", times = grid)
band <- summary(km, times = grid, extend = TRUE)
inside <- mean(S >= band$lower & S <= band$upper)
med <- quantile(survfit(fit), 0.5)
med_km <- quantile(km, 0.5)
cat("wrote", out, "\n")
cat(sprintf(paste0("survival at mean covariates inside the Kaplan-Meier 95%% band ",
                   "at %.0f%% of 400 times over the central 90%% of follow-up ",
                   "(%.0f to %.0f days)\n"), 100 * inside, grid[1], grid[400]))
cat(sprintf("median survival: velmora %.0f days (95%% CI %.0f to %.0f), ",
            med$quantile, med$lower, med$upper))
cat(sprintf("Kaplan-Meier %.0f days (95%% CI %.0f to %.0f)\n", med_km$quantile,
            med_km$lower, med_km$upper))
print(summary(survfit(fit, times = c(180, 365)), times = c(180, 365)))
