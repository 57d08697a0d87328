// Thin wrappers over the reference BLAS/LAPACK routines used by the fit and the
// post-fit stages. Every matrix is column-major with its row count as leading
// dimension; scalar multipliers are 1 and 0, so outputs are overwritten, never
// accumulated. No R API is called here apart from the Fortran entry points.
#ifndef VELMORA_LINALG_LINALG_H
#define VELMORA_LINALG_LINALG_H

// C (m x n) := op(A) op(B), with op given by the flags "N" or "T" and K the inner
// dimension; lda, ldb, ldc are the leading dimensions of A, B and C.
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
          int ldc);

// The same product for small matrices without the library call: each element by the
// reference dgemm's operations in its order (gemm_small.cpp).
void gemm_small(bool trans_a,
                bool trans_b,
                int m,
                int n,
                int k,
                const double* a,
                int lda,
                const double* b,
                int ldb,
                double* c,
                int ldc);
// Upper triangle of C (cols x cols, leading dimension cols) := A'A for A rows x cols
// with leading dimension lda; the strict lower triangle of C is not touched.
void syrk_upper_t(int rows, int cols, const double* a, int lda, double* c);

// Cholesky factor U'U of the order-n matrix A (upper triangle, leading dimension n),
// in place; returns LAPACK's status code.
int potrf_upper(int n, double* a);

// Inverse of A from the factor left by potrf_upper, upper triangle, in place; returns
// LAPACK's status code.
int potri_upper(int n, double* a);

// Copies the strict upper triangle of the order-n matrix A into its strict lower one.
void mirror_upper(int n, double* a);

// Eigenvalues (ascending, into w) and, with vectors, the orthonormal eigenvectors (into
// the columns of A) of the symmetric order-n matrix A, read from its upper triangle;
// work holds lwork >= 3n - 1 doubles. Returns LAPACK's status code.
int syev_upper(bool vectors, int n, double* a, double* w, double* work, int lwork);

// The workspace sizes that syevr_values() takes for order n (LAPACK's query), and the
// eigenvalues (ascending, into w) of the symmetric order-n matrix A read from its lower
// triangle, by the call R's eigen(symmetric = TRUE, only.values = TRUE) makes (A is
// overwritten; isuppz holds 2n ints). Returns LAPACK's status code.
void syevr_values_query(int n, int* lwork, int* liwork);
int syevr_values(int n, double* a, double* w, int* isuppz, double* work, int lwork,
                 int* iwork, int liwork);

// Solves A X = B for the order-n matrix A (overwritten by its LU factors, pivots in
// ipiv) and the n x nrhs right-hand side B (overwritten by X). Returns LAPACK's
// status code (> 0: A is exactly singular).
int gesv(int n, int nrhs, double* a, int* ipiv, double* b);

#endif  // VELMORA_LINALG_LINALG_H
