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
// the span of each event row's non-zero basis values, and the sums over Psi (H0_i, a,
// G) only the span of each row's Psi between a leading run of one repeated value and
// its trailing zeros; both spans are copied once per run into bands of a few values a
// row (basis_spans), so that a pass reads those instead of the n x k basis. Every sum
// keeps the order of the full products (the terms left out are exact zeros, the
// leading run's terms the same products as in the full sum).
// Reads the data, w.span, w.pspan, the bands and w.slots / w.scratch of every chunk;
// writes the slots and `out` (basis_spans writes the spans and the bands).
#include <cmath>
#include <cstddef>

#include "engine/engine.h"
#include "engine/threads.h"
#include "engine/interval_row.h"
#include "fit/row_terms.h"

typedef std::ptrdiff_t idx_t;
static const int kSub = kSubRows;
// the most threads band_widths() takes
static const int kWidthBlocks = 64;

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
// values are all zero. The cumulative basis has a structure of its own: the integral
// of an M-spline is one past its support and zero before it, so a row of Psi is a run
// of one value (1, the row's offset factor, or 0 for an interval (start, stop] past a
// function's support), then the few functions whose support holds the row's time,
// then zeros; its span runs from the first column that differs from column 0 to the
// last non-zero one (any matrix has such a span; without the structure it is the
// whole row). The basis does not change during a fit: the spans are found once per
// run, and every pass then skips the exact zeros outside them and reads the leading
// run's value from column 0.
static inline int span_first(int sp) {
  return sp & 0xFFFF;
}
static inline int span_count(int sp) {
  return sp >> 16;
}

// Both spans of one row (block size ms) whose psi and Psi values are pr[c * stride]
// and Pr[c * stride], c = 0 .. ms - 1.
static inline void spans_of_row(const double* pr, const double* Pr, idx_t stride,
                                bool event, int ms, int* ev_span, int* cum_span) {
  *ev_span = 0;
  if (event) {
    int lo = 0, hi = ms - 1;
    while (lo <= hi && pr[lo * stride] == 0.0) ++lo;
    while (hi >= lo && pr[hi * stride] == 0.0) --hi;
    if (lo <= hi) *ev_span = lo + ((hi - lo + 1) << 16);
  }
  *cum_span = 0;
  if (ms == 0) return;
  const double lead = Pr[0];
  int lo = 1;
  while (lo < ms && Pr[lo * stride] == lead) ++lo;
  int hi = ms - 1;
  while (hi >= lo && Pr[hi * stride] == 0.0) --hi;
  *cum_span = lo + (hi >= lo ? (hi - lo + 1) << 16 : 0);
}

// Rows whose basis values are copied together into rows of their own (at most
// kScanCols columns) before their spans are read: a row's values lie n apart in the
// basis, so that reading them one row at a time touches a new page per column.
static const int kScanRows = 32;
static const int kScanCols = 64;

// The spans of the len rows from i0 (at most kScanRows) into ev and cum, and with
// tp / tP not null (kScanRows x d.k each) their values copied there row by row.
static void block_spans(const EngineData& d, idx_t i0, int len, double* tp, double* tP,
                        int* ev, int* cum) {
  const idx_t n = d.n;
  const int k = d.k;
  if (tp) {
    for (int c = 0; c < k; ++c) {
      const double* pc = d.psi + c * n + i0;
      const double* Pc = d.Psi + c * n + i0;
      for (int r = 0; r < len; ++r) {
        tp[r * k + c] = pc[r];
        tP[r * k + c] = Pc[r];
      }
    }
  }
  for (int r = 0; r < len; ++r) {
    const idx_t i = i0 + r;
    const int s = d.stratum ? d.stratum[i] : 0;
    const int ms = d.col_start[s + 1] - d.col_start[s];
    if (tp)
      spans_of_row(tp + r * k, tP + r * k, 1, d.status[i] == 1, ms, ev + r, cum + r);
    else
      spans_of_row(d.psi + i, d.Psi + i, n, d.status[i] == 1, ms, ev + r, cum + r);
  }
}

