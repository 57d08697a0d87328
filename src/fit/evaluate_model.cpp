// evaluate_model: the penalized log-likelihood
//   Phi(beta, theta) = (1 - lambda) l(beta, theta) - lambda theta'R theta,
//   l = sum_i [delta_i log(h0_i exp(eta_i)) - H0_i exp(eta_i)].
// Reads X, psi, Psi, R, status, lambda, beta, theta. Writes cum_base (H0), base (h0),
// risk (exp(eta)), cum_hazard (w = H0 exp(eta)), R_theta, pen and ploglik[0]; which of
// them are recomputed depends on the variant (see fit.h).
#include "velmora.h"
#include <cmath>

#include "fit/fit.h"
#include "fit/row_terms.h"
#include "linalg/linalg.h"

double evaluate_model(const ModelData& md,
                      const FitControl& ctl,
                      FitState& st,
                      EvalVariant variant) {
  const int n = md.n, p = md.p, m = md.m;
  const bool theta_moved = variant != EVAL_BETA_CHANGED;
  const bool beta_moved = variant != EVAL_THETA_CHANGED;

  if (theta_moved) {
    gemm("N", "N", n, 1, m, md.Psi, n, st.theta, m, st.cum_base, n);
    gemm("N", "N", n, 1, m, md.psi, n, st.theta, m, st.base, n);
  }
  if (beta_moved) gemm("N", "N", n, 1, p, md.X, n, st.beta, p, st.risk, n);
  if (theta_moved) gemm("N", "N", m, 1, m, md.R, m, st.theta, m, st.R_theta, m);

  const int* status = md.status;
  double* risk = st.risk;
  const double* cum_base = st.cum_base;
  const double* base = st.base;
  double* cum_hazard = st.cum_hazard;
  double l = 0.0;
  for (int i = 0; i < n; ++i) {
    if (beta_moved) risk[i] = std::exp(risk[i]);
    cum_hazard[i] = cum_base[i] * risk[i];
    l = add_row_loglik(l, status[i], 1.0, base[i], risk[i], cum_hazard[i]);
  }

  if (theta_moved) {
    double s = 0.0;
    for (int j = 0; j < m; ++j) s = s + st.theta[j] * st.R_theta[j];
    st.pen = ctl.lambda * s;
  }

  const double phi = l * (1.0 - ctl.lambda) - st.pen;
  st.ploglik[0] = phi;
  return phi;
}
