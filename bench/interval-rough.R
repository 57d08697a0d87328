# The marginal-likelihood criterion of a small interval-censored sample as a function
# of the smoothing weight: 120 rows inspected every 0.1-0.4 time units with whole-number
# case weights 1-3, fitted with the weights and as the repeated rows (the same
# likelihood). Per lambda, on one fixed time scale: the criterion (Laplace), the
# penalized and plain log-likelihoods, the edf, the iterations of the estimate and the
# number of basis coefficients held at their floor, and as a what-if the criterion with
# every coefficient kept in the penalty and the penalized information (those at the
# floor too); then the automatic fits of the two forms (their weight and criterion).
#
#   R_LIBS=/path/to/lib Rscript bench/interval-rough.R     # a few seconds
suppressPackageStartupMessages({
  library(survival)
  library(velmora)
})
# visits every 0.1-0.4 time units up to 2: (last visit before, first after] the event
inspect <- function(t, seed) {
  set.seed(seed)
  L <- R <- numeric(length(t))
  for (i in seq_along(t)) {
    v <- cumsum(stats::runif(12, 0.1, 0.4))
    v <- v[v < 2]
    k <- sum(v < t[i])
    L[i] <- if (k) v[k] else 0
    R[i] <- if (k < length(v)) v[k + 1L] else Inf
  }
  list(L = L, R = R)
}
set.seed(8)
n <- 120
t <- stats::rweibull(n, 1.3, 1)
v <- inspect(t, seed = 9)
d <- data.frame(L = v$L, R = v$R, x = stats::rnorm(n), w = sample(1:3, n, TRUE))
long <- d[rep(seq_len(n), d$w), ]
fw <- velmora(Surv(L, R, type = "interval2") ~ x, data = d, weights = w)
fl <- velmora(Surv(L, R, type = "interval2") ~ x, data = long)

warps <- list(fl$basis$blocks[[1L]]$warp)
des <- velmora:::velmora_design(stats::model.frame(fw))
grid <- 10^seq(-6, -0.5, by = 0.25)
# the fit's own smoothing statistics, and beside them those with every coefficient free
kept <- new.env()
stats_of_fit <- velmora:::smooth_stats
utils::assignInNamespace("smooth_stats", function(H, R, theta, kappa, p, free, M2 = NULL,
                                                  cols = NULL) {
  out <- stats_of_fit(H, R, theta, kappa, p, free, M2, cols)
  kept$shift <- stats_of_fit(H, R, theta, kappa, p, rep(TRUE, length(free)), M2,
                             cols)$laplace_part - out$laplace_part
  out
}, "velmora")
tab <- t(vapply(grid, function(l) {
  g <- velmora:::velmora_fit(des, lambda = l, df = NULL, knots = NULL,
                             control = fw$control, warps = warps)
  c(l, g$laplace, g$ploglik, g$loglik, g$edf, g$iter, sum(g$active),
    g$laplace + kept$shift)
}, numeric(8)))
utils::assignInNamespace("smooth_stats", stats_of_fit, "velmora")
cat(sprintf("time scale tau %.4g (both forms)\n\n", warps[[1L]]$tau))
cat("| lambda | criterion | penalized loglik | loglik | edf | iterations | at the floor |",
    "criterion, every coefficient kept |\n")
cat("| --- | --- | --- | --- | --- | --- | --- | --- |\n")
for (i in seq_len(nrow(tab))) {
  cat(sprintf("| %.2e | %.3f | %.3f | %.3f | %.2f | %d | %d | %.3f |\n", tab[i, 1],
              tab[i, 2], tab[i, 3], tab[i, 4], tab[i, 5], tab[i, 6], tab[i, 7], tab[i, 8]))
}
cat("\n| form | lambda | criterion | edf | at the floor | coefficient |\n| --- | --- | --- | --- | --- | --- |\n")
for (nm in c("weights", "repeated rows")) {
  f <- if (nm == "weights") fw else fl
  cat(sprintf("| %s | %.3g | %.3f | %.2f | %d | %.4f |\n", nm, f$lambda, f$laplace, f$edf,
              sum(f$active), coef(f)[[1L]]))
}
