// mspline_second_row: the second derivatives of the M-splines at one point, from the
// B-splines of order k - 2 (k = degree + 1) on the knot span holding it, by the
// derivative of a B-spline of order o,
//   B'_{l,o} = (o - 1) (B_{l,o-1} / (T[l+o-1] - T[l]) - B_{l+1,o-1} / (T[l+o] - T[l+1])),
// applied twice, and M_j = k / (T[j+1+k] - T[j+1]) B_{j+1,k} (see mspline_rows.cpp).
// Differences of empty supports enter as 0 (inv). Reads x, T and inv; writes row.
#include "basis/mspline_rows.h"
#include "basis/penalty_block.h"

void mspline_second_row(double x,
                        int nk,
                        const double* T,
                        const double* inv,
                        int degree,
                        double* row) {
  const int k = degree + 1;
  const int m = nk - k - 2;
  for (int j = 0; j < m; ++j) row[j] = 0.0;
  if (k < 3) return;  // pieces of degree below 2: no curvature inside a knot interval
  const int lo = k, hi = nk - k - 2;
  // the span: T[s] <= x < T[s + 1], the last one at the right end
  int s = hi;
  if (x < T[hi]) {
    int a = lo, b = hi;
    while (a < b) {
      const int mid = (a + b + 1) / 2;
      if (T[mid] <= x) a = mid; else b = mid - 1;
    }
    s = a;
  }
  // B-splines of order k - 2 at x: b[r] = B_{s - (k - 2) + 1 + r, k - 2}
  const int o2 = k - 2;
  double b[kMaxDegree + 2], prev[kMaxDegree + 2];
  b[0] = 1.0;
  for (int ord = 2; ord <= o2; ++ord) {
    const double* iv = inv + ord * nk;
    for (int r = 0; r < ord - 1; ++r) prev[r] = b[r];
    for (int r = 0; r < ord; ++r) {
      const int l = s - ord + 1 + r;
      double v = 0.0;
      if (r > 0) v += (x - T[l]) * iv[l] * prev[r - 1];
      if (r < ord - 1) v += (T[l + ord] - x) * iv[l + 1] * prev[r];
      b[r] = v;
    }
  }
  const int base = s - o2 + 1;  // index of b[0]
  const double* iv1 = inv + (k - 1) * nk;
  const double* iv2 = inv + k * nk;
  const double* ivm = inv + (k + 1) * nk;
  // B_{l, k-2}, zero off the span
  auto bl = [&](int l) { return (l >= base && l < base + o2) ? b[l - base] : 0.0; };
  // B'_{l, k-1}
  auto d1 = [&](int l) { return (k - 2) * (iv1[l] * bl(l) - iv1[l + 1] * bl(l + 1)); };
  for (int l = s - k + 1; l <= s; ++l) {
    const int j = l - 1;
    if (j < 0 || j >= m) continue;
    const double d2 = (k - 1) * (iv2[l] * d1(l) - iv2[l + 1] * d1(l + 1));
    row[j] = k * ivm[l] * d2;
  }
}
