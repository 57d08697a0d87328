// Block-wise terms of the penalty and the floor: the eigendecomposition of the
// penalty blocks (penalty_eigen), R theta with theta'R theta
// (penalty_product), the gradient in theta (theta_gradient) and the penalized objective
// of a candidate (penalized_value), the
// coefficients held at the floor (active_set) and the free ones
// of a block (free_of_block). Read theta, the gradient and the penalty blocks; write
// only their outputs.
#include <cmath>
#include <cstddef>

#include "engine/engine.h"
#include "linalg/linalg.h"

bool penalty_eigen(const EngineData& d, const EngineWork& w) {
  const int k = d.k;
  for (int s = 0; s < d.nstrata; ++s) {
    const int ms = d.col_start[s + 1] - d.col_start[s];
    const double* Rs = d.R + static_cast<std::ptrdiff_t>(s) * k * k;
    double* U = w.pen_U + static_cast<std::ptrdiff_t>(s) * k * k;
    for (int j = 0; j < ms; ++j)
      for (int i = 0; i < ms; ++i) U[i + j * ms] = Rs[i + j * k];
    if (syev_upper(true, ms, U, w.pen_ev + static_cast<std::ptrdiff_t>(s) * k, w.eig_work,
                   w.eig_lwork) != 0)
      return false;
  }
  return true;
}

// Error-free transformations: a + b = s + e and a b = p + e exactly.
static inline void two_sum(double a, double b, double* s, double* e) {
  *s = a + b;
  const double bb = *s - a;
  *e = (a - (*s - bb)) + (b - bb);
}

static inline void two_prod(double a, double b, double* p, double* e) {
  *p = a * b;
#ifdef FP_FAST_FMA
  *e = std::fma(a, b, -*p);
#else
  const double split = 134217729.0;  // 2^27 + 1
  double t = split * a;
  const double ah = t - (t - a), al = a - ah;
  t = split * b;
  const double bh = t - (t - b), bl = b - bh;
  *e = ((ah * bh - *p) + ah * bl + al * bh) + al * bl;
#endif
}

// sum_j x[j * stride] y[j] as if in twice the working precision (compensated dot
// product), rounded once at the end.
static double dot2(int len, const double* x, std::ptrdiff_t stride, const double* y) {
  double s = 0.0, c = 0.0;
  for (int j = 0; j < len; ++j) {
    double p, ep, e;
    two_prod(x[j * stride], y[j], &p, &ep);
    two_sum(s, p, &s, &e);
    c += e + ep;
  }
  return s + c;
}

// Blocks of up to this many coefficients have R theta formed for all rows together.
static const int kRowsTogether = 64;

// Both sums cancel when theta lies near the null space of R (a nearly straight-line
// hazard under a large kappa): R has entries of order |R| while R theta is small, so
// a plain sum leaves a rounding error of order |R| |theta| eps, which kappa multiplies
// into the objective until a line search can no longer tell better from worse. In
// twice the precision theta'R theta is a smooth function of theta again.
double penalty_product(const EngineData& d,
                       const EngineWork& w,
                       const double* theta,
                       double* rt) {
  (void)w;
  const int k = d.k;
  for (int s = 0; s < d.nstrata; ++s) {
    const int cs = d.col_start[s], ms = d.col_start[s + 1] - cs;
    const double* Rs = d.R + static_cast<std::ptrdiff_t>(s) * k * k;
    if (ms > kRowsTogether) {
      for (int i = 0; i < ms; ++i) rt[cs + i] = dot2(ms, Rs + i, k, theta + cs);
      continue;
    }
    // dot2() of every row of the block at once, a column at a time: the same
    // operations for each row in the same order, the rows' sums independent of each
    // other instead of one chain of dependent additions after another
    double sum[kRowsTogether], comp[kRowsTogether];
    for (int i = 0; i < ms; ++i) sum[i] = comp[i] = 0.0;
    for (int j = 0; j < ms; ++j) {
      const double* col = Rs + static_cast<std::ptrdiff_t>(j) * k;
      const double t = theta[cs + j];
      for (int i = 0; i < ms; ++i) {
        double p, ep, e;
        two_prod(col[i], t, &p, &ep);
        two_sum(sum[i], p, &sum[i], &e);
        comp[i] += e + ep;
      }
    }
    for (int i = 0; i < ms; ++i) rt[cs + i] = sum[i] + comp[i];
  }
  return dot2(d.m, theta, 1, rt);
}

