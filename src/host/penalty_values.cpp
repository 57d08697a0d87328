// penalty_values: the entry of the roughness penalties of many bases in one call
// (basis/penalty_block), through .Call with (knots, degree, glx, glw, weights):
// knots[[s]] the interior knots and two boundaries of basis s, sorted; glx, glw the
// Gauss-Legendre rule on [-1, 1]; weights[[s]] the weight of each of its knot
// intervals. Returns list(blocks = list of the m_s x m_s penalties, status = integer
// PenaltyStatus per basis). Allocates the result and the work vectors; one counted
// release.
#include "velmora.h"

#include "basis/mspline_rows.h"
#include "basis/penalty_block.h"
#include "host/mspline_host.h"

extern "C" attribute_visible SEXP penalty_values(SEXP knots, SEXP degree, SEXP glx,
                                                 SEXP glw, SEXP weights) {
  if (TYPEOF(knots) != VECSXP) Rf_error("`knots` must be a list of double vectors");
  const int ns = static_cast<int>(Rf_xlength(knots));
  if (TYPEOF(degree) != INTSXP || Rf_xlength(degree) != 1 || INTEGER(degree)[0] < 0 ||
      INTEGER(degree)[0] > kMaxDegree)
    Rf_error("`degree` must be one integer in 0 ... %d", kMaxDegree);
  if (TYPEOF(glx) != REALSXP || TYPEOF(glw) != REALSXP || Rf_xlength(glx) < 1 ||
      Rf_xlength(glw) != Rf_xlength(glx))
    Rf_error("`glx` and `glw` must be double vectors of the same positive length");
  if (TYPEOF(weights) != VECSXP || Rf_xlength(weights) != ns)
    Rf_error("`weights` must be a list as long as `knots`");
  const int d = INTEGER(degree)[0];
  int most = 0;
  for (int s = 0; s < ns; ++s) {
    SEXP w = VECTOR_ELT(weights, s);
    const int nin = mspline_check_knots(VECTOR_ELT(knots, s), "knots[[s]]");
    if (TYPEOF(w) != REALSXP || Rf_xlength(w) != nin - 1)
      Rf_error("`weights[[%d]]` must hold one double per knot interval", s + 1);
    most = nin > most ? nin : most;
  }
  int nprot = 0;
  const int nk_max = most + 2 * (d + 1), m_max = nk_max - d - 3;
  SEXP ext = PROTECT(Rf_allocVector(REALSXP, nk_max));
  ++nprot;
  SEXP work = PROTECT(Rf_allocVector(
      REALSXP, static_cast<R_xlen_t>(d + 3) * nk_max + static_cast<R_xlen_t>(m_max) *
                                                           (m_max + 5)));
  ++nprot;
  SEXP blocks = PROTECT(Rf_allocVector(VECSXP, ns));
  ++nprot;
  SEXP status = PROTECT(Rf_allocVector(INTSXP, ns));
  ++nprot;
  double* T = REAL(ext);
  for (int s = 0; s < ns; ++s) {
    SEXP kn = VECTOR_ELT(knots, s);
    const int nin = static_cast<int>(Rf_xlength(kn));
    mspline_extend_knots(nin, REAL(kn), d, T);
    const int nk = nin + 2 * (d + 1), m = nk - d - 3;
    SEXP R = Rf_allocMatrix(REALSXP, m, m);
    SET_VECTOR_ELT(blocks, s, R);  // kept alive by the protected list
    INTEGER(status)[s] =
        penalty_block(nk, T, d, static_cast<int>(Rf_xlength(glx)), REAL(glx), REAL(glw),
                      REAL(VECTOR_ELT(weights, s)), REAL(R), REAL(work));
  }
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  ++nprot;
  SET_VECTOR_ELT(result, 0, blocks);
  SET_VECTOR_ELT(result, 1, status);
  SEXP nms = PROTECT(Rf_allocVector(STRSXP, 2));
  ++nprot;
  SET_STRING_ELT(nms, 0, Rf_mkChar("blocks"));
  SET_STRING_ELT(nms, 1, Rf_mkChar("status"));
  Rf_setAttrib(result, R_NamesSymbol, nms);
  Rf_unprotect(nprot);
  return result;
}
