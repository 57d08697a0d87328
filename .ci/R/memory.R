# Workload of the memory stage, run under valgrind and under the sanitizer build.
# Every array handed to the native routine is longer than 16 doubles (n, p, m >= 17):
# R serves shorter vectors from its own pages, where neither tool sees an overrun.
source(file.path(Sys.getenv("VELMORA_CI_DIR"), "R", "fixture.R"))
library(velmora)

check_result <- function(r, p, m, what) {
  ok <- is.list(r) &&
    identical(names(r), c("coef", "iter", "ploglik", "flag", "matrices")) &&
    length(r$coef$Beta) == p && length(r$coef$Theta) == m &&
    all(is.finite(r$coef$Beta)) && all(is.finite(unlist(r$matrices)))
  if (!ok) stop("memory workload: unexpected result of ", what)
  cat(what, ":", ci_describe(r), "\n")
}

a <- ci_problem(n = 120, p = 17, m = 18, seed = 3)
check_result(ci_fit(a), 17, 18, "coxph_tovar n=120 p=17 m=18")
# The loop that does not run takes another path (working design from the start values).
a0 <- a
a0$max_iter <- 0L
check_result(ci_fit(a0), 17, 18, "coxph_tovar max_iter=0")
# Unpenalized, more basis functions than covariates, integer-free logical status.
b <- ci_problem(n = 97, p = 19, m = 23, seed = 4, lambda = 0)
b$status <- as.logical(b$status)
check_result(ci_fit(b), 19, 23, "coxph_tovar n=97 p=19 m=23 lambda=0")
# Argument errors leave through R's error mechanism after nothing was allocated.
bad <- a
bad$psi <- bad$psi[-1, ]
msg <- tryCatch({ ci_fit(bad); "no error" }, error = conditionMessage)
if (!grepl("psi", msg)) stop("memory workload: a short psi was not refused: ", msg)

# The estimation engine: kappa chosen, strata, weights, no covariates, 2 threads.
check_engine <- function(a, what) {
  r <- ci_engine(a)
  m <- sum(a$blocks)
  if (!is.list(r) || r$status != 0L || length(r$theta) != m ||
      length(r$beta) != ncol(a$X) || !all(is.finite(c(r$beta, r$theta))))
    stop("memory workload: unexpected result of ", what)
  cat(what, ": kappa", format(r$kappa), "iterations", r$iter, "\n")
}
check_engine(ci_engine_problem(120, 17, 18, kappa = NULL), "velmora_engine n=120 p=17 m=18")
check_engine(ci_engine_problem(150, 17, 17, strata = 3, kappa = NULL, threads = 2L),
             "velmora_engine 3 strata, 2 threads")
check_engine(ci_engine_problem(97, 0, 19, weights = rep(c(0.5, 2), length.out = 97)),
             "velmora_engine no covariates, weights")
# Rows censored in an interval: kappa chosen; grouped event rows, to which the entry
# adds the interval rows; one pass with the per-row scores.
check_engine(ci_engine_problem(120, 17, 18, kappa = NULL, interval = TRUE),
             "velmora_engine interval rows")
iv <- ci_engine_problem(90, 17, 17, strata = 2, interval = TRUE)
ev <- which(iv$status == 1L & iv$type == 0L)
iv$E <- iv$psi[ev[seq(1, length(ev), by = 2)], , drop = FALSE]
iv$e_cnt <- rep(2, nrow(iv$E))
iv$e_stratum <- iv$stratum[ev[seq(1, length(ev), by = 2)]]
check_engine(iv, "velmora_engine interval rows, grouped events")
# the interval rows among the grouped rows themselves (e_u)
ev <- which(iv$status == 1L)
iv$E <- iv$psi[ev, , drop = FALSE]
iv$e_cnt <- rep(1, length(ev))
iv$e_stratum <- iv$stratum[ev]
iv$e_u <- as.double(iv$type[ev])
check_engine(iv, "velmora_engine interval rows grouped with the events")
ev_args <- ci_engine_problem(60, 17, 17, interval = TRUE)
ev_args$control <- c(ev_args$control, evaluate = TRUE, scores = 2)
r <- ci_engine(ev_args)
if (!identical(dim(r$row_scores), c(60L, 34L)) || !all(is.finite(r$Q)))
  stop("memory workload: unexpected per-row scores of velmora_engine")
bad <- ci_engine_problem(40, 17, 17, interval = TRUE)
bad$type[bad$status == 0L][1] <- 1L
msg <- tryCatch({ ci_engine(bad); "no error" }, error = conditionMessage)
if (!grepl("status", msg)) stop("memory workload: a censored interval row was not refused: ", msg)
bad <- ci_engine_problem(40, 17, 17)
bad$Psi <- bad$Psi[-1, ]
msg <- tryCatch({ ci_engine(bad); "no error" }, error = conditionMessage)
if (!grepl("Psi", msg)) stop("memory workload: a short Psi was not refused: ", msg)

if (ci_has_frontend()) {
  d <- ci_data(n = 150, p = 17, seed = 5)
  fit <- ci_velmora(d, basis_size = 17)
  cat("velmora(): coefficients", length(coef(fit)), "\n")
  if (length(coef(fit)) != 17 || !all(is.finite(coef(fit))))
    stop("memory workload: unexpected velmora() fit")
} else {
  cat("velmora() does not exist yet: front-end fit skipped\n")
}
# The compiled helpers of the R code that the fits above do not reach (one stratum,
# fewer than 100 events): each against its R form, on vectors of more than 16 doubles.
set.seed(6)
x <- rexp(40) * 3
ls <- log(pmax(runif(40) * x * (runif(40) < 0.5), 1e-300))
w <- runif(40, 0.5, 2)
ev <- runif(40) < 0.7
prof <- velmora:::native_weibull_profile(0.3, sum(w[ev]), sum((w * log(x))[ev]), w,
                                         log(x), ls > log(1e-300), ls)
k <- exp(0.3)
ref <- sum(w[ev]) * 0.3 + (k - 1) * sum((w * log(x))[ev]) -
  sum(w[ev]) * log(sum(w * (exp(k * log(x)) - (ls > log(1e-300)) * exp(k * ls))))
if (!isTRUE(all.equal(prof, ref))) stop("memory workload: unexpected Weibull profile")
mats <- lapply(c(17, 20, 0, 18), function(q) crossprod(matrix(rnorm(q * (q + 2)), q + 2, q)))
ev_c <- velmora:::block_eigenvalues(mats)
ev_r <- lapply(mats, function(b) {
  if (nrow(b)) eigen(b, symmetric = TRUE, only.values = TRUE)$values else numeric(0)
})
if (!isTRUE(all.equal(ev_c, ev_r))) stop("memory workload: unexpected block eigenvalues")
M <- matrix(rnorm(60 * 18), 60, 18)
g <- rep(1:3, 20)
B <- velmora:::native_block_basis(M, g, c(18L, 17L, 18L))
if (!identical(dim(B), c(60L, 53L)) || !identical(B[g == 2L, 19:35], M[g == 2L, 1:17]))
  stop("memory workload: unexpected block basis")
sums <- velmora:::native_index_sums(x, rep(1:20, 2), 20L)
if (!isTRUE(all.equal(as.vector(sums), as.vector(rowsum(x, rep(1:20, 2))))))
  stop("memory workload: unexpected index sums")
cat("compiled helpers: Weibull profile, block eigenvalues, block basis, index sums\n")
cat("memory workload done\n")
