// compact_row_sums: M theta row by row for a basis matrix in the compact layout of
// stratified fits, called from R through .Call with (M, coef, stratum): M is n x k (row i
// holds its stratum's basis in its first columns, zeros beyond), coef the S x k matrix
// whose row s holds stratum s's coefficients (zeros beyond its block), stratum the
// integer stratum 1..S of each row. Element i is sum_j M[i, j] coef[stratum[i], j], the
// products in double added in column order in long double and rounded once: the
// arithmetic of rowSums(M * coef[stratum, ]), without its two n x k temporaries.
// Reads M, coef, stratum; allocates the result (one protection, released once).
#include "host/host.h"

extern "C" attribute_visible SEXP compact_row_sums(SEXP M, SEXP coef, SEXP stratum) {
  const int S = check_stratum_rows(M, "M", coef, "coef", stratum);
  const int n = Rf_nrows(M), k = Rf_ncols(M);
  const int* g = INTEGER(stratum);
  const double* mv = REAL(M);
  const double* cv = REAL(coef);
  int nprot = 0;
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  ++nprot;
  double* o = REAL(out);
  for (int i = 0; i < n; ++i) {
    const double* c = cv + (g[i] - 1);
    const double* row = mv + i;
    long double acc = 0.0;
    for (int j = 0; j < k; ++j) {
      const double prod = row[static_cast<R_xlen_t>(j) * n] * c[static_cast<R_xlen_t>(j) * S];
      acc += prod;
    }
    o[i] = static_cast<double>(acc);
  }
  Rf_unprotect(nprot);
  return out;
}
