# Tests of the regression coefficients against the null model, as printed by
# summary().
#
# The null model sets beta = 0 and refits the baseline with the fit's own basis,
# strata, offsets and smoothing weight kappa: it is the penalized fit restricted to
# beta = 0, so that the three tests compare nested estimates of one criterion.
#   likelihood ratio  2 (l(b, t) - l(0, t0))             on p df,
#   Wald              b' V^{-1} b                         (V the covariance used for
#                                                          the standard errors),
#   score             U' (I_bb - I_bt M_tt^{-1} I_tb)^{-1} U at (0, t0),
#   robust score      (robust fits) the same U against the cross-product of its
#                     per-cluster (or per-row) efficient scores, see robust_score(),
# with U = X'(delta - H0) the score of beta, I the information and M_tt = I_tt +
# 2 kappa R its penalized baseline block (coefficients at the floor left out): the
# score test with the baseline as nuisance parameter. Case weights multiply each
# row's contribution. l is the unpenalized log-likelihood in both fits.

# The null fit and the score test at it. `prob` holds the centred design and the basis
# (offsets inside psi and Psi), `u` the fit's baseline (a start), `cols` the column
# sets of the strata.
null_model <- function(prob, kappa, floor, u, cols, weights = NULL, units = NULL) {
  n <- nrow(prob$psi)
  p <- ncol(prob$X)
  wt <- if (is.null(weights)) rep(1, n) else weights
  # the compact basis of many strata (prob$compact) is read stratum by stratum
  compact <- isTRUE(prob$compact)
  a <- basis_crossprod(prob, prob$Psi, wt, cols)
  # start: the fit's baseline scaled to the expected number of events at beta = 0
  u <- pmax(u * sum(wt[prob$status == 1L]) / sum(a * u), floor)
  fit0 <- engine_baseline(prob, cols, kappa, floor, u, weights)
  theta <- fit0$theta
  loglik <- fit0$loglik
  if (!p) return(list(loglik = loglik, score = 0))
  free <- !active_set(theta, fit0$grad_theta, fit0$risk_basis, cols, floor)
  # score and information at (0, theta) from one compiled pass
  e <- engine_evaluate(prob, cols, numeric(p), theta, kappa, weights, dense = !compact)
  U <- e$score_beta
  Ibb <- e$A
  Ibt <- e$G[, free, drop = FALSE]
  # a coefficient with almost no information (a knot span with few events) makes Mtt
  # near singular: its generalized inverse leaves that direction out; Mtt is
  # block-diagonal over the strata
  proj <- if (compact) {
    out <- matrix(0, p, length(theta))
    for (s in seq_along(cols)) {
      f <- which(free[cols[[s]]])
      Ms <- e$T[[s]][f, f, drop = FALSE] + 2 * kappa * prob$R$blocks[[s]][f, f, drop = FALSE]
      out[, cols[[s]][f]] <- e$G[, cols[[s]][f], drop = FALSE] %*% safe_inverse(Ms)$inv
    }
    out[, free, drop = FALSE]
  } else {
    Mtt <- e$T[free, free, drop = FALSE] + 2 * kappa * prob$R[free, free, drop = FALSE]
    Ibt %*% safe_inverse(Mtt)$inv
  }
  eff <- Ibb - proj %*% t(Ibt)
  score <- tryCatch(inverse_quadratic(eff, U), error = function(e) NA_real_)
  robust <- if (!is.null(units)) {
    if (compact && is.null(prob$type)) {
      robust_score_compact(prob, theta, kappa, free, proj, U, weights, units, cols)
    } else {
      # the per-row scores read the block-diagonal basis
      if (compact) prob <- basis_dense(prob, list(cols = cols))
      robust_score(prob, theta, kappa, free, proj, U, weights, units)
    }
  }
  list(loglik = loglik, score = score, robust_score = robust)
}

# The robust score test at the null fit: the per-row efficient scores of beta (the
# penalized per-row scores with their baseline part projected out,
#   e_i = s_i,beta - I_bt M_tt^{-1} s_i,theta)
# summed within each unit (cluster, or row), and U' (sum_g e_g e_g')^{-1} U, which does
# not assume the rows of a unit independent. `proj` is I_bt M_tt^{-1}.
robust_score <- function(prob, theta, kappa, free, proj, U, weights, units) {
  p <- length(U)
  sc <- row_scores(prob, numeric(p), theta, kappa, weights)
  s <- sc$scores + sc$share
  tb <- p + which(free)
  e <- s[, seq_len(p), drop = FALSE] - s[, tb, drop = FALSE] %*% t(proj)
  robust_score_from(e, U, units)
}

