// smooth_stats: the smoothing statistics at a fit (see R/smoothing.R for the
// criterion). Over the free coefficients, with M = [A, G; G', T + 2 kappa R] the
// penalized information and R_f the penalty, r = rank(R_f):
//   trace_pen = 2 kappa tr(M^{-1}_theta R_f),  edf = (free count) - trace_pen,
//   kappa_new = max(r - trace_pen, 1e-8) / (2 theta'R theta)   (clamped to the bounds),
//   laplace_part = r/2 log(2 kappa) + 1/2 log|R_f|_+ - 1/2 log|M|.
// M^{-1} is formed by blocks: each D_s = T_s + 2 kappa R_s inverted (Cholesky), then
// the Schur complement S = A - sum_s G_s D_s^{-1} G_s', and the theta blocks of the
// inverse D_s^{-1} + W_s S^{-1} W_s', W_s = D_s^{-1} G_s'. A block that is not
// positive definite gets the generalized inverse of its eigendecomposition and sets
// `singular`.
// The cross terms G of the coefficients marked in `held` (those at the floor; may be
// null) are taken as zero.
// Reads A, G, T, theta, free_set, held and the penalty; writes the statistics arrays of w
// (U, Y, schur, pp, blk1, blk2, blk3, pk, evals, eig_work, idx, r_theta) and the kept
// eigenvalues of partly free penalty blocks (sub_ev, sub_ev_free).
#include <cmath>
#include <cstddef>

#include "engine/engine.h"
#include "linalg/linalg.h"

typedef std::ptrdiff_t idx_t;

static const double kKappaLow = 1e-10, kKappaHigh = 1e8;

// Inverse of the symmetric order-n matrix M in place, its log-determinant added to
// *logdet; tmp holds n x n doubles. Returns 1 when the generalized inverse was used.
static int sym_inverse(int n, double* M, double* tmp, const EngineWork& w, double* logdet) {
  const idx_t nn = static_cast<idx_t>(n) * n;
  for (idx_t e = 0; e < nn; ++e) tmp[e] = M[e];
  if (potrf_upper(n, tmp) == 0) {
    double ld = 0.0;
    for (int j = 0; j < n; ++j) ld += std::log(tmp[j + j * n]);
    if (potri_upper(n, tmp) == 0) {
      mirror_upper(n, tmp);
      for (idx_t e = 0; e < nn; ++e) M[e] = tmp[e];
      *logdet += 2.0 * ld;
      return 0;
    }
  }
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) tmp[i + j * n] = (M[i + j * n] + M[j + i * n]) / 2.0;
  double* ev = w.evals;  // the eigenvalues of R_f are no longer needed here
  if (syev_upper(true, n, tmp, ev, w.eig_work, w.eig_lwork) != 0) {
    for (idx_t e = 0; e < nn; ++e) M[e] = NAN;
    *logdet = NAN;
    return 1;
  }
  double big = 0.0;
  for (int j = 0; j < n; ++j) big = std::fabs(ev[j]) > big ? std::fabs(ev[j]) : big;
  const double tol = big * 1e-12;
  for (idx_t e = 0; e < nn; ++e) M[e] = 0.0;
  for (int c = 0; c < n; ++c) {
    if (!(ev[c] > tol)) continue;
    *logdet += std::log(ev[c]);
    const double* v = tmp + static_cast<idx_t>(c) * n;
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) M[i + j * n] += v[i] * (v[j] / ev[c]);
  }
  return 1;
}

