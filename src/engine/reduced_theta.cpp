// The reduced problem for theta at fixed beta, used to start the search for kappa:
//   f(theta) = sum_g c_g log(E_g'theta) - a'theta - kappa theta'R theta,
// E_g the basis at the event times (or at the mean time of a group of c_g events),
// a = sum_i w_i exp(eta_i) Psi_i. A row whose event lies in an interval contributes
// c_g log(1 - exp(-u_g E_g'theta)) instead of c_g log(E_g'theta), E_g its increment
// and u_g its exp(eta) at the start beta (interval_row.h). It is concave in theta and
// maximised under theta >=
// floor by a projected Newton method (theta_given_beta), which stops only where the
// optimality conditions hold or no step raises f. reduced_value returns f (minus
// infinity when a hazard is not positive), reduced_derivs its gradient and the blocks
// of its curvature T_s = sum_{g in s} c_g E_g E_g' / (E_g'theta)^2 (c_g (sf_g u_g)^2
// E_g E_g' for an interval row).
// Read the reduced rows of d and a; write red_E, red_Z, red_cnt, red_off, red_src,
// red_u, red_h, red_T, red_g, red_cand, red_dir, free_set, active and, through
// newton_step, its arrays.
#include <cmath>
#include <cstddef>

#include "engine/engine.h"
#include "engine/interval_row.h"

typedef std::ptrdiff_t idx_t;

// The reduced rows gathered block by block (stably, so that within a block they keep
// their order) into the column-major ng x k matrix red_E, with their counts, so that
// each block's rows are one contiguous range red_off[s] ... red_off[s + 1] - 1.
void gather_reduced(const EngineData& d, const EngineWork& w) {
  const int k = d.k, ng = d.ng;
  for (int s = 0; s <= d.nstrata; ++s) w.red_off[s] = 0;
  for (int g = 0; g < ng; ++g) w.red_off[d.e_stratum[g] + 1] += 1;
  for (int s = 0; s < d.nstrata; ++s) w.red_off[s + 1] += w.red_off[s];
  // one pass over the rows (a counting sort): red_off[s] is the next free place of
  // block s, which ends as the start of block s + 1; shifted back afterwards
  for (int g = 0; g < ng; ++g) {
    const int to = w.red_off[d.e_stratum[g]]++;
    const idx_t row = d.e_rows ? d.e_rows[g] : g;
    for (int c = 0; c < k; ++c)
      w.red_E[to + static_cast<idx_t>(c) * ng] = d.E[row + static_cast<idx_t>(c) * d.lde];
    w.red_cnt[to] = d.e_cnt[g];
    w.red_src[to] = d.e_src ? d.e_src[g] : -1;
    w.red_u[to] = d.e_u ? d.e_u[g] : 0.0;
  }
  for (int s = d.nstrata; s > 0; --s) w.red_off[s] = w.red_off[s - 1];
  w.red_off[0] = 0;
}

void reduced_risk(const EngineData& d, const EngineWork& w, const double* beta) {
  const idx_t n = d.n;
  for (int g = 0; g < d.ng; ++g) {
    const idx_t i = w.red_src[g];
    if (i < 0) continue;
    double eta = 0.0;
    for (int j = 0; j < d.p; ++j) eta += d.X[i + j * n] * beta[j];
    w.red_u[g] = std::exp(eta);
  }
}

// h_g = E_g'theta into h, block by block; returns false when one is not positive.
static bool reduced_hazard(const EngineData& d,
                           const EngineWork& w,
                           const double* theta,
                           double* h) {
  const int ng = d.ng;
  bool ok = true;
  for (int s = 0; s < d.nstrata; ++s) {
    const int cs = d.col_start[s], ms = d.col_start[s + 1] - cs;
    const int g0 = w.red_off[s], g1 = w.red_off[s + 1];
    for (int g = g0; g < g1; ++g) h[g] = 0.0;
    for (int c = 0; c < ms; ++c) {
      const double* e = w.red_E + static_cast<idx_t>(c) * ng;
      const double t = theta[cs + c];
      for (int g = g0; g < g1; ++g) h[g] += e[g] * t;
    }
  }
  for (int g = 0; g < ng; ++g)
    if (!(h[g] > 0.0)) ok = false;
  return ok;
}

double reduced_interval_expected(const EngineData& d,
                                 const EngineWork& w,
                                 const double* theta,
                                 int s) {
  reduced_hazard(d, w, theta, w.red_h);
  double out = 0.0;
  for (int g = w.red_off[s]; g < w.red_off[s + 1]; ++g)
    if (w.red_u[g] > 0.0) out += w.red_cnt[g] * w.red_u[g] * w.red_h[g];
  return out;
}

double reduced_value(const EngineData& d,
                     const EngineWork& w,
                     const double* a,
                     const double* theta,
                     double kappa) {
  if (!reduced_hazard(d, w, theta, w.red_h)) return -INFINITY;
  double l = 0.0, at = 0.0;
  for (int g = 0; g < d.ng; ++g)
    l += w.red_cnt[g] * (w.red_u[g] > 0.0 ? log1mexp(w.red_u[g] * w.red_h[g])
                                           : std::log(w.red_h[g]));
  for (int j = 0; j < d.m; ++j) at += a[j] * theta[j];
  return penalized_value(l - at, kappa, penalty_product(d, w, theta, w.r_theta));
}

