// The roughness penalty of one M-spline basis, on raw arrays (penalty_block.cpp).
#ifndef VELMORA_BASIS_PENALTY_BLOCK_H
#define VELMORA_BASIS_PENALTY_BLOCK_H

// Status of penalty_block.
enum PenaltyStatus {
  PENALTY_OK = 0,
  PENALTY_NOT_PSD = 1,      // not finite, zero, or an eigenvalue below -1e-10 max
  PENALTY_LAPACK_FAILED = 2
};

// M''_j(x), j = 0 .. m - 1, of the M-splines on the knots T (nk of them, each boundary
// repeated degree + 2 times, as mspline_rows reads them; inv from
// mspline_inverse_spans) at x inside the boundaries, into row (m values).
void mspline_second_row(double x,
                        int nk,
                        const double* T,
                        const double* inv,
                        int degree,
                        double* row);

// R = sum over the knot intervals i of iw[i] * integral over the interval of
// g''(x) g''(x)' (g the M-splines on T), by the nq-point Gauss-Legendre rule (glx,
// glw on [-1, 1]); eigenvalues below zero (rounding) set to zero. R is m x m, full.
// work holds (degree + 3) nk + m (m + 5) doubles. Returns a PenaltyStatus.
int penalty_block(int nk,
                  const double* T,
                  int degree,
                  int nq,
                  const double* glx,
                  const double* glw,
                  const double* iw,
                  double* R,
                  double* work);

#endif  // VELMORA_BASIS_PENALTY_BLOCK_H
