// score_products: the cross-products of the per-row scores of (beta, theta) at a
// point, for the final matrices of a fit that the module's fit does not take (case
// weights, no covariates, many strata). With s_i the negative score of row i,
//   s_i = (-(delta_i - H0_i r_i) x_i,  Psi_i r_i - (delta_i / h_i) psi_i)
// (the module's score_matrices), and weights w_i:
//   Q = sum_i (w_i s_i)(w_i s_i)',   v = sum_i w_i (w_i s_i) / sum_i w_i,
// so that M1 = Q + pen v' with pen = (0, 2 kappa R theta) the penalty's gradient shared
// over the rows in proportion to their weights. A row's score is zero outside beta and
// its own stratum's block, so a row costs O((p + m_s)^2), and Q is kept by strata: with
// L = p + k, Q holds an L x L block per stratum (L x L x strata), the sum over that
// stratum's rows in its local coordinates (beta first, then the stratum's m_s basis
// coefficients; zero beyond them). The beta block of the full Q is the sum of the
// strata's beta blocks. v has the N = p + m elements of (beta, theta). A row of type
// ROW_INTERVAL (see interval_row.h) has
//   s_i = (-(phi_i - H0_i r_i) x_i,  Psi_i r_i - r_i gp_i C_i)
// with C_i its increment, held in psi. One thread, rows in order.
// Each row adds to the upper triangle of its stratum's block only; the lower one is
// copied from it at the end (the products w_a w_b and w_b w_a are the same number).
// Reads the data, beta and theta; writes Q, v, rows (when not null: the w_i s_i, n x N)
// and work (p + k doubles).
#include <cmath>
#include <cstddef>

#include "engine/engine.h"
#include "engine/interval_row.h"

typedef std::ptrdiff_t idx_t;

void score_products(const EngineData& d,
                    const double* beta,
                    const double* theta,
                    double* Q,
                    double* v,
                    double* rows,
                    double* work) {
  const int p = d.p, N = d.p + d.m, L = d.p + d.k;
  const idx_t n = d.n;
  const idx_t block = static_cast<idx_t>(L) * L;
  for (idx_t e = 0; e < block * d.nstrata; ++e) Q[e] = 0.0;
  for (int j = 0; j < N; ++j) v[j] = 0.0;
  if (rows)
    for (idx_t e = 0; e < n * N; ++e) rows[e] = 0.0;
  double wsum = 0.0;
  for (idx_t i = 0; i < n; ++i) {
    const int s = d.stratum ? d.stratum[i] : 0;
    const int cs = d.col_start[s], ms = d.col_start[s + 1] - cs;
    double eta = 0.0, h = 0.0, H0 = 0.0;
    for (int j = 0; j < p; ++j) eta += d.X[i + j * n] * beta[j];
    for (int c = 0; c < ms; ++c) {
      h += d.psi[i + c * n] * theta[cs + c];
      H0 += d.Psi[i + c * n] * theta[cs + c];
    }
    const double r = std::exp(eta);
    const double wt = d.weight ? d.weight[i] : 1.0;
    const int ev = d.status[i];
    // the score in eta is e_eta - H0 r, the weight of psi in the theta score q
    double e_eta = ev, q = ev == 1 ? 1.0 / h : 0.0;
    if (d.type && d.type[i] == ROW_INTERVAL) {
      const IntervalTerms it = interval_terms(h * r);
      e_eta = it.phi;
      q = r * it.gp;
    }
    // local coordinates: beta, then the stratum's coefficients
    const int len = p + ms;
    for (int j = 0; j < p; ++j) work[j] = wt * (-(e_eta - H0 * r) * d.X[i + j * n]);
    for (int c = 0; c < ms; ++c)
      work[p + c] = wt * (d.Psi[i + c * n] * r - q * d.psi[i + c * n]);
    if (rows)
      for (int b = 0; b < len; ++b)
        rows[i + static_cast<idx_t>(b < p ? b : cs + b) * n] = work[b];
    double* Qs = Q + block * s;
    for (int b = 0; b < len; ++b) {
      double* col = Qs + static_cast<idx_t>(b) * L;
      const double sb = work[b];
      for (int a = 0; a <= b; ++a) col[a] += work[a] * sb;
      v[b < p ? b : cs + b] += wt * sb;
    }
    wsum += wt;
  }
  for (int s = 0; s < d.nstrata; ++s) {
    double* Qs = Q + block * s;
    for (int b = 0; b < L; ++b)
      for (int a = b + 1; a < L; ++a)
        Qs[a + static_cast<idx_t>(b) * L] = Qs[b + static_cast<idx_t>(a) * L];
  }
  for (int j = 0; j < N; ++j) v[j] = v[j] / wsum;
}
