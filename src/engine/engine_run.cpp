// engine_run: the whole estimate. The start theta (knot spans of each block, so that
// the hazard is constant) is scaled per block to the exponential maximum likelihood,
// events over the expected count sum_i w_i exp(eta_i) Psi_i'theta. Then, with kappa
// fixed, theta is maximised on the reduced problem (unless the start is already good,
// reduced_start 0) and the joint Newton method runs once; otherwise kappa is chosen (see R/smoothing.R for the criterion): the root of
// the fixed-point residual F(rho) = log(kappa_new(e^rho)) - rho is found first on the
// reduced problem (a few plain updates, a bracket of growing steps, then Brent's
// root finder as R's uniroot runs it), then by secant steps in log kappa on all rows,
// each a warm-started joint solve, until the step is below smooth_tol, the criterion
// reaches its straight-line limit, or smooth_max_iter solves ran.
// Reads the data; writes res and the engine's arrays.
#include <cfloat>
#include <cmath>
#include <cstddef>

#include "engine/engine.h"

static const double kKappaLow = 1e-10, kKappaHigh = 1e8;
static const double kLimitExcess = 1e-3;

namespace {

// State of the residual on the reduced problem: the warm start of theta is carried
// from one evaluation to the next.
struct Residual {
  const EngineData* d;
  const EngineWork* w;
  const EngineControl* ctl;
  double* theta;
  double excess;
  double eval(double rho) {
    const double kappa = std::exp(rho);
    theta_given_beta(*d, *w, w->red_a, kappa, ctl->floor, theta);
    reduced_derivs(*d, *w, w->red_a, theta, kappa, w->red_g, w->red_T);
    active_set(*d, theta, w->red_g, w->red_a, ctl->floor, w->active);
    for (int j = 0; j < d->m; ++j) w->free_set[j] = !w->active[j];
    SmoothStats st =
        smooth_stats(*d, *w, 0, nullptr, nullptr, w->red_T, theta, kappa, w->free_set);
    excess = st.excess;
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
}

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
      if (d.e_src) expected += reduced_interval_expected(d, w, res.theta, s);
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

  bool have_prev = false;
  double prev_f = 0.0, prev_kappa = 0.0;
  for (;;) {
    const int status = joint_newton(d, w, ctl, kappa, res.n_eval > 0, res);
    if (status != ENGINE_OK) return status;
    res.n_eval += 1;
    active_set(d, res.theta, res.grad_theta, res.risk_basis, ctl.floor, w.active);
    for (int j = 0; j < m; ++j) w.free_set[j] = !w.active[j];
    SmoothStats st = smooth_stats(d, w, d.p, w.info_step + L.A, w.info_step + L.G,
                                  w.info_step + L.T, res.theta, kappa, w.free_set);
    res.edf = st.edf;
    const double f = std::log(st.kappa_new / kappa);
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
  res.kappa = kappa;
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
  row_pass(d, w, res.beta, res.theta, true, ctl.threads, w.info_cur);
  penalty_product(d, w, res.theta, w.r_theta);
  for (int j = 0; j < d.m; ++j) {
    res.grad_theta[j] =
        w.info_cur[L.gt + j] - w.info_cur[L.a + j] - 2.0 * ctl.kappa * w.r_theta[j];
    res.risk_basis[j] = w.info_cur[L.a + j];
  }
  res.loglik = w.info_cur[L.f];
  return ENGINE_OK;
}
