# An isolated late event: one (or a few) event times far beyond the others. coxph's
# estimate of beta does not move with such an event (its risk set holds itself
# alone); a smooth baseline must not let it move beta or bend the hazard over the
# bulk of the data either. Two builds of velmora side by side, each in its own
# process, on the same data and seeds:
#
#   Rscript bench/tail-event.R LIB_BEFORE LIB_AFTER [reps]
#
#   LIB_BEFORE/AFTER  R libraries holding the two builds (e.g. main's and this one)
#   reps              data sets per cell (default 20; lognormal cells 5 x reps)
#
# Cells (each on the same data for both builds):
#   far       n = 300, exponential hazard 0.7, a 3-level factor and a normal
#             covariate, uniform censoring on (0, 3); the first event moved to T.
#             Max over the three coefficients of |velmora - coxph| / coxph SE, and the
#             baseline hazard at t = 0.5, 1, 2 (covariates 0) relative to the truth 0.7.
#   strata    the same in two strata of 150 (hazards 0.7 and 1.4), the far event in
#             stratum 1; coxph with strata() as the reference.
#   counting  the rows split at t = 1 into (start, stop] rows.
#   censored  the first censored row (not an event) moved to T.
#   lognormal lognormal event times (sdlog 2 and 3, no planted event: gaps at the
#             end are natural), same covariates; how often the wide-gap rule fires and
#             how far each build's beta lies from coxph's.
#   interval  the far-event data as interval-censored rows (inspections every 0.25):
#             the far event as an interval (T - 1, T], or one interval's right end
#             moved to T; beside icenReg::ic_sp, in velmora's SE.
#   data      lung, veteran, heart (start, stop], ovarian: |velmora - coxph| / SE.
# Results: bench/results/tail-event/<label>.rds and the tables printed.

