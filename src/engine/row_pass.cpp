// row_pass: one pass over the rows at (beta, theta), the engine's only O(n) work. For
// row i with weight w_i, eta_i = x_i'beta, r_i = exp(eta_i), h_i = psi_i'theta_s and
// H0_i = Psi_i'theta_s (s the row's block) it sums
//   f   = sum_i w_i [delta_i log(h_i r_i) - H0_i r_i]           (fit/row_terms.h)
// and with derivs also
//   gb  = sum_i w_i (delta_i - H0_i r_i) x_i                     score in beta
//   gt  = sum_i w_i delta_i psi_i / h_i,  a = sum_i w_i r_i Psi_i  (theta score gt - a)
//   A   = sum_i w_i H0_i r_i x_i x_i',  G = sum_i w_i r_i x_i Psi_i',
//   T_s = sum_{i in s} w_i delta_i psi_i psi_i' / h_i^2           (information blocks)
// the same sums as the module's information_matrices and update_theta, per block. The
// rows are split into a fixed number of chunks (it depends on n only); each chunk
// sums into its own slot and the slots are added in chunk order, so the result is
// the same for any number of threads. "bad" counts events with h_i <= 0 and rows with
// a non-finite r_i; f is then minus infinity.
// Reads the data and w.slots / w.scratch of every chunk; writes the slots and `out`.
#include <cmath>
#include <cstddef>

#include "engine/engine.h"
#include "engine/threads.h"
#include "fit/row_terms.h"

typedef std::ptrdiff_t idx_t;
static const int kSub = kSubRows;

// Four partial sums, so that the products do not wait on one another.
static inline double dot(int len, const double* a, const double* b) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  int r = 0;
  for (; r + 4 <= len; r += 4) {
    s0 += a[r] * b[r];
    s1 += a[r + 1] * b[r + 1];
    s2 += a[r + 2] * b[r + 2];
    s3 += a[r + 3] * b[r + 3];
  }
  for (; r < len; ++r) s0 += a[r] * b[r];
  return (s0 + s1) + (s2 + s3);
}

// T_s += Z'Z over the len rows of a sub-block, Z_rc = psi_rc tq_r (tq_r = sqrt(w_r) /
// h_r at an event, 0 otherwise), psi read from column c at psi + c * ld. The sum of
// each entry is the one dot() forms over the rows (four partial sums by row position,
// added as (s0 + s1) + (s2 + s3)), but each row adds only the products within the span
// of its non-zero values (four for a cubic M-spline): the terms left out are exact
// zeros, so the result is the same to the last bit at d (span) instead of d k^2 / 2
// operations. sp (k columns of kSub) receives Z, acc (4 k x k) the partial sums.
static void event_curvature(int len,
                            int ms,
                            int k,
                            const double* psi,
                            idx_t ld,
                            const double* tq,
                            double* sp,
                            double* acc,
                            double* Ts) {
  int lo[kSub], hi[kSub];
  for (int r = 0; r < len; ++r) {
    lo[r] = ms;
    hi[r] = -1;
  }
  for (int c = 0; c < ms; ++c) {
    const double* ps = psi + c * ld;
    double* out = sp + static_cast<idx_t>(c) * kSub;
    for (int r = 0; r < len; ++r) out[r] = ps[r] * tq[r];
    for (int r = 0; r < len; ++r) {
      if (out[r] == 0.0) continue;
      if (lo[r] == ms) lo[r] = c;
      hi[r] = c;
    }
  }
  int bw = 0;  // the widest span: entries further from the diagonal get no term
  for (int r = 0; r < len; ++r) bw = hi[r] - lo[r] + 1 > bw ? hi[r] - lo[r] + 1 : bw;
  if (bw == 0) return;
  const idx_t kk = static_cast<idx_t>(k) * k;
  for (int part = 0; part < 4; ++part)
    for (int e = 0; e < ms; ++e)
      for (int c = e - bw + 1 < 0 ? 0 : e - bw + 1; c <= e; ++c) acc[part * kk + c + e * k] = 0.0;
  const int len4 = len - len % 4;  // dot() adds the rows after the last group of four to s0
  for (int r = 0; r < len; ++r) {
    if (hi[r] < 0) continue;
    double* a = acc + (r < len4 ? (r & 3) : 0) * kk;
    for (int e = lo[r]; e <= hi[r]; ++e) {
      const double ze = sp[static_cast<idx_t>(e) * kSub + r];
      for (int c = lo[r]; c <= e; ++c) a[c + e * k] += sp[static_cast<idx_t>(c) * kSub + r] * ze;
    }
  }
  for (int e = 0; e < ms; ++e)
    for (int c = e - bw + 1 < 0 ? 0 : e - bw + 1; c <= e; ++c) {
      const idx_t at = c + static_cast<idx_t>(e) * k;
      Ts[at] += (acc[at] + acc[kk + at]) + (acc[2 * kk + at] + acc[3 * kk + at]);
    }
}

