// centred_design: the design of the fit from the model matrix, called from R through
// .Call with (X, scale, centre): a new n x p double matrix whose column j is
// X[, j] / scale[j] - centre[j], the two operations of R's vector arithmetic in the
// same order (the same values), formed in one pass without the three n-vectors per
// column that the R expression leaves to the garbage collector. X is never written.
// Reads X, scale, centre; allocates the result (one protection, released once).
#include "velmora.h"

extern "C" attribute_visible SEXP centred_design(SEXP X, SEXP scale, SEXP centre) {
  if (TYPEOF(X) != REALSXP || !Rf_isMatrix(X)) Rf_error("`X` must be a double matrix");
  const R_xlen_t n = Rf_nrows(X);
  const int p = Rf_ncols(X);
  if (TYPEOF(scale) != REALSXP || Rf_xlength(scale) != p)
    Rf_error("`scale` must be a double vector with one element per column of `X`");
  if (TYPEOF(centre) != REALSXP || Rf_xlength(centre) != p)
    Rf_error("`centre` must be a double vector with one element per column of `X`");
  int nprot = 0;
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(n), p));
  ++nprot;
  const double* x = REAL(X);
  const double* sc = REAL(scale);
  const double* ce = REAL(centre);
  double* o = REAL(out);
  for (int j = 0; j < p; ++j) {
    const double s = sc[j], c = ce[j];
    const double* xj = x + j * n;
    double* oj = o + j * n;
    for (R_xlen_t i = 0; i < n; ++i) oj[i] = xj[i] / s - c;
  }
  Rf_unprotect(nprot);
  return out;
}
