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

#endif  // VELMORA_BASIS_MSPLINE_ROWS_H
