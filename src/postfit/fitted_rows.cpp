// fitted_rows: the fitted quantities of every row at the final estimate, called from R
// through .Call with (X, beta, psi, Psi, theta, status, weights, threads), for a basis
// in one block of columns (psi and Psi n x m, theta of length m):
//   eta_i = x_i'beta, cumhaz_i = (Psi_i'theta) exp(eta_i),
//   loglik = sum_i w_i delta_i log(psi_i'theta) + sum_i w_i delta_i eta_i
//            - sum_i w_i cumhaz_i,
//   risk_basis = sum_i w_i exp(eta_i) Psi_i, event_basis = sum_i w_i delta_i psi_i /
//   (psi_i'theta),
// w_i the case weights (NULL: ones) and delta_i the status. Each row's products are
// taken in column order, as the reference BLAS takes them in X %*% beta; the rows are
// split into chunks of a fixed size, each chunk sums its rows in order (the three sums
// of the log-likelihood in long double, as R's sum() does) and the chunk sums are added
// in chunk order, so that every thread count gives the same values. Reads its
// arguments; returns list(loglik, cumhaz, risk_basis, event_basis), allocating it and
// the chunk sums (one counted release).
#include "velmora.h"

#include <string.h>

#include "engine/threads.h"

// Rows per chunk: the unit of the split over threads and of the order of the sums.
static const int kChunkRows = 4096;

// The sums of rows [from, to) into ll (three long doubles) and the two basis sums a, b (length m,
// zeroed here); cumhaz of those rows written.
static void chunk_rows(int from,
                       int to,
                       int n,
                       int p,
                       int m,
                       const double* X,
                       const double* beta,
                       const double* psi,
                       const double* Psi,
                       const double* theta,
                       const int* status,
                       const double* w,
                       double* cumhaz,
                       unsigned char* ll,
                       double* a,
                       double* b) {
  long double s_log = 0.0L, s_eta = 0.0L, s_cum = 0.0L;
  for (int l = 0; l < m; ++l) a[l] = b[l] = 0.0;
  for (int i = from; i < to; ++i) {
    double eta = 0.0;
    for (int j = 0; j < p; ++j) eta += X[i + static_cast<R_xlen_t>(j) * n] * beta[j];
    const double er = exp(eta);
    double H = 0.0;
    for (int l = 0; l < m; ++l) H += Psi[i + static_cast<R_xlen_t>(l) * n] * theta[l];
    const double ch = H * er;
    cumhaz[i] = ch;
    const double wi = w ? w[i] : 1.0;
    s_cum += w ? wi * ch : ch;
    const double v = w ? wi * er : er;
    for (int l = 0; l < m; ++l) a[l] += Psi[i + static_cast<R_xlen_t>(l) * n] * v;
    if (status[i] == 1) {
      double h = 0.0;
      for (int l = 0; l < m; ++l) h += psi[i + static_cast<R_xlen_t>(l) * n] * theta[l];
      s_log += wi * log(h);
      s_eta += wi * eta;
      const double u = wi / h;
      for (int l = 0; l < m; ++l) b[l] += psi[i + static_cast<R_xlen_t>(l) * n] * u;
    }
  }
  // (copied byte-wise: the work vector need not be aligned for long double)
  const long double sums[3] = {s_log, s_eta, s_cum};
  memcpy(ll, sums, sizeof sums);
}

