// Rows of a cubic (any degree) M-spline basis and of its integral, on raw arrays.
#ifndef VELMORA_BASIS_MSPLINE_ROWS_H
#define VELMORA_BASIS_MSPLINE_ROWS_H

// What mspline_rows forms: the basis, its integral, or both in one pass.
enum MsplineWhat { MSPLINE_BASIS = 0, MSPLINE_INTEGRAL = 1, MSPLINE_BOTH = 2 };

// The basis at n points u (each inside [knots[0], knots[nk - 1]]) into the n x m
// column-major `out`: M_j(u) (MSPLINE_BASIS) or its integral from the left boundary,
// I_j(u) (MSPLINE_INTEGRAL), row i times scale[i] unless scale is null; with
// MSPLINE_BOTH the basis (times scale) into `out` and the integral (unscaled) into
// `out2`. `knots` holds the nk = m + degree + 3 knots with each boundary repeated
// degree + 2 times; `work` holds (nk + 2) (degree + 3) doubles. Rows are split over
// `threads` threads (no R API inside); degree is at most kMaxDegree.
const int kMaxDegree = 10;
// Fewer rows than this per thread are not worth a thread.
const int kMinRowsPerThread = 16384;
void mspline_rows(int n,
                  const double* u,
                  int nk,
                  const double* knots,
                  int degree,
                  int integral,
                  const double* scale,
                  double* out,
                  double* out2,
                  double* work,
                  int threads);

// The same for rows of several bases (one per stratum, of the same degree): row i
// uses basis group[i] (0-based), whose nk_g knots (each boundary repeated degree + 2
// times) are knots[off[g] ... off[g + 1] - 1]; it has m_g = nk_g - degree - 3
// functions, written to the first m_g of the `width` columns of the n x width `out`
// (and `out2`), zeros beyond. `work` holds (degree + 3) off[ngroup] doubles.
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
                         int threads);

// The nin sorted knots (interior ones and the two boundaries) extended into T with
// each boundary repeated degree + 2 times: nin + 2 (degree + 1) knots, as the routines
// here read them.
void mspline_extend_knots(int nin, const double* knots, int degree, double* T);

// Helpers shared by the two: the reciprocal knot differences of one basis into inv
// ((degree + 3) nk doubles), and one row i of the basis at x, scale sc, into the
// columns of out (and out2) of leading dimension ld.
void mspline_inverse_spans(int nk, const double* T, int degree, double* inv);
void mspline_row(double x,
                 int nk,
                 const double* T,
                 const double* inv,
                 int degree,
                 int integral,
                 double sc,
                 long ld,
                 double* row,
                 double* row2);

#endif  // VELMORA_BASIS_MSPLINE_ROWS_H