void reduced_derivs(const EngineData& d,
                    const EngineWork& w,
                    const double* a,
                    const double* theta,
                    double kappa,
                    bool ready,
                    double* g,
                    double* T) {
  const int k = d.k, ng = d.ng;
  if (!ready) {
    reduced_hazard(d, w, theta, w.red_h);
    penalty_product(d, w, theta, w.r_theta);
  }
  const idx_t tl = static_cast<idx_t>(d.nstrata) * k * k;
  for (idx_t e = 0; e < tl; ++e) T[e] = 0.0;
  // per block: the score E'(c / h), and T = Z'Z with Z = E sqrt(c) / h, summed row
  // by row into the lower triangle (contiguous in the inner loop), then mirrored
  double* z = w.red_Z;  // k values: the scaled row
  for (int s = 0; s < d.nstrata; ++s) {
    const int cs = d.col_start[s], ms = d.col_start[s + 1] - cs;
    const int g0 = w.red_off[s], g1 = w.red_off[s + 1];
    double* Ts = T + static_cast<idx_t>(s) * k * k;
    for (int c = 0; c < ms; ++c) g[cs + c] = 0.0;
    for (int r = g0; r < g1; ++r) {
      double q = w.red_cnt[r] / w.red_h[r];
      double t = std::sqrt(w.red_cnt[r]) / w.red_h[r];
      if (w.red_u[r] > 0.0) {
        const IntervalTerms it = interval_terms(w.red_u[r] * w.red_h[r]);
        q = w.red_cnt[r] * w.red_u[r] * it.gp;
        t = std::sqrt(w.red_cnt[r]) * it.sf * w.red_u[r];
      }
      for (int c = 0; c < ms; ++c) {
        const double e = w.red_E[r + static_cast<idx_t>(c) * ng];
        g[cs + c] += e * q;
        z[c] = e * t;
      }
      // only the span of basis functions not zero at the row's time (four for a
      // cubic M-spline): the products left out are exact zeros
      int lo = 0, hi = ms - 1;
      while (lo <= hi && z[lo] == 0.0) ++lo;
      while (hi >= lo && z[hi] == 0.0) --hi;
      for (int c = lo; c <= hi; ++c) {
        // T and the scaled row never overlap: say so, so that the loop vectorizes
        double* __restrict col = Ts + static_cast<idx_t>(c) * k;
        const double* __restrict zr = z;
        const double zc = zr[c];
        for (int e = c; e <= hi; ++e) col[e] += zc * zr[e];
      }
    }
    for (int c = 0; c < ms; ++c)
      for (int e = c + 1; e < ms; ++e) Ts[c + e * k] = Ts[e + c * k];
  }
  for (int j = 0; j < d.m; ++j) g[j] = g[j] - a[j] - 2.0 * kappa * w.r_theta[j];
}

static inline double floored(double floor, double v) {
  return v < floor ? floor : v;
}

bool theta_given_beta(const EngineData& d,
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
  // `ready`: the hazards and R theta of the last evaluation are those at theta (f is
  // minus infinity only when the evaluation stopped at a hazard that is not
  // positive); `current`: the derivatives are those at theta
  bool ready = f != -INFINITY, current = false;
  bool check = false;
  for (int it = 0; it < max_iter; ++it) {
    reduced_derivs(d, w, a, theta, kappa, ready, w.red_g, w.red_T);
    current = true;
    // where the method would stop (a short step, or no step raised f): a maximum only
    // when the optimality conditions hold; otherwise a step in the coefficients that
    // break them alone (release_step), halved until f rises, and the method goes on
    if (check) {
      if (kkt_violations(d, theta, w.red_g, a, floor, w.active) == 0) break;
      release_step(d, w.red_T, kappa, w.red_g, w.active, w.red_dir);
      bool rose = false;
      for (double t = 1.0; t >= 1e-10 && !rose; t = t / 2) {
        for (int j = 0; j < m; ++j) w.red_cand[j] = floored(floor, theta[j] + t * w.red_dir[j]);
        const double fc = reduced_value(d, w, a, w.red_cand, kappa);
        rose = std::isfinite(fc) && fc > f;
        if (rose) f = fc;
      }
      if (!rose) break;
      for (int j = 0; j < m; ++j) theta[j] = w.red_cand[j];
      ready = true;
      current = false;
      check = false;
      continue;
    }
    bool any = false;
    for (int j = 0; j < m; ++j) {
      w.free_set[j] = theta[j] > floor * (1 + 1e-8) || w.red_g[j] > 0;
      any = any || w.free_set[j];
    }
    if (!any) break;
    newton_step(d, w, 0, nullptr, nullptr, w.red_T, kappa, w.free_set, w.red_g, w.red_dir);
    double t = 1.0, fc;
    ready = true;
    for (;;) {
      for (int j = 0; j < m; ++j) w.red_cand[j] = floored(floor, theta[j] + t * w.red_dir[j]);
      fc = reduced_value(d, w, a, w.red_cand, kappa);
      if (std::isfinite(fc) && fc >= f - 1e-12 * std::fabs(f)) break;
      t = t / 2;
      if (t < 1e-10) {
        for (int j = 0; j < m; ++j) w.red_cand[j] = theta[j];
        fc = f;
        ready = false;
        break;
      }
    }
    current = false;
    double change = 0.0, big = 1.0;
    for (int j = 0; j < m; ++j) {
      const double c = std::fabs(w.red_cand[j] - theta[j]);
      change = c > change ? c : change;
      theta[j] = w.red_cand[j];
      big = theta[j] > big ? theta[j] : big;
    }
    f = fc;
    check = change < tol * big;
  }
  return current;
}
