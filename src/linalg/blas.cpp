// BLAS/LAPACK helpers: the general product, the upper A'A rank-k update, the upper
// Cholesky factorization and inverse, the symmetric eigendecomposition (and the
// eigenvalues alone as R's eigen() finds them), the general solve, and mirroring of an upper triangle. Reads and writes only the arrays handed in.
#include "velmora.h"
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#ifndef FCONE
#define FCONE
#endif

#include "linalg/linalg.h"

void gemm(const char* trans_a,
          const char* trans_b,
          int m,
          int n,
          int k,
          const double* a,
          int lda,
          const double* b,
          int ldb,
          double* c,
          int ldc) {
  const double one = 1.0, zero = 0.0;
  F77_CALL(dgemm)
  (trans_a, trans_b, &m, &n, &k, &one, a, &lda, b, &ldb, &zero, c, &ldc FCONE FCONE);
}

void syrk_upper_t(int rows, int cols, const double* a, int lda, double* c) {
  const double one = 1.0, zero = 0.0;
  F77_CALL(dsyrk)("U", "T", &cols, &rows, &one, a, &lda, &zero, c, &cols FCONE FCONE);
}

int potrf_upper(int n, double* a) {
  int info = 0;
  F77_CALL(dpotrf)("U", &n, a, &n, &info FCONE);
  return info;
}

int potri_upper(int n, double* a) {
  int info = 0;
  F77_CALL(dpotri)("U", &n, a, &n, &info FCONE);
  return info;
}

void mirror_upper(int n, double* a) {
  for (int j = 0; j < n; ++j)
    for (int k = 0; k < j; ++k) a[j + k * n] = a[k + j * n];
}

int syev_upper(bool vectors, int n, double* a, double* w, double* work, int lwork) {
  int info = 0;
  F77_CALL(dsyev)
  (vectors ? "V" : "N", "U", &n, a, &n, w, work, &lwork, &info FCONE FCONE);
  return info;
}

int gesv(int n, int nrhs, double* a, int* ipiv, double* b) {
  int info = 0;
  F77_CALL(dgesv)(&n, &nrhs, a, &n, ipiv, b, &n, &info);
  return info;
}

// dsyevr as R's eigen(symmetric = TRUE, only.values = TRUE) calls it: all eigenvalues,
// no vectors, the lower triangle, absolute tolerance 0.
static void syevr_call(int n, double* a, double* w, int* isuppz, double* work, int lwork,
                       int* iwork, int liwork, int* info) {
  const double vl = 0.0, vu = 0.0, abstol = 0.0;
  const int il = 1, iu = n > 0 ? n : 1;
  int m = 0;
  F77_CALL(dsyevr)
  ("N", "A", "L", &n, a, &n, &vl, &vu, &il, &iu, &abstol, &m, w, nullptr, &n, isuppz, work,
   &lwork, iwork, &liwork, info FCONE FCONE FCONE);
}

void syevr_values_query(int n, int* lwork, int* liwork) {
  double tmp = 0.0;
  int itmp = 0, info = 0;
  syevr_call(n, nullptr, nullptr, nullptr, &tmp, -1, &itmp, -1, &info);
  *lwork = static_cast<int>(tmp);
  *liwork = itmp;
}

int syevr_values(int n, double* a, double* w, int* isuppz, double* work, int lwork,
                 int* iwork, int liwork) {
  int info = 0;
  syevr_call(n, a, w, isuppz, work, lwork, iwork, liwork, &info);
  return info;
}
