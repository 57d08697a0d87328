// update_theta: one multiplicative-iterative step for the baseline coefficients with
// beta fixed. With c = 1 - lambda and t = 2 lambda,
//   g_j = c (sum_i delta_i psi_ij / h0_i - sum_i exp(eta_i) Psi_ij) - t (R theta)_j,
//   D_j = c sum_i exp(eta_i) Psi_ij + t (R theta)_j [if positive] + 0.3,
//   theta_j <- max(theta_min, theta_j + theta_j g_j / D_j),
// then a line search dividing the step by step_div until Phi no longer falls (at most
// 501 reductions). Because the step of theta_j is proportional to theta_j, a zero
// coefficient stays zero while theta_min <= 0.
// Reads psi, Psi, status_num, risk, base, R_theta, theta, lambda, step_div, theta_min,
// ploglik[0]. Writes psi_work, theta_grad, risk_cumbasis, theta_scale, theta_step,
// theta_old, theta, both ploglik slots, and through evaluate_model cum_base, base,
// cum_hazard, R_theta and pen.
#include "velmora.h"
#include <cstddef>

#include "fit/fit.h"
#include "linalg/linalg.h"

static const int kMaxReductions = 501;
static const int kBlock = 256;

// The floor, written so that a trial value that is not a number passes unchanged.
static inline double floored(double theta_min, double v) {
  return (theta_min > v) ? theta_min : v;
}

void update_theta(const ModelData& md, const FitControl& ctl, FitState& st) {
  const int n = md.n, m = md.m;

  // Rows in blocks, so that each block of h0 stays in cache across the m columns.
  for (int i0 = 0; i0 < n; i0 += kBlock) {
    const int len = (n - i0 < kBlock) ? n - i0 : kBlock;
    const double* h0 = st.base + i0;
    for (int j = 0; j < m; ++j) {
      const double* col = md.psi + static_cast<std::ptrdiff_t>(j) * n + i0;
      double* out = st.psi_work + static_cast<std::ptrdiff_t>(j) * n + i0;
      for (int r = 0; r < len; ++r) out[r] = col[r] / h0[r];
    }
  }
  gemm("N", "N", 1, m, n, md.status_num, 1, st.psi_work, n, st.theta_grad, 1);
  gemm("N", "N", 1, m, n, st.risk, 1, md.Psi, n, st.risk_cumbasis, 1);

  const double c = 1.0 - ctl.lambda;
  const double t = ctl.lambda + ctl.lambda;
  for (int j = 0; j < m; ++j) {
    const double g = (st.theta_grad[j] - st.risk_cumbasis[j]) * c - st.R_theta[j] * t;
    st.theta_grad[j] = g;
    // Only a positive penalty gradient enlarges the denominator; the constant keeps
    // it away from zero for a basis function with no risk mass.
    double d = c * st.risk_cumbasis[j];
    if (st.R_theta[j] > 0) d = d + t * st.R_theta[j];
    d = d + 0.3;
    st.theta_scale[j] = st.theta[j] / d;
    st.theta_step[j] = st.theta_scale[j] * g;
  }
  for (int j = 0; j < m; ++j) {
    st.theta_old[j] = st.theta[j];
    st.theta[j] = floored(ctl.theta_min, st.theta[j] + st.theta_step[j]);
  }

  double* ploglik = st.ploglik;
  ploglik[1] = ploglik[0];
  evaluate_model(md, ctl, st, EVAL_THETA_CHANGED);
  for (int r = 0; ploglik[1] > ploglik[0] && r < kMaxReductions; ++r) {
    for (int j = 0; j < m; ++j) st.theta_step[j] = st.theta_step[j] / ctl.step_div;
    for (int j = 0; j < m; ++j)
      st.theta[j] = floored(ctl.theta_min, st.theta_old[j] + st.theta_step[j]);
    evaluate_model(md, ctl, st, EVAL_THETA_CHANGED);
    // A step divisor close to 1 makes each reduction small and the search long.
    ctl.poll_interrupt();
  }
}