extern "C" attribute_visible SEXP fitted_rows(SEXP X,
                                              SEXP beta,
                                              SEXP psi,
                                              SEXP Psi,
                                              SEXP theta,
                                              SEXP status,
                                              SEXP weights,
                                              SEXP threads) {
  if (TYPEOF(X) != REALSXP || !Rf_isMatrix(X)) Rf_error("`X` must be a double matrix");
  const int n = Rf_nrows(X), p = Rf_ncols(X);
  if (TYPEOF(beta) != REALSXP || Rf_xlength(beta) != p)
    Rf_error("`beta` must be a double vector with one element per column of `X`");
  if (TYPEOF(theta) != REALSXP) Rf_error("`theta` must be a double vector");
  const int m = static_cast<int>(Rf_xlength(theta));
  if (TYPEOF(psi) != REALSXP || !Rf_isMatrix(psi) || Rf_nrows(psi) != n ||
      Rf_ncols(psi) != m)
    Rf_error("`psi` must be a double matrix with the rows of `X` and a column per theta");
  if (TYPEOF(Psi) != REALSXP || !Rf_isMatrix(Psi) || Rf_nrows(Psi) != n ||
      Rf_ncols(Psi) != m)
    Rf_error("`Psi` must be a double matrix with the rows of `X` and a column per theta");
  if (TYPEOF(status) != INTSXP || Rf_xlength(status) != n)
    Rf_error("`status` must be an integer vector with one element per row of `X`");
  if (weights != R_NilValue && (TYPEOF(weights) != REALSXP || Rf_xlength(weights) != n))
    Rf_error("`weights` must be NULL or a double vector with one element per row");
  if (TYPEOF(threads) != INTSXP || Rf_xlength(threads) != 1 ||
      INTEGER(threads)[0] == NA_INTEGER || INTEGER(threads)[0] < 1)
    Rf_error("`threads` must be one positive integer");

  const int chunks = n / kChunkRows + (n % kChunkRows ? 1 : 0);
  int nprot = 0;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  ++nprot;
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
  ++nprot;
  const char* nm[4] = {"loglik", "cumhaz", "risk_basis", "event_basis"};
  for (int r = 0; r < 4; ++r) SET_STRING_ELT(names, r, Rf_mkChar(nm[r]));
  Rf_setAttrib(out, R_NamesSymbol, names);
  SEXP ll_out = PROTECT(Rf_allocVector(REALSXP, 1));
  ++nprot;
  SEXP ch_out = PROTECT(Rf_allocVector(REALSXP, n));
  ++nprot;
  SEXP a_out = PROTECT(Rf_allocVector(REALSXP, m));
  ++nprot;
  SEXP b_out = PROTECT(Rf_allocVector(REALSXP, m));
  ++nprot;
  SET_VECTOR_ELT(out, 0, ll_out);
  SET_VECTOR_ELT(out, 1, ch_out);
  SET_VECTOR_ELT(out, 2, a_out);
  SET_VECTOR_ELT(out, 3, b_out);
  // the chunk sums: three long doubles and 2 m doubles per chunk
  SEXP ll_work = PROTECT(Rf_allocVector(
      RAWSXP, static_cast<R_xlen_t>(3) * (chunks ? chunks : 1) * sizeof(long double)));
  ++nprot;
  SEXP ab_work =
      PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(2) * m * (chunks ? chunks : 1)));
  ++nprot;
  unsigned char* ll = RAW(ll_work);
  double* ab = REAL(ab_work);
  const double* x = REAL(X);
  const double* bt = REAL(beta);
  const double* ps = REAL(psi);
  const double* Ps = REAL(Psi);
  const double* th = REAL(theta);
  const int* st = INTEGER(status);
  const double* w = weights == R_NilValue ? nullptr : REAL(weights);
  double* ch = REAL(ch_out);

  const int nth = region_threads(INTEGER(threads)[0] < engine_thread_limit()
                                     ? INTEGER(threads)[0]
                                     : engine_thread_limit(),
                                 chunks);
#ifdef _OPENMP
#pragma omp parallel for num_threads(nth) schedule(static)
#endif
  for (int c = 0; c < chunks; ++c) {
    const int from = c * kChunkRows;
    const int to = from + kChunkRows < n ? from + kChunkRows : n;
    double* ac = ab + static_cast<R_xlen_t>(2) * m * c;
    chunk_rows(from, to, n, p, m, x, bt, ps, Ps, th, st, w, ch,
               ll + static_cast<R_xlen_t>(3) * c * sizeof(long double), ac, ac + m);
  }
  (void)nth;

  long double s_log = 0.0L, s_eta = 0.0L, s_cum = 0.0L;
  double* a = REAL(a_out);
  double* b = REAL(b_out);
  for (int l = 0; l < m; ++l) a[l] = b[l] = 0.0;
  for (int c = 0; c < chunks; ++c) {
    long double sums[3];
    memcpy(sums, ll + static_cast<R_xlen_t>(3) * c * sizeof(long double), sizeof sums);
    s_log += sums[0];
    s_eta += sums[1];
    s_cum += sums[2];
    const double* ac = ab + static_cast<R_xlen_t>(2) * m * c;
    for (int l = 0; l < m; ++l) {
      a[l] += ac[l];
      b[l] += ac[m + l];
    }
  }
  REAL(ll_out)[0] = static_cast<double>(s_log) + static_cast<double>(s_eta) -
                    static_cast<double>(s_cum);
  Rf_unprotect(nprot);
  return out;
}
