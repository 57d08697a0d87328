// mspline_strata_values: the entry of the M-spline basis of many strata in one pass
// (basis/mspline_rows_strata), called from R through .Call with (u, group, knots,
// degree, integral, scale, width, threads): row i is the basis of stratum group[i]
// (1-based) at u[i], whose interior knots and two boundaries, sorted, are the double
// vector knots[[group[i]]]; the n x width result holds it in its first m_g columns
// and zeros beyond (width at least the largest m_g). `integral` and `scale` as in
// mspline_values: FALSE the basis times scale, TRUE its integral times scale, 2L
// both, list(psi, Psi), the scale on psi only. Points must lie inside the boundaries
// of their stratum (errors say so). Allocates the result, the extended knots and the
// work vectors; one counted release.
#include "velmora.h"

#include "basis/mspline_rows.h"
#include "host/mspline_host.h"

extern "C" attribute_visible SEXP mspline_strata_values(SEXP u, SEXP group, SEXP knots,
                                                        SEXP degree, SEXP integral,
                                                        SEXP scale, SEXP width,
                                                        SEXP threads) {
  if (TYPEOF(u) != REALSXP) Rf_error("`u` must be a double vector");
  const int n = static_cast<int>(Rf_xlength(u));
  if (TYPEOF(group) != INTSXP || Rf_xlength(group) != n)
    Rf_error("`group` must be an integer vector as long as `u`");
  if (TYPEOF(knots) != VECSXP || Rf_xlength(knots) < 1)
    Rf_error("`knots` must be a non-empty list of double vectors");
  if (TYPEOF(width) != INTSXP || Rf_xlength(width) != 1 || INTEGER(width)[0] < 1)
    Rf_error("`width` must be one positive integer");
  int nthreads;
  const int what = mspline_arguments(degree, integral, scale, threads, n, &nthreads);
  const int ng = static_cast<int>(Rf_xlength(knots));
  const int d = INTEGER(degree)[0];
  const int wd = INTEGER(width)[0];
  // the knots of every stratum with each boundary repeated d + 2 times, one after the
  // other: stratum g's from off[g]
  int nprot = 0;
  SEXP offs = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(ng) + 1));
  ++nprot;
  int* off = INTEGER(offs);
  off[0] = 0;
  for (int g = 0; g < ng; ++g) {
    const int nin = mspline_check_knots(VECTOR_ELT(knots, g), "knots[[g]]");
    if (nin + d - 1 > wd)
      Rf_error("`width` is smaller than the basis of stratum %d", g + 1);
    off[g + 1] = off[g] + nin + 2 * (d + 1);
  }
  SEXP ext = PROTECT(Rf_allocVector(REALSXP, off[ng]));
  ++nprot;
  double* T = REAL(ext);
  for (int g = 0; g < ng; ++g) {
    SEXP kn = VECTOR_ELT(knots, g);
    mspline_extend_knots(static_cast<int>(Rf_xlength(kn)), REAL(kn), d, T + off[g]);
  }
  // 0-based groups, each point checked against its own stratum's boundaries
  SEXP grp0 = PROTECT(Rf_allocVector(INTSXP, n));
  ++nprot;
  int* gi = INTEGER(grp0);
  const int* g1 = INTEGER(group);
  const double* x = REAL(u);
  for (int i = 0; i < n; ++i) {
    if (g1[i] == NA_INTEGER || g1[i] < 1 || g1[i] > ng)
      Rf_error("`group` must hold stratum numbers in 1 ... %d (point %d does not)", ng,
               i + 1);
    gi[i] = g1[i] - 1;
    const double* Tg = T + off[gi[i]];
    const int nk = off[gi[i] + 1] - off[gi[i]];
    if (!(x[i] >= Tg[0] && x[i] <= Tg[nk - 1]))
      Rf_error("`u` must lie inside the boundary knots of its stratum (point %d does not)",
               i + 1);
  }
  SEXP work = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(off[ng]) * (d + 3)));
  ++nprot;
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n, wd));
  ++nprot;
  SEXP out2 = R_NilValue;
  if (what == MSPLINE_BOTH) {
    out2 = PROTECT(Rf_allocMatrix(REALSXP, n, wd));
    ++nprot;
  }
  mspline_rows_strata(n, x, gi, ng, off, T, d, what,
                      scale == R_NilValue ? nullptr : REAL(scale), wd, REAL(out),
                      what == MSPLINE_BOTH ? REAL(out2) : nullptr, REAL(work), nthreads);
  SEXP result = mspline_result(what, out, out2, &nprot);
  Rf_unprotect(nprot);
  return result;
}
