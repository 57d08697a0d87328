// mspline_arguments, mspline_check_knots, mspline_result: the argument checks and the
// result list shared by the entries of the M-spline basis and its penalty (see
// mspline_host.h). Read their arguments;
// mspline_result allocates the list and its names.
#include "host/mspline_host.h"

#include "basis/mspline_rows.h"
#include "engine/threads.h"

// Refuses bad input through Rf_error, which does not return, so a caller goes on only with checked
// values. The two basis entries first obtain the code of what to form, then check their knots, and
// at the end pass that same code back to choose the shape of the result. The caller releases the
// protections counted in *nprot.
int mspline_arguments(SEXP degree, SEXP integral, SEXP scale, SEXP threads, int n,
                      int* nthreads) {
  // NA_INTEGER is the smallest int, so the test below 0 refuses it too.
  if (TYPEOF(degree) != INTSXP || Rf_xlength(degree) != 1 || INTEGER(degree)[0] < 0 ||
      INTEGER(degree)[0] > kMaxDegree)
    Rf_error("`degree` must be one integer in 0 ... %d", kMaxDegree);
  if (TYPEOF(threads) != INTSXP || Rf_xlength(threads) != 1 ||
      INTEGER(threads)[0] == NA_INTEGER || INTEGER(threads)[0] < 1)
    Rf_error("`threads` must be one positive integer");
  // A logical is stored as int, so INTEGER reads both types; any other type or length becomes -1
  // and fails the next test.
  const int what = (TYPEOF(integral) == LGLSXP || TYPEOF(integral) == INTSXP) &&
                           Rf_xlength(integral) == 1
                       ? INTEGER(integral)[0]
                       : -1;
  if (what != MSPLINE_BASIS && what != MSPLINE_INTEGRAL && what != MSPLINE_BOTH)
    Rf_error("`integral` must be TRUE, FALSE or 2L (both)");
  if (scale != R_NilValue && (TYPEOF(scale) != REALSXP || Rf_xlength(scale) != n))
    Rf_error("`scale` must be NULL or a double vector as long as `u`");
  const int lim = engine_thread_limit();
  *nthreads = INTEGER(threads)[0] < lim ? INTEGER(threads)[0] : lim;
  return what;
}

int mspline_check_knots(SEXP knots, const char* what) {
  if (TYPEOF(knots) != REALSXP || Rf_xlength(knots) < 2)
    Rf_error("`%s` must be a double vector holding at least the two boundaries", what);
  const int nin = static_cast<int>(Rf_xlength(knots));
  const double* kn = REAL(knots);
  // The negated comparison also refuses NaN, while equal neighbours pass: 0, 1, 1, 3 is accepted,
  // 0, 2, 1 stops at j = 2.
  for (int j = 1; j < nin; ++j)
    if (!(kn[j] >= kn[j - 1])) Rf_error("`%s` must be sorted and finite", what);
  if (!(kn[nin - 1] > kn[0]))
    Rf_error("`%s` must span an interval of positive length", what);
  return nin;
}

SEXP mspline_result(int what, SEXP out, SEXP out2, int* nprot) {
  if (what != MSPLINE_BOTH) return out;
  // Allocating here can trigger a garbage collection, so out and out2 must already be protected by
  // the caller.
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  ++*nprot;
  SET_VECTOR_ELT(result, 0, out);
  SET_VECTOR_ELT(result, 1, out2);
  SEXP nms = PROTECT(Rf_allocVector(STRSXP, 2));
  ++*nprot;
  SET_STRING_ELT(nms, 0, Rf_mkChar("psi"));
  SET_STRING_ELT(nms, 1, Rf_mkChar("Psi"));
  Rf_setAttrib(result, R_NamesSymbol, nms);
  return result;
}
