# velmora's regression coefficients beside coxph's on the data sets of the survival
# package where a Cox model makes sense (those the README and the tests use, and the
# others: strata, clusters, counting-process forms, heavy ties, small data sets), and
# on small subsamples of them: the distance of each coefficient from coxph's in coxph
# standard errors, with the chosen smoothing. Beside it the same distance for two
# smooth full-likelihood fits on the same data, flexsurv::flexsurvspline(k = 3, scale =
# "hazard") and rstpm2::pstpm2() (the natural distance of a smooth baseline's full
# likelihood from the partial likelihood). Strata: flexsurvspline with the stratum
# in every spline coefficient (a spline per stratum), pstpm2 not fitted; cluster()
# terms are dropped for the peers (they change no estimate).
#
#   R_LIBS=/path/to/lib Rscript bench/coxph-agreement.R [label] [--no-peers] [--draws=N]
#       [--part=full|small]
#
# Writes results/coxph-agreement[-label].csv (the full data sets) and
# results/coxph-agreement-small[-label].csv (the subsamples: `draws` draws per data set
# and size, fixed seeds; 20 by default) and prints Markdown tables; --part runs one of
# the two. Distances are in coxph's model-based standard errors (also with cluster()).

suppressPackageStartupMessages(library(survival))
# (pstpm2 calls functions of its package unqualified: attached, behind survival,
# whose data sets of the same names (colon) come first)
if (requireNamespace("rstpm2", quietly = TRUE)) {
  suppressPackageStartupMessages(library(rstpm2, pos = length(search())))
}
argv <- commandArgs(trailingOnly = TRUE)
flags <- grepl("^--", argv)
label <- if (any(!flags)) argv[!flags][1L] else ""
peers <- !("--no-peers" %in% argv)
draws_arg <- grep("^--draws=", argv, value = TRUE)
draws <- if (length(draws_arg)) as.integer(sub("^--draws=", "", draws_arg)) else 20L
part_arg <- grep("^--part=", argv, value = TRUE)
part <- if (length(part_arg)) sub("^--part=", "", part_arg) else "all"
cores <- 2L
script_dir <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f[1L])) else "bench"
})

colon2 <- subset(colon, etype == 2)
lung_split <- survSplit(Surv(time, status) ~ ., data = lung[!is.na(lung$ph.ecog), ],
                        cut = c(100, 300), episode = "ep")
# pbcseq as start-stop rows: the visits' laboratory values from each visit to the next
pbc_seq <- local({
  d <- pbcseq[order(pbcseq$id, pbcseq$day), ]
  nxt <- c(d$day[-1L], NA)
  last <- !duplicated(d$id, fromLast = TRUE)
  d$start <- d$day
  d$stop <- ifelse(last, d$futime, nxt)
  d$event <- as.integer(last & d$status == 2)
  d[d$stop > d$start, ]
})
transplant2 <- transform(transplant, death = as.integer(event == "death"))
flchain2 <- subset(flchain, futime > 0)
myeloid2 <- transform(myeloid, trt = factor(trt))
gbsg2 <- gbsg
rotterdam2 <- transform(rotterdam, size = factor(size, ordered = FALSE))
nafld <- subset(nafld1, !is.na(bmi))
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
  list("rats", Surv(time, status) ~ rx + sex, rats),
  # the others
  list("colon, both events", Surv(time, status) ~ rx + nodes + age + strata(etype) +
         cluster(id), colon),
  list("cgd", Surv(tstart, tstop, status) ~ treat + inherit + steroids + cluster(id),
       cgd),
  list("kidney", Surv(time, status) ~ age + sex + disease + cluster(id), kidney),
  list("mgus2", Surv(futime, death) ~ age + sex + hgb + creat, mgus2),
  list("mgus2", Surv(ptime, pstat) ~ age + sex + mspike, mgus2),
  list("mgus", Surv(futime, death) ~ age + sex + alb + creat + hgb, mgus),
  list("nwtco", Surv(edrel, rel) ~ factor(histol) + factor(stage) + age, nwtco),
  list("retinopathy", Surv(futime, status) ~ type + trt + risk + cluster(id),
       retinopathy),
  list("diabetic", Surv(time, status) ~ trt + laser + age + risk + cluster(id), diabetic),
  list("flchain", Surv(futime, death) ~ age + sex + kappa + lambda, flchain2),
  list("myeloid", Surv(futime, death) ~ trt + sex + flt3, myeloid2),
  list("rotterdam", Surv(dtime, death) ~ age + meno + size + grade + nodes + pgr + er +
         hormon + chemo, rotterdam2),
  list("gbsg", Surv(rfstime, status) ~ age + meno + size + grade + nodes + pgr + er +
         hormon, gbsg2),
  list("transplant", Surv(futime, death) ~ age + sex + abo, transplant2),
  list("aml", Surv(time, status) ~ x, aml),
  list("nafld1", Surv(futime, status) ~ age + male + bmi, nafld),
  list("stanford2", Surv(time, status) ~ age + t5, stanford2),
  list("udca1", Surv(futime, status) ~ trt + log(bili) + stage, udca1),
  list("bladder2", Surv(start, stop, event) ~ rx + number + size + cluster(id), bladder2),
  list("pbcseq", Surv(start, stop, event) ~ age + edema + log(bili) + log(albumin) +
         log(protime), pbc_seq),
  list("veteran", Surv(time, status) ~ trt + karno + strata(celltype), veteran),
  list("lung (weeks, ties)", Surv(ceiling(time / 7), status) ~ age + sex + ph.ecog, lung)
)