// Sums of the rows [r0, r1) into the zeroed slot.
static void pass_chunk(const EngineData& d,
                       const PassLayout& L,
                       const double* beta,
                       const double* theta,
                       bool derivs,
                       idx_t r0,
                       idx_t r1,
                       double* slot,
                       double* scr) {
  const int p = d.p, k = d.k;
  const idx_t n = d.n;
  double* eta = scr;
  double* hb = scr + kSub;
  double* cb = scr + 2 * kSub;
  double* res = scr + 3 * kSub;
  double* u = scr + 4 * kSub;
  double* v = scr + 5 * kSub;
  double* q = scr + 6 * kSub;
  double* tmp = scr + 7 * kSub;
  double* sp = scr + 8 * kSub;  // kSub x k
  double* acc = scr + static_cast<idx_t>(9 + k) * kSub;  // 4 k x k (event_curvature)
  double f = 0.0, bad = 0.0;
  for (idx_t i0 = r0; i0 < r1; i0 += kSub) {
    const int len = static_cast<int>((r1 - i0 < kSub) ? r1 - i0 : kSub);
    for (int r = 0; r < len; ++r) eta[r] = 0.0;
    for (int j = 0; j < p; ++j) {
      const double* x = d.X + j * n + i0;
      const double b = beta[j];
      for (int r = 0; r < len; ++r) eta[r] += x[r] * b;
    }
    int s0 = d.stratum ? d.stratum[i0] : 0;
    bool uniform = true;
    if (d.stratum)
      for (int r = 1; r < len; ++r)
        if (d.stratum[i0 + r] != s0) uniform = false;
    if (uniform) {
      const int cs = d.col_start[s0], ms = d.col_start[s0 + 1] - cs;
      for (int r = 0; r < len; ++r) hb[r] = cb[r] = 0.0;
      for (int c = 0; c < ms; ++c) {
        const double* ps = d.psi + c * n + i0;
        const double* Ps = d.Psi + c * n + i0;
        const double t = theta[cs + c];
        for (int r = 0; r < len; ++r) {
          hb[r] += ps[r] * t;
          cb[r] += Ps[r] * t;
        }
      }
    } else {
      for (int r = 0; r < len; ++r) {
        const int s = d.stratum[i0 + r];
        const int cs = d.col_start[s], ms = d.col_start[s + 1] - cs;
        double h = 0.0, c0 = 0.0;
        for (int c = 0; c < ms; ++c) {
          h += d.psi[c * n + i0 + r] * theta[cs + c];
          c0 += d.Psi[c * n + i0 + r] * theta[cs + c];
        }
        hb[r] = h;
        cb[r] = c0;
      }
    }
    int events = 0;
    for (int r = 0; r < len; ++r) {
      const idx_t i = i0 + r;
      const double rk = std::exp(eta[r]);
      const int ev = d.status[i];
      const double wt = d.weight ? d.weight[i] : 1.0;
      const double ch = cb[r] * rk;
      if (!std::isfinite(rk) || (ev == 1 && !(hb[r] > 0.0))) bad += 1.0;
      f = add_row_loglik(f, ev, wt, hb[r], rk, ch);
      if (derivs) {
        const double wch = wt * ch;
        res[r] = (ev == 1 ? wt : 0.0) - wch;
        u[r] = wch;
        v[r] = wt * rk;
        q[r] = ev == 1 ? wt / hb[r] : 0.0;
        tmp[r] = ev == 1 ? std::sqrt(wt) / hb[r] : 0.0;
        events += ev == 1;
      }
    }
    if (!derivs) continue;
    // sqrt(w) / h of the events, kept apart from tmp, which the products reuse
    double* tq = sp + static_cast<idx_t>(k) * kSub;
    for (int r = 0; r < len; ++r) tq[r] = tmp[r];

    double* gb = slot + L.gb;
    double* A = slot + L.A;
    for (int j = 0; j < p; ++j) {
      const double* xj = d.X + j * n + i0;
      gb[j] += dot(len, res, xj);
      for (int r = 0; r < len; ++r) tmp[r] = u[r] * xj[r];
      for (int l = j; l < p; ++l) A[j + l * p] += dot(len, tmp, d.X + l * n + i0);
    }
    double* gt = slot + L.gt;
    double* a = slot + L.a;
    double* G = slot + L.G;
    double* T = slot + L.T;
    if (uniform) {
      const int cs = d.col_start[s0], ms = d.col_start[s0 + 1] - cs;
      double* Ts = T + static_cast<idx_t>(s0) * k * k;
      for (int c = 0; c < ms; ++c) {
        const double* Ps = d.Psi + c * n + i0;
        const double* ps = d.psi + c * n + i0;
        a[cs + c] += dot(len, v, Ps);
        if (events) gt[cs + c] += dot(len, q, ps);
      }
      for (int j = 0; j < p; ++j) {
        const double* xj = d.X + j * n + i0;
        for (int r = 0; r < len; ++r) tmp[r] = v[r] * xj[r];
        for (int c = 0; c < ms; ++c)
          G[j + static_cast<idx_t>(cs + c) * p] += dot(len, tmp, d.Psi + c * n + i0);
      }
      if (events) event_curvature(len, ms, k, d.psi + i0, n, tq, sp, acc, Ts);
    } else {
      for (int r = 0; r < len; ++r) {
        const idx_t i = i0 + r;
        const int s = d.stratum[i];
        const int cs = d.col_start[s], ms = d.col_start[s + 1] - cs;
        double* Ts = T + static_cast<idx_t>(s) * k * k;
        for (int c = 0; c < ms; ++c) {
          const double Pc = d.Psi[c * n + i];
          a[cs + c] += v[r] * Pc;
          for (int j = 0; j < p; ++j)
            G[j + static_cast<idx_t>(cs + c) * p] += (v[r] * d.X[j * n + i]) * Pc;
        }
        if (d.status[i] == 1) {
          // only the basis functions that are not zero at the row's time (a cubic
          // M-spline has four); the products left out are exact zeros
          int lo = 0, hi = ms - 1;
          while (lo <= hi && d.psi[lo * n + i] == 0.0) ++lo;
          while (hi >= lo && d.psi[hi * n + i] == 0.0) --hi;
          for (int c = lo; c <= hi; ++c) {
            const double pc = d.psi[c * n + i];
            gt[cs + c] += q[r] * pc;
            const double sc = pc * tq[r];
            for (int e = c; e <= hi; ++e) Ts[c + e * k] += sc * (d.psi[e * n + i] * tq[r]);
          }
        }
      }
    }
  }
  slot[L.f] = f;
  slot[L.bad] = bad;
}

