# velmora's regression coefficients beside coxph's on the data sets of the survival
# package that the README and the tests use (and a few more): the distance of each
# coefficient from coxph's in coxph standard errors, with the chosen smoothing.
#
#   R_LIBS=/path/to/lib Rscript bench/coxph-agreement.R [label]
#
# Writes results/coxph-agreement[-label].csv and prints a Markdown table.

suppressPackageStartupMessages(library(survival))
argv <- commandArgs(trailingOnly = TRUE)
label <- if (length(argv)) argv[1L] else ""
script_dir <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1L])) else "bench"
})

colon2 <- subset(colon, etype == 2)
lung_split <- survSplit(Surv(time, status) ~ ., data = lung[!is.na(lung$ph.ecog), ],
                        cut = c(100, 300), episode = "ep")
cases <- list(
  list("lung", Surv(time, status) ~ age + sex, lung),
  list("lung", Surv(time, status) ~ age + sex + ph.ecog, lung),
  list("lung", Surv(time, status) ~ age + ph.ecog, lung),
  list("lung", Surv(time, status) ~ age + sex + ph.karno, lung),
  list("lung", Surv(time, status) ~ age + strata(sex), lung),
  list("lung", Surv(time, status) ~ age + sex + ph.ecog + ph.karno, lung),
  list("lung", Surv(time, status) ~ age + sex + ph.ecog + ph.karno + pat.karno +
         meal.cal + wt.loss, lung),
  list("lung, split", Surv(tstart, time, status) ~ age + sex + ph.ecog, lung_split),
  list("veteran", Surv(time, status) ~ trt + karno + age + celltype, veteran),
  list("veteran", Surv(time, status) ~ trt + celltype + karno + diagtime + age + prior,
       veteran),
  list("veteran", Surv(time, status) ~ trt + celltype + karno + strata(prior), veteran),
  list("colon", Surv(time, status) ~ rx + sex + age + obstruct + perfor + adhere +
         nodes + differ + extent + surg, colon2),
  list("cgd", Surv(tstart, tstop, status) ~ treat + sex + age, cgd),
  list("heart", Surv(start, stop, event) ~ age + year + surgery + transplant, heart),
  list("heart", Surv(start, stop, event) ~ age + transplant, heart),
  list("pbc", Surv(time, status == 2) ~ age + edema + log(bili) + log(albumin) +
         log(protime), pbc),
  list("ovarian", Surv(futime, fustat) ~ rx + age + resid.ds, ovarian),
  list("bladder", Surv(stop, event) ~ rx + size + number + strata(enum), bladder),
  list("rats", Surv(time, status) ~ rx + sex, rats)
)

rows <- lapply(cases, function(cs) {
  cx <- coxph(cs[[2]], data = cs[[3]])
  t0 <- proc.time()[["elapsed"]]
  v <- velmora::velmora(cs[[2]], data = cs[[3]])
  z <- (coef(v)[names(coef(cx))] - coef(cx)) / sqrt(diag(vcov(cx)))
  k <- which.max(abs(z))
  data.frame(data = cs[[1]], model = paste(deparse(cs[[2]][[3]], width.cutoff = 500),
                                           collapse = ""),
             events = cx$nevent, max_z = unname(abs(z[k])), worst = names(z)[k],
             z = paste(sprintf("%.2f", z), collapse = " "), lambda = v$lambda,
             edf = v$edf, limit = isTRUE(v$smooth_limit))
})
tab <- do.call(rbind, rows)
out <- file.path(script_dir, "results",
                 paste0("coxph-agreement", if (nzchar(label)) "-", label, ".csv"))
utils::write.csv(tab, out, row.names = FALSE)
cat("| data | model | events | max \\|z\\| | worst | z per coefficient | edf | at limit |\n")
cat("|---|---|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(tab))) {
  r <- tab[i, ]
  cat(sprintf("| %s | `%s` | %d | %.2f | %s | %s | %.1f | %s |\n", r$data, r$model,
              r$events, r$max_z, r$worst, r$z, r$edf, if (r$limit) "yes" else "no"))
}