# The formula without cluster() terms and the strata() variable (NULL if none).
peer_formula <- function(f) {
  tl <- attr(terms(f, specials = c("strata", "cluster")), "term.labels")
  st <- grep("^strata\\(", tl, value = TRUE)
  keep <- tl[!grepl("^(strata|cluster)\\(", tl)]
  sv <- if (length(st)) sub("^strata\\((.*)\\)$", "\\1", st[1L]) else NULL
  list(f = reformulate(if (length(keep)) keep else "1", response = f[[2L]]), strata = sv)
}

fit_peer <- function(which, f, d) {
  pf <- peer_formula(f)
  tryCatch(suppressWarnings({
    if (which == "flexsurvspline") {
      # k = 3 knots, or 1 where its optimiser cannot start (small data sets)
      one <- function(k) {
        if (is.null(pf$strata)) {
          flexsurv::flexsurvspline(pf$f, data = d, k = k, scale = "hazard")
        } else {
          d$.s <- factor(d[[pf$strata]])
          f2 <- update(pf$f, . ~ . + .s)
          anc <- setNames(rep(list(~ .s), k + 1L), paste0("gamma", seq_len(k + 1L)))
          flexsurv::flexsurvspline(f2, data = d, k = k, scale = "hazard", anc = anc)
        }
      }
      fit <- tryCatch(one(3L), error = function(e) one(1L))
      cf <- fit$res[, "est"]
      names(cf) <- rownames(fit$res)
      cf
    } else if (which == "pstpm2") {
      if (!is.null(pf$strata)) return(NULL)
      coef(rstpm2::pstpm2(pf$f, data = d))
    } else {
      pwexp_coef(pf, d)
    }
  }), error = function(e) NULL)
}

# A full likelihood with a piecewise-constant baseline hazard (one level per piece
# between quantiles of the event times, about five events per piece, at most 40; a
# set of levels per stratum): the natural distance of a flexible full-likelihood fit
# from the partial likelihood, with no smoothing, and for every response form.
pwexp_coef <- function(pf, d) {
  mf <- model.frame(pf$f, data = d, na.action = na.omit)
  y <- model.response(mf)
  X <- model.matrix(pf$f, mf)[, -1L, drop = FALSE]
  st <- if (ncol(y) == 3L) y[, 1L] else rep(0, nrow(y))
  df <- data.frame(start = st, stop = y[, ncol(y) - 1L], status = y[, ncol(y)],
                   row = seq_len(nrow(y)))
  ev <- df$stop[df$status == 1]
  np <- min(40L, max(2L, round(length(ev) / 5)))
  cuts <- unique(stats::quantile(ev, seq_len(np - 1L) / np, names = FALSE))
  sp <- survSplit(Surv(start, stop, status) ~ ., data = df, cut = cuts, episode = "piece")
  sp <- sp[sp$stop > sp$start, ]
  g <- factor(sp$piece)
  if (!is.null(pf$strata)) {
    sv <- factor(d[rownames(mf), pf$strata])
    g <- interaction(g, sv[sp$row], drop = TRUE)
  }
  Z <- cbind(stats::model.matrix(~ 0 + g), X[sp$row, , drop = FALSE])
  fit <- stats::glm.fit(Z, sp$status, family = stats::poisson(),
                        offset = log(sp$stop - sp$start))
  stats::setNames(fit$coefficients, colnames(Z))
}

