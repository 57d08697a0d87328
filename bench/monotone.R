# Monotone likelihood: does velmora() stop exactly when a single covariate's partial
# likelihood has no finite maximum? Small random data sets (4-25 rows, a binary or a
# normal covariate, an effect up to 4, exponential censoring), each classified by the
# exact condition (every event has the largest, or every one the smallest, covariate
# value of its risk set; the covariate constant within every risk set is the flat
# case, where coxph leaves the coefficient out), against what velmora() does: stops
# naming the coefficient, drops it with a warning, or fits.
#
#   Rscript bench/monotone.R [reps]     (default 400; seeds 1..reps)
#
# Run with R_LIBS pointing at the build to measure.
suppressPackageStartupMessages({
  library(survival)
  library(velmora)
})
args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[1]) else 400L

truth <- function(d) {
  ev <- which(d$status == 1)
  top <- vapply(ev, function(i) d$x[i] >= max(d$x[d$time >= d$time[i]]), NA)
  low <- vapply(ev, function(i) d$x[i] <= min(d$x[d$time >= d$time[i]]), NA)
  if (all(top & low)) "flat" else if (all(top) || all(low)) "monotone" else "bounded"
}
sim <- function(seed) {
  set.seed(seed)
  n <- sample(4:25, 1)
  x <- if (runif(1) < 0.5) rbinom(n, 1, 0.5) else rnorm(n)
  t <- rexp(n, exp(runif(1, 0, 4) * x))
  cens <- rexp(n, 0.3)
  data.frame(time = pmin(t, cens), status = as.integer(t <= cens), x = x)
}
seen <- function(d) {
  got <- tryCatch(velmora(Surv(time, status) ~ x, data = d),
                  warning = function(w) w, error = function(e) e)
  msg <- if (inherits(got, "condition")) conditionMessage(got) else ""
  if (inherits(got, "error") && grepl("no maximum", msg)) return("stopped")
  if (inherits(got, "warning") && grepl("dropped", msg)) return("dropped")
  if (inherits(got, "velmora")) return("fitted")
  if (inherits(got, "warning")) {
    # another warning (for example non-convergence): the fit itself
    fit <- suppressWarnings(tryCatch(velmora(Surv(time, status) ~ x, data = d),
                                     error = function(e) NULL))
    return(if (is.null(fit)) "error" else "fitted")
  }
  "error"
}
rows <- lapply(seq_len(reps), function(s) {
  d <- sim(s)
  if (sum(d$status) < 2 || length(unique(d$x)) < 2) return(NULL)
  data.frame(seed = s, truth = truth(d), velmora = seen(d))
})
tab <- do.call(rbind, rows)
cat("velmora", as.character(utils::packageVersion("velmora")), "from",
    dirname(system.file(package = "velmora")), "\n")
print(table(truth = tab$truth, velmora = tab$velmora))
