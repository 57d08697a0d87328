# What velmora's default bands are made of, replicate by replicate, on the data of the
# known-truth harness (baseline-sim.R): for h0 at the 10/50/90/99 % quantiles of
# follow-up and at the largest observed time, and for S(t | x0) at the 10/50/90 %
# quantiles, the estimate, the delta-method standard error of its logarithm (log h,
# or log H for S), the pull of the penalty along its gradient and the added spread
# beyond the last event; the beta estimates with their model-based and sandwich
# standard errors. From these, `--table` forms the coverage of several constructions
# of the band in one pass, so that they are compared on the same fits.
#
#   Rscript bench/bands-diag.R [cores] [options]
#   --set=, --shape=, --n=     as in baseline-sim.R (--set=check: its confirmation
#                              design, n = 400 and 2000)
#   --reps=R                   replicates per cell (default 200)
#   --sizes=N1,N2              sample sizes other than the harness's (their own seeds)
#   --seed=K                   added to every cell's seed (0: the harness's own data;
#                              any other value: data the harness never saw)
#   --label=NAME               results in results/bands-diag/NAME.rds
#   --table                    fit nothing, print the coverage of the variants
#
# The designs, shapes, truths and data come from baseline-sim.R itself (its
# definitions are read, its run is not).

diag_argv <- commandArgs(trailingOnly = TRUE)
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1L])) else "bench"
})

# The harness's definitions (packages, designs, truths, data), without its command
# line and run: it sees the design filters of this command line only.
local({
  ex <- parse(file.path(here, "baseline-sim.R"), keep.source = FALSE)
  stop_at <- which(vapply(ex, function(e) {
    is.call(e) && identical(e[[1L]], as.name("if")) &&
      identical(deparse(e[[2L]]), "!table_only")
  }, TRUE))[1L]
  env <- globalenv()
  assign("commandArgs", function(trailingOnly = FALSE) {
    if (!trailingOnly) return(base::commandArgs(FALSE))
    # the confirmation design ("--set=check") runs in the harness's mode of that name
    c(if ("--set=check" %in% diag_argv) "check" else "full", "1",
      grep("^--(set|shape|n)=", diag_argv, value = TRUE))
  }, envir = env)
  for (e in ex[seq_len(stop_at - 1L)]) eval(e, env)
  rm("commandArgs", envir = env)
})
# this command line, read with the harness's opt_value()
argv <- diag_argv
pos <- argv[!grepl("^--", argv)]
ncores <- if (length(pos)) as.integer(pos[1L]) else 2L
R_reps <- as.integer(opt_value("reps", "200"))
seed_add <- as.integer(opt_value("seed", "0"))
label <- opt_value("label", "now")
diag_table_only <- "--table" %in% argv
if (!is.null(opt_value("sizes"))) sizes <- as.integer(strsplit(opt_value("sizes"), ",")[[1L]])
out_file <- file.path(here, "results", "bands-diag", paste0(label, ".rds"))
dir.create(dirname(out_file), recursive = TRUE, showWarnings = FALSE)

# log h (or log H) at times tt for the one-row design des0: estimate, delta-method
# se (the posterior covariance V), the frequentist se (of V (M2 - P) V = V - V P V, P
# the penalty's part of the penalized information M2 = V^-1), the penalty's pull
# along its gradient and the added variance beyond the last event; formed here from
# the fit, so that they do not depend on how the installed version builds its band.
# `lo`, `hi`: the installed version's own limits.
curve_parts <- function(fit, des0, tt, which) {
  cv <- velmora:::curve_values(fit, des0, tt, paired = FALSE, which = which, se = TRUE)
  est <- as.vector(cv$est)
  se <- as.vector(cv$se)
  pull <- velmora:::penalty_pull(fit)
  p <- sum(!fit$aliased)
  blk <- fit$basis$blocks[[1L]]
  cols <- fit$basis$cols[[1L]]
  th <- fit$theta_centred[cols]
  nm <- if (which == "hazard") "psi" else "Psi"
  B <- velmora:::basis_block_eval(blk, tt, which = nm)[[nm]]
  base <- drop(B %*% th)
  A <- B / base
  cr <- velmora:::centred_rows(fit, des0$X, des0$offset)
  bias <- drop(cr$X %*% pull[seq_len(p)]) + drop(A %*% pull[p + cols])
  V <- fit$var_centred$model
  ex <- if (which == "hazard") {
    velmora:::tail_spread(blk, th, tt, base, V[p + cols, p + cols, drop = FALSE])
  } else 0 * est
  G <- cbind(cr$X[rep(1L, length(tt)), , drop = FALSE], A)
  W <- G %*% V
  Wu <- W[, p + cols, drop = FALSE]
  vf <- rowSums(W * G) - 2 * fit$kappa * rowSums((Wu %*% fit$penalty) * Wu)
  lim <- velmora:::curve_scale(cv, which, z95)
  # beyond the last event t_e: the slope s of log h at t_e and its variance, and the
  # distance t - t_e (ex = (s^2 + var s) (t - t_e)^2)
  te <- blk$boundary[2L]
  dt <- 1e-4 * (te - blk$boundary[1L])
  P <- velmora:::basis_block_eval(blk, c(te - dt, te), which = "psi")$psi
  hv <- drop(P %*% th)
  grad <- (P[2L, ] / hv[2L] - P[1L, ] / hv[1L]) / dt
  slope <- log(hv[2L] / hv[1L]) / dt
  vslope <- sum((grad %*% V[p + cols, p + cols, drop = FALSE]) * grad)
  cbind(est = est, se = se, bias = bias, ex = ex, sef = sqrt(pmax(vf, 0)),
        slope = slope, vslope = vslope, dist = pmax(tt - te, 0),
        lo = as.vector(lim$lower), hi = as.vector(lim$upper),
        beyond = as.numeric(tt > blk$boundary[2L]))
}

