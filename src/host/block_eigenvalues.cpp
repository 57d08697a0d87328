// block_eigenvalues: the eigenvalues of each of a list of symmetric matrices, called from
// R through .Call with (blocks): a list whose element s holds, in decreasing order, the
// values of eigen(blocks[[s]], symmetric = TRUE, only.values = TRUE), from the same
// LAPACK call with the same workspace (so the same numbers), without eigen()'s R code
// around each call. NULL when a matrix holds a value that is not finite (eigen() then
// gives its own error). Reads the blocks (square double matrices, refused otherwise);
// allocates the result and the work vectors (protections counted, released once).
#include "velmora.h"
#include <cmath>

#include "linalg/linalg.h"

extern "C" attribute_visible SEXP block_eigenvalues(SEXP blocks) {
  if (TYPEOF(blocks) != VECSXP) Rf_error("`blocks` must be a list of matrices");
  const R_xlen_t S = Rf_xlength(blocks);
  int nmax = 0;
  for (R_xlen_t s = 0; s < S; ++s) {
    SEXP b = VECTOR_ELT(blocks, s);
    if (TYPEOF(b) != REALSXP || !Rf_isMatrix(b) || Rf_nrows(b) != Rf_ncols(b))
      Rf_error("`blocks` must hold square double matrices (element %d does not)",
               static_cast<int>(s + 1));
    const int n = Rf_nrows(b);
    const double* v = REAL(b);
    for (R_xlen_t e = 0; e < static_cast<R_xlen_t>(n) * n; ++e)
      if (!std::isfinite(v[e])) return R_NilValue;
    nmax = n > nmax ? n : nmax;
  }
  int nprot = 0;
  // the workspace LAPACK asks for at each order (the call for order n gets exactly that)
  SEXP lw = PROTECT(Rf_allocVector(INTSXP, 2 * static_cast<R_xlen_t>(nmax + 1)));
  ++nprot;
  int* lwork = INTEGER(lw);
  int* liwork = lwork + nmax + 1;
  int wmax = 1, iwmax = 1;
  for (int n = 0; n <= nmax; ++n) {
    lwork[n] = liwork[n] = 0;
  }
  for (R_xlen_t s = 0; s < S; ++s) {
    const int n = Rf_nrows(VECTOR_ELT(blocks, s));
    if (n == 0 || lwork[n] > 0) continue;
    syevr_values_query(n, lwork + n, liwork + n);
    wmax = lwork[n] > wmax ? lwork[n] : wmax;
    iwmax = liwork[n] > iwmax ? liwork[n] : iwmax;
  }
  const R_xlen_t nn = static_cast<R_xlen_t>(nmax) * nmax;
  double* a = REAL(PROTECT(Rf_allocVector(REALSXP, nn > 0 ? nn : 1)));
  ++nprot;
  double* w = REAL(PROTECT(Rf_allocVector(REALSXP, nmax > 0 ? nmax : 1)));
  ++nprot;
  double* work = REAL(PROTECT(Rf_allocVector(REALSXP, wmax)));
  ++nprot;
  int* iwork = INTEGER(PROTECT(Rf_allocVector(INTSXP, iwmax)));
  ++nprot;
  int* isuppz = INTEGER(PROTECT(Rf_allocVector(INTSXP, 2 * static_cast<R_xlen_t>(nmax) + 1)));
  ++nprot;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, S));
  ++nprot;
  for (R_xlen_t s = 0; s < S; ++s) {
    SEXP b = VECTOR_ELT(blocks, s);
    const int n = Rf_nrows(b);
    SEXP vals = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, s, vals);
    if (n == 0) continue;
    const double* v = REAL(b);
    for (R_xlen_t e = 0; e < static_cast<R_xlen_t>(n) * n; ++e) a[e] = v[e];
    const int info = syevr_values(n, a, w, isuppz, work, lwork[n], iwork, liwork[n]);
    if (info != 0) {
      Rf_unprotect(nprot);
      Rf_error("the eigenvalues of block %d failed (LAPACK code %d)", static_cast<int>(s + 1),
               info);
    }
    double* o = REAL(vals);
    for (int j = 0; j < n; ++j) o[j] = w[n - 1 - j];
  }
  Rf_unprotect(nprot);
  return out;
}