# robust_score() on the compact basis of many strata (prob$compact, right-censored
# rows): a row's baseline score is zero outside its own stratum's coefficients, so
# its projection is taken there, and the penalty's share of the rows is one rank-one
# term; the same efficient scores without the n x m matrix of per-row scores.
robust_score_compact <- function(prob, theta, kappa, free, proj, U, weights, units,
                                 cols) {
  p <- length(U)
  n <- nrow(prob$psi)
  h <- basis_apply(prob, prob$psi, theta, cols)
  H0 <- basis_apply(prob, prob$Psi, theta, cols)
  delta <- prob$status
  wt <- if (is.null(weights)) rep(1, n) else weights
  inv_h <- ifelse(delta == 1, 1 / h, 0)
  # at beta = 0: the baseline scores in each row's own block, and those of beta
  st <- (prob$Psi - (delta * inv_h) * prob$psi) * wt
  e <- -(delta - H0) * prob$X * wt
  P <- matrix(0, p, length(theta))
  P[, free] <- proj
  S <- length(cols)
  k <- ncol(prob$psi)
  for (j in seq_len(p)) {
    Pj <- matrix(0, S, k)
    for (s in seq_len(S)) Pj[s, seq_along(cols[[s]])] <- P[j, cols[[s]]]
    e[, j] <- e[, j] - rowSums(st * Pj[prob$stratum, , drop = FALSE])
  }
  pen <- 2 * kappa * as.vector(var_mult(prob$R, theta))
  e <- e - outer(wt / sum(wt), drop(P %*% pen))
  robust_score_from(e, U, units)
}

# U' (sum_g e_g e_g')^{-1} U for the per-row efficient scores e summed within units.
robust_score_from <- function(e, U, units) {
  e <- rowsum(e, units, reorder = FALSE)
  tryCatch(inverse_quadratic(crossprod(e), U), error = function(err) NA_real_)
}

# The null model of a fit, fitted when its tests are asked for rather
# than with every fit: the fit's rows are rebuilt from its data (model.frame()) and
# set up as the fit set them up, with the fit's basis, centres, scales and smoothing
# weight. NULL, with a warning, when the data are no longer there.
null_refit <- function(object) {
  des <- tryCatch(rebuilt_design(object), error = function(e) {
    warning("no tests against the null model: the data of the fit are not available ",
            "(", conditionMessage(e), ")", call. = FALSE)
    NULL
  })
  if (is.null(des)) return(NULL)
  basis <- object$basis
  sidx <- fit_strata(des, length(des$time), NULL)$sidx
  bv <- offset_rows(fit_rows(basis, des, sidx), des$offset, object$offset_mean)
  keep <- !object$aliased
  scales <- column_scales(des$X)
  sc <- scales[keep]
  centre <- (object$xbar / scales)[keep]
  X <- des$X[, keep, drop = FALSE]
  for (j in seq_along(centre)) X[, j] <- X[, j] / sc[[j]] - centre[[j]]
  prob <- list(status = des$status, ev = which(des$status == 1L), X = X,
               xbar = numeric(ncol(X)), R = object$penalty, psi = bv$psi, Psi = bv$Psi,
               stratum = sidx, weights = des$weights, compact = length(basis$cols) > 1L,
               type = bv$type, cols = basis$cols)
  bv <- X <- NULL
  if (length(basis$cols) <= dense_strata) prob <- basis_dense(prob, basis)
  units <- if (isTRUE(object$robust)) {
    if (is.null(des$cluster)) seq_along(prob$status) else des$cluster
  }
  null_model(prob, object$kappa, object$control$theta_min,
             unname(object$theta_centred), basis$cols, prob$weights, units = units)
}

# The table of the three tests for a fit (rows: likelihood ratio, Wald, score).
null_tests <- function(object, type) {
  p <- sum(!object$aliased)
  if (!p) return(NULL)
  null <- if (is.null(object$null)) null_refit(object) else object$null
  if (is.null(null)) return(NULL)
  b <- object$coefficients[!object$aliased]
  V <- vcov.velmora(object, type = type)
  wald <- tryCatch(inverse_quadratic(V, b), error = function(e) NA_real_)
  stat <- c(2 * (object$loglik - null$loglik), wald, null$score, null$robust_score)
  tab <- cbind(statistic = stat, df = p,
               p = stats::pchisq(stat, p, lower.tail = FALSE))
  rownames(tab) <- c("Likelihood ratio", "Wald", "Score", "Robust score")[seq_along(stat)]
  tab
}

print_null_tests <- function(tab, type, digits) {
  if (is.null(tab)) return(invisible())
  cat("\nTests against the null model (beta = 0, the baseline refitted at the same ",
      "smoothing weight):\n", sep = "")
  for (i in seq_len(nrow(tab))) {
    cat(formatC(rownames(tab)[i], width = -17), " = ",
        format(round(tab[i, 1L], 2), nsmall = 2), " on ", tab[i, 2L], " df, p = ",
        format.pval(tab[i, 3L], digits = digits), if (i == 2L && type == "sandwich")
          " (sandwich covariance)", "\n", sep = "")
  }
  if (type == "sandwich") {
    cat("(the likelihood-ratio and score tests assume independent rows; the Wald",
        "test\n with the sandwich covariance and the robust score test do not)\n")
  }
}
