# The smoothing search of two builds of velmora on data of 5000 and 20 000 rows (three
# seeds each; Weibull 1.5 and 3 baselines, three covariates) in several model forms:
# plain, 3 strata, case weights that are and are not whole numbers, entry times,
# interval-censored rows, the null model. Per fit: the joint solves of each build and
# kappa relative to the first build's.
#
#   Rscript bench/search-robust.R LIB_A LIB_B
#
# Each build fits every model in its own R process; writes results/search-robust.csv.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- if (length(script)) dirname(normalizePath(script[1L])) else "bench"
args <- commandArgs(trailingOnly = TRUE)

gen <- function(n, seed, k = 1.5, b = c(0.5, -0.4, 0.3)) {
  set.seed(seed)
  X <- matrix(rnorm(n * 3), n, 3, dimnames = list(NULL, paste0("x", 1:3)))
  te <- (-log(runif(n)) / (0.5 * exp(drop(X %*% b))))^(1 / k)
  tc <- runif(n, 0, 3)
  d <- data.frame(time = pmin(te, tc), status = as.integer(te <= tc), X)
  d$g <- rep_len(1:3, n)
  d$w <- rexp(n)
  d$wi <- sample(1:3, n, TRUE)
  d$start <- d$time * runif(n, 0, 0.5)
  d$L <- ifelse(d$status == 1, d$time * 0.8, d$time)
  d$R <- ifelse(d$status == 1, d$time * 1.1, NA)
  d
}

if (identical(args[1L], "worker")) {
  suppressPackageStartupMessages({library(survival); library(velmora)})
  options(velmora.trace = TRUE)
  models <- list(
    plain = function(d) velmora(Surv(time, status) ~ x1 + x2 + x3, data = d),
    strata = function(d) velmora(Surv(time, status) ~ x1 + x2 + strata(g), data = d),
    weights = function(d) velmora(Surv(time, status) ~ x1 + x2 + x3, data = d, weights = w),
    wholew = function(d) velmora(Surv(time, status) ~ x1 + x2 + x3, data = d, weights = wi),
    counting = function(d) velmora(Surv(start, time, status) ~ x1 + x2 + x3, data = d),
    interval = function(d) velmora(Surv(L, R, type = "interval2") ~ x1 + x2 + x3, data = d),
    shape3 = function(d) velmora(Surv(time, status) ~ x1 + x2 + x3, data = d),
    null = function(d) velmora(Surv(time, status) ~ 1, data = d))
  rows <- list()
  for (n in c(5000, 20000)) for (seed in 1:3) {
    d <- gen(n, seed)
    d3 <- gen(n, seed, k = 3)
    for (nm in names(models)) {
      solves <- NA_integer_
      fit <- withCallingHandlers(models[[nm]](if (nm == "shape3") d3 else d),
        message = function(m) {
          s <- regmatches(conditionMessage(m), regexpr("[0-9]+(?= joint solves)",
                                                       conditionMessage(m), perl = TRUE))
          if (length(s)) solves <<- as.integer(s)
          invokeRestart("muffleMessage")
        })
      rows[[length(rows) + 1L]] <- data.frame(n = n, seed = seed, model = nm,
                                              solves = solves, kappa = fit$kappa)
    }
  }
  saveRDS(do.call(rbind, rows), args[2L])
  quit(save = "no")
}

files <- file.path(tempdir(), c("a.rds", "b.rds"))
for (b in 1:2) {
  system2(file.path(R.home("bin"), "Rscript"),
          c(file.path(bench_dir, "search-robust.R"), "worker", files[b]),
          env = c(paste0("R_LIBS=", args[b]), "OPENBLAS_NUM_THREADS=1"))
}
a <- readRDS(files[1L])
b <- readRDS(files[2L])
tab <- data.frame(a[c("n", "seed", "model")], solves_a = a$solves, solves_b = b$solves,
                  kappa_rel = b$kappa / a$kappa - 1)
dir.create(file.path(bench_dir, "results"), showWarnings = FALSE)
utils::write.csv(tab, file.path(bench_dir, "results", "search-robust.csv"), row.names = FALSE)
print(tab, digits = 3, row.names = FALSE)
