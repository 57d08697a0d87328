# Fit time with the spline from the onset of the hazard (the default) against the
# spline from the origin (onset = FALSE), in one process, in interleaved rounds,
# medians: on a hazard whose events begin well after the origin (lognormal (0, 0.5),
# where the onset moves the spline) and on a Weibull 1.5 hazard (where it does not).
#
#   R_LIBS=/path/to/lib Rscript bench/onset-speed.R [rounds]
suppressPackageStartupMessages({ library(survival); library(velmora) })
argv <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(argv)) as.integer(argv[1L]) else 15L
sim <- function(n, shape, seed) {
  set.seed(seed)
  x1 <- rnorm(n); x2 <- rbinom(n, 1, 0.5)
  v <- rexp(n) * exp(-(0.5 * x1 - 0.3 * x2))
  t <- if (shape == "lognormal") exp(0.5 * qnorm(-expm1(-v))) else v^(1 / 1.5)
  c <- rexp(n, 0.3)
  data.frame(time = pmin(t, c), status = as.integer(t <= c), x1, x2)
}
out <- NULL
for (shape in c("lognormal", "weibull")) for (n in c(400, 2000, 1e4, 1e5)) {
  d <- sim(n, shape, 1)
  f <- Surv(time, status) ~ x1 + x2
  moved <- velmora(f, data = d)$basis$blocks[[1]]$boundary[1] > 0
  tm <- matrix(NA, rounds, 2)
  for (r in seq_len(rounds)) {
    for (j in if (r %% 2) 1:2 else 2:1) {
      tm[r, j] <- system.time(velmora(f, data = d, onset = j == 1))[["elapsed"]]
    }
  }
  med <- apply(tm, 2, median)
  out <- rbind(out, data.frame(shape = shape, n = n, moved = moved,
                               onset_s = med[1], origin_s = med[2],
                               ratio = med[1] / med[2]))
}
print(out, row.names = FALSE, digits = 3)
dir.create(file.path("bench", "results"), showWarnings = FALSE)
utils::write.csv(out, file.path("bench", "results", "onset-speed.csv"), row.names = FALSE)
