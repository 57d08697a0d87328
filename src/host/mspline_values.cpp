// mspline_values: the entry of the M-spline basis (basis/mspline_rows), called from R
// through .Call with (u, knots, degree, integral, scale, threads): the n x m basis at the
// points u (integral FALSE), or its integral from the left boundary (TRUE), row i times
// scale[i] (scale NULL: ones), or with integral 2L both in one pass, list(psi, Psi),
// the scale on psi only; the rows split over `threads` threads (capped by the OpenMP
// thread limit). `knots` holds the interior knots and the two
// boundaries, sorted (R/basis.R); the routine extends them with the repeated
// boundaries. Points must lie inside the boundaries (errors say so). Allocates the
// result and the work vectors; one counted release.
#include "velmora.h"

#include "basis/mspline_rows.h"
#include "engine/threads.h"

extern "C" attribute_visible SEXP mspline_values(SEXP u, SEXP knots, SEXP degree,
                                                 SEXP integral, SEXP scale,
                                                 SEXP threads) {
  if (TYPEOF(u) != REALSXP) Rf_error("`u` must be a double vector");
  if (TYPEOF(knots) != REALSXP || Rf_xlength(knots) < 2)
    Rf_error("`knots` must be a double vector holding at least the two boundaries");
  if (TYPEOF(degree) != INTSXP || Rf_xlength(degree) != 1 || INTEGER(degree)[0] < 0 ||
      INTEGER(degree)[0] > kMaxDegree)
    Rf_error("`degree` must be one integer in 0 ... %d", kMaxDegree);
  if (TYPEOF(threads) != INTSXP || Rf_xlength(threads) != 1 ||
      INTEGER(threads)[0] == NA_INTEGER || INTEGER(threads)[0] < 1)
    Rf_error("`threads` must be one positive integer");
  const int what = (TYPEOF(integral) == LGLSXP || TYPEOF(integral) == INTSXP) &&
                           Rf_xlength(integral) == 1
                       ? INTEGER(integral)[0]
                       : -1;
  if (what != MSPLINE_BASIS && what != MSPLINE_INTEGRAL && what != MSPLINE_BOTH)
    Rf_error("`integral` must be TRUE, FALSE or 2L (both)");
  const int n = static_cast<int>(Rf_xlength(u));
  if (scale != R_NilValue && (TYPEOF(scale) != REALSXP || Rf_xlength(scale) != n))
    Rf_error("`scale` must be NULL or a double vector as long as `u`");
  const int nin = static_cast<int>(Rf_xlength(knots));
  const int d = INTEGER(degree)[0];
  const double* kn = REAL(knots);
  const double* x = REAL(u);
  for (int j = 1; j < nin; ++j)
    if (!(kn[j] >= kn[j - 1])) Rf_error("`knots` must be sorted and finite");
  if (!(kn[nin - 1] > kn[0])) Rf_error("`knots` must span an interval of positive length");
  for (int i = 0; i < n; ++i)
    if (!(x[i] >= kn[0] && x[i] <= kn[nin - 1]))
      Rf_error("`u` must lie inside the boundary knots (point %d does not)", i + 1);
  int nprot = 0;
  // each boundary repeated d + 2 times: the knots of order d + 2
  const int nk = nin + 2 * (d + 1);
  SEXP ext = PROTECT(Rf_allocVector(REALSXP, nk));
  ++nprot;
  double* T = REAL(ext);
  for (int j = 0; j <= d; ++j) T[j] = kn[0];
  for (int j = 0; j < nin; ++j) T[d + 1 + j] = kn[j];
  for (int j = 0; j <= d; ++j) T[d + 1 + nin + j] = kn[nin - 1];
  const int m = nk - d - 3;
  SEXP work = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(nk + 2) * (d + 3)));
  ++nprot;
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n, m));
  ++nprot;
  SEXP out2 = R_NilValue;
  if (what == MSPLINE_BOTH) {
    out2 = PROTECT(Rf_allocMatrix(REALSXP, n, m));
    ++nprot;
  }
  mspline_rows(n, x, nk, T, d, what, scale == R_NilValue ? nullptr : REAL(scale),
               REAL(out), what == MSPLINE_BOTH ? REAL(out2) : nullptr, REAL(work),
               INTEGER(threads)[0] < engine_thread_limit() ? INTEGER(threads)[0]
                                                           : engine_thread_limit());
  SEXP result = out;
  if (what == MSPLINE_BOTH) {
    result = PROTECT(Rf_allocVector(VECSXP, 2));
    ++nprot;
    SET_VECTOR_ELT(result, 0, out);
    SET_VECTOR_ELT(result, 1, out2);
    SEXP nms = PROTECT(Rf_allocVector(STRSXP, 2));
    ++nprot;
    SET_STRING_ELT(nms, 0, Rf_mkChar("psi"));
    SET_STRING_ELT(nms, 1, Rf_mkChar("Psi"));
    Rf_setAttrib(result, R_NamesSymbol, nms);
  }
  Rf_unprotect(nprot);
  return result;
}