# coxph's model-based standard errors (with cluster() its robust ones are smaller or
# larger by the clustering, not by anything the estimates differ in)
cox_se <- function(cx) {
  V <- if (!is.null(cx$naive.var)) cx$naive.var else vcov(cx)
  stats::setNames(sqrt(diag(V)), names(coef(cx)))
}

distance <- function(cf, cx) {
  if (is.null(cf)) return(NA_real_)
  b <- cf[names(coef(cx))]
  if (anyNA(b)) return(NA_real_)
  max(abs((b - coef(cx)) / cox_se(cx)))
}

peer_names <- c("flexsurvspline", "pstpm2", "pwexp")
one_case <- function(f, d, with_peers) {
  cx <- coxph(f, data = d)
  v <- velmora::velmora(f, data = d)
  z <- (coef(v)[names(coef(cx))] - coef(cx)) / cox_se(cx)
  k <- which.max(abs(z))
  peer <- if (with_peers) {
    vapply(peer_names, function(w) distance(fit_peer(w, f, d), cx), 0)
  } else stats::setNames(rep(NA_real_, length(peer_names)), peer_names)
  list(cx = cx, v = v, z = z, k = k, peer = peer)
}

res_file <- function(stem) {
  file.path(script_dir, "results", paste0(stem, if (nzchar(label)) "-", label, ".csv"))
}
fmt <- function(x) ifelse(is.na(x), "-", sprintf("%.2f", x))
if (part != "small") {
  rows <- parallel::mclapply(cases, function(cs) {
    r <- one_case(cs[[2]], cs[[3]], peers)
    data.frame(data = cs[[1]], model = paste(deparse(cs[[2]][[3]], width.cutoff = 500),
                                             collapse = ""),
               events = r$cx$nevent, max_z = unname(abs(r$z[r$k])),
               worst = names(r$z)[r$k],
               z = paste(sprintf("%.2f", r$z), collapse = " "), lambda = r$v$lambda,
               edf = r$v$edf, limit = isTRUE(r$v$smooth_limit),
               flexsurvspline = r$peer[["flexsurvspline"]], pstpm2 = r$peer[["pstpm2"]],
               pwexp = r$peer[["pwexp"]])
  }, mc.cores = cores, mc.preschedule = FALSE)
  tab <- do.call(rbind, rows)
  utils::write.csv(tab, res_file("coxph-agreement"), row.names = FALSE)
  cat("| data | model | events | max \\|z\\| | worst | z per coefficient | edf |",
      "at limit | flexsurvspline | pstpm2 | piecewise exp. |\n")
  cat("|---|---|---|---|---|---|---|---|---|---|---|\n")
  for (i in seq_len(nrow(tab))) {
    r <- tab[i, ]
    cat(sprintf("| %s | `%s` | %d | %.2f | %s | %s | %.1f | %s | %s | %s | %s |\n",
                r$data, r$model, r$events, r$max_z, r$worst, r$z, r$edf,
                if (r$limit) "yes" else "no", fmt(r$flexsurvspline), fmt(r$pstpm2),
                fmt(r$pwexp)))
  }
}
if (part == "full") quit(save = "no")