void band_widths(EngineData& d, int threads) {
  int wp = 0, wc = 0;
  const idx_t nb = (d.n + kScanRows - 1) / kScanRows;
  const bool copy = d.k <= kScanCols;
  // (the largest of whole numbers is the same in any order, so the reduction's order
  // does not matter here)
#ifdef _OPENMP
#pragma omp parallel for num_threads(region_threads(threads, kWidthBlocks)) \
    schedule(static) reduction(max : wp, wc)
#endif
  for (idx_t b = 0; b < nb; ++b) {
    double tp[kScanRows * kScanCols], tP[kScanRows * kScanCols];
    int ev[kScanRows], cum[kScanRows];
    const idx_t i0 = b * kScanRows;
    const int len = static_cast<int>(d.n - i0 < kScanRows ? d.n - i0 : kScanRows);
    block_spans(d, i0, len, copy ? tp : nullptr, copy ? tP : nullptr, ev, cum);
    for (int r = 0; r < len; ++r) {
      wp = span_count(ev[r]) > wp ? span_count(ev[r]) : wp;
      wc = span_count(cum[r]) > wc ? span_count(cum[r]) : wc;
    }
  }
  d.psi_width = wp;
  d.Psi_width = wc;
  (void)threads;
}

void basis_spans(const EngineData& d, const EngineWork& w, int threads) {
  const idx_t n = d.n;
  const int nc = w.nchunk;
  const int nth = region_threads(threads, nc);
  const int wp = d.psi_width, wc = d.Psi_width, k = d.k;
  const bool copy = k <= kScanCols;
#ifdef _OPENMP
#pragma omp parallel for num_threads(nth) schedule(static)
#endif
  for (int ch = 0; ch < nc; ++ch) {
    double tp[kScanRows * kScanCols], tP[kScanRows * kScanCols];
    const idx_t r1 = n * (ch + 1) / nc;
    for (idx_t i0 = n * ch / nc; i0 < r1; i0 += kScanRows) {
      const int len = static_cast<int>(r1 - i0 < kScanRows ? r1 - i0 : kScanRows);
      block_spans(d, i0, len, copy ? tp : nullptr, copy ? tP : nullptr, w.span + i0,
                  w.pspan + i0);
      for (int r = 0; r < len; ++r) {
        const idx_t i = i0 + r;
        const int ev = w.span[i], cum = w.pspan[i];
        for (int j = 0; j < span_count(ev); ++j)
          w.psi_band[i * wp + j] =
              copy ? tp[r * k + span_first(ev) + j] : d.psi[(span_first(ev) + j) * n + i];
        for (int j = 0; j < span_count(cum); ++j)
          w.Psi_band[i * wc + j] =
              copy ? tP[r * k + span_first(cum) + j] : d.Psi[(span_first(cum) + j) * n + i];
      }
    }
  }
  (void)nth;
}

// The event terms of the len rows of a sub-block of one block (cs its first
// coefficient, ms its size): gt_c += sum_r q_r psi_rc and T += Z'Z, Z_rc = psi_rc tq_r
// (q_r = w_r / h_r and tq_r = sqrt(w_r) / h_r at an event, 0 otherwise), row r's span
// of psi read from band + r * ld. Each entry is the sum dot() would form over the rows (four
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
      const double pc = psi[r * ld + j];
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

// H0_i = Psi_i'theta_s of the len rows from i0 into cb, summed in column order as the
// full product: the leading run's terms, then the span (the zeros after it add
// nothing). pre holds the prefix sums of each block's theta (k + 1 per block), which
// are those terms when the run's value is one.
static void cum_hazards(const EngineData& d,
                        const EngineWork& w,
                        idx_t i0,
                        int len,
                        const double* theta,
                        const double* pre,
                        double* cb) {
  const int k1 = d.k + 1, wc = d.Psi_width;
  for (int r = 0; r < len; ++r) {
    const idx_t i = i0 + r;
    const int s = d.stratum ? d.stratum[i] : 0;
    const int cs = d.col_start[s];
    const int sp = w.pspan[i];
    const int lo = span_first(sp), cnt = span_count(sp);
    const double lead = d.Psi[i];
    double c0 = 0.0;
    if (lead == 1.0) {
      c0 = pre[s * k1 + lo];
    } else if (lead != 0.0) {
      for (int c = 0; c < lo; ++c) c0 += lead * theta[cs + c];
    }
    const double* band = w.Psi_band + i * wc;
    for (int j = 0; j < cnt; ++j) c0 += band[j] * theta[cs + lo + j];
    cb[r] = c0;
  }
}