diag_fit <- function(d, des, truth) {
  f <- stats::reformulate(names(des$beta), quote(Surv(time, status)))
  fit <- velmora::velmora(f, data = d)
  p <- length(des$beta)
  tt <- c(unname(truth$th), max(d$time))
  zero <- list(X = matrix(0, 1L, p, dimnames = list(NULL, names(des$beta))),
               stratum = NULL, offset = 0, rows = "1")
  x0 <- list(X = as.matrix(des$x0[names(des$beta)]), stratum = NULL, offset = 0,
             rows = "1")
  h <- curve_parts(fit, zero, tt, "hazard")
  H <- curve_parts(fit, x0, unname(truth$tS), "cumhaz")
  b <- cbind(est = coef(fit)[names(des$beta)],
             se_model = sqrt(diag(vcov(fit, type = "model")))[names(des$beta)],
             se_sand = sqrt(diag(vcov(fit, type = "sandwich")))[names(des$beta)])
  list(h = h, H = H, b = b, limit = as.numeric(isTRUE(fit$smooth_limit)),
       kappa = fit$kappa, kappa_max = fit$kappa_max,
       edf = fit$edf, active = sum(fit$active), nev = sum(d$status),
       hmax_true = truth$shape$h(max(d$time)))
}

if (!diag_table_only) {
  cells <- list()
  for (set in names(designs)) {
    des <- designs[[set]]
    for (k in seq_along(des$shapes)) {
      sn <- names(des$shapes)[k]
      if (nzchar(shape_filter) && !grepl(shape_filter, sn, fixed = TRUE)) next
      shape <- des$shapes[[sn]]
      truth <- cell_truth(shape, des)
      truth$shape <- shape
      for (j in seq_along(sizes)) {
        n <- sizes[j]
        # sizes of the harness keep its seeds; other sizes (--sizes=) get their own
        jj <- match(n, c(100L, 400L, 2000L), nomatch = 3L + n %% 9973L)
        seed <- des$seed + 100000L * k + 10000L * jj + seed_add * 1000003L
        t0 <- proc.time()[[3L]]
        res <- mclapply(seq_len(R_reps), function(r) {
          set.seed(seed + r)
          d <- simulate_cell(n, shape, des, truth)
          tryCatch(suppressWarnings(diag_fit(d, des, truth)),
                   error = function(e) conditionMessage(e))
        }, mc.cores = ncores, mc.preschedule = FALSE)
        cells[[paste(set, sn, n)]] <- list(set = set, shape = sn, n = n, res = res,
                                          truth = truth[c("q", "th", "tS", "h", "S")],
                                          beta = des$beta)
        message(sprintf("%-11s %-12s n = %4d  %5.1f s", set, sn, n,
                        proc.time()[[3L]] - t0))
      }
    }
  }
  saveRDS(cells, out_file, compress = "xz")
}

# ---------------------------------------------------------------- variants
# Each variant maps the parts of a curve (columns of curve_parts()) to limits of
# log h (or of log H, for S). `stretch(c, ...)`: the band around log h with the spread
# sqrt(se^2 + b2 * bias^2 + ex * tail), stretched to hold the same band around
# log h - c * bias.
stretch <- function(c, base = "se", b2 = 0, ex = 1) {
  force(c); force(base); force(b2); force(ex)
  function(x) {
    s <- sqrt(x[, base]^2 + b2 * x[, "bias"]^2 + ex * x[, "ex"])
    l <- log(x[, "est"])
    m <- l - c * x[, "bias"]
    cbind(pmin(l, m) - z95 * s, pmax(l, m) + z95 * s)
  }
}
variants <- list(
  # delta-method band on the posterior covariance alone
  delta = stretch(0),
  # the spread widened by the squared pull, stretched by it (hazard only: the
  # survival band was the plain one)
  before = stretch(1, b2 = 1),
  # the posterior spread, stretched by the pull (hazard, cumulative hazard, survival)
  after = stretch(1),
  # the same with the frequentist covariance V - V P V in place of V
  freq = stretch(1, base = "sef", b2 = 1),
  # stretched twice as far
  after2 = stretch(2)
)
# the survival band of "before" is the plain delta-method one
S_variant <- function(v) if (v == "before") variants$delta else variants[[v]]