void row_pass(const EngineData& d,
              const EngineWork& w,
              const double* beta,
              const double* theta,
              bool derivs,
              int threads,
              double* out) {
  const PassLayout& L = w.lay;
  const int nc = w.nchunk;
  const idx_t width = derivs ? L.size : 2;
  const idx_t n = d.n;
  int nth = threads < nc ? threads : nc;
  if (nth < 1) nth = 1;
#ifdef _OPENMP
#pragma omp parallel for num_threads(nth) schedule(static)
#endif
  for (int c = 0; c < nc; ++c) {
    double* slot = w.slots + static_cast<idx_t>(c) * L.size;
    for (idx_t e = 0; e < width; ++e) slot[e] = 0.0;
    pass_chunk(d, L, beta, theta, derivs, n * c / nc, n * (c + 1) / nc, slot,
               w.scratch + static_cast<idx_t>(c) * w.scratch_len);
  }
  (void)nth;
  for (idx_t e = 0; e < width; ++e) {
    double s = 0.0;
    for (int c = 0; c < nc; ++c) s += w.slots[static_cast<idx_t>(c) * L.size + e];
    out[e] = s;
  }
  if (out[L.bad] > 0.0) out[L.f] = -INFINITY;
  if (!derivs) return;
  // the upper triangles into full symmetric matrices
  const int p = d.p, k = d.k;
  double* A = out + L.A;
  for (int j = 0; j < p; ++j)
    for (int l = 0; l < j; ++l) A[j + l * p] = A[l + j * p];
  for (int s = 0; s < d.nstrata; ++s) {
    double* Ts = out + L.T + static_cast<idx_t>(s) * k * k;
    for (int e = 0; e < k; ++e)
      for (int c = 0; c < e; ++c) Ts[e + c * k] = Ts[c + e * k];
  }
}
