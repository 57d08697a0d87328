// row_pass: one pass over the rows at (beta, theta), the engine's only O(n) work. For
// row i with weight w_i, eta_i = x_i'beta, r_i = exp(eta_i), h_i = psi_i'theta_s and
// H0_i = Psi_i'theta_s (s the row's block) it sums
//   f   = sum_i w_i [delta_i log(h_i r_i) - H0_i r_i]           (fit/row_terms.h)
// and with derivs also
//   gb  = sum_i w_i (delta_i - H0_i r_i) x_i                     score in beta
//   gt  = sum_i w_i delta_i psi_i / h_i,  a = sum_i w_i r_i Psi_i  (theta score gt - a)
//   A   = sum_i w_i H0_i r_i x_i x_i',  G = sum_i w_i r_i x_i Psi_i',
//   T_s = sum_{i in s} w_i delta_i psi_i psi_i' / h_i^2           (information blocks)
// the same sums as the module's information_matrices and update_theta, per block. A
// row of type ROW_INTERVAL (psi holding its increment C, h_i = C'theta, x_i = h_i r_i;
// see interval_row.h) contributes w_i [-H0_i r_i + log(1 - e^-x_i)] to f, w_i (phi_i -
// H0_i r_i) x_i to gb, w_i r_i gp_i C_i to gt, w_i phi_i rho_i x_i x_i' more to A,
// w_i r_i gp_i rho_i x_i C_i' more to G and w_i (sf_i r_i)^2 C_i C_i' to T. The
// rows are split into a fixed number of chunks (it depends on n only); each chunk
// sums into its own slot and the slots are added in chunk order, so the result is
// the same for any number of threads. "bad" counts events with h_i <= 0 (x_i <= 0 or
// not finite for an interval) and rows with a non-finite r_i; f is then minus
// infinity. The event terms (h_i, gt, T) read only
// the span of each event row's non-zero basis values (basis_spans, once per run).
// Reads the data, w.span and w.slots / w.scratch of every chunk; writes the slots and
// `out` (basis_spans writes w.span).
#include <cmath>
#include <cstddef>

#include "engine/engine.h"
#include "engine/threads.h"
#include "engine/interval_row.h"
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

// The span of each event row's non-zero basis values (a cubic M-spline has four),
// packed as first column + (count << 16), count 0 for a censored row or one whose
// values are all zero. The basis does not change during a fit: it is found once per
// run (basis_spans), and every pass then skips the exact zeros outside the span.
static inline int span_first(int sp) {
  return sp & 0xFFFF;
}
static inline int span_count(int sp) {
  return sp >> 16;
}

void basis_spans(const EngineData& d, const EngineWork& w, int threads) {
  const idx_t n = d.n;
  const int nc = w.nchunk;
  const int nth = region_threads(threads, nc);
#ifdef _OPENMP
#pragma omp parallel for num_threads(nth) schedule(static)
#endif
  for (int ch = 0; ch < nc; ++ch) {
    for (idx_t i = n * ch / nc; i < n * (ch + 1) / nc; ++i) {
      int packed = 0;
      if (d.status[i] == 1) {
        const int s = d.stratum ? d.stratum[i] : 0;
        const int ms = d.col_start[s + 1] - d.col_start[s];
        int lo = 0, hi = ms - 1;
        while (lo <= hi && d.psi[lo * n + i] == 0.0) ++lo;
        while (hi >= lo && d.psi[hi * n + i] == 0.0) --hi;
        if (lo <= hi) packed = lo + ((hi - lo + 1) << 16);
      }
      w.span[i] = packed;
    }
  }
  (void)nth;
}

