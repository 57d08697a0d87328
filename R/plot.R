# Base-graphics plots of the fitted hazard, cumulative hazard and survival with their
# pointwise bands, over the Kaplan-Meier or Breslow step estimate of the data.

#' Plot a velmora fit
#'
#' Draws the fitted hazard, cumulative hazard or survival curve with its pointwise
#' confidence band (see \code{\link{predict.velmora}}). Without \code{newdata} there is
#' one curve per stratum, for covariates at \code{coxph}'s means and the mean offset
#' (as \code{\link{survfit.velmora}}); for \code{"survival"} the Kaplan-Meier estimate
#' of the data of each stratum is drawn underneath in the stratum's colour, and for
#' \code{"cumhaz"} the Breslow estimate of the cumulative hazard at the same means
#' (with the regression coefficients of the fit), for comparison. With
#' \code{newdata}, one curve per row, labelled by its covariate values (and stratum),
#' or by its row name when \code{newdata} has row names.
#'
#' @param x a \code{velmora} fit.
#' @param type \code{"hazard"}, \code{"cumhaz"} or \code{"survival"}.
#' @param newdata optional data frame of covariate rows; for a stratified fit, rows
#'   with the strata variables get the curve of their stratum, rows without them a
#'   curve in every stratum.
#' @param times optional times at which to evaluate the curves (default: 201 times
#'   over the follow-up range of each stratum).
#' @param conf.int whether to draw the confidence band.
#' @param level confidence level of the band.
#' @param compare whether to draw the Kaplan-Meier or Breslow estimate (only without
#'   \code{newdata}, for \code{"survival"} and \code{"cumhaz"}).
#' @param col colours of the curves (recycled).
#' @param band.col colours of the bands; default the curve colours made translucent.
#' @param compare.col colour of the step estimates; default (\code{NULL}) the colour
#'   of the curve of the same stratum.
#' @param lty,lwd line type and width of the curves.
#' @param labels legend labels of the curves (one per curve); by default the strata,
#'   or a description of each row of \code{newdata}.
#' @param log \code{"y"} for a logarithmic y axis (with \code{type = "hazard"}, a
#'   log-hazard plot), \code{"x"} or \code{"xy"}; points at zero are left out.
#' @param xlab,ylab,main axis labels and title.
#' @param xlim,ylim axis limits; by default they hold the curves, their bands and the
#'   step estimates.
#' @param legend position of a legend (a keyword of \code{\link[graphics]{legend}}),
#'   \code{NULL} for a default, or \code{FALSE} for none.
#' @param add whether to add to the current plot.
#' @param vcov.type covariance behind the band, see \code{\link{predict.velmora}}.
#' @param ... further arguments passed to \code{\link[graphics]{plot.default}}.
#' @return Invisibly, a data frame of the drawn curves (\code{curve}, \code{time},
#'   \code{estimate}, \code{lower}, \code{upper}).
#' @examples
#' library(survival)
#' fit <- velmora(Surv(time, status) ~ age + sex, data = lung)
#' oldpar <- par(mfrow = c(1, 3))
#' plot(fit, type = "hazard")
#' plot(fit, type = "cumhaz")
#' plot(fit, type = "survival")
#' par(oldpar)
#' plot(fit, type = "survival", newdata = data.frame(age = c(50, 70), sex = c(2, 1)),
#'      labels = c("woman aged 50", "man aged 70"))
#' plot(velmora(Surv(time, status) ~ age + strata(sex), data = lung), type = "survival")
#' plot(fit, type = "hazard", log = "y")
#' @export
plot.velmora <- function(x, type = c("hazard", "cumhaz", "survival"), newdata, times,
                         conf.int = TRUE, level = 0.95, compare = TRUE, col = NULL,
                         band.col = NULL, compare.col = NULL, lty = 1, lwd = 2,
                         labels = NULL, log = "", xlab = "Time", ylab = NULL,
                         main = NULL, xlim = NULL, ylim = NULL, legend = NULL,
                         add = FALSE, vcov.type = c("model", "sandwich"), ...) {
  fit <- x
  type <- match_choice(type)
  vcov.type <- vcov_choice(x, vcov.type, missing(vcov.type))
  check_flag(conf.int, "conf.int")
  check_flag(compare, "compare")
  check_flag(add, "add")
  check_number(level, "level", lower = 0, upper = 1, strict = TRUE)
  if (level >= 1) stop("`level` must be below 1", call. = FALSE)
  if (!is.character(log) || length(log) != 1L || !log %in% c("", "x", "y", "xy", "yx")) {
    stop("`log` must be \"\", \"x\", \"y\" or \"xy\"", call. = FALSE)
  }
  log_y <- grepl("y", log)
  log_x <- grepl("x", log)
  z <- stats::qnorm((1 + level) / 2)
  times <- if (missing(times) || is.null(times)) NULL else
    sort(unique(check_times(times, origin = time_origin(fit))))
  stratified <- !is.null(fit$strata_levels)
  blocks <- fit$basis$blocks

  if (missing(newdata) || is.null(newdata)) {
    nb <- length(blocks)
    des <- reference_design(fit, 1L, centered = TRUE, n = nb)
    if (stratified) des$stratum <- seq_len(nb)
    default_labels <- if (stratified) fit$strata_levels else
      if (ncol(des$X)) "Fitted, covariates at their means" else "Fitted"
    own <- TRUE
  } else {
    des <- new_design(fit, newdata, strata = "optional")
    default_labels <- row_labels(fit, newdata)
    if (stratified && is.null(des$stratum)) {
      # rows without the strata variables: a curve in every stratum, as survfit()
      # gives them
      r <- rep(seq_len(nrow(des$X)), each = length(blocks))
      des$X <- des$X[r, , drop = FALSE]
      des$offset <- des$offset[r]
      des$stratum <- rep_len(seq_along(blocks), length(r))
      default_labels <- default_labels[r]
    }
    if (stratified) default_labels <- paste0(default_labels, ", ",
                                             fit$strata_levels[des$stratum])
    own <- FALSE
  }
  k <- nrow(des$X)
  if (is.null(labels)) {
    labels <- default_labels
  } else if (!(is.character(labels) || is.numeric(labels) || is.factor(labels)) ||
             length(labels) != k) {
    stop("`labels` must give one label per curve (", k, ")", call. = FALSE)
  }
  labels <- as.character(labels)
  stratum <- if (stratified) des$stratum else rep.int(1L, k)
  curves <- lapply(seq_len(k), function(i) {
    b <- block_span(blocks[[stratum[i]]])
    tt <- if (is.null(times)) seq(b[1L], b[2L], length.out = 201L) else times
    d <- list(X = des$X[i, , drop = FALSE], stratum = des$stratum[i],
              offset = des$offset[i])
    cv <- curve_values(fit, d, tt, paired = FALSE,
                       which = if (type == "hazard") "hazard" else "cumhaz",
                       se = conf.int, vcov_type = vcov.type)
    cs <- curve_scale(cv, type, z)
    data.frame(curve = labels[i], time = tt, estimate = as.vector(cs$fit),
               lower = if (conf.int) as.vector(cs$lower) else NA_real_,
               upper = if (conf.int) as.vector(cs$upper) else NA_real_)
  })

  steps <- NULL
  if (compare && own && type != "hazard") {
    steps <- if (is_interval_fit(fit)) turnbull_steps(fit, type) else
      if (type == "survival") km_steps(fit) else breslow_steps(fit)
    # the step estimate of each stratum goes with the curve of that stratum
    steps$curve <- labels[if (stratified) match(steps$curve, fit$strata_levels) else 1L]
  }

  # (the default palette holds 9 colours: more curves take distinct hcl colours)
  if (is.null(col)) {
    col <- if (k == 1L) "black" else if (k <= 9L) grDevices::palette.colors(k) else
      grDevices::hcl.colors(k, "Dark 3")
  }
  col <- rep_len(col, k)
  if (is.null(band.col)) band.col <- grDevices::adjustcolor(col, alpha.f = 0.25)
  band.col <- rep_len(band.col, k)
  step_col <- if (is.null(compare.col)) col else rep_len(compare.col, k)

  # On a log axis, points at or below zero are left out.
  keep_pos <- function(v) if (log_y) ifelse(v > 0, v, NA_real_) else v
  keep_t <- function(d) if (log_x) d[d$time > 0, , drop = FALSE] else d
  curves_drawn <- lapply(curves, function(d) {
    d <- keep_t(d)
    d$estimate <- keep_pos(d$estimate)
    d$lower <- keep_pos(d$lower)
    d$upper <- keep_pos(d$upper)
    d
  })
  if (!is.null(steps)) {
    steps <- keep_t(steps)
    steps[c("estimate", "lower", "upper")] <- lapply(steps[c("estimate", "lower",
                                                             "upper")], keep_pos)
  }

  if (!add) {
    allt <- unlist(lapply(curves_drawn, `[[`, "time"))
    ally <- unlist(lapply(curves_drawn, function(d) c(d$estimate, d$lower, d$upper)))
    if (!is.null(steps)) {
      allt <- c(allt, steps$time)
      ally <- c(ally, steps$estimate, steps$lower, steps$upper)
    }
    if (is.null(xlim)) xlim <- range(allt, finite = TRUE)
    if (is.null(ylim)) {
      ylim <- if (log_y) {
        range(ally, finite = TRUE)
      } else if (type == "survival") {
        c(0, 1)
      } else {
        c(0, max(ally, na.rm = TRUE))
      }
    }
    if (is.null(ylab)) {
      ylab <- switch(type, hazard = "Hazard", cumhaz = "Cumulative hazard",
                     survival = "Survival")
      if (log_y) ylab <- paste(ylab, "(log scale)")
    }
    if (is.null(main)) {
      main <- switch(type, hazard = "Hazard", cumhaz = "Cumulative hazard",
                     survival = "Survival")
      if (own) main <- paste(main, "at mean covariates")
    }
    plot(xlim, ylim, type = "n", xlim = xlim, ylim = ylim, xlab = xlab, ylab = ylab,
         main = main, log = log, ...)
  }
  if (conf.int) {
    for (i in seq_len(k)) {
      d <- curves_drawn[[i]]
      ok <- !is.na(d$lower) & !is.na(d$upper)
      graphics::polygon(c(d$time[ok], rev(d$time[ok])), c(d$lower[ok], rev(d$upper[ok])),
                        col = band.col[i], border = NA)
    }
  }
  if (!is.null(steps)) {
    for (i in seq_len(k)) {
      d <- steps[steps$curve == labels[i], ]
      if (!nrow(d)) next
      graphics::lines(d$time, d$estimate, type = "s", col = step_col[i], lwd = 1)
      if (conf.int && !all(is.na(d$lower))) {
        graphics::lines(d$time, d$lower, type = "s", col = step_col[i], lty = 3)
        graphics::lines(d$time, d$upper, type = "s", col = step_col[i], lty = 3)
      }
    }
  }
  for (i in seq_len(k)) {
    graphics::lines(curves_drawn[[i]]$time, curves_drawn[[i]]$estimate, col = col[i],
                    lty = lty, lwd = lwd)
  }
  if (!isFALSE(legend) && (k > 1L || !is.null(steps))) {
    pos <- if (!is.null(legend)) legend else if (type == "survival") "topright" else
      "topleft"
    lcol <- col
    llty <- rep_len(lty, k)
    llwd <- rep_len(lwd, k)
    lab <- labels
    if (!is.null(steps)) {
      est_name <- if (is_interval_fit(fit)) "Turnbull" else
        if (type == "survival") "Kaplan-Meier" else "Breslow"
      lab <- c(lab, if (k > 1L) paste(est_name, "(steps, per stratum)") else est_name)
      lcol <- c(lcol, if (k > 1L && is.null(compare.col)) "grey30" else step_col[1L])
      llty <- c(llty, 1)
      llwd <- c(llwd, 1)
    }
    graphics::legend(pos, legend = lab, col = lcol, lty = llty, lwd = llwd, bty = "n")
  }
  invisible(do.call(rbind, curves))
}

