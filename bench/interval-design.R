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

# A check set, not used to choose the estimator: three more baseline shapes (a
# bathtub, H0 = 0.6 sqrt(t) + 0.3 t^2, unbounded at 0 and rising late; a gamma
# baseline of shape 0.6, unbounded at 0 and falling to a constant; a lognormal hump,
# zero at 0), and a second inspection scheme ("periodic", below).
check_shapes <- list(
  bathtub = list(H = function(t) 0.6 * sqrt(t) + 0.3 * t^2,
                 h = function(t) 0.3 / sqrt(t) + 0.6 * t,
                 Hinv = function(y) {
                   # 0.3 s^4 + 0.6 s - y = 0 in s = sqrt(t): Newton from above
                   s <- pmax((y / 0.3)^0.25, y / 0.6)
                   for (k in 1:60) s <- s - (0.3 * s^4 + 0.6 * s - y) / (1.2 * s^3 + 0.6)
                   s^2
                 }, cens = 0.25),
  gamma = list(H = function(t) -stats::pgamma(t, 0.6, lower.tail = FALSE, log.p = TRUE),
               h = function(t) exp(stats::dgamma(t, 0.6, log = TRUE) -
                                     stats::pgamma(t, 0.6, lower.tail = FALSE,
                                                   log.p = TRUE)),
               Hinv = function(y) stats::qgamma(-y, 0.6, lower.tail = FALSE, log.p = TRUE),
               cens = 0.3),
  lognormal = list(H = function(t) -stats::plnorm(t, 0, 0.6, lower.tail = FALSE,
                                                  log.p = TRUE),
                   h = function(t) exp(stats::dlnorm(t, 0, 0.6, log = TRUE) -
                                         stats::plnorm(t, 0, 0.6, lower.tail = FALSE,
                                                       log.p = TRUE)),
                   Hinv = function(y) stats::qlnorm(-y, 0, 0.6, lower.tail = FALSE,
                                                    log.p = TRUE),
                   cens = 0.2))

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
# scheme "uniform": 2-10 inspections uniform on (0, tau), the last in (0.9 tau, tau];
# "periodic": visits planned at tau / 8, 2 tau / 8, ..., tau, each kept with
# probability 0.6 and moved by up to tau / 40 (the first and last always kept)
simulate <- function(sh, cl, n, seed, scheme = "uniform") {
  set.seed(seed)
  x1 <- rnorm(n)
  x2 <- rbinom(n, 1, 0.5)
  t <- draw_times(sh, n, x1, x2)
  K <- sample(2:10, n, TRUE)
  L <- R <- numeric(n)
  for (i in seq_len(n)) {
    v <- if (scheme == "periodic") {
      keep <- c(TRUE, stats::runif(6) < 0.6, TRUE)
      sort(cl$tau * ((1:8)[keep] / 8 + stats::runif(sum(keep), -1, 1) / 40))
    } else {
      sort(c(stats::runif(K[i] - 1L, 0, cl$tau), cl$tau * stats::runif(1, 0.9, 1)))
    }
    K[i] <- length(v)
    k <- sum(v < t[i])
    L[i] <- if (k) v[k] else 0
    R[i] <- if (k < K[i]) v[k + 1L] else Inf
  }
  data.frame(L = L, R = R, x1 = x1, x2 = x2)
}
