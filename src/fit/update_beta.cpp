// update_beta: one Newton step for the regression coefficients with theta fixed,
//   step = (sum_i w_i x_i x_i')^{-1} X'(delta - w),
// followed by a line search that divides the step by step_div until Phi no longer
// falls (at most 501 reductions). beta carries no penalty, so the factor 1 - lambda
// of its score and curvature cancels and this is the step of the plain likelihood.
// Reads X, status_num, cum_hazard, beta, ploglik[0], step_div. Writes resid, xw,
// beta_grad, hess_beta (the inverse curvature), info_chol, info_inv, beta_step,
// beta_old, beta, both ploglik slots, and through evaluate_model risk and cum_hazard.
#include "velmora.h"

#include "fit/fit.h"
#include "linalg/linalg.h"

// Reductions allowed in one line search.
static const int kMaxReductions = 501;

void update_beta(const ModelData& md, const FitControl& ctl, FitState& st) {
  const int n = md.n, p = md.p;

  form_working_design(md, st);
  gemm("N", "N", 1, p, n, st.resid, 1, md.X, n, st.beta_grad, 1);
  syrk_upper_t(n, p, st.xw, n, st.hess_beta);

  // A curvature that is not positive definite does not stop the step: the codes are
  // only reported, and the inverse is formed from whatever the factorization left.
  *st.info_chol = potrf_upper(p, st.hess_beta);
  *st.info_inv = potri_upper(p, st.hess_beta);
  if (p > 1) mirror_upper(p, st.hess_beta);

  gemm("N", "N", p, 1, p, st.hess_beta, p, st.beta_grad, p, st.beta_step, p);
  for (int k = 0; k < p; ++k) {
    st.beta_old[k] = st.beta[k];
    st.beta[k] = st.beta[k] + st.beta_step[k];
  }

  double* ploglik = st.ploglik;
  ploglik[1] = ploglik[0];
  evaluate_model(md, ctl, st, EVAL_BETA_CHANGED);
  // The last trial stands, even when the budget runs out or Phi is not a number.
  for (int r = 0; ploglik[1] > ploglik[0] && r < kMaxReductions; ++r) {
    for (int k = 0; k < p; ++k) st.beta_step[k] = st.beta_step[k] / ctl.step_div;
    for (int k = 0; k < p; ++k) st.beta[k] = st.beta_old[k] + st.beta_step[k];
    evaluate_model(md, ctl, st, EVAL_BETA_CHANGED);
    // A step divisor close to 1 makes each reduction small and the search long.
    ctl.poll_interrupt();
  }
}
