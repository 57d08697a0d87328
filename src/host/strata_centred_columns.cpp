// strata_centred_columns: the design centred within strata for the aliasing check of
// stratified fits, called from R through .Call with (X, mu, stratum): X is n x p, mu the
// S x p matrix of the strata's column means, stratum the integer stratum 1..S of each
// row. Returns list(Xw, ssw, ss): Xw[i, j] = X[i, j] - mu[stratum[i], j], and the column
// sums of squares of Xw and of X, each square in double added over the rows in order in
// long double and rounded once: the values of X - mu[stratum, ], colSums(Xw^2) and
// colSums(X^2), without the n x p temporaries of the expansion and of the squares.
// Reads X, mu, stratum; allocates the result (five protections, released once).
#include "host/host.h"

extern "C" attribute_visible SEXP strata_centred_columns(SEXP X, SEXP mu, SEXP stratum) {
  const int S = check_stratum_rows(X, "X", mu, "mu", stratum);
  const int n = Rf_nrows(X), p = Rf_ncols(X);
  const int* g = INTEGER(stratum);
  const double* x = REAL(X);
  const double* m = REAL(mu);
  int nprot = 0;
  SEXP Xw = PROTECT(Rf_allocMatrix(REALSXP, n, p));
  ++nprot;
  SEXP ssw = PROTECT(Rf_allocVector(REALSXP, p));
  ++nprot;
  SEXP ss = PROTECT(Rf_allocVector(REALSXP, p));
  ++nprot;
  double* w = REAL(Xw);
  for (int j = 0; j < p; ++j) {
    const R_xlen_t off = static_cast<R_xlen_t>(j) * n;
    const double* mj = m + static_cast<R_xlen_t>(j) * S;
    long double acc_w = 0.0, acc = 0.0;
    for (int i = 0; i < n; ++i) {
      const double xi = x[off + i];
      const double wi = xi - mj[g[i] - 1];
      w[off + i] = wi;
      const double w2 = wi * wi, x2 = xi * xi;
      acc_w += w2;
      acc += x2;
    }
    REAL(ssw)[j] = static_cast<double>(acc_w);
    REAL(ss)[j] = static_cast<double>(acc);
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  ++nprot;
  SET_VECTOR_ELT(out, 0, Xw);
  SET_VECTOR_ELT(out, 1, ssw);
  SET_VECTOR_ELT(out, 2, ss);
  SEXP nms = PROTECT(Rf_allocVector(STRSXP, 3));
  ++nprot;
  SET_STRING_ELT(nms, 0, Rf_mkChar("Xw"));
  SET_STRING_ELT(nms, 1, Rf_mkChar("ssw"));
  SET_STRING_ELT(nms, 2, Rf_mkChar("ss"));
  Rf_setAttrib(out, R_NamesSymbol, nms);
  Rf_unprotect(nprot);
  return out;
}
