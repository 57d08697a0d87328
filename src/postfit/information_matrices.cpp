// information_matrices: negative second derivatives of the log-likelihood in the
// joint parameter (beta, theta), N = p + m, beta first:
//   "H"  = [[A, G], [G', T]],  A = sum_i w_i x_i x_i',  G = sum_i exp(eta_i) x_i Psi_i',
//          T = sum_i delta_i psi_i psi_i' / h0_i^2;
//   "M2" = H + [[0, 0], [0, (2 lambda / (1 - lambda)) R]], the same for Phi / (1 -
//   lambda); "HessianBeta" = A, upper triangle, zeros below.
// Everything is in the parametrization of the loop: exp(eta) and h0 of the last
// evaluation (before theta was rescaled), and A from the xw of the start of the last
// iteration. Reads X, Psi, psi, status_num, R, lambda, risk, base, xw. Overwrites
// hess_beta, xw (with the risk-weighted design) and psi_work (the event-weighted basis).
// Allocates and protects "H", "M2" and two work matrices: 4 protections.
#include "velmora.h"
#include <cmath>
#include <cstddef>

#include "linalg/linalg.h"
#include "postfit/postfit.h"

static const int kBlock = 256;

void information_matrices(const ModelData& md,
                          const FitControl& ctl,
                          FitState& st,
                          SEXP* h_out,
                          SEXP* m2_out,
                          int* nprot) {
  const int n = md.n, p = md.p, m = md.m, nn = p + m;

  SEXP h = PROTECT(Rf_allocMatrix(REALSXP, nn, nn));
  ++*nprot;
  SEXP cross_s = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(p) * m));
  ++*nprot;
  SEXP theta_info_s = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(m) * m));
  ++*nprot;
  double* hm = REAL(h);
  double* cross = REAL(cross_s);
  double* theta_info = REAL(theta_info_s);

  double* hb = st.hess_beta;
  syrk_upper_t(n, p, st.xw, n, hb);
  for (int c = 0; c < p; ++c)
    for (int r = c + 1; r < p; ++r) hb[r + c * p] = 0.0;

  for (int k = 0; k < p; ++k) {
    const double* x = md.X + static_cast<std::ptrdiff_t>(k) * n;
    double* out = st.xw + static_cast<std::ptrdiff_t>(k) * n;
    for (int i = 0; i < n; ++i) out[i] = x[i] * st.risk[i];
  }
  gemm("T", "N", p, m, n, st.xw, n, md.Psi, n, cross, p);

  // Censored rows weigh sqrt(0 / h0^2) = 0 and drop out while h0 > 0.
  double event_weight[kBlock];
  for (int i0 = 0; i0 < n; i0 += kBlock) {
    const int len = (n - i0 < kBlock) ? n - i0 : kBlock;
    for (int r = 0; r < len; ++r) {
      const double b = st.base[i0 + r];
      event_weight[r] = std::sqrt(md.status_num[i0 + r] / (b * b));
    }
    for (int j = 0; j < m; ++j) {
      const double* col = md.psi + static_cast<std::ptrdiff_t>(j) * n + i0;
      double* out = st.psi_work + static_cast<std::ptrdiff_t>(j) * n + i0;
      for (int r = 0; r < len; ++r) out[r] = col[r] * event_weight[r];
    }
  }
  syrk_upper_t(n, m, st.psi_work, n, theta_info);

  // The strict lower triangle is set by mirroring; zero it first so that no
  // uninitialized memory is ever copied.
  for (int c = 0; c < nn; ++c)
    for (int r = c + 1; r < nn; ++r) hm[r + c * nn] = 0.0;
  for (int k = 0; k < p; ++k) {
    for (int c = k; c < p; ++c) hm[k + c * nn] = hb[k + c * p];
    for (int j = 0; j < m; ++j) hm[k + (p + j) * nn] = cross[k + j * p];
  }
  for (int j = 0; j < m; ++j)
    for (int l = j; l < m; ++l) hm[(p + j) + (p + l) * nn] = theta_info[j + l * m];

  SEXP m2 = PROTECT(Rf_duplicate(h));
  ++*nprot;
  double* m2m = REAL(m2);
  const double c = (ctl.lambda + ctl.lambda) / (1.0 - ctl.lambda);
  for (int j = 0; j < m; ++j)
    for (int i = 0; i <= j; ++i)
      m2m[(p + i) + (p + j) * nn] = m2m[(p + i) + (p + j) * nn] + c * md.R[i + j * m];

  mirror_upper(nn, hm);
  mirror_upper(nn, m2m);
  *h_out = h;
  *m2_out = m2;
}
