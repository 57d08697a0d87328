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
#include "host/mspline_host.h"

extern "C" attribute_visible SEXP mspline_values(SEXP u, SEXP knots, SEXP degree,
                                                 SEXP integral, SEXP scale,
                                                 SEXP threads) {
  if (TYPEOF(u) != REALSXP) Rf_error("`u` must be a double vector");
  const int n = static_cast<int>(Rf_xlength(u));
  int nthreads;
  const int what = mspline_arguments(degree, integral, scale, threads, n, &nthreads);
  const int nin = mspline_check_knots(knots, "knots");
  const int d = INTEGER(degree)[0];
  const double* kn = REAL(knots);
  const double* x = REAL(u);
  for (int i = 0; i < n; ++i)
    if (!(x[i] >= kn[0] && x[i] <= kn[nin - 1]))
      Rf_error("`u` must lie inside the boundary knots (point %d does not)", i + 1);
  int nprot = 0;
  // each boundary repeated d + 2 times: the knots of order d + 2
  const int nk = nin + 2 * (d + 1);
  SEXP ext = PROTECT(Rf_allocVector(REALSXP, nk));
  ++nprot;
  double* T = REAL(ext);
  mspline_extend_knots(nin, kn, d, T);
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
               REAL(out), what == MSPLINE_BOTH ? REAL(out2) : nullptr, REAL(work), nthreads);
  SEXP result = mspline_result(what, out, out2, &nprot);
  Rf_unprotect(nprot);
  return result;
}
