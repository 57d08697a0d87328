# velmora(): the model-fitting function and the object it returns.
#
# Fields of a "velmora" object (the contract that the other methods rely on):
#   call, formula         the matched call and the model formula
#   terms                 terms of the full model frame (response, strata specials)
#   terms_x               covariate terms without response and strata (intercept
#                         attribute on, for model.matrix; drop "(Intercept)" after)
#   xlevels, contrasts    factor levels and contrasts of the covariates
#   assign                term index of each column of the design
#   coefficients          named beta, NA for aliased (dropped) columns
#   aliased               logical, one per design column
#   xbar                  centre of the design (all columns): the column means over
#                         the rows with an event
#   means                 coxph's centre of the design: column means over all rows,
#                         0 for a column holding only -1/0/1 (see scale.R); the
#                         centre of linear.predictors, "sample" predictions and the
#                         default survfit curve
#   strata_means          stratified fits: plain column means per stratum (rows in the
#                         order of strata_levels), the centre of "strata" predictions
#   theta                 baseline coefficients for uncentred covariates (zero
#                         offset): h0(t) = psi(t)' theta, H0(t) = Psi(t)' theta
#   theta_centred         the same for covariates centred at xbar (the fit's own
#                         parametrization), see offset_mean
#   theta_names           names of theta ("stratum:j" or "theta.j")
#   active                logical per theta: held at the floor (free in the
#                         covariance)
#   var                   list(sandwich, model): covariance of c(beta[!aliased],
#                         theta) in the returned parametrization
#   var_centred           the same for c(beta[!aliased], theta_centred): what every
#                         prediction uses
#   basis                 list(degree, blocks, cols): see basis.R; one block per
#                         stratum with knots, boundary, degree, m and the time scale
#                         factor `scale`; basis_values() / basis_block_eval()
#                         evaluate it at new times
#   strata_levels         levels of the strata (NULL when unstratified)
#   strata                the stratum of each row (factor) or NULL
#   offset                the offset of each row or NULL (offset(...) terms in
#                         `terms` are re-evaluated on new data)
#   offset_mean           mean offset (0 without offset): theta_centred is the
#                         baseline for centred covariates and centred offset,
#                         theta = theta_centred * exp(-xbar'beta - offset_mean)
#   penalty               the unit-free penalty matrix R (block-diagonal)
#   lambda, kappa         smoothing weight lambda in [0, 1) and kappa = lambda /
#                         (1 - lambda); `lambda_fixed` TRUE when given by the user;
#                         kappa_max the maximiser of the criterion (NA when fixed);
#                         `smooth_limit` TRUE when the criterion rose up to the
#                         limit of infinite smoothing (see smoothing.R);
#                         `smooth_margin` the margin below the maximiser used for
#                         these data (fit_margin(), smoothing.R)
#   edf                   effective degrees of freedom of the baseline; df = p + edf
#   weights               the case weights, or NULL
#   robust, n_cluster     whether the default standard errors are robust, the number
#                         of clusters (NULL without)
#   loglik                log-likelihood at the estimate (unpenalized); ploglik the
#                         penalized l - kappa theta'R theta; laplace the
#                         approximate log marginal likelihood of kappa
#   linear.predictors     x'beta + offset - means'beta per row, as for coxph
#   cumhaz                fitted cumulative hazard of each row (incl. offset)
#   residuals             martingale residuals; row_names the names of the rows
#                         (the model frame's, compact when automatic), which name
#                         them in residuals()
#   n, nevent             rows and events; y (Surv response) unless y = FALSE;
#                         model (frame) when model = TRUE; x (design) when x = TRUE
#   converged, iter, flag, n_fits   status of the compiled fit, and the number of
#                         compiled fits run (one: the estimate is found in R first)
#   native                the raw result list of the final compiled fit
#   control, na.action, type ("right" or "counting")
#   onset_exposure        per stratum whose spline starts at the onset of the hazard,
#                         the exposure before it (onset_exposure(), baseline.R), NULL
#                         for the others or for all