# Small subsamples (rows drawn without replacement; fixed seeds): per data set and
# size, the median and largest distance over the draws, for velmora and the peers.
small_cases <- list(
  list("lung", Surv(time, status) ~ age + sex + ph.ecog, na.omit(lung[, c("time",
       "status", "age", "sex", "ph.ecog")])),
  list("veteran", Surv(time, status) ~ trt + karno + age, veteran),
  list("pbc", Surv(time, status == 2) ~ age + edema + log(bili), pbc[!is.na(pbc$trt), ]),
  list("colon", Surv(time, status) ~ rx + nodes + age, na.omit(colon2[, c("time",
       "status", "rx", "nodes", "age")])),
  list("mgus2", Surv(futime, death) ~ age + sex + hgb, na.omit(mgus2[, c("futime",
       "death", "age", "sex", "hgb")])),
  list("gbsg", Surv(rfstime, status) ~ age + size + nodes + hormon, gbsg),
  list("flchain", Surv(futime, death) ~ age + sex + kappa, flchain2),
  list("heart", Surv(start, stop, event) ~ age + transplant, heart),
  # simulated, drawn afresh: a hazard 0 up to 0.02 and a Weibull 0.5 one after it,
  # unbounded at its onset (x1 ~ Bernoulli(1/2), x2 ~ N(0, 1), beta = (0.5, -0.3),
  # censoring uniform on (0, 0.06), about half the rows with an event)
  list("Weibull 0.5 from 0.02", Surv(time, status) ~ x1 + x2, function(n) {
    x1 <- rbinom(n, 1, 0.5)
    x2 <- rnorm(n)
    t <- 0.02 + 0.01 * (rexp(n) / exp(0.5 * x1 - 0.3 * x2))^2
    cens <- runif(n, 0, 0.06)
    data.frame(time = pmin(t, cens), status = as.integer(t <= cens), x1 = x1, x2 = x2)
  })
)
sizes <- c(30L, 60L, 100L)
jobs <- expand.grid(case = seq_along(small_cases), n = sizes, draw = seq_len(draws))
srows <- parallel::mclapply(seq_len(nrow(jobs)), function(j) {
  cs <- small_cases[[jobs$case[j]]]
  n <- jobs$n[j]
  set.seed(1000L * jobs$case[j] + 10L * n + jobs$draw[j])
  d <- cs[[3]]
  if (is.function(d)) {
    d <- d(n)
  } else if (cs[[1]] == "heart") {
    # whole subjects, about n rows
    ids <- sample(unique(d$id), round(n / nrow(d) * length(unique(d$id))))
    d <- d[d$id %in% ids, ]
  } else {
    d <- d[sample.int(nrow(d), n), ]
  }
  r <- tryCatch(one_case(cs[[2]], d, peers), error = function(e) NULL)
  if (is.null(r)) return(NULL)
  data.frame(data = cs[[1]], n = n, draw = jobs$draw[j], events = r$cx$nevent,
             velmora = unname(max(abs(r$z))), edf = r$v$edf,
             limit = isTRUE(r$v$smooth_limit),
             flexsurvspline = r$peer[["flexsurvspline"]],
             pstpm2 = r$peer[["pstpm2"]], pwexp = r$peer[["pwexp"]])
}, mc.cores = cores, mc.preschedule = FALSE)
stab <- do.call(rbind, srows)
utils::write.csv(stab, res_file("coxph-agreement-small"), row.names = FALSE)
cat("\nSubsamples (", draws, " draws each): median / 90th percentile of max |z| over",
    " the draws, and the share of draws beyond 0.25\n\n", sep = "")
cat("| data | n | events (median) | velmora | flexsurvspline | pstpm2 | piecewise exp. |",
    "beyond 0.25: velmora | flexsurvspline |\n")
cat("|---|---|---|---|---|---|---|---|---|\n")
stab <- stab[order(match(stab$data, vapply(small_cases, `[[`, "", 1L)), stab$n), ]
for (key in unique(paste(stab$data, stab$n))) {
  s <- stab[paste(stab$data, stab$n) == key, ]
  mm <- function(x) if (all(is.na(x))) "-" else
    sprintf("%.2f / %.2f", stats::median(x, na.rm = TRUE),
            stats::quantile(x, 0.9, na.rm = TRUE, names = FALSE))
  beyond <- function(x) sprintf("%.2f", mean(x > 0.25, na.rm = TRUE))
  cat(sprintf("| %s | %d | %g | %s | %s | %s | %s | %s | %s |\n", s$data[1L], s$n[1L],
              stats::median(s$events), mm(s$velmora), mm(s$flexsurvspline),
              mm(s$pstpm2), mm(s$pwexp), beyond(s$velmora), beyond(s$flexsurvspline)))
}
