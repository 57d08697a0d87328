/* The cost floor of one pass of the fit: the BLAS calls a pass must make, with the
 * shapes, flags and leading dimensions the fit uses, and one streaming pass for each
 * elementwise loop a pass must run (residuals, weighted design, the exp/log pass after
 * a change of beta, the basis divided by h0, the pass after a change of theta), each
 * doing the arithmetic the model requires and nothing else.
 *
 * Compiled by native_efficiency.R with R CMD SHLIB against the BLAS R itself uses, so
 * an LD_PRELOAD of another BLAS replaces it here exactly as in the package.
 *
 * blas_floor(status, X, psi, Psi, beta, theta, reps) returns a named vector of the
 * median wall time (seconds) of each operation over reps repetitions, plus "bandwidth"
 * entries: the same loops with the transcendental functions replaced by a multiply,
 * which shows how much of each loop is memory traffic. */
#define USE_FC_LEN_T
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#ifndef FCONE
#define FCONE
#endif

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

static void gemm(const char* ta, const char* tb, int m, int n, int k, const double* a,
                 int lda, const double* b, int ldb, double* c, int ldc) {
  const double one = 1.0, zero = 0.0;
  F77_CALL(dgemm)(ta, tb, &m, &n, &k, &one, a, &lda, b, &ldb, &zero, c, &ldc FCONE FCONE);
}