// e[q] += t[q] and e[q] += t[q] c for q < len, in pairs that the compiler can form
// as vector operations (each element is the same addition or product either way).
static inline void add_to(double* __restrict e, const double* __restrict t, int len) {
  int q = 0;
  for (; q + 2 <= len; q += 2) {
    e[q] += t[q];
    e[q + 1] += t[q + 1];
  }
  if (q < len) e[q] += t[q];
}
static inline void add_scaled(double* __restrict e,
                              const double* __restrict t,
                              double c,
                              int len) {
  int q = 0;
  for (; q + 2 <= len; q += 2) {
    e[q] += t[q] * c;
    e[q + 1] += t[q + 1] * c;
  }
  if (q < len) e[q] += t[q] * c;
}

// One row's terms of a uniform sub-block's partial sums ac (P values a column: a and
// the G column of each covariate): the leading run's lt added to the first lo columns,
// then wr times each of the cnt span values added to the next ones. With P fixed at
// compile time the additions of a column are formed without a loop; each element
// gets the same addition either way.
template <int P>
static inline void row_terms_fixed(double* __restrict ac,
                                   const double* __restrict lt,
                                   const double* __restrict wr,
                                   const double* __restrict band,
                                   int lo,
                                   int cnt) {
  for (int c = 0; c < lo; ++c)
    for (int q = 0; q < P; ++q) ac[c * P + q] += lt[q];
  double* at = ac + lo * P;
  for (int t = 0; t < cnt; ++t) {
    const double b = band[t];
    for (int q = 0; q < P; ++q) at[t * P + q] += wr[q] * b;
  }
}

static inline void row_terms(int P,
                             double* ac,
                             const double* lt,
                             const double* wr,
                             const double* band,
                             int lo,
                             int cnt) {
  switch (P) {
    case 1: row_terms_fixed<1>(ac, lt, wr, band, lo, cnt); return;
    case 2: row_terms_fixed<2>(ac, lt, wr, band, lo, cnt); return;
    case 3: row_terms_fixed<3>(ac, lt, wr, band, lo, cnt); return;
    case 4: row_terms_fixed<4>(ac, lt, wr, band, lo, cnt); return;
    case 5: row_terms_fixed<5>(ac, lt, wr, band, lo, cnt); return;
    case 6: row_terms_fixed<6>(ac, lt, wr, band, lo, cnt); return;
    case 7: row_terms_fixed<7>(ac, lt, wr, band, lo, cnt); return;
    case 8: row_terms_fixed<8>(ac, lt, wr, band, lo, cnt); return;
    default: break;
  }
  for (int c = 0; c < lo; ++c) add_to(ac + static_cast<idx_t>(c) * P, lt, P);
  for (int t = 0; t < cnt; ++t) add_scaled(ac + static_cast<idx_t>(lo + t) * P, wr, band[t], P);
}

