// newton_step: the Newton step of the free coefficients, M d = g with
//   M = [A, G; G', T + 2 kappa R]   (p regression coefficients first; p may be 0).
// A large kappa makes M ill-conditioned along the null space of R (straight lines),
// where only the likelihood curvature is left; in the eigenbasis of R and with the
// diagonal scaled to one the system is well conditioned. R and T are block-diagonal
// over the strata, so each block of the scaled system is eliminated by itself (LU),
// leaving the p x p Schur complement for beta; the cost is O(sum_s m_s^3 + p^2 m)
// instead of O((p + m)^3). When a solve fails or gives a non-finite step, the step is
// g over the diagonal of M (at least 1e-12).
// Reads A, G, T, the penalty blocks, free_set and g; writes dir and the solve arrays
// of w (U, Y, scale, schur, rhs_b, blk1, blk2, pk, pk2, evals, eig_work, ipiv, idx,
// and the kept eigenvectors sub_U, sub_free of partly free blocks).
#include <cmath>
#include <cstddef>

#include "engine/engine.h"
#include "linalg/linalg.h"

typedef std::ptrdiff_t idx_t;

static inline double inv_root(double x) {
  x = std::fabs(x);
  return 1.0 / std::sqrt(x > 1e-300 ? x : 1e-300);
}