// The event terms of the len rows of a sub-block of one block (cs its first
// coefficient, ms its size): gt_c += sum_r q_r psi_rc and T += Z'Z, Z_rc = psi_rc tq_r
// (q_r = w_r / h_r and tq_r = sqrt(w_r) / h_r at an event, 0 otherwise), psi read from
// column c at psi + c * ld. Each entry is the sum dot() would form over the rows (four
// partial sums by row position, added as (s0 + s1) + (s2 + s3)), but a row adds only
// the products within its span: the terms left out are exact zeros, so the result is
// the same to the last bit at d span^2 instead of d k^2 / 2 operations. acc holds the
// partial sums (4 k x k, then 4 k) and z one row of Z.
static void event_terms(int len,
                        int ms,
                        int k,
                        const double* psi,
                        idx_t ld,
                        const int* span,
                        const double* q,
                        const double* tq,
                        double* acc,
                        double* z,
                        double* gt,
                        double* Ts) {
  int bw = 0;  // the widest span: entries further from the diagonal get no term
  for (int r = 0; r < len; ++r) bw = span_count(span[r]) > bw ? span_count(span[r]) : bw;
  if (bw == 0) return;
  const idx_t kk = static_cast<idx_t>(k) * k;
  double* gacc = acc + 4 * kk;
  for (int part = 0; part < 4; ++part) {
    for (int e = 0; e < ms; ++e) {
      gacc[part * k + e] = 0.0;
      for (int c = e - bw + 1 < 0 ? 0 : e - bw + 1; c <= e; ++c)
        acc[part * kk + c + e * k] = 0.0;
    }
  }
  const int len4 = len - len % 4;  // dot() adds the rows after the last group of four to s0
  for (int r = 0; r < len; ++r) {
    const int cnt = span_count(span[r]);
    if (cnt == 0) continue;
    const int lo = span_first(span[r]);
    const int part = r < len4 ? (r & 3) : 0;
    double* a = acc + part * kk;
    double* ga = gacc + part * k;
    for (int j = 0; j < cnt; ++j) {
      const double pc = psi[(lo + j) * ld + r];
      ga[lo + j] += q[r] * pc;
      z[j] = pc * tq[r];
    }
    for (int e = 0; e < cnt; ++e) {
      const double ze = z[e];
      double* col = a + static_cast<idx_t>(lo + e) * k + lo;
      for (int c = 0; c <= e; ++c) col[c] += z[c] * ze;
    }
  }
  for (int e = 0; e < ms; ++e) {
    gt[e] += (gacc[e] + gacc[k + e]) + (gacc[2 * k + e] + gacc[3 * k + e]);
    for (int c = e - bw + 1 < 0 ? 0 : e - bw + 1; c <= e; ++c) {
      const idx_t at = c + static_cast<idx_t>(e) * k;
      Ts[at] += (acc[at] + acc[kk + at]) + (acc[2 * kk + at] + acc[3 * kk + at]);
    }
  }
}

// a += sum_r v_r Psi_r over the len rows from i0 (all of block s0 when uniform), each
// entry summed in row order.
static void risk_sums(const EngineData& d,
                      idx_t i0,
                      int len,
                      bool uniform,
                      int s0,
                      const double* v,
                      double* a) {
  const idx_t n = d.n;
  if (uniform) {
    const int cs = d.col_start[s0], ms = d.col_start[s0 + 1] - cs;
    for (int c = 0; c < ms; ++c) a[cs + c] += dot(len, v, d.Psi + c * n + i0);
    return;
  }
  for (int r = 0; r < len; ++r) {
    const int s = d.stratum[i0 + r];
    const int cs = d.col_start[s], ms = d.col_start[s + 1] - cs;
    for (int c = 0; c < ms; ++c) a[cs + c] += v[r] * d.Psi[c * n + i0 + r];
  }
}

// What a pass sums: the log-likelihood only, also a, or everything.
enum PassLevel { PASS_VALUE = 0, PASS_RISK = 1, PASS_ALL = 2 };