#' Cox regression with a smooth spline baseline hazard
#'
#' Fits the Cox proportional hazards model by penalized full likelihood, with the
#' baseline hazard a non-negative combination of cubic M-splines. The smoothness of the
#' baseline is chosen automatically by maximising an approximate marginal likelihood.
#'
#' @section Model:
#' The hazard of row i at time t is \eqn{h_0(t) \exp(x_i'\beta + o_i)} with
#' \eqn{h_0(t) = u'(t) \sum_j \theta_j M_j(u(t))}, \eqn{M_j} cubic M-splines
#' (including the function that is positive at the origin) on the square-root time
#' scale \eqn{u(t) = \sqrt{t + \tau} - \sqrt{\tau}} (t measured from the origin,
#' \eqn{\tau} the 1\% quantile of the event times, the 0.2\% quantile of the event
#' times from the start of the spline when the crude level of the hazard is highest
#' in the first knot interval, except with interval censoring), and
#' \eqn{\theta_j \ge} a small floor; the cumulative hazard is
#' \eqn{\sum_j \theta_j I_j(u(t))}, \eqn{I_j} the integrals of the \eqn{M_j}. The
#' estimate maximises \eqn{(1 - \lambda) l(\beta, \theta) - \lambda
#' \theta'R\theta}, with \eqn{l} the log-likelihood and
#' \eqn{\theta'R\theta} the integrated squared second derivative of \eqn{g(u) =
#' \sum_j \theta_j M_j(u)} over the range of u, taken on that range scaled to one, so
#' that \eqn{\lambda} does not depend on the time unit. The square-root scale
#' stretches the early follow-up, where hazards bend most; the penalty leaves the
#' hazards \eqn{a + b / \sqrt{t + \tau}} unpenalized, the constant hazard among
#' them. In a stratum with more than 100 events (and no rows censored in an
#' interval) whose hazard clearly still rises after the median event time (a Weibull
#' shape well above 1 there, fitted to the stratum's times without the covariates),
#' the scale is the power \eqn{u(t) = (t + \tau)^p - \tau^p}, \eqn{p = k / 2}
#' between 1/2 and 2 for k the Weibull shape over the whole follow-up (moved towards
#' the square root where the rise is less clear): the unpenalized hazards are then
#' \eqn{a (t + \tau)^{p - 1} + b (t + \tau)^{2p - 1}}, the Weibull hazard among
#' them. \code{\link{baseline_spline}} gives the scale of each stratum. Between
#' consecutive knots the squared second derivative is weighed by
#' \eqn{\min(1, (\bar c / c_i)^2)}, \eqn{c_i} a crude level of g there from the data
#' (events over exposure) and \eqn{\bar c} the geometric mean of the levels: the
#' penalty eases where the hazard is high, so that a hazard rising to the end of
#' follow-up is not flattened there.
#' Covariates are rescaled internally, so their unit does not matter either (as in
#' \code{coxph}, down to 1e-300 and up to 1e154). When the likelihood has no maximum in a
#' regression coefficient (monotone likelihood, for example every event in one level of
#' a covariate) the fit stops and names it.
#'
#' @section Basis:
#' Interior knots are placed at quantiles of the observed event times (of each
#' stratum) on the time scale of the spline; where they leave a knot interval twice
#' the mean length or longer over which the crude hazard clearly falls (the fall after
#' a late peak, into a plateau with few events), they are the quantiles of the event
#' times blended with an even spread over the follow-up (seven tenths and three
#' tenths), up to 10 interior knots, so that no interval spans that stretch. The
#' boundary knots are 0 (or the earliest entry time) and the last event time. With
#' right-censored data, more than 5 events and the default knots, the
#' lower boundary moves to just before the first event when the events begin too late
#' for a hazard that is flat from the origin: the time at risk of the stratum's rows
#' (times their case weights) before the first event, over that before the eleventh
#' (or the last, with fewer events), beyond its 0.1 \% level under such a hazard, or
#' its 1e-5 level with at most 100 events (with tied event times, the time at risk up
#' to the first event less the step at which the times are recorded). The hazard is
#' then 0 before it, with a one-sided band (see \code{\link{predict.velmora}}). The
#' default number of basis functions grows from 5 to 12 (14 with the knots spread)
#' with the number of
#' events; since the penalty controls smoothness, a larger basis rarely changes the
#' fit. After the last event the hazard is held at its value there: the data after it
#' say only that the hazard is not large, and a spline left free there falls towards
#' zero.
#'
#' @section Smoothing weight:
#' With \eqn{\kappa = \lambda / (1 - \lambda)}, the penalty is read as a Gaussian
#' prior on \eqn{\theta} with precision \eqn{2\kappa R}. The criterion for
#' \eqn{\kappa} is the Laplace approximation of the marginal likelihood,
#' \deqn{l - \kappa\theta'R\theta + \frac{r}{2}\log(2\kappa) -
#'  \frac{1}{2}\log|M_2|,}
#' (r the rank of R, \eqn{M_2} the penalized information), whose maximum is found
#' by the fixed-point update \eqn{\kappa \leftarrow (\mathrm{edf} - (m - r)) /
#' (2\theta'R\theta)}, where
#' edf \eqn{= \mathrm{tr}(M_2^{-1}H)} over the baseline coefficients is their effective
#' degrees of freedom (the update neglects the change of H with \eqn{\kappa}, so its
#' root lies close to, not exactly at, the maximum). Coefficients held at the floor
#' are left out (\code{velmora_control(smooth_keep_floor = TRUE)} keeps them, see
#' there). When the criterion keeps rising as \eqn{\kappa} grows, its maximum
#' is its limit, the unpenalized hazard of the time scale (\eqn{a + b / \sqrt{t +
#' \tau}} on the square-root scale, per stratum), and \code{smooth_limit} is
#' \code{TRUE}.
#'
#' The criterion is often flat over a wide range of \eqn{\kappa}: the data then say
#' little about the smoothness, and the heavier weights of that range pull the
#' baseline towards the unpenalized family (a line on the u scale) more than the
#' data support. A time-dependent covariate whose share of the risk set changes over
#' follow-up takes up the misfit (on \code{survival::heart}, the transplant
#' coefficient moves by 0.4 standard errors across that range), and the bands of a
#' baseline held in the unpenalized family cover only that family. So the weight is
#' taken below the maximiser, on the side of less smoothing, where the criterion has
#' fallen by \code{smooth_margin} (0.5 by default, see
#' \code{\link{velmora_control}}) below its maximum, or its limit: the least smooth
#' weight the criterion does not set clearly apart from the best one. Beyond 100
#' events the margin shrinks as \eqn{100 / d}{100 / d} with \eqn{d} events (the
#' spread of the estimate shrinks with \eqn{d}, and a fixed margin would cost smooth
#' hazards ever more variance), except where the crude level of the hazard
#' is highest in the first knot interval of a stratum: a hazard falling from the
#' origin bends most where the square-root scale leaves the penalty stiffest, and
#' keeps the full margin. The margin used is \code{smooth_margin} of the fit.
#' \code{kappa_max} holds the maximiser; \code{smooth_margin = 0} takes it instead.
#' Give \code{lambda} to fix the weight instead.
#'
#' @section Inference:
#' Standard errors come from \code{\link{vcov.velmora}}: by default the inverse
#' penalized information (model-based, as in \code{coxph}); \code{type =
#' "sandwich"} gives the robust estimate built from the per-observation scores.
#'
#' @section Tied event times:
#' The likelihood is the full one, \eqn{\prod_i h(t_i|x_i)^{\delta_i} S(t_i|x_i)},
#' with a continuous baseline hazard: tied event times enter it exactly, each
#' event with the hazard at its own time, so there is no approximation (Breslow,
#' Efron or exact partial likelihood) to choose (a \code{ties} argument stops with a
#' message saying so). On
#' follow-up recorded on a coarse grid the estimates stay close to \code{coxph}'s
#' Efron ones and move less with the grid than Breslow's or the exact discrete
#' partial likelihood (see the tied-times benchmark of the package sources).
#'
#' @section Interval-censored data:
#' With \code{Surv(left, right, type = "interval2")} (a missing or infinite right
#' end for a right-censored row, a missing or zero left end for a left-censored one,
#' \code{left == right} for an exact time) or \code{Surv(time, time2, event, type =
#' "interval")}, a row whose event lies in \eqn{(L, R]} contributes \eqn{\log(S(L|x) -
#' S(R|x))} to the likelihood, computed from the exact integral of the spline between
#' the two ends; exact and right-censored rows contribute as above. The estimate uses
#' the observed information (Newton steps), the smoothing weight is chosen by the same
#' criterion, and the interior knots lie at quantiles of the midpoints of the finite
#' intervals (and of the exact times), between 0 and the largest finite end point of
#' a row with an event.
#' Entry times (left truncation) cannot be combined with interval censoring. The
#' martingale residuals of such a fit are \eqn{\delta_i - H(t_i | x_i)} for exact and
#' right-censored rows, and for a row censored in \eqn{(L, R]} the expected one given
#' the interval, \eqn{1 - E[H(T_i | x_i) | L < T_i \le R] = D / (e^D - 1) - H(L | x_i)}
#' with \eqn{D = H(R | x_i) - H(L | x_i)}. \code{plot()} draws the nonparametric
#' (Turnbull) estimate
#' where it draws the Kaplan-Meier estimate for right-censored data. Where a method
#' needs one time per row (\code{predict()} without \code{times}, the concordance),
#' it takes the exact or censoring time, or the midpoint of the interval.
#'
#' @param formula a formula with a \code{\link[survival]{Surv}} response:
#'   right-censored \code{Surv(time, event)} (times from 0), counting-process
#'   \code{Surv(start, stop, event)} (any time scale: the baseline starts at the
#'   earliest entry time, which may be negative), or interval-censored (see the section on
#'   interval-censored data). The right-hand side may contain factors,
#'   interactions, \code{strata()} terms (a separate baseline per stratum, with one
#'   shared smoothing weight), \code{offset()} terms and a \code{cluster()} term. A
#'   right-hand side without covariates (\code{~ 1}, \code{~ strata(g)} or only an
#'   offset) fits the baseline hazard alone: a smooth estimate of the survival curve
#'   with pointwise bands, an alternative to the Kaplan-Meier curve.
#' @param data a data frame in which to interpret the variables of \code{formula}.
#' @param subset an optional vector selecting the rows to use.
#' @param na.action a function for missing values (default
#'   \code{getOption("na.action")}).
#' @param weights optional positive case weights (evaluated in \code{data}),
#'   multiplying each row's contribution to the likelihood, the scores and every
#'   information matrix. Whole numbers act as frequency weights: the fit, its basis
#'   and its model-based covariance equal those of the data with each row repeated
#'   as often as its weight. Other weights are sampling weights, and the standard
#'   errors then default to the sandwich (as for \code{coxph}).
#' @param cluster optional variable (evaluated in \code{data}) grouping dependent
#'   rows, such as the rows of one subject in counting-process data: the sandwich
#'   covariance then sums the per-row scores within each cluster before their cross
#'   product, as the robust variance of \code{\link[survival]{coxph}} does. A
#'   \code{cluster(id)} term in \code{formula} does the same (give one or the other).
#'   Unsupported terms of the Cox model (\code{frailty()}, \code{pspline()},
#'   \code{ridge()}, \code{tt()}) are refused with an error naming them.
#' @param robust \code{TRUE} asks for the robust (sandwich) covariance with each row
#'   its own cluster (or over the clusters when given). The default \code{NULL} is
#'   \code{TRUE} with clusters or with weights that are not whole numbers, as for
#'   \code{coxph}; \code{FALSE} with clusters ignores them, with a warning.
#' @param lambda the smoothing weight in \code{[0, 1)}; \code{NULL} (default) chooses it
#'   automatically.
#' @param df number of basis functions per stratum (at least 4); \code{NULL} for the
#'   default. A stratum (of at least 20 events) whose last few event times, or its
#'   last follow-up time, lie beyond a wide gap (more than twice as far from the start
#'   of the spline as the event before, on the square-root time scale) gets 4
#'   functions more, with knots at the start of the gap (for a far last follow-up
#'   time, the spline reaches it).
#' @param knots interior knots (in the time unit of the data), a numeric vector used
#'   for every stratum or a list with one vector per stratum; they must lie strictly
#'   between the start of the spline (the origin, or the earliest entry time) and the
#'   last event time of the stratum. Overrides \code{df}. With given knots the spline
#'   starts at the origin (or the earliest entry time) and a wide gap before the last
#'   events gets no knots or light penalty of its own, so a refit at the knots of a fit
#'   whose spline starts at the onset of the hazard, or has such a gap, is another fit.
#' @param control settings from \code{\link{velmora_control}}.
#' @param model,x,y whether to keep the model frame, the design matrix and the
#'   response in the result.
#' @param ... arguments passed to \code{\link{velmora_control}} (when \code{control}
#'   is not given).
#' @return An object of class \code{"velmora"}; see \code{\link{summary.velmora}} and
#'   \code{\link{vcov.velmora}}. Non-convergence gives a warning and
#'   \code{converged = FALSE}. As for \code{coxph}, \code{means} holds the column
#'   means of the design over all rows, except 0 for a column holding only -1, 0 and 1
#'   (factor dummies, 0/1 indicators), and \code{linear.predictors} is
#'   \eqn{x'\hat\beta + o - \mathrm{means}'\hat\beta} per row (\eqn{o} the offset).
#'   \code{theta} is the baseline for covariates at zero and no offset; it under- or
#'   overflows when \eqn{\bar x'\hat\beta} or the offset is near 700, which no
#'   prediction is affected by: they are all formed for covariates centred at their
#'   means over the events (\code{theta_centred}, \code{xbar}).
#' @details Covariates that are constant or collinear with others are dropped with a
#'   warning; their coefficients are \code{NA}.
#' @examples
#' library(survival)
#' fit <- velmora(Surv(time, status) ~ age + sex, data = lung)
#' fit
#' summary(fit)
#' coxph(Surv(time, status) ~ age + sex, data = lung)
#'
#' # a separate smooth baseline for each sex
#' velmora(Surv(time, status) ~ age + strata(sex), data = lung)
#' @export
velmora <- function(formula, data, subset, na.action, weights, cluster,
                    robust = NULL, lambda = NULL, df = NULL, knots = NULL, control,
                    model = FALSE, x = FALSE, y = TRUE, ...) {
  Call <- match.call()
  if (...length()) refuse_coxph_args(names(match.call(expand.dots = FALSE)$...))
  if (!is.null(robust) && !isTRUE(robust) && !isFALSE(robust)) {
    stop("`robust` must be TRUE, FALSE or NULL", call. = FALSE)
  }
  check_flag(model, "model")
  check_flag(x, "x")
  check_flag(y, "y")
  if (missing(control)) {
    control <- if (...length()) velmora_control(...) else default_control
  } else {
    if (!inherits(control, "velmora_control")) {
      stop("`control` must be made by velmora_control()", call. = FALSE)
    }
    if (length(list(...))) stop("give either `control` or control arguments in `...`",
                                call. = FALSE)
  }
  if (!is.null(lambda)) {
    check_number(lambda, "lambda", lower = 0)
    if (lambda >= 1) stop("`lambda` must be in [0, 1)", call. = FALSE)
  }
  if (!is.null(df)) {
    check_number(df, "df", lower = 4)
    if (df != round(df)) stop("`df` must be a whole number", call. = FALSE)
    df <- as.integer(df)
  }

  # Frame and design are built inside the argument, so that no frame here holds them:
  # velmora_fit() then lets the uncentred covariates go once it has centred them.
  fit <- velmora_fit(velmora_design(velmora_frame(Call, parent.frame()),
                                    keep_frame = model),
                     lambda = lambda, df = df, knots = knots, control = control,
                     keep_x = x, keep_y = y, robust = robust)
  fit$call <- Call
  fit
}