argv <- commandArgs(TRUE)
if (length(argv) >= 1L && argv[1L] == "--worker") {
  lib <- argv[2L]
  out <- argv[3L]
  reps <- as.integer(argv[4L])
  suppressPackageStartupMessages({
    library(survival)
    library(velmora, lib.loc = lib)
  })
  far_data <- function(seed, n = 300, strata = FALSE) {
    set.seed(seed)
    x <- factor(sample(c("a", "b", "c"), n, TRUE))
    z <- rnorm(n)
    g <- if (strata) rep(1:2, each = n / 2) else rep(1L, n)
    t <- rexp(n, 0.7 * g * exp(0.5 * (x == "b") - 0.3 * z))
    c <- runif(n, 0, 3)
    data.frame(time = pmin(t, c), status = as.integer(t <= c), x, z, g)
  }
  gap_fired <- function(f) any(vapply(f$basis$blocks, function(b) !is.null(b$gap), NA))
  dist_se <- function(f, cx) max(abs(coef(f) - coef(cx)) / sqrt(diag(vcov(cx))))
  one <- function(cell, T, seed) {
    strata <- cell == "strata"
    d <- far_data(seed, strata = strata)
    i <- if (cell == "censored") which(d$status == 0L)[1L] else
      which(d$status == 1L & d$g == 1L)[1L]
    if (is.finite(T)) d$time[i] <- T
    fo <- if (strata) Surv(time, status) ~ x + z + strata(g) else Surv(time, status) ~ x + z
    if (cell == "counting") {
      d$id <- seq_len(nrow(d))
      d <- survSplit(Surv(time, status) ~ ., d, cut = 1, id = "id")
      fo <- Surv(tstart, time, status) ~ x + z
    }
    cx <- coxph(fo, d, control = coxph.control(timefix = FALSE))
    f <- tryCatch(velmora(fo, d), error = function(e) NULL)
    if (is.null(f)) return(c(dist = NA, h05 = NA, h1 = NA, h2 = NA, fired = NA))
    h <- baseline_hazard(f, c(0.5, 1, 2))
    if (strata) h <- h[h$strata == h$strata[1L], ]
    h <- h$estimate / 0.7
    c(dist = dist_se(f, cx), h05 = h[1], h1 = h[2], h2 = h[3], fired = gap_fired(f))
  }
  Ts <- c(Inf, 5, 10, 30, 100, 1e3, 1e5, 1.5e8)
  grid <- expand.grid(seed = seq_len(reps), T = Ts,
                      cell = c("far", "strata", "counting", "censored"),
                      stringsAsFactors = FALSE)
  res <- t(mapply(one, grid$cell, grid$T, grid$seed))
  far <- cbind(grid, res)
  # interval-censored rows (inspections every 0.25 up to the censoring time): the far
  # event as an interval (T - 1, T], or one interval's right end moved to T (`right`);
  # beside icenReg's semiparametric fit, in velmora's SE (ic_sp gives none)
  ivl <- do.call(rbind, lapply(c(Inf, 1e2, 1e5, -1e5), function(T) {
    do.call(rbind, lapply(seq_len(reps), function(seed) {
      d <- far_data(seed)
      t <- d$time
      L <- floor(t / 0.25) * 0.25
      R <- ifelse(d$status == 1L, L + 0.25, Inf)
      d <- data.frame(L = L, R = R, x = d$x, z = d$z)
      j <- which(is.finite(d$R))[1L]
      if (is.finite(T) && T > 0) {
        d$L[j] <- T - 1
        d$R[j] <- T
      } else if (is.finite(T)) {
        d$R[j] <- -T
      }
      fo <- Surv(L, R, type = "interval2") ~ x + z
      f <- velmora(fo, d)
      ic <- icenReg::ic_sp(fo, d)
      data.frame(T = if (is.finite(T)) T else NA, seed = seed,
                 dist = max(abs(coef(f) - coef(ic)) / sqrt(diag(vcov(f)))),
                 fired = gap_fired(f))
    }))
  }))
  # lognormal times: natural gaps at the end
  logn <- do.call(rbind, lapply(c(2, 3), function(sdl) {
    do.call(rbind, lapply(seq_len(5 * reps), function(seed) {
      set.seed(1000 + seed)
      n <- 300
      x <- factor(sample(c("a", "b", "c"), n, TRUE))
      z <- rnorm(n)
      t <- exp(rnorm(n, -0.5 * (x == "b") + 0.3 * z, sdl))
      c <- exp(rnorm(n, 1, sdl))
      d <- data.frame(time = pmin(t, c), status = as.integer(t <= c), x, z)
      cx <- coxph(Surv(time, status) ~ x + z, d)
      f <- velmora(Surv(time, status) ~ x + z, d)
      data.frame(sdlog = sdl, seed = seed, dist = dist_se(f, cx), fired = gap_fired(f),
                 b1 = coef(f)[1], b2 = coef(f)[2], b3 = coef(f)[3])
    }))
  }))
  sets <- list(
    lung = list(Surv(time, status) ~ age + sex + ph.ecog, survival::lung),
    veteran = list(Surv(time, status) ~ trt + karno + celltype, survival::veteran),
    heart = list(Surv(start, stop, event) ~ age + year + surgery + transplant,
                 survival::heart),
    ovarian = list(Surv(futime, fustat) ~ age + ecog.ps, survival::ovarian))
  dat <- do.call(rbind, lapply(names(sets), function(nm) {
    s <- sets[[nm]]
    f <- velmora(s[[1]], s[[2]])
    data.frame(data = nm, dist = dist_se(f, coxph(s[[1]], s[[2]])), fired = gap_fired(f))
  }))
  saveRDS(list(far = far, logn = logn, data = dat, interval = ivl), out)
  quit(save = "no")
}

libs <- argv[1:2]
reps <- if (length(argv) >= 3L) as.integer(argv[3L]) else 20L
dir.create("bench/results/tail-event", showWarnings = FALSE, recursive = TRUE)
labels <- c("before", "after")
files <- file.path("bench/results/tail-event", paste0(labels, ".rds"))
me <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
for (k in 1:2) {
  system2(file.path(R.home("bin"), "Rscript"),
          c(me, "--worker", libs[k], files[k], reps))
}
r <- lapply(files, readRDS)
names(r) <- labels
agg <- function(x) {
  a <- aggregate(cbind(dist, h05, h1, h2, fired) ~ cell + T, x, function(v) {
    c(med = median(v), max = max(v))
  }, na.action = na.pass)
  a
}
cat("\n## Far event at T: max |velmora - coxph| / coxph SE over the coefficients",
    "(median, max over data sets); h0 / truth at t = 0.5, 1, 2 (median); share fired\n\n")
