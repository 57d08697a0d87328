// gemm_small: C := op(A) op(B) for the small blocks of the estimation engine, with each
// element formed by the same operations in the same order as the reference BLAS's
// dgemm (alpha 1, beta 0): for C = A B and A B' a column of C built up from the
// columns of A scaled by the elements of B, for A'B and A'B' each element a dot
// product in the order of the inner index. Under the reference BLAS it gives the very
// numbers of gemm(); for a 10 x 10 block the call into the library costs more than its
// arithmetic. Reads a and b; writes c.
#include "linalg/linalg.h"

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
  for (int j = 0; j < n; ++j) {
    double* cj = c + static_cast<long>(j) * ldc;
    if (!trans_a) {
      for (int i = 0; i < m; ++i) cj[i] = 0.0;
      for (int l = 0; l < k; ++l) {
        const double t = trans_b ? b[j + static_cast<long>(l) * ldb]
                                 : b[l + static_cast<long>(j) * ldb];
        const double* al = a + static_cast<long>(l) * lda;
        for (int i = 0; i < m; ++i) cj[i] += t * al[i];
      }
    } else {
      for (int i = 0; i < m; ++i) {
        const double* ai = a + static_cast<long>(i) * lda;
        double t = 0.0;
        for (int l = 0; l < k; ++l)
          t += ai[l] * (trans_b ? b[j + static_cast<long>(l) * ldb]
                                : b[l + static_cast<long>(j) * ldb]);
        cj[i] = t;
      }
    }
  }
}
