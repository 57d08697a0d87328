# The reported covariances of fits with baseline coefficients held at the floor, in
# several strata (the block-wise path), with clusters and with sampling weights,
# against the documented construction recomputed from finite differences of the
# penalized log-likelihood that the fit's own predictions give: the negative Hessian
# with the floor coefficients' cross terms with beta left out and their one-sided
# curvature (z a_j / q)^2 added, and the sandwich of the per-row scores (an equal
# share of the penalty gradient each) with that curvature and the centring of the
# floor scores.

library(survival)

floor_data <- function(n, seed) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n),
                  g = factor(sample(c("a", "b", "c"), n, replace = TRUE)))
  # a Weibull hazard rising from zero: the first coefficient of each spline sits at
  # the floor
  t0 <- rweibull(n, 1.3, 2) * exp(-(0.5 * d$x1 - 0.3 * d$x2) / 1.3)
  cens <- runif(n, 0, 4)
  d$time <- pmin(t0, cens)
  d$status <- as.integer(t0 <= cens)
  d$w <- runif(n, 0.5, 2)
  d$cl <- rep(seq_len(n / 4), length.out = n)
  d
}

# The documented covariances in the centred parametrization (beta, u), recomputed.
floor_covariance <- function(fit, d, weights = NULL, cluster = NULL) {
  p <- sum(!fit$aliased)
  u0 <- fit$theta_centred
  R <- as.matrix(fit$penalty)
  k <- fit$kappa
  w <- if (is.null(weights)) rep(1, nrow(d)) else weights
  at <- function(par) {
    f <- fit
    f$coefficients[!f$aliased] <- par[seq_len(p)]
    f$theta_centred[] <- par[-seq_len(p)]
    f
  }
  rows <- function(par) {
    f <- at(par)
    w * (d$status * log(ifelse(d$status == 1, predict(f, d, type = "hazard"), 1)) -
           predict(f, d, type = "expected"))
  }
  pl <- function(par) {
    u <- par[-seq_len(p)]
    sum(rows(par)) - k * sum(u * (R %*% u))
  }
  par0 <- c(fit$coefficients[!fit$aliased], u0)
  ia <- p + which(fit$active)
  M2 <- -numDeriv::hessian(pl, par0, method.args = list(r = 2))
  M2[seq_len(p), ia] <- M2[ia, seq_len(p)] <- 0
  # a_j = sum_i w_i exp(eta_i) Psi_ij, by differences of the expected events in u
  a <- numDeriv::grad(function(u) sum(w * predict(at(c(par0[seq_len(p)], u)), d,
                                                  type = "expected")), u0)
  extra <- (stats::qnorm(0.975) / (stats::qchisq(0.9, 1) / 2) * a[fit$active])^2
  # sampling weights scale the one-sided curvature as they scale the information
  # and the score cross-products
  ws <- if (is.null(weights) || !is.null(cluster)) c(1, 1) else
    c(1 / mean(w), mean(w^2) / mean(w)^2)
  M2[cbind(ia, ia)] <- M2[cbind(ia, ia)] + extra * ws[1]
  V <- solve(M2)
  S <- numDeriv::jacobian(rows, par0, method.args = list(r = 2))
  Sp <- S - outer(w / sum(w), c(numeric(p), 2 * k * drop(R %*% u0)))
  if (!is.null(cluster)) {
    S <- rowsum(S, cluster)
    Sp <- rowsum(Sp, cluster)
  }
  M <- crossprod(Sp, S)
  M <- (M + t(M)) / 2
  g <- numDeriv::grad(pl, par0)
  gs <- c(numeric(p), ifelse(fit$active, g[-seq_len(p)], 0))
  M[cbind(ia, ia)] <- M[cbind(ia, ia)] + extra * ws[2]
  M <- M - outer(gs, gs) / nrow(S)
  list(model = V, sandwich = V %*% M %*% V)
}

test_that("covariances with floor-held coefficients in several strata are the documented ones", {
  skip_if_not_installed("numDeriv")
  d <- floor_data(160, 3)
  cases <- list(
    plain = list(formula = Surv(time, status) ~ x1 + x2 + strata(g)),
    cluster = list(formula = Surv(time, status) ~ x1 + x2 + strata(g) + cluster(cl),
                   cluster = d$cl),
    weights = list(formula = Surv(time, status) ~ x1 + x2 + strata(g), weights = d$w))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    fit <- if (is.null(cs$weights)) velmora(cs$formula, data = d, df = 4) else
      velmora(cs$formula, data = d, df = 4, weights = w)
    expect_true(any(fit$active), label = nm)
    ref <- floor_covariance(fit, d, cs$weights, cs$cluster)
    for (ty in c("model", "sandwich")) {
      V <- unname(as.matrix(fit$var_centred[[ty]]))
      expect_equal(V, unname(ref[[ty]]), tolerance = 1e-4, label = paste(nm, ty))
    }
  }
})
