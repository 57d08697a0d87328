// centred_design: the design of the fit from the model matrix, called from R through
// .Call with (X, scale, centre, threads): a new n x p double matrix whose column j is
// X[, j] / scale[j] - centre[j], the two operations of R's vector arithmetic in the
// same order (the same values), formed in one pass without the three n-vectors per
// column that the R expression leaves to the garbage collector; blocks of rows of each
// column split over `threads` threads (every element is formed alone, so any split
// gives the same matrix). X is never written.
// Reads X, scale, centre; allocates the result (one protection, released once).
#include "velmora.h"

#include "engine/threads.h"

// Rows of a column per block of work.
static const R_xlen_t kBlockRows = 65536;

extern "C" attribute_visible SEXP centred_design(SEXP X, SEXP scale, SEXP centre,
                                                 SEXP threads) {
  if (TYPEOF(X) != REALSXP || !Rf_isMatrix(X)) Rf_error("`X` must be a double matrix");
  const R_xlen_t n = Rf_nrows(X);
  const int p = Rf_ncols(X);
  if (TYPEOF(scale) != REALSXP || Rf_xlength(scale) != p)
    Rf_error("`scale` must be a double vector with one element per column of `X`");
  if (TYPEOF(centre) != REALSXP || Rf_xlength(centre) != p)
    Rf_error("`centre` must be a double vector with one element per column of `X`");
  if (TYPEOF(threads) != INTSXP || Rf_xlength(threads) != 1 ||
      INTEGER(threads)[0] == NA_INTEGER || INTEGER(threads)[0] < 1)
    Rf_error("`threads` must be one positive integer");
  int nprot = 0;
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(n), p));
  ++nprot;
  const double* x = REAL(X);
  const double* sc = REAL(scale);
  const double* ce = REAL(centre);
  double* o = REAL(out);
  const R_xlen_t blocks = n / kBlockRows + 1;
  const R_xlen_t tasks = blocks * p;
  const int want = INTEGER(threads)[0] < engine_thread_limit() ? INTEGER(threads)[0]
                                                                : engine_thread_limit();
  const int nth = region_threads(want, tasks < 1024 ? static_cast<int>(tasks) : 1024);
#ifdef _OPENMP
#pragma omp parallel for num_threads(nth) schedule(static)
#endif
  for (R_xlen_t t = 0; t < tasks; ++t) {
    const int j = static_cast<int>(t / blocks);
    const R_xlen_t from = (t % blocks) * kBlockRows;
    const R_xlen_t to = from + kBlockRows < n ? from + kBlockRows : n;
    const double s = sc[j], c = ce[j];
    const double* xj = x + j * n;
    double* oj = o + j * n;
    for (R_xlen_t i = from; i < to; ++i) oj[i] = xj[i] / s - c;
  }
  (void)nth;
  Rf_unprotect(nprot);
  return out;
}