# The fit on prepared pieces (see velmora_design()). Fills every field of the object
# but the call, the frame and na.action. `warps`: the time maps of the strata's bases
# (as in fit$basis; NULL: chosen from the data). `blocks`: the basis blocks of a fit
# on these same rows (fit$basis$blocks), taken as they are (their lower boundary at
# the onset of the hazard, the knots and light penalty of a far gap); NULL: formed
# from the data.
velmora_fit <- function(des, lambda, df, knots, control, keep_x = FALSE,
                        keep_y = TRUE, robust = NULL, warps = NULL, blocks = NULL) {
  given_blocks <- blocks
  robust <- resolve_robust(robust, des)
  if (!robust) des$cluster <- NULL
  # interval-censored data (interval.R): the same fit, with the rows censored in an
  # interval a likelihood type of their own
  iv <- des$interval
  n <- length(des$time)
  lambda_fixed <- !is.null(lambda)
  str <- fit_strata(des, n, knots)
  sidx <- str$sidx
  slev <- str$slev
  nstrata <- str$nstrata
  check_strata(des$status, sidx, slev, df, knots)
  if (!is.null(iv)) interval_check_strata(iv, sidx, slev)
  meta <- fit_meta(des)
  des$frame <- NULL

  # Basis, one block per stratum (`warps`: the time maps of the strata, NULL for the
  # default ones), and the compact rows of the likelihood (a row holds its own
  # stratum's block) until the estimate. Offsets enter as row scalings of psi and Psi,
  # centred at their mean over the events so that the fit's baseline stays on the
  # scale of the data; the mean is taken out of theta afterwards, like the covariate
  # centres.
  ev_rows <- which(des$status == 1L)
  # one stratum: its rows are all rows, taken as they are (no index vector, no copies)
  by_stratum <- if (nstrata > 1L) split(seq_len(n), factor(sidx, seq_len(nstrata)))
  of_rows <- function(v, rows) if (is.null(rows) || is.null(v)) v else v[rows]
  offset_mean <- offset_centre(des)
  # One stratum of right-censored rows without weights and above the pilot size of the
  # hazard's level: the rows in the order of (time, event) from one sort, which gives
  # that pilot its rows, the basis its event times in increasing order (the same
  # quantiles without sorting them again) and the reduced problem the order of the
  # event times (order(time[ev_rows]), as the runs of tied times keep row order).
  time_order <- if (nstrata == 1L && is.null(iv) && is.null(des$start) &&
                    is.null(des$weights) && n > level_rows) {
    order(des$time, des$status == 1L)
  }
  ev_sorted <- if (!is.null(time_order)) time_order[des$status[time_order] == 1L]
  # The Weibull shape of each stratum's hazard, which sets the power of its time map
  # (default_warp()), for strata with more than `margin_events` (weighted) events;
  # NA for the others, which keep the square root (with fewer events the pilot's
  # shape is too noisy to pay). The pilot reads the times and weights, not the
  # covariates or offsets, so that nested models on the same data, and a fit whose
  # linear predictor is an offset, share the basis; rows censored in an interval have
  # no time of their own for it. (Holding the covariates at their start values in the
  # pilot brought rising hazards closer to the penalty's null space, but moved common
  # data onto a scale whose smoothing search costs several more solves on all rows:
  # bench/README.md, "the power scale's pilot with the covariates".)
  pilot_shapes <- function() {
    k <- rep(NA_real_, nstrata)
    if (!is.null(iv) && any(iv$kind > 1L)) return(k)
    w_ev <- if (is.null(des$weights)) 1 else des$weights[ev_rows]
    ne <- if (nstrata > 1L) rowsum(rep_len(as.double(w_ev), length(ev_rows)),
                                   factor(sidx[ev_rows], seq_len(nstrata)),
                                   reorder = TRUE)[, 1L] else sum(rep_len(w_ev, length(ev_rows)))
    for (s in which(ne > margin_events)) {
      rows <- by_stratum[[s]]
      lower <- if (is.null(des$start)) 0 else min(of_rows(des$start, rows))
      st <- of_rows(des$start, rows)
      k[s] <- pilot_shape(of_rows(des$time, rows) - lower, of_rows(des$status, rows) == 1L,
                          if (!is.null(st)) st - lower, of_rows(des$weights, rows))
    }
    k
  }
  # whether a block of the default knots is formed again with them spread where they
  # leave a sparse stretch over which the hazard falls (spread_knots()): right-censored
  # or counting-process rows only
  spread_default <- is.null(knots) && is.null(df) && is.null(iv)
  fit_basis <- function(warps = NULL, shapes = rep(NA_real_, nstrata)) {
    # all strata at once where strata_blocks() can (default time maps and knots, no
    # weights, no interval data); the loop forms the others, and the strata whose
    # hazard rises (a time map of a power above 1/2), so that strata_blocks() is left
    # out when every stratum's hazard rises
    rising <- is.finite(shapes) & shapes > 1
    blocks <- if (!is.null(given_blocks)) {
      given_blocks
    } else if (nstrata > 1L && is.null(warps) && is.null(iv) && is.null(knots) &&
               is.null(des$weights) && !all(rising)) {
      strata_blocks(des$time, des$status, des$start, sidx, nstrata, df,
                    onset = !isFALSE(control$onset))
    } else {
      vector("list", nstrata)
    }
    # (and those whose spline starts at the onset of the hazard with a pilot's shape,
    # whose time map then takes tau from the onset: the loop forms them as a fit of
    # the stratum alone would)
    moved <- is.null(given_blocks) & vapply(blocks, function(b) {
      !is.null(b$origin) && b$boundary[1L] > b$origin
    }, NA)
    blocks[rising | (moved & is.finite(shapes))] <- list(NULL)
    # (the strata whose hazard falls from the origin are formed again below; blocks
    # given as they are stay)
    if (is.null(given_blocks)) {
      # (and those whose default knots are to be spread, strata_spread())
      spread <- attr(blocks, "spread")
      if (!spread_default || is.null(spread)) spread <- logical(nstrata)
      attr(blocks, "spread") <- NULL
      for (s in seq_len(nstrata)) {
        if (!is.null(blocks[[s]]) && (level_falling(blocks[[s]]$level) || spread[s])) {
          blocks[s] <- list(NULL)
        }
      }
    }
    for (s in seq_len(nstrata)) {
      if (!is.null(blocks[[s]])) next
      rows <- by_stratum[[s]]
      ev <- if (is.null(rows)) ev_rows else rows[des$status[rows] == 1L]
      lab <- if (is.null(slev)) NULL else slev[s]
      if (!length(ev)) {
        stop("stratum ", lab, " has no events: its baseline hazard cannot be estimated",
             call. = FALSE)
      }
      origin <- if (is.null(des$start)) 0 else min(of_rows(des$start, rows))
      # the spline ends at the last event time; the hazard is held beyond it
      span <- if (is.null(iv)) c(max(des$time[ev]), max(of_rows(des$time, rows))) else
        interval_span(iv, if (is.null(rows)) seq_len(n) else rows, ev)
      kn <- if (is.list(knots)) knots[[s]] else knots
      et <- if (!is.null(ev_sorted)) des$time[ev_sorted] else
        weighted_events(des$time, ev, des$weights)
      # with the default knots, the spline of right-censored data starts at the onset
      # of the hazard (0 unless the events begin well after the origin)
      lower <- if (is.null(des$start) && is.null(iv) && is.null(kn) &&
                   is.null(warps[[s]]) && !isFALSE(control$onset)) {
        event_onset(et, of_rows(des$time, rows), of_rows(des$weights, rows))
      } else {
        origin
      }
      wp <- warps[[s]]
      if (is.null(wp) && is.finite(shapes[s])) {
        wp <- default_warp(et, lower, span[1L], shape = shapes[s])
      }
      # the block on a time map, with the level that weighs its penalty (interval
      # rows: at risk up to their representative time, an event there when they
      # have one)
      form_block <- function(warp, spread = FALSE) {
        b <- basis_block(et, lower, span[1L], df = df, knots = kn, label = lab,
                         followup = span[2L], warp = warp, origin = origin,
                         spread = spread)
        lv <- baseline_level(b, of_rows(des$time, rows), of_rows(des$status, rows) == 1L,
                             of_rows(des$start, rows), of_rows(des$weights, rows),
                             time_order, spread = !spread && spread_default)
        b$level <- if (is.list(lv)) lv$level else lv
        b$spread <- is.list(lv) && lv$spread
        b
      }
      blocks[[s]] <- form_block(wp)
      # a hazard falling from the start of the spline: the time map bends closer to it
      # (tau at a lower quantile of the event times, from the onset of the hazard when
      # the spline starts there, where such a hazard is steepest), and the block is
      # formed again on it
      if (is.null(warps[[s]]) && is.null(iv) && level_falling(blocks[[s]]$level)) {
        blocks[[s]] <- form_block(default_warp(et, lower, span[1L], q = falling_tau_q))
      }
      # default knots that leave a sparse stretch where the hazard falls: spread
      if (isTRUE(blocks[[s]]$spread)) blocks[[s]] <- form_block(blocks[[s]]$warp, TRUE)
      blocks[[s]]$spread <- NULL
    }
    basis <- basis_assemble(blocks, 3L)
    list(basis = basis, rows = offset_rows(fit_rows(basis, des, sidx, control$threads),
                                           des$offset, offset_mean))
  }
  # Centred design without aliased columns. The centre is the mean over the event
  # rows: it does not change when the follow-up of a subject is split into several
  # counting-process rows, and the penalty acts on the baseline at the centre, so the
  # fit does not change either. The means over all rows are kept for prediction.
  nevent <- length(ev_rows)
  X_kept <- if (keep_x) des$X
  # (the design keeps its row names: the steps below read whole columns in compiled
  # code and name their results by the columns, and changing them would copy it)
  means <- if (is.null(des$weights)) colMeans(des$X) else
    colSums(des$X * des$weights) / sum(des$weights)
  # the column ranges of velmora_design() (formed again for a design changed since)
  rg <- des$ranges
  if (is.null(rg) || ncol(rg) != ncol(des$X)) rg <- design_ranges(des$X)
  cmeans <- coxph_means(des$X, des$weights, means, rg)
  strata_means <- if (!is.null(des$strata)) {
    strata_column_means(des$X, des$strata, des$weights)
  }
  xbar <- stats::setNames(event_mean(des$X, des$status, des$weights),
                          colnames(des$X))
  # The fit runs on columns divided by a power of 2 near their size (exact), so that
  # covariates of any magnitude fit as their rescaled form does (scale.R).
  sc <- column_scales(des$X, rg)
  xbar_s <- xbar / sc
  # centred in one compiled pass (a double design), the model matrix let go after it
  Xc <- if (is.double(des$X)) native_centred_design(des$X, sc, xbar_s,
                                                          control$threads) else des$X
  # the rows' names, which name their residuals (as coxph's), as the model frame
  # holds them: compact when automatic, whole numbers after na.omit
  row_names <- des$row_names
  des$X <- NULL
  dimnames(Xc) <- list(NULL, names(xbar))
  if (!is.double(Xc)) {
    for (j in seq_along(xbar)) Xc[, j] <- Xc[, j] / sc[[j]] - xbar_s[[j]]
  }
  aliased <- drop_aliased(Xc, means / sc, xbar_s, des$strata)
  if (any(aliased)) Xc <- Xc[, !aliased, drop = FALSE]
  xb <- xbar[!aliased]
  sc <- sc[!aliased]
  p <- ncol(Xc)

  # Start values: beta from the partial likelihood (before the basis is formed, so
  # that its working storage is garbage by then); then the estimate at the chosen
  # smoothing weight from the compiled engine, and the compiled fit, which needs a
  # single pass from a start this close to its optimum.
  beta <- start_beta(des, Xc, control)
  blind <- attr(beta, "uninformative")
  if (any(blind)) {
    warning("covariate(s) ", paste(colnames(Xc)[blind], collapse = ", "), " dropped: ",
            "constant within the risk set of every event, so that the data hold no ",
            "information on their coefficients", call. = FALSE)
    aliased[which(!aliased)[blind]] <- TRUE
    Xc <- Xc[, !blind, drop = FALSE]
    xb <- xb[!blind]
    sc <- sc[!blind]
    p <- ncol(Xc)
    beta <- as.numeric(beta)[!blind]
  }

  fb <- fit_basis(warps, if (is.null(warps) && is.null(given_blocks)) {
    pilot_shapes()
  } else {
    rep(NA_real_, nstrata)
  })
  basis <- fb$basis
  blocks <- basis$blocks
  bv <- fb$rows
  fb <- NULL
  theta_names <- theta_labels(slev, blocks)

  # xbar zero: theta stays on the centred scale (rescaling it by exp(-xbar'beta) would
  # under- or overflow when xbar'beta nears 700)
  fit_penalty <- function(basis) {
    if (nstrata > dense_strata) basis_penalty_blocks(basis) else basis_penalty_full(basis)
  }
  prob <- list(status = des$status, ev = ev_rows, X = Xc, xbar = numeric(p),
               R = fit_penalty(basis), psi = bv$psi, Psi = bv$Psi,
               stratum = sidx, weights = des$weights, compact = nstrata > 1L,
               type = bv$type, cols = basis$cols)
  bv <- Xc <- NULL
  floor <- control$theta_min

  # the search runs on the penalty of unit size (scale.R): kappa R = kappa_u R_u
  g <- penalty_size(prob$R, basis$cols)
  # the margin below the maximiser for these data (smoothing.R), from the weighted
  # count of events; the fit keeps the control it was given, so that refits of it
  # (update, anova, the null model) scale the same margin again
  nevent_w <- if (is.null(des$weights)) nevent else sum(des$weights[ev_rows])
  margin <- fit_margin(control$smooth_margin, nevent_w,
                       lapply(basis$blocks, `[[`, "level"))
  kappa_fixed <- if (!is.null(lambda)) lambda / (1 - lambda)
  # Rows censored in an interval: the time scale's tau, a low quantile of the event
  # times, is taken again from the event-time distribution of a first fit when the
  # representative times put it far from there (interval_refit_warps()); the fit is
  # then repeated on the basis with that time scale. The first fit chooses its own
  # smoothing weight whatever `lambda` is, so that the time scale does not depend on
  # a fixed weight: a fit at the weight that a fit with the weight chosen ended at
  # takes the same time scale and is the same fit.
  pilot <- !is.null(prob$type) && is.null(warps)
  # the estimate on the current basis, penalty and margin (NULL kappa: chosen;
  # replace(), not modifyList(), which would merge a penalty kept in blocks into the
  # old one)
  estimate <- function(beta, kappa, ev_order = NULL) {
    engine_estimate(replace(prob, "R", list(prob$R / g)), basis, des$time, beta,
                    kappa, replace(control, "smooth_margin", margin), prob$weights, iv,
                    ev_order = ev_order)
  }
  est <- estimate(beta, if (!is.null(kappa_fixed) && !pilot) g * kappa_fixed,
                  if (!is.null(ev_sorted)) cumsum(des$status)[ev_sorted])
  time_order <- ev_sorted <- NULL
  warps <- if (pilot) {
    interval_refit_warps(basis, prob, by_stratum, est$beta, est$theta,
                         if (!is.null(des$offset)) des$offset - offset_mean,
                         des$weights)
  }
  if (pilot && is.null(warps) && !is.null(kappa_fixed)) {
    # the time scale stays: the estimate at the fixed weight on the same basis
    est <- estimate(est$beta, g * kappa_fixed)
  }
  if (!is.null(warps)) {
    fb <- fit_basis(warps)
    basis <- fb$basis
    blocks <- basis$blocks
    prob$psi <- fb$rows$psi
    prob$Psi <- fb$rows$Psi
    prob$R <- fit_penalty(basis)
    fb <- NULL
    theta_names <- theta_labels(slev, blocks)
    g <- penalty_size(prob$R, basis$cols)
    margin <- fit_margin(control$smooth_margin, nevent_w,
                         lapply(basis$blocks, `[[`, "level"))
    est <- estimate(est$beta, if (!is.null(kappa_fixed)) g * kappa_fixed)
  }
  by_stratum <- fit_basis <- estimate <- NULL
  # the rows before the onset of the hazard, for the band there (onset_early())
  early <- if (is.null(des$start) && is.null(iv)) onset_early(basis, des$time, sidx)
  des$time <- des$start <- NULL
  kappa <- est$kappa / g
  kappa_max <- if (is.null(lambda)) est$kappa_max / g else NA_real_
  limit <- est$limit
  if (is.null(lambda)) lambda <- kappa / (1 + kappa)
  start <- est[c("beta", "theta", "iter")]
  est <- NULL
  # the compiled fit needs a regression coefficient and has no case weights or rows
  # censored in an interval; the last pass of the null model, of weighted fits, of
  # interval-censored fits and of fits with many strata (whose block-diagonal basis
  # the compiled fit would read in full) comes from the engine, which reads the
  # compact basis
  res <- if (p && is.null(prob$weights) && is.null(prob$type) &&
             nstrata <= dense_strata) {
    prob <- basis_dense(prob, basis)
    native_fit(prob, start$beta, start$theta, kappa, control)
  } else {
    engine_final_fit(prob, basis$cols, start$beta, start$theta, kappa, prob$weights,
                     iter = start$iter)
  }
  n_fits <- 1L
  post <- fit_post(res, prob, basis, p, kappa, floor, control$threads,
                   isTRUE(control$smooth_keep_floor))

  beta <- as.numeric(res$coef$Beta)
  if (any(!is.finite(beta))) {
    stop("the fit failed: non-finite regression coefficients (",
         paste(colnames(prob$X)[!is.finite(beta)], collapse = ", "), ")", call. = FALSE)
  }
  if (any(!is.finite(post$theta_centred))) {
    stop("the fit failed: non-finite baseline coefficients", call. = FALSE)
  }
  converged <- res$iter < control$max_iter && res$flag[1L] == 0L
  if (res$iter >= control$max_iter) {
    warning("the fit did not converge in ", control$max_iter, " iterations; ",
            "consider increasing `max_iter` in velmora_control()", call. = FALSE)
  }
  if (res$flag[1L] != 0L) {
    warning("the information matrix of the regression coefficients is not positive ",
            "definite; estimates may be unreliable", call. = FALSE)
  }

  # Covariances on the centred scale, back on the covariates' own scale, and carried to
  # the baseline at zero (see scale.R).
  wscale <- weight_scale(des$weights)
  cov <- fit_covariance(res$matrices, p, post$active, post$g, post$a, n, wscale,
                        blocks = if (nstrata > dense_strata) basis$cols)
  # the per-row scores of clustered fits read the block-diagonal basis (with many
  # strata, refused first where its dense matrices would not fit)
  if (!is.null(des$cluster)) {
    if (isTRUE(res$matrices$blocked)) dense_size_check(res$matrices, "the cluster covariance")
    prob <- basis_dense(prob, basis)
  }
  cov <- cluster_covariance(cov, des$cluster, res, prob, beta, post$theta_centred,
                            kappa, post$active, post$g, post$a,
                            weights = prob$weights, wscale = wscale)
  cov <- unscale_covariance(cov, sc)
  pre <- if (!is.null(early) && !all(vapply(early, is.null, NA))) {
    onset_exposure(early, drop(prob$X %*% beta) +
                     if (is.null(des$offset)) 0 else des$offset - offset_mean, des$weights)
  }
  fit_object(meta, des, cov, beta / sc, post, prob$X, basis, theta_names, aliased, xbar,
             cmeans, strata_means, offset_mean, prob$R, list(
    strata_levels = slev, lambda = lambda, kappa = kappa, kappa_max = kappa_max,
    lambda_fixed = lambda_fixed, n = n, nevent = nevent,
    converged = converged, iter = res$iter, flag = res$flag, n_fits = n_fits,
    smooth_limit = limit, smooth_margin = margin, native = res, control = control,
    type = des$type,
    robust = robust, weights = des$weights,
    n_cluster = if (!is.null(des$cluster)) max(des$cluster),
    interval_counts = if (!is.null(iv)) interval_counts(iv), onset_exposure = pre,
    row_names = row_names),
    keep_y, X_kept, sc)
}

