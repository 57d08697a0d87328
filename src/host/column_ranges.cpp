// column_ranges: the range of each column of the model matrix, called from R through
// .Call with (X): a 3 x p double matrix whose column j holds min(X[, j]), max(X[, j])
// and 1 when every value of the column is -1, 0 or 1 (else 0). These give the column
// scales of the fit and coxph's centres in one pass over the design, without the copy
// of each column that the R expressions make. A column holding a NaN gives NaN in
// its first two rows (R's min and max would too). X is never written.
// Reads X; allocates the result (one protection, released once).
#include "velmora.h"

extern "C" attribute_visible SEXP column_ranges(SEXP X) {
  if (TYPEOF(X) != REALSXP || !Rf_isMatrix(X)) Rf_error("`X` must be a double matrix");
  const R_xlen_t n = Rf_nrows(X);
  const int p = Rf_ncols(X);
  int nprot = 0;
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, 3, p));
  ++nprot;
  const double* x = REAL(X);
  double* o = REAL(out);
  for (int j = 0; j < p; ++j) {
    const double* xj = x + j * n;
    double lo = R_PosInf, hi = R_NegInf;
    bool ternary = true, nan = false;
    for (R_xlen_t i = 0; i < n; ++i) {
      const double v = xj[i];
      if (ISNAN(v)) {
        nan = true;
        break;
      }
      if (v < lo) lo = v;
      if (v > hi) hi = v;
      if (v != 0.0 && v != 1.0 && v != -1.0) ternary = false;
    }
    o[3 * j] = nan ? R_NaN : lo;
    o[3 * j + 1] = nan ? R_NaN : hi;
    o[3 * j + 2] = (!nan && ternary) ? 1.0 : 0.0;
  }
  Rf_unprotect(nprot);
  return out;
}