cover_cell <- function(cell) {
  res <- cell$res[vapply(cell$res, is.list, TRUE)]
  out <- lapply(names(variants), function(v) {
    hh <- vapply(res, function(r) {
      lim <- variants[[v]](r$h)
      tv <- log(c(cell$truth$h, r$hmax_true))
      as.numeric(lim[, 1L] <= tv & tv <= lim[, 2L])
    }, numeric(5L))
    ss <- vapply(res, function(r) {
      lim <- S_variant(v)(r$H)
      tv <- log(-log(cell$truth$S))
      as.numeric(lim[, 1L] <= tv & tv <= lim[, 2L])
    }, numeric(3L))
    c(rowMeans(hh), rowMeans(ss))
  })
  out <- do.call(rbind, out)
  dimnames(out) <- list(names(variants),
                        c("h10", "h50", "h90", "h99", "hmax", "S10", "S50", "S90"))
  out
}

# Targets missed: h0 and S at the 10/50/90 % quantiles within 0.92-0.98 at n >= 400
# (at least 0.90 at n = 100), h0 at the 99 % quantile at least 0.90.
target_misses <- function(row) {
  k <- c("h10", "h50", "h90", "S10", "S50", "S90")
  x <- unlist(row[k])
  lo <- if (row$n >= 400) 0.92 else 0.90
  bad <- x < lo - 1e-9 | (row$n >= 400 & x > 0.98 + 1e-9)
  out <- paste(names(x)[bad], x[bad])
  if (row$h99 < 0.90 - 1e-9) out <- c(out, paste("h99", row$h99))
  out
}

cells <- readRDS(out_file)
tab <- do.call(rbind, lapply(cells, function(cell) {
  cv <- cover_cell(cell)
  data.frame(set = cell$set, shape = cell$shape, n = cell$n, variant = rownames(cv),
             cv, row.names = NULL)
}))
k <- c("h10", "h50", "h90", "S10", "S50", "S90")
cat("Coverage of the 95 % bands, per variant (", label, ")\n\n", sep = "")
summ <- do.call(rbind, lapply(names(variants), function(v) {
  d <- tab[tab$variant == v, ]
  m <- lapply(seq_len(nrow(d)), function(i) target_misses(d[i, ]))
  data.frame(variant = v, misses = sum(lengths(m)),
             under = sum(grepl(" 0\\.[0-8]| 0\\.9[01]", unlist(m))),
             mean_h = mean(as.matrix(d[, c("h10", "h50", "h90")])),
             mean_h99 = mean(d$h99), mean_S = mean(as.matrix(d[, c("S10", "S50", "S90")])),
             mad_h = mean(abs(as.matrix(d[, c("h10", "h50", "h90", "h99")]) - 0.95)),
             mad_S = mean(abs(as.matrix(d[, c("S10", "S50", "S90")]) - 0.95)))
}))
print(summ, digits = 3, row.names = FALSE)
for (v in c("before", "after")) {
  d <- tab[tab$variant == v, ]
  cat("\nTargets missed,", v, ":\n")
  for (i in seq_len(nrow(d))) {
    m <- target_misses(d[i, ])
    if (length(m)) cat(" ", d$set[i], d$shape[i], d$n[i], ":", m, "\n")
  }
}
cat("\nEvery cell, before -> after:\n")
b <- tab[tab$variant == "before", ]
a <- tab[tab$variant == "after", ]
arrow <- function(x, y) ifelse(abs(x - y) < 1e-9, sprintf("%.3f", x),
                                sprintf("%.3f → %.3f", x, y))
cols <- c("h10", "h50", "h90", "h99", "S10", "S50", "S90")
out <- data.frame(set = b$set, shape = b$shape, n = b$n,
                  lapply(stats::setNames(cols, cols), function(k) arrow(b[[k]], a[[k]])))
cat("| design | shape | n | h0 q10 | h0 q50 | h0 q90 | h0 q99 | S q10 | S q50 | S q90 |\n")
cat("|---|---|---|---|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(out))) cat("|", paste(unlist(out[i, ]), collapse = " | "), "|\n")
utils::write.csv(tab, sub("\\.rds$", "-coverage.csv", out_file), row.names = FALSE)