# The fit object (see the field list at the top of this file) from the estimate:
# beta (the kept columns), post (theta_centred, active, loglik, ploglik, cumhaz and
# the smoothing statistics `stats`), the covariances `cov` (sandwich, model) on the
# centred scale, the centred design Xc, and `info`, the fields of the fit's status
# taken as they are (kappa among them). `sc` holds the divisors of the columns of Xc
# (scale.R): beta and cov are on the covariates' own scale, Xc and the statistics of
# `post` on the divided one.
fit_object <- function(meta, des, cov, beta, post, Xc, basis, theta_names, aliased, xbar,
                       cmeans, strata_means, offset_mean, R, info, keep_y, X_kept,
                       sc = rep(1, length(beta))) {
  p <- length(beta)
  xb <- xbar[!aliased]
  at_zero <- lapply(cov[c("sandwich", "model")], function(V) {
    theta_at(post$theta_centred, beta, xb, offset_mean, V, numeric(p))
  })
  theta_ret <- at_zero$model$theta
  names(beta) <- colnames(Xc)
  coef_full <- stats::setNames(rep(NA_real_, length(aliased)), names(aliased))
  coef_full[!aliased] <- beta
  nm <- c(colnames(Xc), theta_names)
  var_centred <- lapply(cov[c("sandwich", "model")], `dimnames<-`, list(nm, nm))
  var_zero <- lapply(at_zero, function(a) `dimnames<-`(a$var, list(nm, nm)))

  # coxph's linear predictor: x'beta + o - means'beta.
  lp <- drop(Xc %*% (beta * sc)) + sum((xb - cmeans[!aliased]) * beta) +
    if (is.null(des$offset)) 0 else des$offset
  kappa <- info$kappa
  list_out <- c(meta, list(
    coefficients = coef_full, aliased = aliased, xbar = xbar, means = cmeans,
    strata_means = if (!is.null(des$strata)) strata_means,
    theta = stats::setNames(theta_ret, theta_names),
    theta_centred = stats::setNames(post$theta_centred, theta_names),
    theta_names = theta_names, active = stats::setNames(post$active, theta_names),
    var = var_zero, var_centred = var_centred,
    basis = basis, strata = des$strata,
    offset = des$offset, offset_mean = offset_mean, penalty = R,
    edf = post$stats$edf, df = p + post$stats$edf, loglik = post$loglik,
    ploglik = post$ploglik,
    laplace = if (kappa > 0) {
      # log|M2| taken in the covariates' own scale
      post$loglik - kappa * post$stats$pen + post$stats$laplace_part - sum(log(sc))
    } else {
      NA_real_
    },
    linear.predictors = lp, cumhaz = post$cumhaz,
    residuals = des$status - post$cumhaz), info)
  if (keep_y) list_out$y <- des$Y
  if (!is.null(X_kept)) list_out$x <- X_kept
  class(list_out) <- "velmora"
  list_out
}

