# A fit on survival::lung straight through the native routine: builds the inputs the
# routine reads (centred design, cubic M-spline basis and its integral, a
# second-derivative penalty) and prints the result beside survival::coxph.
library(survival)
library(velmora)

d <- na.omit(lung[, c("time", "status", "age", "sex")])
event <- as.integer(d$status == 2)
X <- as.matrix(d[, c("age", "sex")])
xbar <- colMeans(X)
Xc <- sweep(X, 2, xbar)

knots <- quantile(d$time[event == 1], c(0.25, 0.5, 0.75), names = FALSE)
bound <- c(0, max(d$time))
basis <- function(t, ...) {
  b <- splines2::mSpline(t, knots = knots, Boundary.knots = bound, intercept = TRUE, ...)
  matrix(as.numeric(b), nrow = length(t))
}
psi <- basis(d$time)
Psi <- basis(d$time, integral = TRUE)
m <- ncol(psi)

# Penalty: integral of the products of second derivatives, by the trapezoidal rule on a
# fine grid (enough for a demonstration).
grid <- seq(bound[1], bound[2], length.out = 2001)
d2 <- basis(grid, derivs = 2)
R <- crossprod(d2) * diff(grid[1:2])
R <- R / max(abs(R))

fit <- .Call(velmora:::C_coxph_tovar, event, Xc, xbar, R, psi, Psi,
             c(age = 0, sex = 0), rep(0.01, m), 0.01, 2, 1e-8, 0, 5000L)
cat("velmora native fit: iterations", fit$iter, " penalized log-likelihood",
    format(fit$ploglik[1], digits = 8), " flag", fit$flag, "\n")
print(fit$coef$Beta)
cat("\nsurvival::coxph on the same data:\n")
print(coef(coxph(Surv(time, status) ~ age + sex, data = d)))
