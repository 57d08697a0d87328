// The reduced problem for theta at fixed beta, used to start the search for kappa:
//   f(theta) = sum_g c_g log(E_g'theta) - a'theta - kappa theta'R theta,
// E_g the basis at the event times (or at the mean time of a group of c_g events),
// a = sum_i w_i exp(eta_i) Psi_i. It is concave in theta and maximised under theta >=
// floor by a projected Newton method (theta_given_beta). reduced_value returns f (minus
// infinity when a hazard is not positive), reduced_derivs its gradient and the blocks
// of its curvature T_s = sum_{g in s} c_g E_g E_g' / (E_g'theta)^2.
// Read the reduced rows of d and a; write red_h, red_T, red_g, red_cand, red_dir,
// free_set and, through newton_step, its arrays.
#include <cmath>
#include <cstddef>

#include "engine/engine.h"

typedef std::ptrdiff_t idx_t;

static inline double e_at(const EngineData& d, int g, int c) {
  const idx_t row = d.e_rows ? d.e_rows[g] : g;
  return d.E[row + static_cast<idx_t>(c) * d.lde];
}

// h_g = E_g'theta into h; returns false when one is not positive.
static bool reduced_hazard(const EngineData& d, const double* theta, double* h) {
  bool ok = true;
  for (int g = 0; g < d.ng; ++g) {
    const int s = d.e_stratum[g];
    const int cs = d.col_start[s], ms = d.col_start[s + 1] - cs;
    double v = 0.0;
    for (int c = 0; c < ms; ++c) v += e_at(d, g, c) * theta[cs + c];
    h[g] = v;
    if (!(v > 0.0)) ok = false;
  }
  return ok;
}

double reduced_value(const EngineData& d,
                     const EngineWork& w,
                     const double* a,
                     const double* theta,
                     double kappa) {
  if (!reduced_hazard(d, theta, w.red_h)) return -INFINITY;
  double l = 0.0, at = 0.0;
  for (int g = 0; g < d.ng; ++g) l += d.e_cnt[g] * std::log(w.red_h[g]);
  for (int j = 0; j < d.m; ++j) at += a[j] * theta[j];
  return l - at - kappa * penalty_product(d, w, theta, w.r_theta);
}

void reduced_derivs(const EngineData& d,
                    const EngineWork& w,
                    const double* a,
                    const double* theta,
                    double kappa,
                    double* g,
                    double* T) {
  const int k = d.k;
  reduced_hazard(d, theta, w.red_h);
  penalty_product(d, w, theta, w.r_theta);
  for (int j = 0; j < d.m; ++j) g[j] = 0.0;
  const idx_t tl = static_cast<idx_t>(d.nstrata) * k * k;
  for (idx_t e = 0; e < tl; ++e) T[e] = 0.0;
  for (int r = 0; r < d.ng; ++r) {
    const int s = d.e_stratum[r];
    const int cs = d.col_start[s], ms = d.col_start[s + 1] - cs;
    const double q = d.e_cnt[r] / w.red_h[r];
    const double t = std::sqrt(d.e_cnt[r]) / w.red_h[r];
    double* Ts = T + static_cast<idx_t>(s) * k * k;
    for (int c = 0; c < ms; ++c) {
      const double ec = e_at(d, r, c);
      g[cs + c] += ec * q;
      const double sc = ec * t;
      for (int e = c; e < ms; ++e) Ts[c + e * k] += sc * (e_at(d, r, e) * t);
    }
  }
  for (int s = 0; s < d.nstrata; ++s) {
    double* Ts = T + static_cast<idx_t>(s) * k * k;
    for (int e = 0; e < k; ++e)
      for (int c = 0; c < e; ++c) Ts[e + c * k] = Ts[c + e * k];
  }
  for (int j = 0; j < d.m; ++j) g[j] = g[j] - a[j] - 2.0 * kappa * w.r_theta[j];
}

static inline double floored(double floor, double v) {
  return v < floor ? floor : v;
}

void theta_given_beta(const EngineData& d,
                      const EngineWork& w,
                      const double* a,
                      double kappa,
                      double floor,
                      double* theta) {
  const int m = d.m;
  const int max_iter = 100;
  const double tol = 1e-10;
  for (int j = 0; j < m; ++j) theta[j] = floored(floor, theta[j]);
  double f = reduced_value(d, w, a, theta, kappa);
  for (int it = 0; it < max_iter; ++it) {
    reduced_derivs(d, w, a, theta, kappa, w.red_g, w.red_T);
    bool any = false;
    for (int j = 0; j < m; ++j) {
      w.free_set[j] = theta[j] > floor * (1 + 1e-8) || w.red_g[j] > 0;
      any = any || w.free_set[j];
    }
    if (!any) break;
    newton_step(d, w, 0, nullptr, nullptr, w.red_T, kappa, w.free_set, w.red_g, w.red_dir);
    double t = 1.0, fc;
    for (;;) {
      for (int j = 0; j < m; ++j) w.red_cand[j] = floored(floor, theta[j] + t * w.red_dir[j]);
      fc = reduced_value(d, w, a, w.red_cand, kappa);
      if (std::isfinite(fc) && fc >= f - 1e-12 * std::fabs(f)) break;
      t = t / 2;
      if (t < 1e-10) {
        for (int j = 0; j < m; ++j) w.red_cand[j] = theta[j];
        fc = f;
        break;
      }
    }
    double change = 0.0, big = 1.0;
    for (int j = 0; j < m; ++j) {
      const double c = std::fabs(w.red_cand[j] - theta[j]);
      change = c > change ? c : change;
      theta[j] = w.red_cand[j];
      big = theta[j] > big ? theta[j] : big;
    }
    f = fc;
    if (change < tol * big) break;
  }
}
