// score_matrices: cross-products of the per-observation negative scores of (beta, theta),
//   s_i = (-(delta_i - w_i) x_i,  Psi_i exp(eta_i) - (delta_i / h0_i) psi_i),
//   s~_i = s_i + (0, 2 lambda R theta / (n (1 - lambda))),
// the second with an equal share of the penalty's gradient (divided by 1 - lambda):
//   "Q" = sum_i s_i s_i' (mirrored),  "M1" = sum_i s~_i s_i' (the full, unmirrored
// product). resid is that of the start of the last iteration; risk, base and R_theta
// are from the last evaluation, before theta was rescaled.
// Reads X, Psi, psi, status_num, lambda, resid, risk, base, R_theta. The n x N matrix
// of the s_i is written over psi_work, which the entry point makes n x N long for it
// (the event-weighted basis there is no longer read). The beta columns of s~_i are
// those of s_i, so the first p rows of "M1" are formed from s_i alone; its theta rows
// are formed p at a time, the columns of s~_i they need written over xw (n x p, no
// longer read). Each element of "M1" is the same inner product over the n rows as one
// product of the whole matrices. Uses theta_step as scratch for the penalty share.
// Allocates and protects "Q" and "M1": 2 protections.
#include "velmora.h"
#include <cstddef>

#include "linalg/linalg.h"
#include "postfit/postfit.h"

void score_matrices(const ModelData& md,
                    const FitControl& ctl,
                    FitState& st,
                    SEXP* q_out,
                    SEXP* m1_out,
                    int* nprot) {
  const int n = md.n, p = md.p, m = md.m, nn = p + m;

  SEXP q = PROTECT(Rf_allocMatrix(REALSXP, nn, nn));
  ++*nprot;
  SEXP m1 = PROTECT(Rf_allocMatrix(REALSXP, nn, nn));
  ++*nprot;
  double* score = st.psi_work;
  double* score_pen = st.xw;

  for (int k = 0; k < p; ++k) {
    const double* x = md.X + static_cast<std::ptrdiff_t>(k) * n;
    double* s = score + static_cast<std::ptrdiff_t>(k) * n;
    for (int i = 0; i < n; ++i) s[i] = -st.resid[i] * x[i];
  }

  // The penalty share of theta_j is the same for every observation.
  const double denom = static_cast<double>(n) * (1.0 - ctl.lambda);
  double* share = st.theta_step;
  for (int j = 0; j < m; ++j)
    share[j] = ((st.R_theta[j] + st.R_theta[j]) * ctl.lambda) / denom;

  for (int j = 0; j < m; ++j) {
    const double* cum_basis = md.Psi + static_cast<std::ptrdiff_t>(j) * n;
    const double* basis = md.psi + static_cast<std::ptrdiff_t>(j) * n;
    double* s = score + static_cast<std::ptrdiff_t>(p + j) * n;
    for (int i = 0; i < n; ++i)
      s[i] = cum_basis[i] * st.risk[i] - (md.status_num[i] / st.base[i]) * basis[i];
  }

  double* qm = REAL(q);
  syrk_upper_t(n, nn, score, n, qm);
  mirror_upper(nn, qm);
  double* m1m = REAL(m1);
  gemm("T", "N", p, nn, n, score, n, score, n, m1m, nn);
  for (int j0 = 0; j0 < m; j0 += p) {
    const int len = (m - j0 < p) ? m - j0 : p;
    for (int t = 0; t < len; ++t) {
      const double* s = score + static_cast<std::ptrdiff_t>(p + j0 + t) * n;
      double* sp = score_pen + static_cast<std::ptrdiff_t>(t) * n;
      for (int i = 0; i < n; ++i) sp[i] = share[j0 + t] + s[i];
    }
    gemm("T", "N", len, nn, n, score_pen, n, score, n, m1m + p + j0, nn);
  }

  *q_out = q;
  *m1_out = m1;
}
