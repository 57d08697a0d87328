// mspline_rows: the M-spline basis of order k = degree + 1 (each function integrating
// to one) and its integral, row by row, from the B-splines of orders k and k + 1 on the
// knots with each boundary repeated k + 1 times (T below):
//   M_j(u) = k / (T[j + 1 + k] - T[j + 1]) B_{j + 1, k}(u),
//   I_j(u) = sum_{l >= j + 1} B_{l, k + 1}(u),
// the second since the derivative of that tail sum is the first. The B-splines at u are
// formed by the triangular recursion on the knot span holding u (the span closed on the
// right at the last knot, so that the right boundary gets the limit from the left).
// Row i of the basis is multiplied by scale[i] (the derivative of a warped time scale).
// With both, one pass forms the two: the recursion passes through order k on its way
// to k + 1. Reads u, the knots and scale; writes the n x m rows of `out` (and `out2`),
// using `work` (the reciprocal knot differences). The rows are split over `threads`
// threads. mspline_row() and mspline_inverse_spans() are its two steps, shared with
// mspline_rows_strata().
#include "basis/mspline_rows.h"
#include "engine/threads.h"

// The span index s with T[s] <= x < T[s + 1] among the spans of positive length
// (lo <= s <= hi), the last one for x at the right end.
static int find_span(const double* T, int lo, int hi, double x) {
  if (x >= T[hi]) return hi;
  int a = lo, b = hi;
  while (a < b) {
    const int mid = (a + b + 1) / 2;
    if (T[mid] <= x) a = mid; else b = mid - 1;
  }
  return a;
}

void mspline_extend_knots(int nin, const double* kn, int degree, double* T) {
  for (int j = 0; j <= degree; ++j) T[j] = kn[0];
  for (int j = 0; j < nin; ++j) T[degree + 1 + j] = kn[j];
  for (int j = 0; j <= degree; ++j) T[degree + 1 + nin + j] = kn[nin - 1];
}

void mspline_inverse_spans(int nk, const double* T, int degree, double* inv) {
  const int k = degree + 1;
  // inv[ord * nk + l] = 1 / (T[l + ord - 1] - T[l]), 0 for an empty support: the
  // recursion then divides by nothing row by row
  for (int ord = 2; ord <= k + 1; ++ord)
    for (int l = 0; l + ord - 1 < nk; ++l) {
      const double den = T[l + ord - 1] - T[l];
      inv[ord * nk + l] = den > 0 ? 1.0 / den : 0.0;
    }
}

void mspline_row(double x,
                 int nk,
                 const double* T,
                 const double* inv,
                 int degree,
                 int integral,
                 double sc,
                 long ld,
                 double* out_row,
                 double* out2_row) {
  const int k = degree + 1;   // order of the M-splines
  const int m = nk - k - 2;   // their number
  const int lo = k, hi = nk - k - 2;  // spans of positive length for order k + 1
  const int top = integral != MSPLINE_BASIS ? k + 1 : k;
  double b[kMaxDegree + 2];     // B-splines of the current order at the span
  double prev[kMaxDegree + 2];
  double bk[kMaxDegree + 2];    // those of order k, kept when both are formed
  const int s = find_span(T, lo, hi, x);
  // order 1 .. top: b[r] = B_{s - ord + 1 + r, ord}(x), r = 0 .. ord - 1
  b[0] = 1.0;
  for (int ord = 2; ord <= top; ++ord) {
    const double* iv = inv + ord * nk;
    for (int r = 0; r < ord - 1; ++r) prev[r] = b[r];
    for (int r = 0; r < ord; ++r) {
      const int l = s - ord + 1 + r;  // index of B_{l, ord}
      double v = 0.0;
      if (r > 0) v += (x - T[l]) * iv[l] * prev[r - 1];              // B_{l, ord - 1}
      if (r < ord - 1) v += (T[l + ord] - x) * iv[l + 1] * prev[r];  // B_{l + 1, ord - 1}
      b[r] = v;
    }
    if (ord == k && integral == MSPLINE_BOTH)
      for (int r = 0; r < k; ++r) bk[r] = b[r];
  }
  if (k == 1 && integral == MSPLINE_BOTH) bk[0] = 1.0;
  if (integral != MSPLINE_INTEGRAL) {
    // B_{l, k}, l = s - k + 1 .. s; M_j with j = l - 1
    const double* bb = integral == MSPLINE_BOTH ? bk : b;
    double* row = out_row;
    const double* iv = inv + (k + 1) * nk;
    for (int j = 0; j < m; ++j) row[j * ld] = 0.0;
    for (int r = 0; r < k; ++r) {
      const int j = s - k + r;
      if (j < 0 || j >= m) continue;
      row[j * ld] = k * iv[j + 1] * bb[r] * sc;
    }
  }
  if (integral != MSPLINE_BASIS) {
    double* row = integral == MSPLINE_BOTH ? out2_row : out_row;
    const double isc = integral == MSPLINE_BOTH ? 1.0 : sc;
    // B_{l, k + 1}, l = s - k .. s; I_j = sum_{l >= j + 1}: 1 for j + 1 <= s - k,
    // 0 for j + 1 > s, the tail sums between
    double tail = 0.0;
    for (int j = m - 1; j >= 0; --j) {
      const int l = j + 1;
      double v;
      if (l > s) {
        v = 0.0;
      } else if (l <= s - k) {
        v = 1.0;
      } else {
        tail += b[l - (s - k)];
        v = tail;
      }
      row[j * ld] = v * isc;
    }
  }
}

void mspline_rows(int n,
                  const double* u,
                  int nk,
                  const double* T,
                  int degree,
                  int integral,
                  const double* scale,
                  double* out,
                  double* out2,
                  double* work,
                  int threads) {
  double* inv = work;
  mspline_inverse_spans(nk, T, degree, inv);
  // rows are independent: any split over threads gives the same values
  const int nth = region_threads(threads, n / kMinRowsPerThread + 1);
#ifdef _OPENMP
#pragma omp parallel for num_threads(nth) schedule(static)
#endif
  for (int i = 0; i < n; ++i)
    mspline_row(u[i], nk, T, inv, degree, integral, scale ? scale[i] : 1.0, n, out + i,
                out2 ? out2 + i : nullptr);
  (void)nth;
}
