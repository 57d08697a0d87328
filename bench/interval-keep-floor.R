# The two smoothing criteria of interval-censored fits on the same data sets: velmora
# with its default criterion (the basis coefficients at the floor left out) and with
# velmora_control(smooth_keep_floor = TRUE) (every coefficient kept), on the check
# shapes of interval-design.R under both inspection schemes and the three shapes of
# interval-sim.R under the periodic scheme, n = 1000 (the seeds of interval-check.R).
# Per cell: the share of fits with a coefficient at the floor, of fits that moved, the
# mean ISE of h0 over (0, q80] of each with the paired difference (kept minus default)
# and its standard error, and the coverage of beta and of S(t | x0) at three times.
#
#   R_LIBS=/path/to/lib Rscript bench/interval-keep-floor.R [reps] [cores]
# (defaults 300, 2). Writes bench/results/interval-keep-floor.csv.
suppressPackageStartupMessages({ library(survival); library(velmora) })
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[1L]) else 300L
cores <- if (length(args) > 1L) as.integer(args[2L]) else 2L
here <- {
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1L])) else "bench"
}
source(file.path(here, "interval-design.R"))
all_shapes <- c(shapes, check_shapes)
cal <- lapply(all_shapes, calibrate)
z <- stats::qnorm(0.975)
cells <- rbind(
  expand.grid(shape = names(check_shapes), scheme = c("uniform", "periodic"),
              stringsAsFactors = FALSE),
  data.frame(shape = names(shapes), scheme = "periodic"))
jobs <- do.call(rbind, lapply(seq_len(nrow(cells)), function(c) {
  data.frame(shape = cells$shape[c], scheme = cells$scheme[c], n = 1000,
             rep = seq_len(reps), cell = c)
}))
one <- function(j) {
  job <- jobs[j, ]
  sh <- all_shapes[[job$shape]]
  cl <- cal[[job$shape]]
  d <- simulate(sh, cl, job$n, 7e6 + 1e5 * job$cell + job$rep, scheme = job$scheme)
  S_true <- exp(-sh$H(cl$times) * exp(sum(x0 * beta)))
  grid <- seq(cl$hi / 400, cl$hi, length.out = 400)
  h_true <- sh$h(grid)
  do.call(rbind, lapply(c(FALSE, TRUE), function(k) {
    f <- tryCatch(velmora(Surv(L, R, type = "interval2") ~ x1 + x2, data = d, y = FALSE,
                          smooth_keep_floor = k), error = function(e) NULL)
    if (is.null(f)) return(NULL)
    se <- sqrt(diag(vcov(f)))
    s <- predict(f, as.data.frame(as.list(x0)), type = "survival", times = cl$times,
                 interval = "confidence")
    h0 <- baseline_hazard(f, times = grid)$estimate
    d2 <- (h0 - h_true)^2
    cs <- as.vector(s$lower) <= S_true & S_true <= as.vector(s$upper)
    data.frame(shape = job$shape, scheme = job$scheme, rep = job$rep, kept = k,
               floor = sum(f$active), cb = mean(abs(coef(f) - beta) <= z * se),
               cs1 = cs[1], cs2 = cs[2], cs3 = cs[3],
               ise = sum((d2[-1] + d2[-400]) / 2 * diff(grid)))
  }))
}
res <- do.call(rbind, parallel::mclapply(seq_len(nrow(jobs)), one, mc.cores = cores,
                                         mc.preschedule = TRUE))
dir.create(file.path(here, "results"), showWarnings = FALSE)
utils::write.csv(res, file.path(here, "results", "interval-keep-floor.csv"),
                 row.names = FALSE)
f3 <- function(x) sprintf("%.3f", x)
out <- do.call(rbind, lapply(split(res, list(res$shape, res$scheme), drop = TRUE), function(d) {
  a <- d[!d$kept, ]
  b <- d[d$kept, ]
  r <- intersect(a$rep, b$rep)
  a <- a[match(r, a$rep), ]
  b <- b[match(r, b$rep), ]
  dif <- b$ise - a$ise
  data.frame(shape = d$shape[1], scheme = d$scheme[1], fits = length(r),
             `floor at the fit` = f3(mean(a$floor > 0)),
             `fits that moved` = f3(mean(abs(dif) > 1e-9 * a$ise)),
             `ISE: default / kept` = sprintf("%.4f / %.4f", mean(a$ise), mean(b$ise)),
             `paired difference (se)` = sprintf("%.4f (%.4f)", mean(dif),
                                                stats::sd(dif) / sqrt(length(r))),
             `cover beta: default / kept` = paste(f3(mean(a$cb)), f3(mean(b$cb)), sep = " / "),
             `cover S at t1/t2/t3: default / kept` =
               paste(paste(f3(c(mean(a$cs1), mean(a$cs2), mean(a$cs3))), collapse = "/"),
                     paste(f3(c(mean(b$cs1), mean(b$cs2), mean(b$cs3))), collapse = "/"),
                     sep = " / "),
             check.names = FALSE)
}))
cat("| ", paste(names(out), collapse = " | "), " |\n", sep = "")
cat("|", paste(rep(" --- ", ncol(out)), collapse = "|"), "|\n", sep = "")
for (i in seq_len(nrow(out))) cat("| ", paste(unlist(out[i, ]), collapse = " | "), " |\n", sep = "")
