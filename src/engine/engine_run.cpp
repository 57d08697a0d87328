// engine_run: the whole estimate. The start theta (knot spans of each block, so that
// the hazard is constant) is scaled per block to the exponential maximum likelihood,
// events over the expected count sum_i w_i exp(eta_i) Psi_i'theta. Then, with kappa
// fixed, theta is maximised on the reduced problem (unless the start is already good,
// reduced_start 0) and the joint Newton method runs once; otherwise kappa is chosen
// (see R/smoothing.R for the criterion): the root of the fixed-point residual F(rho) =
// log(kappa_new(e^rho)) - rho is found first on the reduced problem (a few plain
// updates, a bracket of growing steps, then Brent's root finder as R's uniroot runs
// it), then by secant steps in log kappa on all rows, each a warm-started joint solve,
// until the step is below smooth_tol, the criterion reaches its straight-line limit,
// or smooth_max_iter solves ran. That is the maximiser of the criterion L; with a
// positive margin the search goes on towards less smoothing, to where L has fallen
// by the margin below its value there (margin_root below), again by warm-started
// joint solves. With a margin and at least 100 events the first solve on all rows is
// at the reduced problem's margin point instead, and it ends there when the two
// problems agree. With at least 2000 events the pass at that solve's start first
// predicts F where the solve is going (predicted_residual); when that already shows
// the two problems apart, one Newton step in log kappa from it gives the maximiser on
// all rows and the solve goes to the margin's point below that instead. Otherwise,
// when the solve shows them apart, the same step from F measured there and a second
// solve. A corrected solve ends the search when it predicts the same maximiser; if not,
// one more with the slope of F between the two points. The secant steps on all rows
// remain where these steps do not apply: a margin's point farther than kCorrectDist
// from the maximiser, or a point of the reduced problem's finer bracket where the
// problem on all rows holds other coefficients at the floor (same_held below).
// Reads the data; writes res and the engine's arrays.
#include <cfloat>
#include <cmath>
#include <cstddef>

#include "engine/engine.h"

static const double kKappaLow = 1e-10, kKappaHigh = 1e8;
static const double kLimitExcess = 1e-3;
// the largest move of beta (in standard errors) over the margin's stretch of log kappa
// for which the reduced problem is taken to stand for the one on all rows
static const double kDriftTol = 0.1;
// and the fewest events for trying that: with fewer the reduced problem's criterion,
// with beta held, can differ from the one on all rows even where F agrees at one point
// (and the joint solves are cheap)
static const double kShortcutEvents = 100.0;
// and the largest shift in log kappa between the residuals F of the two problems there
// (a shift of 0.05 moves L at the margin's point by about a tenth of the margin)
static const double kShortcutShift = 0.05;
// and the fewest events for correcting the reduced problem's margin point from the
// first solve on all rows instead of searching on all rows again: there a joint solve
// costs more than the whole search on the reduced problem, and the margin (0.5 x 100 /
// events by default, 0.025 at 2000) is finer than the criterion's fixed point resolves;
// on fewer events the search on all rows is cheap and measures the criterion itself
static const double kCorrectEvents = 2000.0;
// and the longest distance in log kappa from the maximiser to the margin's point for
// that: beyond it the criterion is too flat for the curvature of the fixed point to
// place the point (the criterion on all rows then need not even peak at F's root), and
// the search on all rows measures it
static const double kCorrectDist = 0.25;
// The shortest bracket of the margin's search in log kappa on all rows (and on the
// reduced problem first), and on the reduced problem when that one closed before
// reaching the margin's point.
static const double kBracket = 0.05, kFineBracket = 0.005;
// After a corrected second solve, the largest difference in log kappa between the
// maximiser predicted from the first solve and from the second for which the second
// is taken (otherwise a third solve, with the slope of F between the two).
static const double kRootAgree = 0.05;
// The shift of F between the two problems, in units of the shortcut's, that the pass at
// the start of the first solve must show for the search to correct before that solve
static const double kPreShift = 1.25;

