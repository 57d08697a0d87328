// beta_drift: how fast the regression coefficients move with the smoothing weight at a
// joint estimate, in their own standard errors. From the penalized score equations,
// d(beta, theta)/d log kappa = -M^{-1} (0, 2 kappa R theta) over the free coefficients,
// M = [A, G; G', D], D = T + 2 kappa R; its beta part is
//   x = -S^{-1} sum_s W_s' (2 kappa R theta)_s,  W_s = D_s^{-1} G_s',
// S = A - G D^{-1} G', and the standard error of beta_j is sqrt((S^{-1})_jj). Returns
// max_j |x_j| / se_j (0 without covariates).
// Reads the arrays smooth_stats() leaves for the same estimate (W_s in Y, S^{-1} in
// schur, R theta in r_theta) and free_set; writes pk.
#include <cmath>
#include <cstddef>

#include "engine/engine.h"

typedef std::ptrdiff_t idx_t;

double beta_drift(const EngineData& d,
                  const EngineWork& w,
                  int p,
                  double kappa,
                  const int* free_set) {
  if (p == 0) return 0.0;
  double* v = w.pk;  // p values: sum_s W_s' (2 kappa R theta)_s
  for (int j = 0; j < p; ++j) v[j] = 0.0;
  for (int s = 0; s < d.nstrata; ++s) {
    const int cs = d.col_start[s];
    const int f = free_of_block(d, s, free_set, w.idx);
    if (f == 0) continue;
    const double* W = w.Y + static_cast<idx_t>(cs) * (p + 1);  // f x p
    for (int j = 0; j < p; ++j) {
      double acc = 0.0;
      for (int a = 0; a < f; ++a) acc += W[a + static_cast<idx_t>(j) * f] * w.r_theta[cs + w.idx[a]];
      v[j] += 2.0 * kappa * acc;
    }
  }
  double worst = 0.0;
  for (int j = 0; j < p; ++j) {
    double x = 0.0;
    for (int l = 0; l < p; ++l) x += w.schur[j + static_cast<idx_t>(l) * p] * v[l];
    const double var = w.schur[j + static_cast<idx_t>(j) * p];
    if (!(var > 0)) continue;
    const double z = std::fabs(x) / std::sqrt(var);
    worst = z > worst ? z : worst;
  }
  return worst;
}