static int cmp_double(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* A result of each loop is accumulated here and returned, so the compiler cannot drop
 * a loop whose output is never read. */
static double sink;

/* The memory traffic of an evaluation pass without its exp and log: reads a, cum_base,
 * base and status; writes w = cum_base a into out_w and, when out_a is given, a copy
 * of a (standing for the exponentials written back after a change of beta). */
static double traffic_pass(int n, const int* status, const double* a,
                           const double* cum_base, const double* base, double* out_a,
                           double* out_w) {
  double l = 0.0;
  for (int i = 0; i < n; ++i) {
    const double w = cum_base[i] * a[i];
    if (out_a) out_a[i] = a[i];
    out_w[i] = w;
    l += status[i] * base[i] - w;
  }
  return l;
}

enum {
  OP_GRAD_BETA, OP_SYRK, OP_XBETA, OP_GRAD_THETA_EV, OP_GRAD_THETA_RISK, OP_PSI_THETA_CUM,
  OP_PSI_THETA, OP_SMALL, OP_LOOP_RESID, OP_LOOP_XW, OP_LOOP_EVAL_BETA, OP_LOOP_PSI_WORK,
  OP_LOOP_EVAL_THETA, OP_BW_XW, OP_BW_EVAL_BETA, OP_BW_PSI_WORK, OP_BW_EVAL_THETA, N_OPS
};
static const char* op_names[N_OPS] = {
  "gemm_resid_X", "syrk_xw", "gemm_X_beta", "gemm_status_psiwork", "gemm_risk_Psi",
  "gemm_Psi_theta", "gemm_psi_theta", "small_pxp_mxm", "loop_resid", "loop_xw",
  "loop_eval_beta", "loop_psi_work", "loop_eval_theta", "bw_xw", "bw_eval_beta",
  "bw_psi_work", "bw_eval_theta"};

SEXP blas_floor(SEXP status_, SEXP X_, SEXP psi_, SEXP Psi_, SEXP beta_, SEXP theta_,
                SEXP reps_) {
  const int n = Rf_nrows(X_), p = Rf_ncols(X_), m = Rf_ncols(psi_);
  const int reps = Rf_asInteger(reps_);
  const int* status = INTEGER(status_);
  const double *X = REAL(X_), *psi = REAL(psi_), *Psi = REAL(Psi_);
  const double *beta = REAL(beta_), *theta = REAL(theta_);
  const size_t np = (size_t)n * p, nm = (size_t)n * m;

  double* status_num = (double*)R_alloc(n, sizeof(double));
  double* risk = (double*)R_alloc(n, sizeof(double));
  double* eta = (double*)R_alloc(n, sizeof(double));
  double* cum_base = (double*)R_alloc(n, sizeof(double));
  double* base = (double*)R_alloc(n, sizeof(double));
  double* cum_hazard = (double*)R_alloc(n, sizeof(double));
  double* resid = (double*)R_alloc(n, sizeof(double));
  double* scratch = (double*)R_alloc(n, sizeof(double));
  double* xw = (double*)R_alloc(np, sizeof(double));
  double* psi_work = (double*)R_alloc(nm, sizeof(double));
  double small[4096], out[64], hess[64];
  double* times = (double*)R_alloc((size_t)reps * N_OPS, sizeof(double));
  for (int i = 0; i < n; ++i) status_num[i] = status[i];

  /* A consistent state to work on: the products and exponentials at (beta, theta). */
  gemm("N", "N", n, 1, m, Psi, n, theta, m, cum_base, n);
  gemm("N", "N", n, 1, m, psi, n, theta, m, base, n);
  gemm("N", "N", n, 1, p, X, n, beta, p, eta, n);
  for (int i = 0; i < n; ++i) {
    risk[i] = exp(eta[i]);
    cum_hazard[i] = cum_base[i] * risk[i];
    resid[i] = status_num[i] - cum_hazard[i];
  }
  memset(xw, 0, np * sizeof(double));
  memset(psi_work, 0, nm * sizeof(double));
  for (int k = 0; k < 4096; ++k) small[k] = 0.0;
  for (int k = 0; k < p; ++k) small[k * (p + 1)] = 1.0;

  for (int r = 0; r < reps; ++r) {
    double* t = times + (size_t)r * N_OPS;
    double t0;
    /* The regression step: score, curvature, the product after the move of beta. */
    t0 = now();
    gemm("N", "N", 1, p, n, resid, 1, X, n, out, 1);
    t[OP_GRAD_BETA] = now() - t0;
    t0 = now();
    {
      const double one = 1.0, zero = 0.0;
      F77_CALL(dsyrk)("U", "T", &p, &n, &one, xw, &n, &zero, hess, &p FCONE FCONE);
    }
    t[OP_SYRK] = now() - t0;
    t0 = now();
    gemm("N", "N", n, 1, p, X, n, beta, p, eta, n);
    t[OP_XBETA] = now() - t0;
    /* The baseline step: the two gradient reductions and the two products of theta. */
    t0 = now();
    gemm("N", "N", 1, m, n, status_num, 1, psi_work, n, out, 1);
    t[OP_GRAD_THETA_EV] = now() - t0;
    t0 = now();
    gemm("N", "N", 1, m, n, risk, 1, Psi, n, out, 1);
    t[OP_GRAD_THETA_RISK] = now() - t0;
    t0 = now();
    gemm("N", "N", n, 1, m, Psi, n, theta, m, cum_base, n);
    t[OP_PSI_THETA_CUM] = now() - t0;
    t0 = now();
    gemm("N", "N", n, 1, m, psi, n, theta, m, base, n);
    t[OP_PSI_THETA] = now() - t0;
    /* Factorization, inverse and the two small products of a pass. */
    t0 = now();
    {
      int info = 0;
      double h[64];
      for (int k = 0; k < p * p; ++k) h[k] = small[k] + 1.0 * (k % (p + 1) == 0);
      F77_CALL(dpotrf)("U", &p, h, &p, &info FCONE);
      F77_CALL(dpotri)("U", &p, h, &p, &info FCONE);
      gemm("N", "N", p, 1, p, h, p, out, p, out + 32, p);
      gemm("N", "N", m, 1, m, small, m, theta, m, out + 32, m);
      sink += h[0];
    }
    t[OP_SMALL] = now() - t0;

    /* Elementwise loops with the arithmetic the model requires. */
    t0 = now();
    for (int i = 0; i < n; ++i) resid[i] = status_num[i] - cum_hazard[i];
    t[OP_LOOP_RESID] = now() - t0;
    sink += resid[n - 1];

    t0 = now();
    for (int i0 = 0; i0 < n; i0 += 256) {
      const int len = n - i0 < 256 ? n - i0 : 256;
      double rw[256];
      for (int q = 0; q < len; ++q) rw[q] = sqrt(cum_hazard[i0 + q]);
      for (int k = 0; k < p; ++k) {
        const double* x = X + (size_t)k * n + i0;
        double* o = xw + (size_t)k * n + i0;
        for (int q = 0; q < len; ++q) o[q] = x[q] * rw[q];
      }
    }
    t[OP_LOOP_XW] = now() - t0;
    sink += xw[np - 1];

    t0 = now();
    {
      double l = 0.0;
      for (int i = 0; i < n; ++i) {
        const double e = exp(eta[i]);
        risk[i] = e;
        const double w = cum_base[i] * e;
        cum_hazard[i] = w;
        if (status[i] == 1) l += log(base[i] * e);
        l -= w;
      }
      sink += l;
    }
    t[OP_LOOP_EVAL_BETA] = now() - t0;

    t0 = now();
    for (int i0 = 0; i0 < n; i0 += 256) {
      const int len = n - i0 < 256 ? n - i0 : 256;
      for (int j = 0; j < m; ++j) {
        const double* c = psi + (size_t)j * n + i0;
        double* o = psi_work + (size_t)j * n + i0;
        for (int q = 0; q < len; ++q) o[q] = c[q] / base[i0 + q];
      }
    }
    t[OP_LOOP_PSI_WORK] = now() - t0;
    sink += psi_work[nm - 1];

    t0 = now();
    {
      double l = 0.0;
      for (int i = 0; i < n; ++i) {
        const double w = cum_base[i] * risk[i];
        cum_hazard[i] = w;
        if (status[i] == 1) l += log(base[i] * risk[i]);
        l -= w;
      }
      sink += l;
    }
    t[OP_LOOP_EVAL_THETA] = now() - t0;

    /* The same traffic with the transcendental functions and divisions replaced by a
     * multiply or a copy: what the memory system alone costs. The loops above need
     * eta, risk, cum_base and base, which are only read here. */
    t0 = now();
    for (int k = 0; k < p; ++k) {
      const double* x = X + (size_t)k * n;
      double* o = xw + (size_t)k * n;
      for (int i = 0; i < n; ++i) o[i] = x[i] * cum_hazard[i];
    }
    t[OP_BW_XW] = now() - t0;
    sink += xw[0];

    t0 = now();
    sink += traffic_pass(n, status, eta, cum_base, base, resid, scratch);
    t[OP_BW_EVAL_BETA] = now() - t0;

    t0 = now();
    for (int j = 0; j < m; ++j) {
      const double* c = psi + (size_t)j * n;
      double* o = psi_work + (size_t)j * n;
      for (int i = 0; i < n; ++i) o[i] = c[i] * base[i];
    }
    t[OP_BW_PSI_WORK] = now() - t0;
    sink += psi_work[0];

    t0 = now();
    sink += traffic_pass(n, status, risk, cum_base, base, NULL, scratch);
    t[OP_BW_EVAL_THETA] = now() - t0;
  }

  SEXP res = PROTECT(Rf_allocVector(REALSXP, N_OPS + 1));
  SEXP nms = PROTECT(Rf_allocVector(STRSXP, N_OPS + 1));
  double* col = (double*)R_alloc(reps, sizeof(double));
  for (int o = 0; o < N_OPS; ++o) {
    for (int r = 0; r < reps; ++r) col[r] = times[(size_t)r * N_OPS + o];
    qsort(col, reps, sizeof(double), cmp_double);
    REAL(res)[o] = (reps % 2) ? col[reps / 2] : 0.5 * (col[reps / 2 - 1] + col[reps / 2]);
    SET_STRING_ELT(nms, o, Rf_mkChar(op_names[o]));
  }
  REAL(res)[N_OPS] = sink;
  SET_STRING_ELT(nms, N_OPS, Rf_mkChar("sink"));
  Rf_setAttrib(res, R_NamesSymbol, nms);
  UNPROTECT(2);
  return res;
}