namespace {

// State of the residual on the reduced problem: the warm start of theta is carried
// from one evaluation to the next.
struct Residual {
  const EngineData* d;
  const EngineWork* w;
  const EngineControl* ctl;
  double* theta;
  double excess;
  double crit;  // the criterion L of the reduced problem at the last evaluation
  double eval(double rho) {
    const double kappa = std::exp(rho);
    if (!theta_given_beta(*d, *w, w->red_a, kappa, ctl->floor, theta))
      reduced_derivs(*d, *w, w->red_a, theta, kappa, false, w->red_g, w->red_T);
    active_set(*d, theta, w->red_g, w->red_a, ctl->floor, w->active);
    for (int j = 0; j < d->m; ++j) w->free_set[j] = ctl->keep_floor || !w->active[j];
    SmoothStats st = smooth_stats(*d, *w, 0, nullptr, nullptr, w->red_T, theta, kappa,
                                  w->free_set, nullptr);
    excess = st.excess;
    crit = reduced_value(*d, *w, w->red_a, theta, kappa) + st.laplace_part;
    if (ctl->poll_interrupt) ctl->poll_interrupt();
    return std::log(st.kappa_new) - rho;
  }
  // as R's uniroot sees it: minus infinity becomes the most negative number, any
  // other value that is not finite the largest one
  double eval_root(double rho) {
    const double v = eval(rho);
    if (v == -INFINITY) return -DBL_MAX;
    if (!std::isfinite(v)) return DBL_MAX;
    return v;
  }
  bool at_limit(double f) const {
    return f > 0 && excess < kLimitExcess;
  }
};

inline double clamp(double x, double lo, double hi) {
  return x < lo ? lo : (x > hi ? hi : x);
}

inline int sign(double x) {
  return (x > 0) - (x < 0);
}

// Brent's root finder on [ax, bx] with f(ax) = fa, f(bx) = fb of opposite signs, in
// the form of R's uniroot (tolerance tol, at most maxit iterations).
void zeroin(Residual& res, double ax, double bx, double fa, double fb, double tol,
            int maxit, double* root) {
  double a = ax, b = bx, c = a, fc = fa;
  if (fa == 0.0) {
    *root = a;
    return;
  }
  if (fb == 0.0) {
    *root = b;
    return;
  }
  ++maxit;
  while (maxit--) {
    const double prev_step = b - a;
    if (std::fabs(fc) < std::fabs(fb)) {
      a = b;
      b = c;
      c = a;
      fa = fb;
      fb = fc;
      fc = fa;
    }
    const double tol_act = 2 * DBL_EPSILON * std::fabs(b) + tol / 2;
    double new_step = (c - b) / 2;
    if (std::fabs(new_step) <= tol_act || fb == 0.0) {
      *root = b;
      return;
    }
    if (std::fabs(prev_step) >= tol_act && std::fabs(fa) > std::fabs(fb)) {
      double t1, cb, t2, p, q;
      cb = c - b;
      if (a == c) {
        t1 = fb / fa;
        p = cb * t1;
        q = 1.0 - t1;
      } else {
        q = fa / fc;
        t1 = fb / fc;
        t2 = fb / fa;
        p = t2 * (cb * q * (q - t1) - (b - a) * (t1 - 1.0));
        q = (q - 1.0) * (t1 - 1.0) * (t2 - 1.0);
      }
      if (p > 0.0)
        q = -q;
      else
        p = -p;
      if (p < (0.75 * cb * q - std::fabs(tol_act * q) / 2) &&
          p < std::fabs(prev_step * q / 2))
        new_step = p / q;
    }
    if (std::fabs(new_step) < tol_act) new_step = new_step > 0.0 ? tol_act : -tol_act;
    a = b;
    fa = fb;
    b += new_step;
    fb = res.eval_root(b);
    if ((fb > 0 && fc > 0) || (fb < 0 && fc < 0)) {
      c = a;
      fc = fa;
    }
  }
  *root = b;
}

// The search on the reduced problem from kappa = 1. Leaves its theta in `theta` and
// returns kappa; *slope is dF/drho at the root, *limit the straight-line limit.
double select_kappa_reduced(Residual& res, double tol, double* slope, int* limit) {
  const double lo_b = std::log(kKappaLow), hi_b = std::log(kKappaHigh);
  double rho = 0.0, root;
  bool lim = false;
  for (int it = 0; it < 5; ++it) {
    const double f = res.eval(rho);
    if (res.at_limit(f)) {
      lim = true;
      break;
    }
    rho = clamp(rho + f, lo_b, hi_b);
    if (std::fabs(f) < tol) break;
  }
  if (lim) {
    root = rho;
  } else {
    const double f = res.eval(rho);
    lim = res.at_limit(f);
    double a = rho, fa = f, b = rho, fb = f;
    double step = f > 0 ? 0.5 : -0.5;
    while (!lim && sign(fb) == sign(fa) && fa != 0) {
      a = b;
      fa = fb;
      b = clamp(b + step, lo_b, hi_b);
      if (b == a) break;
      fb = res.eval(b);
      lim = res.at_limit(fb);
      step = step * 2;
    }
    if (lim) {
      root = b;
    } else if (fa == 0) {
      root = a;
    } else if (sign(fb) == sign(fa)) {
      root = b;  // no root inside the bounds: kappa at the bound
    } else {
      // F can jump where a coefficient joins or leaves the floor; the root finder then
      // still ends at the jump, which is where the update changes direction.
      const double lo = a < b ? a : b, hi = a < b ? b : a;
      const double flo = lo == a ? fa : fb, fhi = lo == a ? fb : fa;
      if (std::isnan(flo) || std::isnan(fhi))
        root = (lo + hi) / 2;
      else
        zeroin(res, lo, hi, flo, fhi, tol, 1000, &root);
    }
  }
  res.eval(root);
  const double h = 1e-3;
  *slope = (res.eval(root + h) - res.eval(root - h)) / (2 * h);
  theta_given_beta(*res.d, *res.w, res.w->red_a, std::exp(root), res.ctl->floor,
                   res.theta);
  *limit = lim;
  return std::exp(root);
}

// Next log kappa on all rows: a secant step on F, or the plain update when the slope
// is not negative (no stable root in sight); at most 2 either way.
double kappa_step(double f, double slope) {
  const double step = (std::isfinite(slope) && slope < 0) ? -f / slope : f;
  return clamp(step, -2.0, 2.0);
}

// The counters and statistics of a result before a run.
void clear_counts(EngineResult& res) {
  res.limit = 0;
  res.n_eval = 0;
  res.iter = 0;
  res.flags = 0;
  res.edf = NAN;
  res.laplace = NAN;
  res.laplace_max = NAN;
  res.kappa_max = NAN;
}

// The joint estimate at kappa (warm-started from res) and its smoothing statistics:
// the criterion L = l - kappa theta'R theta + laplace_part into *L, its slope in log
// kappa, dL/drho = kappa pen (kappa_new / kappa - 1), into *dL (the part through the
// information neglected, as in the fixed point), F = log(kappa_new / kappa) into *F.
int solve_at(const EngineData& d,
             const EngineWork& w,
             const EngineControl& ctl,
             double kappa,
             EngineResult& res,
             SmoothStats* st,
             double* L,
             double* dL,
             double* F) {
  const PassLayout& lay = w.lay;
  const int status = joint_newton(d, w, ctl, kappa, res.n_eval > 0, res);
  if (status != ENGINE_OK) return status;
  res.n_eval += 1;
  active_set(d, res.theta, res.grad_theta, res.risk_basis, ctl.floor, w.active);
  // the coefficients at the floor: left out of the criterion, or kept without their
  // cross terms with beta (R/smoothing.R)
  for (int j = 0; j < d.m; ++j) w.free_set[j] = ctl.keep_floor || !w.active[j];
  *st = smooth_stats(d, w, d.p, w.info_step + lay.A, w.info_step + lay.G,
                     w.info_step + lay.T, res.theta, kappa, w.free_set,
                     ctl.keep_floor ? w.active : nullptr);
  res.edf = st->edf;
  *L = res.loglik - kappa * st->pen + st->laplace_part;
  *F = std::log(st->kappa_new / kappa);
  *dL = kappa * st->pen * (st->kappa_new / kappa - 1.0);
  return ENGINE_OK;
}

// The search below the maximiser rho0 = log kappa0 of a criterion L (value L0 there)
// for the rho where L = L0 - margin, on the side of less smoothing. ev(rho, &L)
// evaluates L (returning an EngineStatus). The first trial is rho0 - s1; while no point
// below the target is known, each next distance from rho0 follows from L being close
// to a parabola with its vertex at rho0 (L0 - L = c (rho0 - rho)^2 / 2), at least 1.25
// and at most 4 times the last one; inside a bracket, interpolation in the squared
// distance. Stops when L is within tol_L of the target, the bracket is shorter than
// min_width, rho reaches lo_b or max_eval evaluations ran. Returns in *out the point
// closest to the target on its upper side (or within tol_L of it), *last the point
// evaluated last.
template <class Eval>
int margin_root(Eval& ev, double rho0, double L0, double margin, double s1, double tol_L,
                int max_eval, double lo_b, double min_width, double* out, double* last) {
  const double target = L0 - margin;
  double hi = rho0, g_hi = margin;  // L - target >= 0 at hi
  double lo = NAN, g_lo = NAN;      // and < 0 at lo, once known
  double rho = clamp(rho0 - s1, lo_b, rho0);
  *last = rho0;
  *out = rho0;
  for (int it = 0; it < max_eval && rho < hi; ++it) {
    double L;
    const int status = ev(rho, &L);
    if (status != ENGINE_OK) return status;
    *last = rho;
    const double g = L - target;
    if (std::fabs(g) <= tol_L) {
      *out = rho;
      return ENGINE_OK;
    }
    if (g > 0) {
      hi = rho;
      g_hi = g;
    } else {
      lo = rho;
      g_lo = g;
    }
    const double dist = rho0 - rho;
    if (std::isnan(lo)) {
      if (rho <= lo_b) break;  // the bound: no less smoothing to take
      const double drop = L0 - L;
      const double next = drop > 0 ? dist * std::sqrt(margin / drop) : 4.0 * dist;
      rho = clamp(rho0 - clamp(next, 1.25 * dist, 4.0 * dist), lo_b, rho0);
    } else {
      if (hi - lo < min_width) break;
      const double a = (rho0 - hi) * (rho0 - hi), b = (rho0 - lo) * (rho0 - lo);
      const double width = hi - lo;
      rho = clamp(rho0 - std::sqrt(a + (b - a) * g_hi / (g_hi - g_lo)), lo + 0.1 * width,
                  hi - 0.1 * width);
    }
  }
  *out = hi;
  return ENGINE_OK;
}

// The number of coefficients held at the floor (marked in the active set).
int count_held(int m, const int* active) {
  int n = 0;
  for (int j = 0; j < m; ++j) n += active[j] != 0;
  return n;
}

// A search ending at the joint solve just run (whose estimate res holds): kappa there,
// the maximiser kappa_max, the criterion L there and at the maximiser.
void settle(EngineResult& res, int limit, double kappa, double kappa_max, double L,
            double L_max) {
  res.limit = limit;
  res.kappa = kappa;
  res.kappa_max = kappa_max;
  res.laplace = L;
  res.laplace_max = L_max;
}

// The largest shift between the residuals F of the reduced problem and of the one on
// all rows at the same kappa for which the shortcut is taken: kShortcutShift in log
// kappa, through the slope of F where it is negative.
double shift_tol(double slope) {
  return kShortcutShift * ((std::isfinite(slope) && slope < 0) ? -slope : 1.0);
}

// The root of F by one Newton step from rho (F = f there, slope dF/drho) into *root;
// false where the slope is not negative or the step is longer than 2 (too far for a
// slope taken elsewhere).
bool newton_root(double rho, double f, double slope, double* root) {
  *root = rho - f / slope;
  return std::isfinite(slope) && slope < 0 && std::isfinite(*root) &&
         std::fabs(*root - rho) <= 2.0;
}

// F = log(kappa_new / kappa) on all rows where the first joint solve at kappa is going,
// from the pass at its start (res.beta, res.theta, left in info_cur with cur_point and
// cur_valid set, so that the solve reuses it: the pass does not depend on kappa): the
// excess degrees of freedom r - trace there (into *excess; its active set stays in
// w.active), the penalty theta'R theta at theta one Newton step from there. Writes the
// engine's step and statistics arrays.
double predicted_residual(const EngineData& d,
                          const EngineWork& w,
                          const EngineControl& ctl,
                          double kappa,
                          EngineResult& res,
                          double* excess) {
  const int m = d.m, p = d.p;
  const PassLayout& L = w.lay;
  for (int j = 0; j < m; ++j) res.theta[j] = res.theta[j] < ctl.floor ? ctl.floor : res.theta[j];
  row_pass(d, w, res.beta, res.theta, true, ctl.threads, w.info_cur);
  for (int j = 0; j < p; ++j) w.cur_point[j] = res.beta[j];
  for (int j = 0; j < m; ++j) w.cur_point[p + j] = res.theta[j];
  w.cur_valid[0] = 1;
  penalty_product(d, w, res.theta, w.r_theta);
  theta_gradient(d, L, w.info_cur, kappa, w.r_theta, w.grad_t);
  active_set(d, res.theta, w.grad_t, w.info_cur + L.a, ctl.floor, w.active);
  for (int j = 0; j < m; ++j) w.free_set[j] = ctl.keep_floor || !w.active[j];
  const SmoothStats sp = smooth_stats(d, w, p, w.info_cur + L.A, w.info_cur + L.G,
                                      w.info_cur + L.T, res.theta, kappa, w.free_set,
                                      ctl.keep_floor ? w.active : nullptr);
  *excess = sp.excess;
  // the step as the solve's first one takes it (the same free set)
  for (int j = 0; j < m; ++j)
    w.free_set[j] = res.theta[j] > ctl.floor * (1 + 1e-8) || w.grad_t[j] > 0;
  for (int j = 0; j < p; ++j) w.grad_all[j] = w.info_cur[L.gb + j];
  for (int j = 0; j < m; ++j) w.grad_all[p + j] = w.grad_t[j];
  newton_step(d, w, p, w.info_cur + L.A, w.info_cur + L.G, w.info_cur + L.T, kappa,
              w.free_set, w.grad_all, w.dir);
  for (int j = 0; j < m; ++j) {
    const double v = res.theta[j] + w.dir[p + j];
    w.theta_c[j] = v < ctl.floor ? ctl.floor : v;
  }
  const double pen = penalty_product(d, w, w.theta_c, w.r_theta);
  return std::log((sp.excess > 1e-8 ? sp.excess : 1e-8) / (2.0 * pen) / kappa);
}

// The coefficients held at the floor on all rows at (beta, theta) and kappa, from one
// pass there (into info_new; the active set into w.active, R theta into red_cand).
int held_at(const EngineData& d,
            const EngineWork& w,
            const EngineControl& ctl,
            const double* beta,
            const double* theta,
            double kappa) {
  const PassLayout& L = w.lay;
  score_pass(d, w, beta, theta, ctl.threads, w.info_new);
  penalty_product(d, w, theta, w.red_cand);
  theta_gradient(d, L, w.info_new, kappa, w.red_cand, w.red_dir);
  active_set(d, theta, w.red_dir, w.info_new + L.a, ctl.floor, w.active);
  return count_held(d.m, w.active);
}

// The distance in log kappa below the maximiser at which the criterion has fallen by
// the margin, L0 - L = c (rho0 - rho)^2 / 2 with the curvature c = -(excess / 2)
// dF/drho of the fixed point (kappa pen = excess / 2 at its root), from the excess of
// a solve on all rows and a slope of F; `fallback` where that curvature is not
// positive.
double margin_distance(double margin, double excess, double slope, double fallback) {
  const double c = -0.5 * excess * slope;
  return (std::isfinite(c) && c > 0) ? std::sqrt(2.0 * margin / c) : fallback;
}

// The criterion of the reduced problem at rho (theta warm-started in rs).
struct ReducedCrit {
  Residual* rs;
  double last_F;  // the residual F at the last evaluation
  int operator()(double rho, double* L) {
    last_F = rs->eval(rho);
    *L = rs->crit;
    return ENGINE_OK;
  }
};

// The criterion of the joint estimate at rho on all rows (warm-started from res).
struct JointCrit {
  const EngineData* d;
  const EngineWork* w;
  const EngineControl* ctl;
  EngineResult* res;
  double last_L;
  int operator()(double rho, double* L) {
    SmoothStats st;
    double dL, F;
    const int status = solve_at(*d, *w, *ctl, std::exp(rho), *res, &st, L, &dL, &F);
    last_L = *L;
    return status;
  }
};

}  // namespace