# The compact basis rows of the fit's likelihood (before offsets): basis_values() at
# the rows' times, or for an interval response interval_basis_rows() with the row
# types of the engine.
fit_rows <- function(basis, des, stratum, threads = 1L) {
  if (!is.null(des$interval)) {
    return(interval_basis_rows(basis, des$interval, stratum, threads))
  }
  bv <- basis_values(basis, des$time, stratum, des$start, compact = TRUE,
                     threads = threads)
  if (is.null(des$start)) {
    # (set here, a column at a time, so that psi is changed in place)
    for (e in onset_rows(basis, des$time, stratum)) {
      for (j in seq_along(e$at)) bv$psi[e$rows, j] <- e$at[j]
    }
  }
  bv
}

# Rows censored before the onset of the hazard (the start of the spline, after the
# origin: event_onset()) have psi 0; they enter the likelihood through Psi alone, 0
# for them, but the compiled fit divides every row's psi by its hazard. Those rows take
# the basis at the onset instead, which changes no term of the fit: per stratum whose
# spline starts after its origin, the rows and the basis at the onset.
onset_rows <- function(basis, time, stratum) {
  lower <- vapply(basis$blocks, function(b) b$boundary[1L], 0)
  moved <- lower > vapply(basis$blocks, function(b) min(b$boundary[1L], b$origin), 0)
  if (!any(moved)) return(list())
  early <- if (length(lower) == 1L) which(time < lower) else which(time < lower[stratum])
  by_stratum <- split(early, if (length(lower) == 1L) rep.int(1L, length(early)) else
    stratum[early])
  lapply(by_stratum, function(rows) {
    blk <- basis$blocks[[if (length(lower) == 1L) 1L else stratum[rows[1L]]]]
    list(rows = rows, at = drop(basis_block_eval(blk, blk$boundary[1L], which = "psi")$psi))
  })
}