void newton_step(const EngineData& d,
                 const EngineWork& w,
                 int p,
                 const double* A,
                 const double* G,
                 const double* T,
                 double kappa,
                 const int* free_set,
                 const double* g,
                 double* dir) {
  const int k = d.k, m = d.m, np1 = p + 1;
  const double k2 = kappa + kappa;
  double* sc = w.scale;
  bool ok = true;
  for (int j = 0; j < p; ++j) sc[j] = inv_root(A[j + j * p]);
  for (int j = 0; j < p; ++j) {
    for (int l = 0; l < p; ++l) w.schur[j + l * p] = sc[j] * A[j + l * p] * sc[l];
    w.rhs_b[j] = sc[j] * g[j];
  }
  for (int s = 0; s < d.nstrata && ok; ++s) {
    const int cs = d.col_start[s];
    const int f = free_of_block(d, s, free_set, w.idx);
    if (f == 0) continue;
    const double* Rs = d.R + static_cast<idx_t>(s) * k * k;
    const double* Ts = T + static_cast<idx_t>(s) * k * k;
    double* U = w.U + static_cast<idx_t>(s) * k * k;
    for (int b = 0; b < f; ++b)
      for (int a = 0; a < f; ++a) {
        const idx_t e = w.idx[a] + static_cast<idx_t>(w.idx[b]) * k;
        U[a + b * f] = Rs[e];
        w.blk2[a + b * f] = Ts[e] + k2 * Rs[e];
      }
    if (f == d.col_start[s + 1] - cs) {
      const double* U0 = w.pen_U + static_cast<idx_t>(s) * k * k;
      for (idx_t e = 0; e < static_cast<idx_t>(f) * f; ++e) U[e] = U0[e];
    } else {
      // the eigenvectors of the free part depend on the free set alone: kept for the
      // stratum's last free set, whose decomposition would give the same numbers
      int* key = w.sub_free + static_cast<idx_t>(s) * (k + 1);
      double* kept = w.sub_U + static_cast<idx_t>(s) * k * k;
      bool same = key[0] == f;
      for (int a = 0; same && a < f; ++a) same = key[1 + a] == w.idx[a];
      if (same) {
        for (idx_t e = 0; e < static_cast<idx_t>(f) * f; ++e) U[e] = kept[e];
      } else {
        if (syev_upper(true, f, U, w.evals, w.eig_work, w.eig_lwork) != 0) {
          key[0] = -1;
          ok = false;
          break;
        }
        for (idx_t e = 0; e < static_cast<idx_t>(f) * f; ++e) kept[e] = U[e];
        key[0] = f;
        for (int a = 0; a < f; ++a) key[1 + a] = w.idx[a];
      }
    }
    // U'(T + 2 kappa R)U, and G U
    gemm_small(true, false, f, f, f, U, f, w.blk2, f, w.blk1, f);
    gemm_small(false, false, f, f, f, w.blk1, f, U, f, w.blk2, f);
    double* st = sc + p + cs;
    for (int a = 0; a < f; ++a) st[a] = inv_root(w.blk2[a + a * f]);
    for (int b = 0; b < f; ++b)
      for (int a = 0; a < f; ++a) w.blk2[a + b * f] *= st[a] * st[b];
    double* Y = w.Y + static_cast<idx_t>(cs) * np1;
    if (p > 0) {
      for (int a = 0; a < f; ++a)
        for (int j = 0; j < p; ++j)
          w.pk[j + a * p] = G[j + static_cast<idx_t>(cs + w.idx[a]) * p];
      gemm_small(false, false, p, f, f, w.pk, p, U, f, w.pk2, p);
      for (int a = 0; a < f; ++a)
        for (int j = 0; j < p; ++j) {
          w.pk2[j + a * p] *= sc[j] * st[a];
          Y[a + j * f] = w.pk2[j + a * p];
        }
    }
    for (int a = 0; a < f; ++a) {
      double v = 0.0;
      for (int b = 0; b < f; ++b) v += U[b + a * f] * g[p + cs + w.idx[b]];
      Y[a + p * f] = st[a] * v;
    }
    if (gesv(f, np1, w.blk2, w.ipiv, Y) != 0) {
      ok = false;
      break;
    }
    for (int l = 0; l <= p; ++l) {
      const double* y = Y + l * f;
      for (int j = 0; j < p; ++j) {
        double v = 0.0;
        for (int a = 0; a < f; ++a) v += w.pk2[j + a * p] * y[a];
        if (l < p)
          w.schur[j + l * p] -= v;
        else
          w.rhs_b[j] -= v;
      }
    }
  }
  if (ok && p > 0 && gesv(p, 1, w.schur, w.ipiv, w.rhs_b) != 0) ok = false;
  if (ok) {
    for (int j = 0; j < p; ++j) dir[j] = sc[j] * w.rhs_b[j];
    for (int j = 0; j < m; ++j) dir[p + j] = 0.0;
    for (int s = 0; s < d.nstrata; ++s) {
      const int cs = d.col_start[s];
      const int f = free_of_block(d, s, free_set, w.idx);
      if (f == 0) continue;
      const double* U = w.U + static_cast<idx_t>(s) * k * k;
      double* Y = w.Y + static_cast<idx_t>(cs) * np1;
      const double* st = sc + p + cs;
      double* z = w.blk1;
      for (int a = 0; a < f; ++a) {
        double v = Y[a + p * f];
        for (int j = 0; j < p; ++j) v -= Y[a + j * f] * w.rhs_b[j];
        z[a] = st[a] * v;
      }
      for (int a = 0; a < f; ++a) {
        double v = 0.0;
        for (int b = 0; b < f; ++b) v += U[a + b * f] * z[b];
        dir[p + cs + w.idx[a]] = v;
      }
    }
    for (int j = 0; j < p + m; ++j)
      if (!std::isfinite(dir[j])) ok = false;
  }
  if (ok) return;
  for (int j = 0; j < p; ++j) {
    const double a = A[j + j * p];
    dir[j] = g[j] / (a > 1e-12 ? a : 1e-12);
  }
  for (int s = 0; s < d.nstrata; ++s) {
    const int cs = d.col_start[s], ms = d.col_start[s + 1] - cs;
    const idx_t off = static_cast<idx_t>(s) * k * k;
    for (int j = 0; j < ms; ++j) {
      const double a = T[off + j + j * k] + k2 * d.R[off + j + j * k];
      dir[p + cs + j] = free_set[cs + j] ? g[p + cs + j] / (a > 1e-12 ? a : 1e-12) : 0.0;
    }
  }
}