int engine_run(const EngineData& d,
               const EngineWork& w,
               const EngineControl& ctl,
               EngineResult& res) {
  const int m = d.m;
  const PassLayout& L = w.lay;
  clear_counts(res);
  if (!penalty_eigen(d, w)) return ENGINE_LAPACK_FAILED;
  gather_reduced(d, w);
  basis_spans(d, w, ctl.threads);

  // a at the start beta (it does not depend on theta), and exp(eta) there of the
  // interval rows of the reduced problem
  w.cur_valid[0] = 0;
  risk_pass(d, w, res.beta, res.theta, ctl.threads, w.info_cur);
  for (int j = 0; j < m; ++j) w.red_a[j] = w.info_cur[L.a + j];
  reduced_risk(d, w, res.beta);
  if (ctl.scale_start) {
    for (int s = 0; s < d.nstrata; ++s) {
      double events = 0.0, expected = 0.0;
      for (int g = 0; g < d.ng; ++g)
        if (d.e_stratum[g] == s) events += d.e_cnt[g];
      for (int j = d.col_start[s]; j < d.col_start[s + 1]; ++j)
        expected += w.red_a[j] * res.theta[j];
      // the events expected inside the intervals (exact and right-censored data: none)
      if (d.e_src || d.e_u) expected += reduced_interval_expected(d, w, res.theta, s);
      for (int j = d.col_start[s]; j < d.col_start[s + 1]; ++j)
        res.theta[j] = res.theta[j] * events / expected;
    }
  }

  if (!ctl.search) {
    res.kappa = ctl.kappa;
    if (ctl.reduced_start) theta_given_beta(d, w, w.red_a, ctl.kappa, ctl.floor, res.theta);
    return joint_newton(d, w, ctl, ctl.kappa, false, res);
  }

  Residual rs;
  rs.d = &d;
  rs.w = &w;
  rs.ctl = &ctl;
  rs.theta = w.red_last;
  rs.excess = INFINITY;
  for (int j = 0; j < m; ++j) w.red_last[j] = res.theta[j];
  double slope;
  int limit = 0;
  double kappa = select_kappa_reduced(rs, ctl.root_tol, &slope, &limit);
  for (int j = 0; j < m; ++j) res.theta[j] = w.red_last[j];
  for (int j = 0; j < m; ++j) w.red_root[j] = w.red_last[j];
  for (int j = 0; j < d.p; ++j) w.beta_start[j] = res.beta[j];
  double events = 0.0;
  for (int g = 0; g < d.ng; ++g) events += d.e_cnt[g];
  const double lo_b = std::log(kKappaLow), rho_red = std::log(kappa);
  // With a margin, its point on the reduced problem first (cheap): where the reduced
  // criterion has fallen by the margin below its maximiser. The search on all rows then
  // starts there, and ends there when the residual F on all rows is that of the
  // reduced problem (both searches would then find the same points, as the search
  // without a margin ends at the reduced root when F vanishes there on all rows).
  double dist_red = NAN, f_red = NAN, drop_red = NAN;
  bool start_low = false;
  // the point from the finer bracket, and the reduced problem's coefficients held at
  // the floor there
  bool refined = false;
  int red_held = -1;
  if (ctl.margin > 0) {
    rs.eval(rho_red);
    const double L_red = rs.crit;
    if (std::isfinite(L_red)) {
      // first trial from the curvature at the root, -d2L/drho2 = -(excess / 2) dF/drho
      // (kappa pen = excess / 2 there), where it is known
      const double s1 = !limit ? margin_distance(ctl.margin, rs.excess, slope, 1.0) : 1.0;
      ReducedCrit rc = {&rs, NAN};
      double out = rho_red, last = rho_red;
      margin_root(rc, rho_red, L_red, ctl.margin, clamp(s1, 0.05, 8.0), 0.05 * ctl.margin,
                  40, lo_b, kBracket, &out, &last);
      if (!(last == out && out < rho_red) && events >= kCorrectEvents) {
        // the bracket closed before L came within the tolerance of the target (a margin
        // point closer to the maximiser than the bracket's width, as at large n): the
        // reduced evaluations are cheap, so again with a finer bracket, taken only where
        // it ends within the tolerance (not where L jumps across the target, as where a
        // coefficient joins or leaves the floor)
        margin_root(rc, rho_red, L_red, ctl.margin, clamp(s1, 0.005, 8.0),
                    0.05 * ctl.margin, 40, lo_b, kFineBracket, &out, &last);
        if (!(std::fabs(L_red - rs.crit - ctl.margin) <= 0.05 * ctl.margin)) last = NAN;
        refined = true;
      }
      // rs.theta is at the last point evaluated: the start on all rows when accepted
      if (last == out && out < rho_red) {
        dist_red = rho_red - out;
        f_red = rc.last_F;
        drop_red = L_red - rs.crit;
        start_low = events >= kShortcutEvents;
        red_held = count_held(m, w.active);
        if (start_low) {
          for (int j = 0; j < m; ++j) res.theta[j] = w.red_last[j];
          kappa = std::exp(out);
        }
      }
    }
  }

  bool have_prev = false, corrected = false, third = false;
  double prev_f = 0.0, prev_kappa = 0.0;
  double corr_rho0 = NAN, corr_rho1 = NAN, corr_f1 = NAN;
  // The search on all rows from the reduced root, as without a margin (where F has
  // several roots, the same one), and the margin from there.
  auto restart = [&]() {
    corrected = third = false;
    kappa = std::exp(rho_red);
    for (int j = 0; j < m; ++j) res.theta[j] = w.red_root[j];
    for (int j = 0; j < d.p; ++j) res.beta[j] = w.beta_start[j];
  };
  // A point from the finer bracket stands for the reduced problem's only where the
  // solve there holds as many coefficients at the floor: otherwise the criterion on all
  // rows may jump between the two points (a coefficient joining the floor), which F
  // does not show, and the search on all rows measures it.
  // Where the counts differ, the problem on all rows at the reduced root (theta there,
  // beta of the solve) decides: the same count there as at the solve, no jump.
  auto same_held = [&]() {
    if (!refined) return true;
    const int held = count_held(m, w.active);
    return held == red_held ||
           held_at(d, w, ctl, res.beta, w.red_root, std::exp(rho_red)) == held;
  };
  // the solve after which the corrected point is checked (the second, or the first
  // when the pass at the start already shows the two problems apart)
  int corr_check = 2;
  if (start_low && events >= kCorrectEvents) {
    double excess_pre;
    const double f_pre = predicted_residual(d, w, ctl, kappa, res, &excess_pre);
    const double rho1 = std::log(kappa);
    double rho0;
    const double dist = margin_distance(ctl.margin, excess_pre, slope, dist_red);
    if (!same_held()) {
      // already at the start: no solve at the point from the finer bracket
      restart();
      start_low = false;
    } else if (std::fabs(f_pre - f_red) > kPreShift * shift_tol(slope) && !limit &&
        dist <= kCorrectDist && newton_root(rho1, f_pre, slope, &rho0)) {
      corrected = true;
      corr_check = 1;
      corr_rho0 = rho0;
      corr_rho1 = rho1;
      corr_f1 = f_pre;
      kappa = clamp(std::exp(rho0 - dist), kKappaLow, kKappaHigh);
    }
  }
  SmoothStats st;
  double crit = NAN, dcrit, f;
  for (;;) {
    const int status = solve_at(d, w, ctl, kappa, res, &st, &crit, &dcrit, &f);
    if (status != ENGINE_OK) return status;
    if (res.n_eval == 1 && start_low && !corrected) {
      // the reduced problem holds beta at its start: it stands for the problem on all
      // rows over the stretch from its maximiser down to this point only when beta
      // hardly moves with kappa there
      const double drift = beta_drift(d, w, d.p, kappa, w.free_set) * dist_red;
      if (!same_held()) {
        restart();
        continue;
      }
      if (std::fabs(f - f_red) < shift_tol(slope) && drift < kDriftTol) {
        settle(res, limit, kappa, std::exp(rho_red), crit, crit + drop_red);
        return ENGINE_OK;
      }
      // otherwise the maximiser on all rows by one Newton step in log kappa from here
      // (F as measured on all rows, its slope from the reduced problem), and the
      // margin's point below it from the curvature that slope and the excess on all
      // rows give: one more solve, warm-started from this one
      const double rho1 = std::log(kappa);
      const double dist = margin_distance(ctl.margin, st.excess, slope, dist_red);
      double rho0;
      if (events >= kCorrectEvents && !limit && dist <= kCorrectDist &&
          newton_root(rho1, f, slope, &rho0)) {
        corrected = true;
        corr_rho0 = rho0;
        corr_rho1 = rho1;
        corr_f1 = f;
        kappa = clamp(std::exp(rho0 - dist), kKappaLow, kKappaHigh);
        continue;
      }
      // or, where that step is out of reach, the search on all rows
      restart();
      continue;
    }
    if (corrected && res.n_eval == corr_check) {
      // the maximiser again by the same step from the second point: where the two
      // agree, F on all rows has the reduced problem's slope over the stretch between
      // them, and the second point is the margin's
      const double rho2 = std::log(kappa), root2 = rho2 - f / slope;
      if (!same_held()) {
        restart();
        continue;
      }
      if (std::fabs(root2 - corr_rho0) <= kRootAgree) {
        settle(res, 0, kappa, std::exp(corr_rho0), crit, crit + ctl.margin);
        return ENGINE_OK;
      }
      // otherwise the step again with the slope of F between the two points, and the
      // margin's distance from that slope: a third solve (the last), where the slope is
      // negative
      double s12 = (f - corr_f1) / (rho2 - corr_rho1);
      // after a correction from the pass at the start, F there is the one-step
      // prediction, not a solve's: where the slope it gives is far from the reduced
      // problem's, the reduced one
      if (corr_check == 1 && !(s12 / slope >= 0.5 && s12 / slope <= 2.0)) s12 = slope;
      const double dist = margin_distance(ctl.margin, st.excess, s12, dist_red);
      double root3;
      if (dist <= kCorrectDist && newton_root(rho2, f, s12, &root3)) {
        corr_rho0 = root3;
        third = true;
        kappa = clamp(std::exp(root3 - dist), kKappaLow, kKappaHigh);
        continue;
      }
      // or secant steps from the two points, and the margin on all rows
      have_prev = true;
      prev_f = corr_f1;
      prev_kappa = std::exp(corr_rho1);
    }
    if (third && !same_held()) {
      restart();
      continue;
    }
    if (third) {
      settle(res, 0, kappa, std::exp(corr_rho0), crit, crit + ctl.margin);
      return ENGINE_OK;
    }
    res.limit = f > 0 && st.excess < kLimitExcess;
    if (have_prev && f != prev_f)
      slope = (f - prev_f) / (std::log(kappa) - std::log(prev_kappa));
    const double step = kappa_step(f, slope);
    const double new_kappa = clamp(kappa * std::exp(step), kKappaLow, kKappaHigh);
    if (res.limit || std::fabs(step) < ctl.smooth_tol || res.n_eval >= ctl.smooth_max_iter ||
        new_kappa == kappa)
      break;
    have_prev = true;
    prev_f = f;
    prev_kappa = kappa;
    kappa = new_kappa;
  }
  res.kappa_max = kappa;
  res.laplace_max = crit;
  res.kappa = kappa;
  res.laplace = crit;
  if (ctl.margin > 0 && std::isfinite(crit)) {
    // the first trial at the reduced problem's distance, else from the curvature of
    // the secant steps when they ran to an interior root, else one unit of log kappa
    const double s1 = std::isfinite(dist_red) ? dist_red
                      : (!res.limit && have_prev)
                          ? margin_distance(ctl.margin, st.excess, slope, 1.0) : 1.0;
    JointCrit jc = {&d, &w, &ctl, &res, crit};
    double out = rho_red, last = rho_red;
    const double rho0 = std::log(kappa);
    int status = margin_root(jc, rho0, crit, ctl.margin, clamp(s1, 0.05, 8.0),
                             0.1 * ctl.margin, ctl.smooth_max_iter, lo_b, kBracket, &out,
                             &last);
    if (status != ENGINE_OK) return status;
    if (last != out) {
      double L;
      status = jc(out, &L);
      if (status != ENGINE_OK) return status;
    }
    res.kappa = std::exp(out);
    res.laplace = jc.last_L;
  }
  return ENGINE_OK;
}

int engine_evaluate(const EngineData& d,
                    const EngineWork& w,
                    const EngineControl& ctl,
                    EngineResult& res) {
  const PassLayout& L = w.lay;
  clear_counts(res);
  res.kappa = ctl.kappa;
  basis_spans(d, w, ctl.threads);
  w.cur_valid[0] = 0;
  row_pass(d, w, res.beta, res.theta, true, ctl.threads, w.info_cur);
  penalty_product(d, w, res.theta, w.r_theta);
  theta_gradient(d, L, w.info_cur, ctl.kappa, w.r_theta, res.grad_theta);
  for (int j = 0; j < d.m; ++j) res.risk_basis[j] = w.info_cur[L.a + j];
  res.loglik = w.info_cur[L.f];
  return ENGINE_OK;
}
