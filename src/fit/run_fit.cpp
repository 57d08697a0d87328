// run_fit: the driver of the fit. Alternates the regression and baseline steps until
// the largest absolute change of any coefficient in a pass falls strictly below tol,
// or max_iter passes have ended without that. iter counts the passes that did not
// meet the tolerance. Afterwards theta is rescaled by f = exp(-xbar'beta), turning
// the baseline of covariates centred at xbar into that of uncentred covariates:
//   h0(t) exp((x - xbar)'beta) = (h0(t) exp(-xbar'beta)) exp(x'beta).
// Nothing is re-evaluated after the rescaling: the per-observation arrays, Phi and
// R theta still belong to the unrescaled theta, which is what the post-fit stages use.
// Reads max_iter, tol, xbar, beta, beta_old, theta, theta_old, info_chol, info_inv.
// Writes iter, theta, ploglik[1] (the factor f), flag; when the loop does not run,
// also resid and xw from the start evaluation.
#include "velmora.h"
#include <cmath>

#include "fit/fit.h"

// Largest |a_k - b_k| over k; sets *undefined when some change is not a number.
static double largest_change(
    int len, const double* a, const double* b, double t, bool* undefined) {
  for (int k = 0; k < len; ++k) {
    const double d = std::fabs(a[k] - b[k]);
    if (std::isnan(d)) *undefined = true;
    t = (d > t) ? d : t;
  }
  return t;
}

void run_fit(const ModelData& md, const FitControl& ctl, FitState& st) {
  const int p = md.p, m = md.m;

  if (ctl.max_iter >= 1) {
    for (;;) {
      update_beta(md, ctl, st);
      update_theta(md, ctl, st);
      // A pass whose estimates turned not-a-number is never taken as converged.
      bool undefined = false;
      double t = largest_change(p, st.beta, st.beta_old, 0.0, &undefined);
      t = largest_change(m, st.theta, st.theta_old, t, &undefined);
      if (!undefined && ctl.tol > t) break;
      *st.iter = *st.iter + 1;
      if (*st.iter >= ctl.max_iter) break;
      ctl.poll_interrupt();
    }
  } else {
    // No regression step was taken: describe the start values instead.
    form_working_design(md, st);
  }

  double s = 0.0;
  for (int k = 0; k < p; ++k) s = s - md.xbar[k] * st.beta[k];
  const double f = std::exp(s);
  st.ploglik[1] = f;
  for (int j = 0; j < m; ++j) st.theta[j] = st.theta[j] * f;

  if (*st.info_chol != 0) st.flag[0] = st.flag[0] + 1;
  if (*st.info_inv != 0) st.flag[0] = st.flag[0] + 1;
}
