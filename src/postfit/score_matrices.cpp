// score_matrices: cross-products of the per-observation negative scores of (beta, theta),
//   s_i = (-(delta_i - w_i) x_i,  Psi_i exp(eta_i) - (delta_i / h0_i) psi_i),
//   s~_i = s_i + (0, 2 lambda R theta / (n (1 - lambda))),
// the second with an equal share of the penalty's gradient (divided by 1 - lambda):
//   "Q" = sum_i s_i s_i' (mirrored),  "M1" = sum_i s~_i s_i' (the full, unmirrored
// product). resid is that of the start of the last iteration; risk, base and R_theta
// are from the last evaluation, before theta was rescaled.
// Reads X, Psi, psi, status_num, lambda, resid, risk, base, R_theta. Uses theta_step as
// scratch for the penalty share. Allocates and protects "Q", "M1" and the two n x N
// score matrices: 4 protections.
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
  const std::ptrdiff_t len = static_cast<std::ptrdiff_t>(n) * nn;

  SEXP q = PROTECT(Rf_allocMatrix(REALSXP, nn, nn));
  ++*nprot;
  SEXP m1 = PROTECT(Rf_allocMatrix(REALSXP, nn, nn));
  ++*nprot;
  SEXP score_pen_s = PROTECT(Rf_allocVector(REALSXP, len));
  ++*nprot;
  SEXP score_s = PROTECT(Rf_allocVector(REALSXP, len));
  ++*nprot;
  double* score_pen = REAL(score_pen_s);
  double* score = REAL(score_s);

  for (int k = 0; k < p; ++k) {
    const double* x = md.X + static_cast<std::ptrdiff_t>(k) * n;
    double* s = score + static_cast<std::ptrdiff_t>(k) * n;
    double* sp = score_pen + static_cast<std::ptrdiff_t>(k) * n;
    for (int i = 0; i < n; ++i) {
      const double v = -st.resid[i] * x[i];
      s[i] = v;
      sp[i] = v;
    }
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
    double* sp = score_pen + static_cast<std::ptrdiff_t>(p + j) * n;
    for (int i = 0; i < n; ++i) {
      const double a =
          cum_basis[i] * st.risk[i] - (md.status_num[i] / st.base[i]) * basis[i];
      s[i] = a;
      sp[i] = share[j] + a;
    }
  }

  double* qm = REAL(q);
  syrk_upper_t(n, nn, score, n, qm);
  mirror_upper(nn, qm);
  gemm("T", "N", nn, nn, n, score_pen, n, score, n, REAL(m1), nn);

  *q_out = q;
  *m1_out = m1;
}