# The basis values `bv` (psi, Psi) scaled row by row by the offsets, centred at
# `offset_mean`.
offset_rows <- function(bv, offset, offset_mean) {
  if (is.null(offset)) return(bv)
  eo <- exp(offset - offset_mean)
  bv$psi <- bv$psi * eo
  bv$Psi <- bv$Psi * eo
  bv
}

# The stratum index of each of n rows, the strata levels and their number, with the
# check of a list of knots against them.
fit_strata <- function(des, n, knots) {
  sidx <- if (is.null(des$strata)) rep.int(1L, n) else as.integer(des$strata)
  slev <- if (is.null(des$strata)) NULL else levels(des$strata)
  nstrata <- max(1L, length(slev))
  if (is.list(knots) && length(knots) != nstrata) {
    stop("`knots` given as a list needs one element per stratum (", nstrata, ")",
         call. = FALSE)
  }
  list(sidx = sidx, slev = slev, nstrata = nstrata)
}

# The fields of a fit that describe its model frame and design.
fit_meta <- function(des) {
  meta <- list(formula = stats::formula(des$terms), terms = des$terms,
               terms_x = des$terms_x, xlevels = des$xlevels, contrasts = des$contrasts,
               assign = des$assign, na.action = des$na.action, model = des$frame)
  meta[!vapply(meta, is.null, logical(1))]
}