tab <- NULL
for (cell in unique(r$before$far$cell)) for (T in unique(r$before$far$T)) {
  row <- list(cell = cell, T = if (is.finite(T)) format(T) else "none")
  for (lab in labels) {
    x <- r[[lab]]$far
    x <- x[x$cell == cell & x$T == T, ]
    row[[paste0(lab, " dist med")]] <- sprintf("%.2f", median(x$dist))
    row[[paste0(lab, " dist max")]] <- sprintf("%.2f", max(x$dist))
    row[[paste0(lab, " h0(0.5,1,2)/h")]] <- paste(sprintf("%.2f", c(median(x$h05),
      median(x$h1), median(x$h2))), collapse = " ")
  }
  row[["after fired"]] <- sprintf("%.2f", mean(r$after$far$fired[r$after$far$cell == cell &
                                                                  r$after$far$T == T]))
  tab <- rbind(tab, as.data.frame(row, check.names = FALSE))
}
md <- function(t) {
  cat("|", paste(names(t), collapse = " | "), "|\n")
  cat("|", paste(rep("---", ncol(t)), collapse = " | "), "|\n")
  for (i in seq_len(nrow(t))) cat("|", paste(t[i, ], collapse = " | "), "|\n")
}
md(tab)
cat("\n## Lognormal event times (no planted event): |velmora - coxph| / SE\n\n")
lt <- NULL
for (s in c(2, 3)) {
  b <- r$before$logn[r$before$logn$sdlog == s, ]
  a <- r$after$logn[r$after$logn$sdlog == s, ]
  fired <- a$fired
  ch <- apply(abs(as.matrix(a[, c("b1", "b2", "b3")]) - as.matrix(b[, c("b1", "b2", "b3")])), 1, max)
  lt <- rbind(lt, data.frame(sdlog = s, reps = nrow(a), fired = sprintf("%.2f", mean(fired)),
    `before dist med/max` = sprintf("%.2f / %.2f", median(b$dist), max(b$dist)),
    `after dist med/max` = sprintf("%.2f / %.2f", median(a$dist), max(a$dist)),
    `fired: before dist med` = if (any(fired)) sprintf("%.2f", median(b$dist[fired])) else "-",
    `fired: after dist med` = if (any(fired)) sprintf("%.2f", median(a$dist[fired])) else "-",
    `unfired: max beta change` = sprintf("%.1g", max(c(0, ch[!fired]))),
    check.names = FALSE))
}
md(lt)
cat("\n## Interval-censored rows: |velmora - ic_sp| / velmora SE (median, max)\n\n")
it <- NULL
for (T in unique(r$before$interval$T)) {
  sel <- function(x) if (is.na(T)) is.na(x$T) else !is.na(x$T) & x$T == T
  b <- r$before$interval[sel(r$before$interval), ]
  a <- r$after$interval[sel(r$after$interval), ]
  it <- rbind(it, data.frame(far = if (is.na(T)) "none" else if (T > 0)
    paste0("(", format(T - 1), ", ", format(T), "]") else paste0("right end ", format(-T)),
    before = sprintf("%.2f (%.2f)", median(b$dist), max(b$dist)),
    after = sprintf("%.2f (%.2f)", median(a$dist), max(a$dist)),
    fired = sprintf("%.2f", mean(a$fired))))
}
md(it)
cat("\n## Data sets: |velmora - coxph| / SE (max over coefficients)\n\n")
md(data.frame(data = r$before$data$data, before = sprintf("%.3f", r$before$data$dist),
              after = sprintf("%.3f", r$after$data$dist), fired = r$after$data$fired))
