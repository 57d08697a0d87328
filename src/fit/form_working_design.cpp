// form_working_design: the residuals and the weighted design of a regression step,
//   resid_i = delta_i - w_i,   xw[i, k] = X[i, k] sqrt(w_i),
// from the cumulative hazards w of the latest evaluation. Reads status_num, X and
// cum_hazard; writes resid and xw. The post-fit stages use both as the start of the
// last iteration left them.
#include "velmora.h"
#include <cmath>
#include <cstddef>

#include "fit/fit.h"

// Rows are handled in blocks so that each sqrt(w_i) is taken once and the design is
// still streamed column by column.
static const int kBlock = 256;

void form_working_design(const ModelData& md, FitState& st) {
  const int n = md.n, p = md.p;
  const double* w = st.cum_hazard;
  for (int i = 0; i < n; ++i) st.resid[i] = md.status_num[i] - w[i];

  double root_w[kBlock];
  for (int i0 = 0; i0 < n; i0 += kBlock) {
    const int len = (n - i0 < kBlock) ? n - i0 : kBlock;
    for (int r = 0; r < len; ++r) root_w[r] = std::sqrt(w[i0 + r]);
    for (int k = 0; k < p; ++k) {
      const double* x = md.X + static_cast<std::ptrdiff_t>(k) * n + i0;
      double* out = st.xw + static_cast<std::ptrdiff_t>(k) * n + i0;
      for (int r = 0; r < len; ++r) out[r] = x[r] * root_w[r];
    }
  }
}