// a += sum_r v_r Psi_r and, when xv is not null (xv[j * kSub + r] = v_r x_rj), G +=
// sum_r xv_r Psi_r' over the len rows from i0, from each row's span of Psi: a term of
// the leading run is the row's weight times the run's value, as in the full product.
// A uniform sub-block (all of block s0) sums each entry as dot() would over the full
// columns (four partial sums by row position; acc holds them, 4 (p + 1) k, column c's
// a and G side by side, then p + 1 weights and their products with the run's value);
// otherwise each entry is summed in row order, and row r's term of the interval
// increments (ec_r x_r C_r', C_r in psi) follows its term of Psi when ec is not null.
static void psi_sums(const EngineData& d,
                     const EngineWork& w,
                     idx_t i0,
                     int len,
                     bool uniform,
                     int s0,
                     const double* v,
                     const double* xv,
                     const double* ec,
                     double* acc,
                     double* a,
                     double* G) {
  const idx_t n = d.n;
  const int p = xv ? d.p : 0, k = d.k, wc = d.Psi_width, P = p + 1;
  const idx_t part_len = static_cast<idx_t>(P) * k;
  double* wr = acc + 4 * part_len;  // the row's weights (v_r, xv_r)
  double* lt = wr + P;              // and times the leading run's value
  if (uniform) {
    const int cs = d.col_start[s0], ms = d.col_start[s0 + 1] - cs;
    for (int part = 0; part < 4; ++part)
      for (idx_t e = 0; e < static_cast<idx_t>(P) * ms; ++e) acc[part * part_len + e] = 0.0;
    const int len4 = len - len % 4;  // dot() adds the rows after the last group of four to s0
    for (int r = 0; r < len; ++r) {
      const idx_t i = i0 + r;
      const int sp = w.pspan[i];
      const int lo = span_first(sp), cnt = span_count(sp);
      double* ac = acc + (r < len4 ? (r & 3) : 0) * part_len;
      const double lead = d.Psi[i];
      wr[0] = v[r];
      for (int j = 0; j < p; ++j) wr[1 + j] = xv[j * kSub + r];
      for (int q = 0; q < P; ++q) lt[q] = wr[q] * lead;
      row_terms(P, ac, lt, wr, w.Psi_band + i * wc, lo, cnt);
    }
    for (int c = 0; c < ms; ++c) {
      const idx_t at = static_cast<idx_t>(c) * P;
      const double* a0 = acc + at;
      const double* a1 = a0 + part_len;
      const double* a2 = a1 + part_len;
      const double* a3 = a2 + part_len;
      a[cs + c] += (a0[0] + a1[0]) + (a2[0] + a3[0]);
      for (int j = 0; j < p; ++j)
        G[j + static_cast<idx_t>(cs + c) * p] +=
            (a0[1 + j] + a1[1 + j]) + (a2[1 + j] + a3[1 + j]);
    }
    return;
  }
  for (int r = 0; r < len; ++r) {
    const idx_t i = i0 + r;
    const int s = d.stratum[i];
    const int cs = d.col_start[s], ms = d.col_start[s + 1] - cs;
    const int sp = w.pspan[i];
    const int lo = span_first(sp), cnt = span_count(sp);
    const double lead = d.Psi[i];
    const double vr = v[r];
    const double* band = w.Psi_band + i * wc;
    for (int c = 0; c < lo; ++c) a[cs + c] += vr * lead;
    for (int t = 0; t < cnt; ++t) a[cs + lo + t] += vr * band[t];
    if (!xv) continue;
    for (int j = 0; j < p; ++j) wr[j] = xv[j * kSub + r];
    for (int j = 0; j < p; ++j) lt[j] = wr[j] * lead;
    for (int c = 0; c < lo; ++c) add_to(G + static_cast<idx_t>(cs + c) * p, lt, p);
    for (int t = 0; t < cnt; ++t)
      add_scaled(G + static_cast<idx_t>(cs + lo + t) * p, wr, band[t], p);
    if (ec && ec[r] != 0.0)
      for (int c = 0; c < ms; ++c) {
        const double pc = d.psi[c * n + i];
        for (int j = 0; j < p; ++j)
          G[j + static_cast<idx_t>(cs + c) * p] += (ec[r] * d.X[j * n + i]) * pc;
      }
  }
}

