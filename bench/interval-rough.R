# The marginal-likelihood criterion of a small interval-censored sample as a function
# of the smoothing weight: 120 rows inspected every 0.1-0.4 time units with whole-number
# case weights 1-3, fitted with the weights and as the repeated rows (the same
# likelihood). Per lambda, on one fixed time scale: the criterion (Laplace), the
# penalized and plain log-likelihoods, the edf, the iterations of the estimate and the
# number of basis coefficients held at their floor, and beside it the criterion that
# keeps every coefficient in the penalty and the penalized information (those at the
# floor too, velmora_control(smooth_keep_floor = TRUE)); then the automatic fits of the
# two forms with each criterion (their weight and criterion).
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
ctl_kept <- fw$control
ctl_kept$smooth_keep_floor <- TRUE
tab <- t(vapply(grid, function(l) {
  g <- velmora:::velmora_fit(des, lambda = l, df = NULL, knots = NULL,
                             control = fw$control, warps = warps)
  k <- velmora:::velmora_fit(des, lambda = l, df = NULL, knots = NULL,
                             control = ctl_kept, warps = warps)
  c(l, g$laplace, g$ploglik, g$loglik, g$edf, g$iter, sum(g$active), k$laplace)
}, numeric(8)))
cat(sprintf("time scale tau %.4g (both forms)\n\n", warps[[1L]]$tau))
cat("| lambda | criterion | penalized loglik | loglik | edf | iterations | at the floor |",
    "criterion, every coefficient kept |\n")
cat("| --- | --- | --- | --- | --- | --- | --- | --- |\n")
for (i in seq_len(nrow(tab))) {
  cat(sprintf("| %.2e | %.3f | %.3f | %.3f | %.2f | %d | %d | %.3f |\n", tab[i, 1],
              tab[i, 2], tab[i, 3], tab[i, 4], tab[i, 5], tab[i, 6], tab[i, 7], tab[i, 8]))
}
fkw <- velmora(Surv(L, R, type = "interval2") ~ x, data = d, weights = w,
               smooth_keep_floor = TRUE)
fkl <- velmora(Surv(L, R, type = "interval2") ~ x, data = long, smooth_keep_floor = TRUE)
cat("\n| criterion | form | lambda | criterion | edf | at the floor | coefficient |\n",
    "| --- | --- | --- | --- | --- | --- | --- |\n", sep = "")
fits <- list(list("floor left out", "weights", fw), list("floor left out", "repeated rows", fl),
             list("every coefficient", "weights", fkw),
             list("every coefficient", "repeated rows", fkl))
for (x in fits) {
  f <- x[[3]]
  cat(sprintf("| %s | %s | %.3g | %.3f | %.2f | %d | %.4f |\n", x[[1]], x[[2]], f$lambda,
              f$laplace, f$edf, sum(f$active), coef(f)[[1L]]))
}
