// engine_layout: the arrays of the engine for given dimensions, carved in a fixed
// order from one double and one int buffer that the host allocates (with null
// buffers it only counts). The number of chunks of a row pass depends on n alone, so
// that the order of every sum is the same for any number of threads.
#include <cstddef>

#include "engine/engine.h"

typedef std::ptrdiff_t idx_t;

namespace {
struct Carver {
  double* dbuf;
  int* ibuf;
  idx_t nd, ni;
  double* take(idx_t len) {
    double* out = dbuf ? dbuf + nd : nullptr;
    nd += len;
    return out;
  }
  int* take_int(idx_t len) {
    int* out = ibuf ? ibuf + ni : nullptr;
    ni += len;
    return out;
  }
};
inline idx_t max3(idx_t a, idx_t b, idx_t c) {
  const idx_t ab = a > b ? a : b;
  return ab > c ? ab : c;
}
}  // namespace

EngineWork engine_layout(const EngineData& d,
                         int threads,
                         double* dbuf,
                         int* ibuf,
                         std::ptrdiff_t* nd,
                         std::ptrdiff_t* ni) {
  (void)threads;
  const idx_t n = d.n, p = d.p, m = d.m, k = d.k, S = d.nstrata;
  const idx_t kk = k * k;
  EngineWork w;
  PassLayout& L = w.lay;
  L.f = 0;
  L.bad = 1;
  L.gb = 2;
  L.gt = L.gb + p;
  L.a = L.gt + m;
  L.A = L.a + m;
  L.G = L.A + p * p;
  L.T = L.G + p * m;
  L.size = L.T + S * kk;
  idx_t nc = (n + kChunkRows - 1) / kChunkRows;
  nc = nc < 1 ? 1 : (nc > kMaxChunks ? kMaxChunks : nc);
  w.nchunk = static_cast<int>(nc);
  // per chunk: the sub-block's vectors, event_terms' and psi_sums' partial sums, the
  // weights times x of a sub-block and the prefix sums of theta (row_pass)
  w.scratch_len = static_cast<idx_t>(kSubRows) * (10 + k) + 4 * kk + 4 * k +
                  4 * (p + 1) * k + 2 * (p + 1) + static_cast<idx_t>(kSubRows) * p +
                  S * (k + 1);

  Carver c = {dbuf, ibuf, 0, 0};
  w.slots = c.take(nc * L.size);
  w.scratch = c.take(nc * w.scratch_len);
  w.info_cur = c.take(L.size);
  w.info_new = c.take(L.size);
  w.info_step = c.take(L.size);
  w.cur_point = c.take(p + m);
  w.cur_valid = c.take_int(1);
  if (ibuf) w.cur_valid[0] = 0;
  w.beta_c = c.take(p);
  w.theta_c = c.take(m);
  w.grad_b = c.take(p);
  w.grad_t = c.take(m);
  w.dir = c.take(p + m);
  w.grad_all = c.take(p + m);
  w.r_theta = c.take(m);
  w.pen_U = c.take(S * kk);
  w.pen_ev = c.take(S * k);
  w.sub_U = c.take(S * kk);
  w.sub_free = c.take_int(S * (k + 1));
  w.sub_ev = c.take(S * k);
  w.sub_ev_free = c.take_int(S * (k + 1));
  // no free set has its eigenvectors or eigenvalues yet
  if (ibuf) {
    for (idx_t s = 0; s < S; ++s) w.sub_free[s * (k + 1)] = w.sub_ev_free[s * (k + 1)] = -1;
  }
  w.U = c.take(S * kk);
  w.Y = c.take(m * (p + 1));
  w.scale = c.take(p + m);
  w.schur = c.take(p * p);
  w.rhs_b = c.take(p);
  w.blk1 = c.take(kk);
  w.blk2 = c.take(kk);
  w.blk3 = c.take(k * (p + 1));
  w.pk = c.take(p * k);
  w.pk2 = c.take(p * k);
  w.pp = c.take(p * p);
  w.evals = c.take(max3(m, p, k));
  w.eig_lwork = static_cast<int>(8 * max3(k, p, 1));
  w.eig_work = c.take(w.eig_lwork);
  w.red_E = c.take(static_cast<idx_t>(d.ng) * k);
  w.red_Z = c.take(k);
  w.red_cnt = c.take(d.ng);
  w.red_h = c.take(d.ng);
  w.red_T = c.take(S * kk);
  w.red_g = c.take(m);
  w.red_a = c.take(m);
  w.red_cand = c.take(m);
  w.red_dir = c.take(m);
  w.red_last = c.take(m);
  w.red_root = c.take(m);
  w.beta_start = c.take(d.p);
  w.red_u = c.take(d.ng);
  w.free_set = c.take_int(m);
  w.active = c.take_int(m);
  w.ipiv = c.take_int(max3(k, p, 1));
  w.idx = c.take_int(k);
  w.red_off = c.take_int(S + 1);
  w.span = c.take_int(n);
  w.pspan = c.take_int(n);
  w.psi_band = c.take(n * d.psi_width);
  w.Psi_band = c.take(n * d.Psi_width);
  w.red_src = c.take_int(d.ng);
  *nd = c.nd;
  *ni = c.ni;
  return w;
}
