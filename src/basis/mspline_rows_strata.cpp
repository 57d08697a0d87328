// mspline_rows_strata: the M-spline basis and its integral for rows that belong to
// different bases, one per stratum (mspline_rows() for each row with the knots of its
// own stratum, in one pass over the rows instead of one per stratum). Reads u, group,
// off, the knots and scale; writes the n x width rows of `out` (and `out2`), columns
// beyond a row's own basis zero, and the reciprocal knot differences of every basis
// into `work`. The rows are split over `threads` threads.
#include "basis/mspline_rows.h"
#include "engine/threads.h"

void mspline_rows_strata(int n,
                         const double* u,
                         const int* group,
                         int ngroup,
                         const int* off,
                         const double* knots,
                         int degree,
                         int integral,
                         const double* scale,
                         int width,
                         double* out,
                         double* out2,
                         double* work,
                         int threads) {
  const int w3 = degree + 3;
  for (int g = 0; g < ngroup; ++g)
    mspline_inverse_spans(off[g + 1] - off[g], knots + off[g], degree,
                          work + static_cast<long>(w3) * off[g]);
  const int nth = region_threads(threads, n / kMinRowsPerThread + 1);
#ifdef _OPENMP
#pragma omp parallel for num_threads(nth) schedule(static)
#endif
  for (int i = 0; i < n; ++i) {
    const int g = group[i];
    const int nk = off[g + 1] - off[g];
    const int m = nk - degree - 3;
    mspline_row(u[i], nk, knots + off[g], work + static_cast<long>(w3) * off[g], degree,
                integral, scale ? scale[i] : 1.0, n, out + i, out2 ? out2 + i : nullptr);
    // the columns beyond this stratum's basis (the compact layout pads with zeros)
    for (int j = m; j < width; ++j) {
      out[i + static_cast<long>(j) * n] = 0.0;
      if (out2) out2[i + static_cast<long>(j) * n] = 0.0;
    }
  }
  (void)nth;
}