void theta_gradient(const EngineData& d,
                    const PassLayout& L,
                    const double* pass,
                    double kappa,
                    const double* rt,
                    double* out) {
  for (int j = 0; j < d.m; ++j) out[j] = pass[L.gt + j] - pass[L.a + j] - 2.0 * kappa * rt[j];
}

// With a single distinct event time, say, neither the likelihood's curvature nor the
// penalty's holds back a straight-line hazard that vanishes at that time: a Newton
// step can go 1e30 along it, where theta'R theta, summed exactly, is still of the
// order of the rounding of R's entries times |theta|^2 and may be hugely negative.
double penalized_value(double l, double kappa, double pen) {
  if (kappa * pen < -1e-9 * (1.0 + std::fabs(l))) return -INFINITY;
  return l - kappa * pen;
}

// A coefficient is held when it is within a factor of the floor (or of 1/1000 of the
// largest coefficient of its block) and its gradient is below -1/100 of the size of
// its likelihood part, sum_i w_i exp(eta_i) Psi_ij.
void active_set(const EngineData& d,
                const double* theta,
                const double* g,
                const double* scale,
                double floor,
                int* active) {
  for (int s = 0; s < d.nstrata; ++s) {
    const int c0 = d.col_start[s], c1 = d.col_start[s + 1];
    double big = theta[c0];
    for (int j = c0 + 1; j < c1; ++j) big = theta[j] > big ? theta[j] : big;
    const double lim = (100 * floor > 1e-3 * big) ? 100 * floor : 1e-3 * big;
    for (int j = c0; j < c1; ++j) {
      const double sc = scale[j] > 1e-12 ? scale[j] : 1e-12;
      active[j] = theta[j] <= lim && g[j] < -1e-2 * sc;
    }
  }
}

int free_of_block(const EngineData& d, int s, const int* free_set, int* idx) {
  const int cs = d.col_start[s], ms = d.col_start[s + 1] - cs;
  int f = 0;
  for (int j = 0; j < ms; ++j)
    if (free_set[cs + j]) idx[f++] = j;
  return f;
}

// The optimality conditions of the bounded maximum, coefficient by coefficient: one at
// the floor may have a gradient that points down, one above it a gradient of zero;
// each to 1e-6 of the size of its likelihood part (at least 1). Marks the coefficients
// that break them in viol and returns their number.
int kkt_violations(const EngineData& d,
                   const double* theta,
                   const double* g,
                   const double* scale,
                   double floor,
                   int* viol) {
  int n = 0;
  for (int j = 0; j < d.m; ++j) {
    const double tol = 1e-6 * (scale[j] > 1.0 ? scale[j] : 1.0);
    const bool at_floor = theta[j] <= floor * (1 + 1e-8);
    viol[j] = at_floor ? g[j] > tol : std::fabs(g[j]) > tol;
    n += viol[j];
  }
  return n;
}

// A step in the coefficients that break the optimality conditions alone: each its
// gradient over its own curvature, T_jj + 2 kappa R_jj (T in blocks as in
// newton_step); the other coefficients stay. It raises the objective for a short
// enough step even where the Newton step, cut at the floor, does not.
void release_step(const EngineData& d,
                  const double* T,
                  double kappa,
                  const double* g,
                  const int* viol,
                  double* dir) {
  const int k = d.k;
  for (int s = 0; s < d.nstrata; ++s) {
    const int cs = d.col_start[s], ms = d.col_start[s + 1] - cs;
    const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(s) * k * k;
    for (int c = 0; c < ms; ++c) {
      const double a = T[off + c + c * k] + 2.0 * kappa * d.R[off + c + c * k];
      dir[cs + c] = viol[cs + c] ? g[cs + c] / (a > 1e-300 ? a : 1e-300) : 0.0;
    }
  }
}
