# The known-truth design of the interval-censored simulations (interval-sim.R,
# interval-warp.R): h(t | x) = h0(t) exp(0.5 x1 - 0.5 x2), x1 ~ N(0, 1), x2 ~
# Bernoulli(1/2), three baseline shapes, 2-10 inspections per subject uniform on
# (0, tau) with the last in (0.9 tau, tau]; the event lies between the last inspection
# before it and the first after it (left-censored before the first, right-censored
# after the last).
beta <- c(x1 = 0.5, x2 = -0.5)
x0 <- c(x1 = 0.5, x2 = 1)

shapes <- list(
  increasing = list(H = function(t) t^1.5, h = function(t) 1.5 * sqrt(t),
                    Hinv = function(y) y^(1 / 1.5), cens = 0.25),
  decreasing = list(H = function(t) 0.8 * t^0.6, h = function(t) 0.48 * t^-0.4,
                    Hinv = function(y) (y / 0.8)^(1 / 0.6), cens = 0.35),
  risefall = list(H = function(t) log1p((t / 0.8)^3),
                  h = function(t) 3 * t^2 / 0.8^3 / (1 + (t / 0.8)^3),
                  Hinv = function(y) 0.8 * expm1(y)^(1 / 3), cens = 0.15))

draw_times <- function(sh, n, x1, x2) {
  sh$Hinv(rexp(n) * exp(-(beta[1] * x1 + beta[2] * x2)))
}
# tau and the evaluation times of a shape, from a large sample with a fixed seed
calibrate <- function(sh) {
  set.seed(99)
  N <- 2e5
  t <- draw_times(sh, N, rnorm(N), rbinom(N, 1, 0.5))
  list(tau = unname(stats::quantile(t, 1 - sh$cens)),
       times = unname(stats::quantile(t, c(0.2, 0.4, 0.6))),
       hi = unname(stats::quantile(t, 0.8)))
}
simulate <- function(sh, cl, n, seed) {
  set.seed(seed)
  x1 <- rnorm(n)
  x2 <- rbinom(n, 1, 0.5)
  t <- draw_times(sh, n, x1, x2)
  K <- sample(2:10, n, TRUE)
  L <- R <- numeric(n)
  for (i in seq_len(n)) {
    v <- sort(c(stats::runif(K[i] - 1L, 0, cl$tau), cl$tau * stats::runif(1, 0.9, 1)))
    k <- sum(v < t[i])
    L[i] <- if (k) v[k] else 0
    R[i] <- if (k < K[i]) v[k + 1L] else Inf
  }
  data.frame(L = L, R = R, x1 = x1, x2 = x2)
}