SmoothStats smooth_stats(const EngineData& d,
                         const EngineWork& w,
                         int p,
                         const double* A,
                         const double* G,
                         const double* T,
                         const double* theta,
                         double kappa,
                         const int* free_set,
                         const int* held) {
  const int k = d.k;
  const double k2 = kappa + kappa;
  SmoothStats out;
  out.singular = 0;

  // rank and log pseudo-determinant of R_f
  int nev = 0, nfree = 0;
  double max_ev = 0.0;
  double* ev_all = w.Y;  // m values, before Y is used for W below
  for (int s = 0; s < d.nstrata; ++s) {
    const int f = free_of_block(d, s, free_set, w.idx);
    nfree += f;
    if (f == 0) continue;
    const double* Rs = d.R + static_cast<idx_t>(s) * k * k;
    if (f == d.col_start[s + 1] - d.col_start[s]) {
      for (int j = 0; j < f; ++j) ev_all[nev + j] = w.pen_ev[static_cast<idx_t>(s) * k + j];
    } else {
      // they depend on the free set alone: kept for the stratum's last one
      int* key = w.sub_ev_free + static_cast<idx_t>(s) * (k + 1);
      double* kept = w.sub_ev + static_cast<idx_t>(s) * k;
      bool same = key[0] == f;
      for (int a = 0; same && a < f; ++a) same = key[1 + a] == w.idx[a];
      if (same) {
        for (int j = 0; j < f; ++j) ev_all[nev + j] = kept[j];
      } else {
        for (int b = 0; b < f; ++b)
          for (int a = 0; a < f; ++a)
            w.blk1[a + b * f] = Rs[w.idx[a] + static_cast<idx_t>(w.idx[b]) * k];
        const int info = syev_upper(false, f, w.blk1, ev_all + nev, w.eig_work, w.eig_lwork);
        key[0] = info == 0 ? f : -1;
        for (int a = 0; a < f; ++a) key[1 + a] = w.idx[a];
        for (int j = 0; j < f; ++j) kept[j] = ev_all[nev + j];
      }
    }
    for (int j = 0; j < f; ++j) max_ev = ev_all[nev + j] > max_ev ? ev_all[nev + j] : max_ev;
    nev += f;
  }
  int r = 0;
  double log_r = 0.0;
  for (int j = 0; j < nev; ++j)
    if (ev_all[j] > 1e-9 * max_ev) {
      ++r;
      log_r += std::log(ev_all[j]);
    }

  // block inverses, Schur complement of beta
  double logdet = 0.0;
  for (int j = 0; j < p * p; ++j) w.schur[j] = A[j];
  for (int s = 0; s < d.nstrata; ++s) {
    const int cs = d.col_start[s];
    const int f = free_of_block(d, s, free_set, w.idx);
    if (f == 0) continue;
    const idx_t off = static_cast<idx_t>(s) * k * k;
    double* Dinv = w.U + off;
    for (int b = 0; b < f; ++b)
      for (int a = 0; a < f; ++a) {
        const idx_t e = w.idx[a] + static_cast<idx_t>(w.idx[b]) * k;
        Dinv[a + b * f] = T[off + e] + k2 * d.R[off + e];
      }
    out.singular |= sym_inverse(f, Dinv, w.blk1, w, &logdet);
    if (p == 0) continue;
    double* W = w.Y + static_cast<idx_t>(cs) * (p + 1);  // f x p
    for (int a = 0; a < f; ++a)
      for (int j = 0; j < p; ++j)
        w.pk[j + a * p] =
            held && held[cs + w.idx[a]] ? 0.0 : G[j + static_cast<idx_t>(cs + w.idx[a]) * p];
    gemm_small(false, true, f, p, f, Dinv, f, w.pk, p, W, f);
    for (int l = 0; l < p; ++l)
      for (int j = 0; j < p; ++j) {
        double v = 0.0;
        for (int a = 0; a < f; ++a) v += w.pk[j + a * p] * W[a + l * f];
        w.schur[j + l * p] -= v;
      }
  }
  if (p > 0) out.singular |= sym_inverse(p, w.schur, w.pp, w, &logdet);

  double trace_pen = 0.0;
  for (int s = 0; s < d.nstrata; ++s) {
    const int cs = d.col_start[s];
    const int f = free_of_block(d, s, free_set, w.idx);
    if (f == 0) continue;
    const idx_t off = static_cast<idx_t>(s) * k * k;
    double* Minv = w.U + off;
    if (p > 0) {
      const double* W = w.Y + static_cast<idx_t>(cs) * (p + 1);
      double* WS = w.blk3;  // f x p: W S^{-1}
      gemm_small(false, false, f, p, p, W, f, w.schur, p, WS, f);
      for (int b = 0; b < f; ++b)
        for (int a = 0; a < f; ++a) {
          double v = 0.0;
          for (int j = 0; j < p; ++j) v += WS[a + j * f] * W[b + j * f];
          Minv[a + b * f] += v;
        }
    }
    for (int b = 0; b < f; ++b)
      for (int a = 0; a < f; ++a)
        trace_pen += Minv[a + b * f] * d.R[off + w.idx[a] + static_cast<idx_t>(w.idx[b]) * k];
  }
  trace_pen *= k2;

  out.rank = r;
  out.edf = nfree - trace_pen;
  out.pen = penalty_product(d, w, theta, w.r_theta);
  double kn = kappa;
  if (r > 0) {
    const double num = (r - trace_pen > 1e-8) ? r - trace_pen : 1e-8;
    kn = num / (2.0 * (out.pen > 1e-300 ? out.pen : 1e-300));
  }
  kn = kn < kKappaLow ? kKappaLow : (kn > kKappaHigh ? kKappaHigh : kn);
  out.kappa_new = kn;
  out.laplace_part = (r > 0 ? 0.5 * r * std::log(k2) + 0.5 * log_r : 0.0) - 0.5 * logdet;
  out.excess = r - trace_pen;
  return out;
}
