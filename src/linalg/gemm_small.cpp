// gemm_small: C := op(A) op(B) for the small blocks of the estimation engine, with each
// element formed by the same operations in the same order as the reference BLAS's
// dgemm (alpha 1, beta 0): for C = A B and A B' a column of C built up from the
// columns of A scaled by the elements of B, for A'B and A'B' each element a dot
// product in the order of the inner index. Under the reference BLAS it gives the very
// numbers of gemm(); for a 10 x 10 block the call into the library costs more than its
// arithmetic. Four columns of C (A B, A B') or a 2 x 2 tile of elements (A'B, A'B') are
// formed together, so that each element of A read serves several elements of C; every
// element still gets its own operations in the reference order. Reads a and b;
// writes c.
#include "linalg/linalg.h"

// b(l, j) of op(B)
static inline double b_at(bool trans_b, const double* b, int ldb, int l, int j) {
  return trans_b ? b[j + static_cast<long>(l) * ldb] : b[l + static_cast<long>(j) * ldb];
}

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
                int ldc) {
  if (!trans_a) {
    int j = 0;
    for (; j + 4 <= n; j += 4) {
      double* c0 = c + static_cast<long>(j) * ldc;
      double* c1 = c0 + ldc;
      double* c2 = c1 + ldc;
      double* c3 = c2 + ldc;
      for (int i = 0; i < m; ++i) c0[i] = c1[i] = c2[i] = c3[i] = 0.0;
      for (int l = 0; l < k; ++l) {
        const double t0 = b_at(trans_b, b, ldb, l, j);
        const double t1 = b_at(trans_b, b, ldb, l, j + 1);
        const double t2 = b_at(trans_b, b, ldb, l, j + 2);
        const double t3 = b_at(trans_b, b, ldb, l, j + 3);
        const double* al = a + static_cast<long>(l) * lda;
        for (int i = 0; i < m; ++i) {
          const double x = al[i];
          c0[i] += t0 * x;
          c1[i] += t1 * x;
          c2[i] += t2 * x;
          c3[i] += t3 * x;
        }
      }
    }
    for (; j < n; ++j) {
      double* cj = c + static_cast<long>(j) * ldc;
      for (int i = 0; i < m; ++i) cj[i] = 0.0;
      for (int l = 0; l < k; ++l) {
        const double t = b_at(trans_b, b, ldb, l, j);
        const double* al = a + static_cast<long>(l) * lda;
        for (int i = 0; i < m; ++i) cj[i] += t * al[i];
      }
    }
    return;
  }
  for (int j = 0; j < n; j += 2) {
    const bool two = j + 1 < n;
    double* c0 = c + static_cast<long>(j) * ldc;
    double* c1 = two ? c0 + ldc : nullptr;
    int i = 0;
    for (; i + 2 <= m; i += 2) {
      const double* a0 = a + static_cast<long>(i) * lda;
      const double* a1 = a0 + lda;
      double s00 = 0.0, s10 = 0.0, s01 = 0.0, s11 = 0.0;
      if (two) {
        for (int l = 0; l < k; ++l) {
          const double u = b_at(trans_b, b, ldb, l, j);
          const double v = b_at(trans_b, b, ldb, l, j + 1);
          s00 += a0[l] * u;
          s10 += a1[l] * u;
          s01 += a0[l] * v;
          s11 += a1[l] * v;
        }
        c1[i] = s01;
        c1[i + 1] = s11;
      } else {
        for (int l = 0; l < k; ++l) {
          const double u = b_at(trans_b, b, ldb, l, j);
          s00 += a0[l] * u;
          s10 += a1[l] * u;
        }
      }
      c0[i] = s00;
      c0[i + 1] = s10;
    }
    for (; i < m; ++i) {
      const double* ai = a + static_cast<long>(i) * lda;
      double s0 = 0.0, s1 = 0.0;
      for (int l = 0; l < k; ++l) {
        s0 += ai[l] * b_at(trans_b, b, ldb, l, j);
        if (two) s1 += ai[l] * b_at(trans_b, b, ldb, l, j + 1);
      }
      c0[i] = s0;
      if (two) c1[i] = s1;
    }
  }
}