# Names of the basis coefficients: "theta.j", or "stratum:theta.j" per block.
theta_labels <- function(slev, blocks) {
  if (is.null(slev)) return(paste0("theta", seq_len(blocks[[1L]]$m)))
  unlist(lapply(seq_along(blocks), function(s) {
    paste0(slev[s], ":theta", seq_len(blocks[[s]]$m))
  }))
}

# The aliased columns of the centred design (find_aliased()), with the warning that
# names them; when none is left the fit is that of the null model, every coefficient
# NA (as coxph's). With strata, a column that is constant
# within every stratum, or a combination of others there, is aliased too: each
# stratum's own baseline absorbs it, and the likelihood would let it run off.
drop_aliased <- function(Xc, means, xbar, strata = NULL) {
  aliased <- find_aliased(Xc, means, xbar)
  if (!is.null(strata) && nlevels(strata) > 1L && any(!aliased)) {
    keep <- which(!aliased)
    # (no copies of whole designs where every column is kept)
    Xk <- if (length(keep) == ncol(Xc)) Xc else Xc[, keep, drop = FALSE]
    g <- as.integer(strata)
    # the stratum means without row names (their expansion to n rows would copy them)
    mu <- rowsum(Xk, g, reorder = TRUE) / tabulate(g, nlevels(strata))
    dimnames(mu) <- NULL
    # Xk - mu[g, ], colSums() of its squares and of Xk's, in one compiled pass (no n x p
    # temporaries of the expanded means and of the squares)
    cc <- .Call(C_strata_centred_columns, if (is.double(Xk)) Xk else Xk + 0, mu, g)
    Xw <- cc$Xw
    ssw <- cc$ssw
    flat <- !(ssw > 1e-20 * cc$ss)
    cc <- Xk <- NULL
    aliased[keep[flat]] <- TRUE
    rest <- which(!flat)
    if (length(rest) > 1L) {
      Xr <- if (length(rest) == ncol(Xw)) Xw else Xw[, rest, drop = FALSE]
      Xw <- NULL
      len <- sqrt(ssw[rest])
      # The within-strata columns scaled to unit length have full rank when the least
      # eigenvalue of their correlations is clear of zero: no column then lies within
      # its square root (1e-3) of the others, far above the QR's 1e-7. The QR (on the
      # columns scaled in place) only otherwise, as find_aliased() does.
      low <- min(eigen(crossprod(Xr) / outer(len, len), symmetric = TRUE,
                       only.values = TRUE)$values)
      if (!(low > 1e-6)) {
        for (j in seq_along(rest)) Xr[, j] <- Xr[, j] / len[[j]]
        q <- qr(Xr, tol = 1e-7)
        if (q$rank < length(rest)) {
          aliased[keep[rest[q$pivot[seq.int(q$rank + 1L, length(rest))]]]] <- TRUE
        }
      }
    }
  }
  if (any(aliased)) {
    warning("covariate(s) ", paste(names(aliased)[aliased], collapse = ", "),
            " dropped: constant or collinear with other covariates", call. = FALSE)
  }
  aliased
}