// Sums of the rows [r0, r1) into the zeroed slot.
static void pass_chunk(const EngineData& d,
                       const PassLayout& L,
                       const double* beta,
                       const double* theta,
                       int level,
                       idx_t r0,
                       idx_t r1,
                       double* slot,
                       double* scr,
                       const int* w_span) {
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
  double* sp = scr + 8 * kSub;  // k: one row of the scaled basis (event_terms)
  double* ec = scr + static_cast<idx_t>(9 + k) * kSub;  // interval rows' G weight on psi
  double* acc = scr + static_cast<idx_t>(10 + k) * kSub;  // 4 k (k + 1) (event_terms)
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
      for (int r = 0; r < len; ++r) cb[r] = 0.0;
      for (int c = 0; c < ms; ++c) {
        const double* Ps = d.Psi + c * n + i0;
        const double t = theta[cs + c];
        for (int r = 0; r < len; ++r) cb[r] += Ps[r] * t;
      }
    } else {
      for (int r = 0; r < len; ++r) {
        const int s = d.stratum[i0 + r];
        const int cs = d.col_start[s], ms = d.col_start[s + 1] - cs;
        double c0 = 0.0;
        for (int c = 0; c < ms; ++c) c0 += d.Psi[c * n + i0 + r] * theta[cs + c];
        cb[r] = c0;
      }
    }
    // the hazard at the events only (a censored row's term does not hold it), from the
    // span of its non-zero basis values, summed in column order like the full product
    for (int r = 0; r < len; ++r) {
      const int sp = w_span[i0 + r];
      const int cnt = span_count(sp);
      double h = 0.0;
      if (cnt > 0) {
        const int cs = d.col_start[d.stratum ? d.stratum[i0 + r] : 0];
        const int lo = span_first(sp);
        for (int c = lo; c < lo + cnt; ++c) h += d.psi[c * n + i0 + r] * theta[cs + c];
      }
      hb[r] = h;
    }
    int events = 0, nint = 0;
    for (int r = 0; r < len; ++r) {
      const idx_t i = i0 + r;
      const double rk = std::exp(eta[r]);
      const int ev = d.status[i];
      const double wt = d.weight ? d.weight[i] : 1.0;
      const double ch = cb[r] * rk;
      if (d.type && d.type[i] == ROW_INTERVAL) {
        const double x = hb[r] * rk;
        if (!std::isfinite(rk) || !(x > 0.0) || !std::isfinite(x)) bad += 1.0;
        f = f + wt * log1mexp(x) - wt * ch;
        if (level != PASS_VALUE) {
          const IntervalTerms it = interval_terms(x);
          const double wch = wt * ch;
          res[r] = wt * it.phi - wch;
          u[r] = wch + wt * (it.phi * it.rho);
          v[r] = wt * rk;
          q[r] = wt * rk * it.gp;
          tmp[r] = std::sqrt(wt) * it.sf * rk;
          ec[r] = wt * rk * it.gp * it.rho;
          ++events;
          ++nint;
        }
        continue;
      }
      if (!std::isfinite(rk) || (ev == 1 && !(hb[r] > 0.0))) bad += 1.0;
      f = add_row_loglik(f, ev, wt, hb[r], rk, ch);
      if (level != PASS_VALUE) {
        ec[r] = 0.0;
        const double wch = wt * ch;
        res[r] = (ev == 1 ? wt : 0.0) - wch;
        u[r] = wch;
        v[r] = wt * rk;
        q[r] = ev == 1 ? wt / hb[r] : 0.0;
        tmp[r] = ev == 1 ? std::sqrt(wt) / hb[r] : 0.0;
        events += ev == 1;
      }
    }
    if (level == PASS_VALUE) continue;
    if (level == PASS_RISK) {
      risk_sums(d, i0, len, uniform, s0, v, slot + L.a);
      continue;
    }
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
      risk_sums(d, i0, len, true, s0, v, a);
      for (int j = 0; j < p; ++j) {
        const double* xj = d.X + j * n + i0;
        for (int r = 0; r < len; ++r) tmp[r] = v[r] * xj[r];
        for (int c = 0; c < ms; ++c)
          G[j + static_cast<idx_t>(cs + c) * p] += dot(len, tmp, d.Psi + c * n + i0);
        if (!nint) continue;
        for (int r = 0; r < len; ++r) tmp[r] = ec[r] * xj[r];
        for (int c = 0; c < ms; ++c)
          G[j + static_cast<idx_t>(cs + c) * p] += dot(len, tmp, d.psi + c * n + i0);
      }
      if (events)
        event_terms(len, ms, k, d.psi + i0, n, w_span + i0, q, tq, acc, sp, gt + cs, Ts);
    } else {
      risk_sums(d, i0, len, false, s0, v, a);
      for (int r = 0; r < len; ++r) {
        const idx_t i = i0 + r;
        const int s = d.stratum[i];
        const int cs = d.col_start[s], ms = d.col_start[s + 1] - cs;
        double* Ts = T + static_cast<idx_t>(s) * k * k;
        for (int c = 0; c < ms; ++c) {
          const double Pc = d.Psi[c * n + i];
          for (int j = 0; j < p; ++j)
            G[j + static_cast<idx_t>(cs + c) * p] += (v[r] * d.X[j * n + i]) * Pc;
        }
        if (ec[r] != 0.0)
          for (int c = 0; c < ms; ++c) {
            const double pc = d.psi[c * n + i];
            for (int j = 0; j < p; ++j)
              G[j + static_cast<idx_t>(cs + c) * p] += (ec[r] * d.X[j * n + i]) * pc;
          }
        if (d.status[i] == 1) {
          // only the span of non-zero basis values: the products left out are zeros
          const int lo = span_first(w_span[i]), hi = lo + span_count(w_span[i]) - 1;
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

// The pass at the given level (row_pass, risk_pass).
static void run_pass(const EngineData& d,
                     const EngineWork& w,
                     const double* beta,
                     const double* theta,
                     int level,
                     int threads,
                     double* out) {
  const PassLayout& L = w.lay;
  const int nc = w.nchunk;
  const bool derivs = level == PASS_ALL;
  const idx_t width = level == PASS_VALUE ? 2 : L.size;
  const idx_t n = d.n;
  const int nth = region_threads(threads, nc);
#ifdef _OPENMP
#pragma omp parallel for num_threads(nth) schedule(static)
#endif
  for (int c = 0; c < nc; ++c) {
    double* slot = w.slots + static_cast<idx_t>(c) * L.size;
    for (idx_t e = 0; e < width; ++e) slot[e] = 0.0;
    pass_chunk(d, L, beta, theta, level, n * c / nc, n * (c + 1) / nc, slot,
               w.scratch + static_cast<idx_t>(c) * w.scratch_len, w.span);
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

void row_pass(const EngineData& d,
              const EngineWork& w,
              const double* beta,
              const double* theta,
              bool derivs,
              int threads,
              double* out) {
  run_pass(d, w, beta, theta, derivs ? PASS_ALL : PASS_VALUE, threads, out);
}

void risk_pass(const EngineData& d,
               const EngineWork& w,
               const double* beta,
               const double* theta,
               int threads,
               double* out) {
  run_pass(d, w, beta, theta, PASS_RISK, threads, out);
}
