// index_sums: sums of a vector over groups given by an index, called from R through
// .Call with (x, index, k): a double vector of length k whose element g is the sum of
// the x[i] with index[i] == g, added in row order from 0 (the arithmetic of R's
// rowsum(), without its hashing of the group values). Indices outside 1..k are
// refused. Reads x (double) and index (integer); allocates the result (one
// protection, released once).
#include "velmora.h"

extern "C" attribute_visible SEXP index_sums(SEXP x, SEXP index, SEXP k) {
  if (TYPEOF(x) != REALSXP) Rf_error("`x` must be a double vector");
  if (TYPEOF(index) != INTSXP || Rf_xlength(index) != Rf_xlength(x))
    Rf_error("`index` must be an integer vector as long as `x`");
  if (TYPEOF(k) != INTSXP || Rf_xlength(k) != 1 || INTEGER(k)[0] < 0)
    Rf_error("`k` must be a non-negative integer");
  const R_xlen_t n = Rf_xlength(x);
  const int groups = INTEGER(k)[0];
  const double* xv = REAL(x);
  const int* g = INTEGER(index);
  for (R_xlen_t i = 0; i < n; ++i)
    if (g[i] < 1 || g[i] > groups) Rf_error("`index` must lie in 1..k");
  int nprot = 0;
  SEXP out = PROTECT(Rf_allocVector(REALSXP, groups));
  ++nprot;
  double* o = REAL(out);
  for (int j = 0; j < groups; ++j) o[j] = 0.0;
  for (R_xlen_t i = 0; i < n; ++i) o[g[i] - 1] += xv[i];
  Rf_unprotect(nprot);
  return out;
}