# Quantities after one compiled fit: the unrescaled theta, the fitted hazards, the
# gradient in theta (for the active set), the log-likelihood and the smoothing
# statistics (the per-row pass split over `threads` threads; `keep_floor` as in
# velmora_control(smooth_keep_floor =)).
fit_post <- function(res, prob, basis, p, kappa, floor, threads = 1L, keep_floor = FALSE) {
  theta_c <- as.numeric(res$coef$Theta) / res$ploglik[2L]
  beta <- as.numeric(res$coef$Beta)
  cols <- basis$cols
  Rt <- as.vector(var_mult(prob$R, theta_c))
  if (!is.null(prob$type)) {
    # rows censored in an interval: the engine's last pass (engine_final_fit()) at the
    # estimate gives l, the gradient and a; each row's expected cumulative hazard
    ps <- res$pass
    loglik <- ps$loglik
    g <- ps$grad_theta
    a <- ps$risk_basis
    cumhaz <- interval_expected_cumhaz(prob, beta, theta_c, cols)
  } else if (!isTRUE(prob$compact) && is.double(prob$X)) {
    # one block of basis columns: every row's cumulative hazard, the log-likelihood
    # and the two basis sums in one compiled pass
    fr <- native_fitted_rows(prob$X, beta, prob$psi, prob$Psi, theta_c, prob$status,
                             prob$weights, threads)
    cumhaz <- fr$cumhaz
    loglik <- fr$loglik
    a <- fr$risk_basis
    g <- fr$event_basis - a - 2 * kappa * Rt
    fr <- NULL
  } else {
    eta <- drop(prob$X %*% beta)
    er <- exp(eta)
    cumhaz <- basis_apply(prob, prob$Psi, theta_c, cols) * er
    if (isTRUE(res$matrices$blocked) && res$ploglik[2L] == 1) {
      # many strata: the engine's last pass at this very point gave the
      # log-likelihood, sum_i w_i exp(eta_i) Psi_i and the penalized gradient
      loglik <- res$pass$loglik
      a <- res$pass$risk_basis
      g <- res$pass$grad_theta
    } else {
      he <- basis_apply(prob, prob$psi, theta_c, cols)[prob$ev]
      wt <- prob$weights
      ew <- if (is.null(wt)) 1 else wt[prob$ev]
      loglik <- sum(ew * log(he)) + sum(ew * eta[prob$ev]) -
        sum(if (is.null(wt)) cumhaz else wt * cumhaz)
      a <- basis_crossprod(prob, prob$Psi, if (is.null(wt)) er else wt * er, cols)
      u <- numeric(length(cumhaz))
      u[prob$ev] <- ew / he
      g <- basis_crossprod(prob, prob$psi, u, cols) - a - 2 * kappa * Rt
    }
    eta <- er <- NULL
  }
  active <- active_set(theta_c, g, a, cols, floor)
  stats_on <- function(free, held) {
    if (isTRUE(res$matrices$blocked)) {
      smooth_stats_blocks(res$matrices, theta_c, kappa, p, free, held)
    } else {
      smooth_stats(res$matrices$H, prob$R, theta_c, kappa, p, free,
                   M2 = res$matrices$M2, cols = cols, held = held)
    }
  }
  # the criterion over the free coefficients, or (keep_floor) over every coefficient,
  # those at the floor without their cross terms with beta (smoothing.R); the edf
  # counts the free ones, those at the floor being fixed there
  stats <- stats_on(!active, NULL)
  if (keep_floor && any(active)) {
    edf <- stats$edf
    stats <- stats_on(rep(TRUE, length(theta_c)), active)
    stats$edf <- edf
  }
  list(theta_centred = theta_c, active = active, loglik = loglik, g = g, a = a,
       ploglik = loglik - kappa * sum(theta_c * Rt), cumhaz = cumhaz, stats = stats)
}