# Legend labels of rows of new data: their row names when the data have them, else
# their values of the model's covariates ("age=50, sex=2").
row_labels <- function(fit, newdata) {
  newdata <- as.data.frame(newdata)
  if (.row_names_info(newdata) > 0L) return(row.names(newdata))
  env <- environment(fit$terms)
  if (is.null(env)) env <- parent.frame()
  vars <- intersect(needed_vars(fit$terms_x, env, fit_data_vars(fit)),
                    names(newdata))
  if (!length(vars)) return(row.names(newdata))
  vals <- lapply(vars, function(v) {
    x <- newdata[[v]]
    paste0(v, "=", if (is.numeric(x)) format(x, digits = 4, trim = TRUE) else
      as.character(x))
  })
  do.call(paste, c(vals, sep = ", "))
}

# Kaplan-Meier estimate of the data of the fit (with its case weights), per stratum,
# with its log-log limits.
km_steps <- function(fit) {
  resp <- fit_response(fit)
  y <- if (is.null(resp$start)) survival::Surv(resp$time, resp$status) else
    survival::Surv(resp$start, resp$time, resp$status)
  g <- if (is.null(fit$strata_levels)) rep.int(1L, length(resp$time)) else resp$stratum
  lab <- if (is.null(fit$strata_levels)) "fit" else fit$strata_levels
  out <- lapply(seq_along(lab), function(s) {
    km <- survival::survfit(y[g == s] ~ 1, weights = fit$weights[g == s],
                            conf.type = "log-log")
    data.frame(curve = lab[s], time = c(0, km$time), estimate = c(1, km$surv),
               lower = c(1, km$lower), upper = c(1, km$upper))
  })
  do.call(rbind, out)
}

