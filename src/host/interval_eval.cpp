// interval_eval: the R entry (8 arguments: kind, X, A, C, weight, beta, theta, want) of
// the
// log-likelihood of interval-censored, exact and right-censored rows, see
// engine/interval_loglik.cpp. It checks every argument against the dimensions of X
// and A, allocates the results and returns list(value, status, gradient,
// information, cross, scores): the gradient with want >= 1, the observed information
// with want >= 2, the cross-product of the per-row scores with want >= 3, the per-row
// scores (n x (p + m)) with want == 4 (NULL otherwise).
// Protections: one per allocated result plus the list, all released together.
#include "velmora.h"

#include "engine/interval.h"

static void need_matrix(SEXP x, const char* name, int rows, int cols) {
  if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x) || Rf_nrows(x) != rows ||
      Rf_ncols(x) != cols)
    Rf_error("`%s` must be a double matrix with %d rows and %d columns", name, rows,
             cols);
}

static void need_vector(SEXP x, const char* name, int len) {
  if (TYPEOF(x) != REALSXP || Rf_xlength(x) != len)
    Rf_error("`%s` must be a double vector of length %d", name, len);
}

static double* new_result(R_xlen_t len, int* nprot) {
  SEXP x = PROTECT(Rf_allocVector(REALSXP, len));
  ++*nprot;
  return REAL(x);
}

extern "C" attribute_visible SEXP interval_eval(SEXP kind,
                                                SEXP X,
                                                SEXP A,
                                                SEXP C,
                                                SEXP weight,
                                                SEXP beta,
                                                SEXP theta,
                                                SEXP want) {
  if (TYPEOF(X) != REALSXP || !Rf_isMatrix(X))
    Rf_error("`X` must be a double matrix");
  if (TYPEOF(A) != REALSXP || !Rf_isMatrix(A))
    Rf_error("`A` must be a double matrix");
  const int n = Rf_nrows(X), p = Rf_ncols(X), m = Rf_ncols(A);
  if (n < 1 || m < 1) Rf_error("`X` needs rows and `A` columns");
  if (static_cast<double>(p) + m > 46340.0)
    Rf_error("too many coefficients for the information matrix");
  need_matrix(A, "A", n, m);
  need_matrix(C, "C", n, m);
  need_vector(beta, "beta", p);
  need_vector(theta, "theta", m);
  if (weight != R_NilValue) need_vector(weight, "weight", n);
  if (TYPEOF(kind) != INTSXP || Rf_xlength(kind) != n)
    Rf_error("`kind` must be an integer vector of length %d", n);
  if (TYPEOF(want) != INTSXP || Rf_xlength(want) != 1)
    Rf_error("`want` must be a single integer");
  const int wanted = INTEGER(want)[0];
  if (wanted < WANT_VALUE || wanted > WANT_ROW_SCORES) Rf_error("`want` must be 0 to 4");
  const int* kd = INTEGER(kind);
  for (int i = 0; i < n; ++i)
    if (kd[i] < ROW_RIGHT || kd[i] > ROW_INTERVAL)
      Rf_error("`kind` must hold row kinds 0 to 3 (element %d)", i + 1);

  IntervalData d;
  d.n = n;
  d.p = p;
  d.m = m;
  d.kind = kd;
  d.X = REAL(X);
  d.A = REAL(A);
  d.C = REAL(C);
  d.weight = weight == R_NilValue ? nullptr : REAL(weight);
  const int nn = p + m;

  int nprot = 0;
  SEXP value_s = PROTECT(Rf_allocVector(REALSXP, 1));
  ++nprot;
  SEXP status_s = PROTECT(Rf_allocVector(INTSXP, 1));
  ++nprot;
  SEXP grad_s = R_NilValue, info_s = R_NilValue, cross_s = R_NilValue,
       rows_s = R_NilValue;
  if (wanted >= WANT_GRADIENT) {
    grad_s = PROTECT(Rf_allocVector(REALSXP, nn));
    ++nprot;
  }
  if (wanted >= WANT_INFORMATION) {
    info_s = PROTECT(Rf_allocMatrix(REALSXP, nn, nn));
    ++nprot;
  }
  if (wanted >= WANT_SCORES) {
    cross_s = PROTECT(Rf_allocMatrix(REALSXP, nn, nn));
    ++nprot;
  }
  if (wanted >= WANT_ROW_SCORES) {
    rows_s = PROTECT(Rf_allocMatrix(REALSXP, n, nn));
    ++nprot;
  }
  double* work = new_result(static_cast<R_xlen_t>(nn) + m, &nprot);
  INTEGER(status_s)[0] = interval_loglik(
      d, REAL(beta), REAL(theta), wanted, REAL(value_s),
      grad_s == R_NilValue ? nullptr : REAL(grad_s),
      info_s == R_NilValue ? nullptr : REAL(info_s),
      cross_s == R_NilValue ? nullptr : REAL(cross_s),
      rows_s == R_NilValue ? nullptr : REAL(rows_s), work);

  SEXP out = PROTECT(Rf_allocVector(VECSXP, 6));
  ++nprot;
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 6));
  ++nprot;
  const char* nm[6] = {"value", "status", "gradient", "information", "cross", "scores"};
  SEXP items[6] = {value_s, status_s, grad_s, info_s, cross_s, rows_s};
  for (int k = 0; k < 6; ++k) {
    SET_STRING_ELT(names, k, Rf_mkChar(nm[k]));
    SET_VECTOR_ELT(out, k, items[k]);
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  Rf_unprotect(nprot);
  return out;
}
