// penalty_block: the roughness penalty of one M-spline basis,
//   R = sum_i iw_i integral_{knot interval i} g''(x) g''(x)' dx,
// exact with a Gauss-Legendre rule of `degree` nodes or more per knot interval (g'' is
// a polynomial of degree degree - 2 there). The rule's nodes and weights scaled to an
// interval; R = Z'Z with the rows z_q = sqrt(w_q) g''(x_q). Then the check that R is
// positive semi-definite to rounding (finite, its largest eigenvalue positive, its
// smallest within 1e-10 of it below zero), and eigenvalues below zero set to zero,
// R = V max(E, 0) V' (a Gram matrix in double precision can have them near -1e-16).
// Reads the knots, the rule and iw; writes R and work.
#include <cmath>

#include "basis/mspline_rows.h"
#include "basis/penalty_block.h"
#include "linalg/linalg.h"

int penalty_block(int nk,
                  const double* T,
                  int degree,
                  int nq,
                  const double* glx,
                  const double* glw,
                  const double* iw,
                  double* R,
                  double* work) {
  const int k = degree + 1;
  const int m = nk - k - 2;
  double* inv = work;
  double* z = inv + static_cast<long>(degree + 3) * nk;  // m
  double* V = z + m;                                     // m x m
  double* ev = V + static_cast<long>(m) * m;             // m
  double* ework = ev + m;                                // 3m
  mspline_inverse_spans(nk, T, degree, inv);
  for (long e = 0; e < static_cast<long>(m) * m; ++e) R[e] = 0.0;
  // the distinct knots: T[k] ... T[nk - k - 1] (first and last the boundaries)
  for (int i = k; i < nk - k - 1; ++i) {
    const double half = (T[i + 1] - T[i]) / 2, mid = (T[i + 1] + T[i]) / 2;
    if (!(half > 0)) continue;
    for (int q = 0; q < nq; ++q) {
      const double x = glx[q] * half + mid;
      const double sw = std::sqrt(glw[q] * (half * iw[i - k]));
      mspline_second_row(x, nk, T, inv, degree, z);
      for (int j = 0; j < m; ++j) z[j] *= sw;
      for (int c = 0; c < m; ++c) {
        if (z[c] == 0.0) continue;
        for (int r = 0; r <= c; ++r) R[r + static_cast<long>(c) * m] += z[r] * z[c];
      }
    }
  }
  mirror_upper(m, R);
  bool finite = true;
  for (long e = 0; e < static_cast<long>(m) * m; ++e) {
    finite = finite && std::isfinite(R[e]);
    V[e] = R[e];
  }
  if (!finite) return PENALTY_NOT_PSD;
  if (syev_upper(true, m, V, ev, ework, 3 * m) != 0) return PENALTY_LAPACK_FAILED;
  const double big = ev[m - 1], small = ev[0];  // ascending
  for (int j = 0; j < m; ++j)
    if (!std::isfinite(ev[j])) return PENALTY_NOT_PSD;
  if (!(big > 0) || small < -1e-10 * big) return PENALTY_NOT_PSD;
  if (small < 0) {
    for (long e = 0; e < static_cast<long>(m) * m; ++e) R[e] = 0.0;
    for (int c = 0; c < m; ++c) {
      if (!(ev[c] > 0)) continue;
      const double* v = V + static_cast<long>(c) * m;
      for (int b = 0; b < m; ++b)
        for (int a = 0; a <= b; ++a) R[a + static_cast<long>(b) * m] += v[a] * ev[c] * v[b];
    }
    mirror_upper(m, R);
  }
  return PENALTY_OK;
}