# Breslow estimate of the cumulative hazard at the mean covariates and mean offset
# (the reference of the fitted curve), per stratum, with the regression coefficients
# of the fit: the sum over event times t <= s of d(t) / sum of
# exp((x - mean)'beta + o - mean o) over the rows at risk at t (events and rows
# weighted by the fit's case weights).
breslow_steps <- function(fit) {
  des <- fit_design(fit)
  resp <- fit_response(fit)
  ok <- !fit$aliased
  eta <- as.vector((des$X - rep(sample_means(fit)[ok], each = nrow(des$X))) %*%
                     fit$coefficients[ok])
  r <- exp(eta + (des$offset - sample_offset(fit)))
  lab <- if (is.null(fit$strata_levels)) "fit" else fit$strata_levels
  out <- lapply(seq_along(lab), function(s) {
    rows <- resp$stratum == s
    H <- breslow_cumhaz(resp$time[rows], resp$status[rows], r[rows],
                        if (is.null(resp$start)) NULL else resp$start[rows],
                        fit$weights[rows])
    data.frame(curve = lab[s], time = c(0, H$time), estimate = c(0, H$cumhaz),
               lower = NA_real_, upper = NA_real_)
  })
  do.call(rbind, out)
}

breslow_cumhaz <- function(time, status, risk, start = NULL, weights = NULL) {
  et <- sort(unique(time[status == 1L]))
  at_et <- match(time[status == 1L], et)
  d <- if (is.null(weights)) tabulate(at_et, length(et)) else
    as.vector(rowsum(weights[status == 1L], at_et, reorder = TRUE))
  if (!is.null(weights)) risk <- risk * weights
  o <- order(time)
  # sum of risk over rows with stop >= t
  tail_sum <- rev(cumsum(rev(risk[o])))
  k <- findInterval(et, time[o], left.open = TRUE) + 1L
  at_risk <- tail_sum[k]
  if (!is.null(start)) {
    os <- order(start)
    tail_start <- c(rev(cumsum(rev(risk[os]))), 0)
    ks <- findInterval(et, start[os], left.open = TRUE) + 1L
    at_risk <- at_risk - tail_start[ks]
  }
  list(time = et, cumhaz = cumsum(d / at_risk))
}