// What a pass sums beside the log-likelihood: nothing, a, everything, or everything
// but the blocks A and G (which a pass at an estimate leaves unused).
enum PassLevel { PASS_VALUE = 0, PASS_RISK = 1, PASS_ALL = 2, PASS_SCORE = 3 };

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
                       const EngineWork& w) {
  const int p = d.p, k = d.k;
  const idx_t n = d.n;
  const int* w_span = w.span;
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
  // psi_sums' partial sums and row weights (4 (p + 1) k + 2 (p + 1)), the weights
  // times x of a sub-block (p kSub) and the prefix sums of each block's theta (strata
  // (k + 1))
  double* pacc = acc + 4 * static_cast<idx_t>(k) * (k + 1);
  double* xv = pacc + 4 * static_cast<idx_t>(p + 1) * k + 2 * (p + 1);
  double* pre = xv + static_cast<idx_t>(p) * kSub;
  for (int s = 0; s < d.nstrata; ++s) {
    const int cs = d.col_start[s], ms = d.col_start[s + 1] - cs;
    double t = 0.0;
    pre[s * (k + 1)] = t;
    for (int c = 0; c < ms; ++c) {
      t += theta[cs + c];
      pre[s * (k + 1) + c + 1] = t;
    }
  }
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
    cum_hazards(d, w, i0, len, theta, pre, cb);
    // the hazard at the events only (a censored row's term does not hold it), from the
    // span of its non-zero basis values, summed in column order like the full product
    for (int r = 0; r < len; ++r) {
      const int sp = w_span[i0 + r];
      const int cnt = span_count(sp);
      double h = 0.0;
      if (cnt > 0) {
        const int cs = d.col_start[d.stratum ? d.stratum[i0 + r] : 0];
        const int lo = span_first(sp);
        const double* band = w.psi_band + (i0 + r) * d.psi_width;
        for (int c = 0; c < cnt; ++c) h += band[c] * theta[cs + lo + c];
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
      psi_sums(d, w, i0, len, uniform, s0, v, nullptr, nullptr, pacc, slot + L.a, nullptr);
      continue;
    }
    // sqrt(w) / h of the events, kept apart from tmp, which the products reuse
    double* tq = sp + static_cast<idx_t>(k) * kSub;
    for (int r = 0; r < len; ++r) tq[r] = tmp[r];

    double* gb = slot + L.gb;
    double* A = slot + L.A;
    const bool blocks = level == PASS_ALL;
    for (int j = 0; j < p; ++j) {
      const double* xj = d.X + j * n + i0;
      gb[j] += dot(len, res, xj);
      if (!blocks) continue;
      for (int r = 0; r < len; ++r) tmp[r] = u[r] * xj[r];
      for (int l = j; l < p; ++l) A[j + l * p] += dot(len, tmp, d.X + l * n + i0);
      for (int r = 0; r < len; ++r) xv[j * kSub + r] = v[r] * xj[r];
    }
    double* gt = slot + L.gt;
    double* a = slot + L.a;
    double* G = slot + L.G;
    double* T = slot + L.T;
    psi_sums(d, w, i0, len, uniform, s0, v, blocks ? xv : nullptr,
             blocks && nint ? ec : nullptr, pacc, a, G);
    if (uniform) {
      const int cs = d.col_start[s0], ms = d.col_start[s0 + 1] - cs;
      double* Ts = T + static_cast<idx_t>(s0) * k * k;
      if (blocks && nint) {
        // the interval rows' term of G on their increments C (in psi)
        for (int j = 0; j < p; ++j) {
          const double* xj = d.X + j * n + i0;
          for (int r = 0; r < len; ++r) tmp[r] = ec[r] * xj[r];
          for (int c = 0; c < ms; ++c)
            G[j + static_cast<idx_t>(cs + c) * p] += dot(len, tmp, d.psi + c * n + i0);
        }
      }
      if (events)
        event_terms(len, ms, k, w.psi_band + i0 * d.psi_width, d.psi_width, w_span + i0, q,
                    tq, acc, sp, gt + cs, Ts);
    } else {
      for (int r = 0; r < len; ++r) {
        const idx_t i = i0 + r;
        if (d.status[i] != 1) continue;
        const int s = d.stratum[i];
        const int cs = d.col_start[s];
        double* Ts = T + static_cast<idx_t>(s) * k * k;
        // only the span of non-zero basis values: the products left out are zeros
        const int lo = span_first(w_span[i]), cnt = span_count(w_span[i]);
        const double* band = w.psi_band + i * d.psi_width;
        for (int c = 0; c < cnt; ++c) {
          const double pc = band[c];
          gt[cs + lo + c] += q[r] * pc;
          const double sc = pc * tq[r];
          for (int e = c; e < cnt; ++e) Ts[lo + c + (lo + e) * k] += sc * (band[e] * tq[r]);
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
  const bool derivs = level == PASS_ALL || level == PASS_SCORE;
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
               w.scratch + static_cast<idx_t>(c) * w.scratch_len, w);
  }
  (void)nth;
  // each element summed over the chunks in chunk order, read a slot after the other
  for (idx_t e = 0; e < width; ++e) out[e] = 0.0;
  for (int c = 0; c < nc; ++c) {
    const double* slot = w.slots + static_cast<idx_t>(c) * L.size;
    for (idx_t e = 0; e < width; ++e) out[e] += slot[e];
  }
  if (out[L.bad] > 0.0) out[L.f] = -INFINITY;
  if (!derivs) return;
  // the upper triangles into full symmetric matrices
  const int p = d.p, k = d.k;
  double* A = out + L.A;
  for (int j = 0; j < p; ++j)
    for (int l = 0; l < j; ++l) A[j + l * p] = A[l + j * p];  // zeros without the blocks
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

void score_pass(const EngineData& d,
                const EngineWork& w,
                const double* beta,
                const double* theta,
                int threads,
                double* out) {
  run_pass(d, w, beta, theta, PASS_SCORE, threads, out);
}

void risk_pass(const EngineData& d,
               const EngineWork& w,
               const double* beta,
               const double* theta,
               int threads,
               double* out) {
  run_pass(d, w, beta, theta, PASS_RISK, threads, out);
}
