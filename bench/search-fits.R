# The fits of two builds of velmora on the same models, compared field by field: which
# fits are identical, and where they differ, by how much (kappa relative, the
# log-likelihood, beta in coxph standard errors), with the joint solves of each.
#
#   Rscript bench/search-fits.R LIB_A LIB_B
#
# Each build fits every model in its own R process (R_LIBS=LIB_A, then LIB_B); writes
# results/search-fits.csv.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
bench_dir <- if (length(script)) dirname(normalizePath(script[1L])) else "bench"
args <- commandArgs(trailingOnly = TRUE)

models <- function() {
  source(file.path(bench_dir, "data.R"))
  lung <- survival::lung
  lung$status <- lung$status - 1
  bd <- function(n, seed) bench_data(n, 5, seed)
  f5 <- Surv(time, status) ~ x1 + x2 + x3 + x4 + x5
  heart <- survival::heart
  list(
    lung = list(Surv(time, status) ~ age + sex, lung),
    lung_df30 = list(Surv(time, status) ~ age + sex, lung, df = 30),
    lung_strata = list(Surv(time, status) ~ age + strata(sex), lung),
    veteran = list(Surv(time, status) ~ karno + trt + celltype, survival::veteran),
    heart = list(Surv(start, stop, event) ~ age + year + surgery + transplant, heart),
    ovarian = list(Surv(futime, fustat) ~ age + ecog.ps, survival::ovarian),
    colon = list(Surv(time, status) ~ rx + sex + age + nodes,
                 subset(survival::colon, etype == 2)),
    pbc = list(Surv(time, status == 2) ~ age + edema + log(bili) + albumin,
               survival::pbc[1:312, ]),
    cgd = list(Surv(tstart, tstop, status) ~ treat + sex + age, survival::cgd),
    bench_1e3_s1 = list(f5, bd(1e3, 1)), bench_1e3_s2 = list(f5, bd(1e3, 2)),
    bench_1e3_s3 = list(f5, bd(1e3, 3)), bench_2e3_s1 = list(f5, bd(2e3, 1)),
    bench_2e3_s2 = list(f5, bd(2e3, 2)), bench_2e3_s3 = list(f5, bd(2e3, 3)),
    bench_1e4_s1 = list(f5, bd(1e4, 1)), bench_1e4_s2 = list(f5, bd(1e4, 2)),
    bench_1e4_s3 = list(f5, bd(1e4, 3)), bench_1e4_s4 = list(f5, bd(1e4, 4)),
    bench_1e4_s5 = list(f5, bd(1e4, 5)), bench_3e4_s1 = list(f5, bd(3e4, 1)),
    bench_3e4_s2 = list(f5, bd(3e4, 2)), bench_1e5_s1 = list(f5, bd(1e5, 1)),
    bench_1e5_s2 = list(f5, bd(1e5, 2)), bench_1e5_s3 = list(f5, bd(1e5, 3)),
    bench_1e5_s4 = list(f5, bd(1e5, 4)), bench_1e5_s5 = list(f5, bd(1e5, 5)))
}

if (identical(args[1L], "worker")) {
  suppressPackageStartupMessages({library(survival); library(velmora)})
  options(velmora.trace = TRUE)
  out <- lapply(models(), function(m) {
    solves <- NA_integer_
    fit <- withCallingHandlers(
      velmora(m[[1L]], data = m[[2L]], df = m$df),
      message = function(e) {
        s <- regmatches(conditionMessage(e), regexpr("[0-9]+(?= joint solves)",
                                                     conditionMessage(e), perl = TRUE))
        if (length(s)) solves <<- as.integer(s)
        invokeRestart("muffleMessage")
      })
    cx <- coxph(m[[1L]], data = m[[2L]])
    list(coef = coef(fit), theta = fit$theta, kappa = fit$kappa,
         kappa_max = fit$kappa_max, loglik = fit$loglik, vcov = vcov(fit),
         se_coxph = sqrt(diag(vcov(cx))), solves = solves)
  })
  saveRDS(out, args[2L])
  quit(save = "no")
}

files <- file.path(tempdir(), c("a.rds", "b.rds"))
for (b in 1:2) {
  system2(file.path(R.home("bin"), "Rscript"),
          c(file.path(bench_dir, "search-fits.R"), "worker", files[b]),
          env = c(paste0("R_LIBS=", args[b]), "OPENBLAS_NUM_THREADS=1"))
}
a <- readRDS(files[1L])
b <- readRDS(files[2L])
tab <- do.call(rbind, lapply(names(a), function(nm) {
  x <- a[[nm]]
  y <- b[[nm]]
  same <- identical(x[c("coef", "theta", "kappa", "kappa_max", "loglik", "vcov")],
                    y[c("coef", "theta", "kappa", "kappa_max", "loglik", "vcov")])
  data.frame(model = nm, identical = same, solves_a = x$solves, solves_b = y$solves,
             kappa_rel = y$kappa / x$kappa - 1,
             loglik_diff = y$loglik[length(y$loglik)] - x$loglik[length(x$loglik)],
             beta_in_se = max(abs(y$coef - x$coef) / x$se_coxph))
}))
dir.create(file.path(bench_dir, "results"), showWarnings = FALSE)
utils::write.csv(tab, file.path(bench_dir, "results", "search-fits.csv"), row.names = FALSE)
print(tab, digits = 3, row.names = FALSE)
