// interval_loglik: value, gradient, observed information and score cross-products of
// the log-likelihood of rows observed exactly, right-censored or censored in an
// interval (L, R] (left-censored: L = 0). With u = exp(x'beta), H_L = A theta the
// cumulative hazard up to L (for covariates at the centre) and c = C theta, row i
// contributes
//   exact:     log(c u) - H_L u                 (c the baseline hazard at t, H_L = H0(t))
//   right:     -H_L u
//   interval:  -H_L u + log(1 - exp(-c u))      (c = H0(R) - H0(L))
// i.e. log(S(L) - S(R)) = log S(L) + log(-expm1(-(H_R - H_L) u)), formed from the
// increment c directly so that S(L) - S(R) never cancels. A case weight multiplies
// the row's value, score and information (its score twice in the cross-products).
// Reads the arrays of IntervalData, beta and theta; writes value, grad, info, cross,
// rows and the scratch `work` (p + 2 m).
#include <cmath>
#include <cstddef>

#include "engine/interval.h"

double log1mexp(double x) {
  // Two branches (the switch at log 2 keeps both arguments away from cancellation).
  const double ln2 = 0.693147180559945309417;
  return x <= ln2 ? std::log(-std::expm1(-x)) : std::log1p(-std::exp(-x));
}

// rho(x) = x / expm1(x) + x - 1 >= 0, which enters the curvature in eta of an
// interval row. For small x it is (x e^x - expm1(x)) / expm1(x) with the numerator
// summed as its series sum_k x^k (k - 1) / k!, since the direct form loses the
// digits of a quantity of order x.
static double interval_rho(double x, double phi) {
  if (x >= 0.5) return phi + x - 1.0;
  double term = x;  // x^k / k! at k = 1
  double num = 0.0;
  for (int k = 2; k <= 25; ++k) {
    term *= x / k;
    num += term * (k - 1);
    if (term < 1e-18 * num) break;
  }
  return num / std::expm1(x);
}

int interval_loglik(const IntervalData& d,
                    const double* beta,
                    const double* theta,
                    int want,
                    double* value,
                    double* grad,
                    double* info,
                    double* cross,
                    double* rows,
                    double* work) {
  const int n = d.n, p = d.p, m = d.m, nn = p + m;
  const std::ptrdiff_t ns = n;
  if (want >= WANT_GRADIENT)
    for (int j = 0; j < nn; ++j) grad[j] = 0.0;
  if (want >= WANT_INFORMATION)
    for (std::ptrdiff_t j = 0; j < static_cast<std::ptrdiff_t>(nn) * nn; ++j) info[j] = 0.0;
  if (want >= WANT_SCORES)
    for (std::ptrdiff_t j = 0; j < static_cast<std::ptrdiff_t>(nn) * nn; ++j) cross[j] = 0.0;
  double total = 0.0;
  for (int i = 0; i < n; ++i) {
    double eta = 0.0;
    for (int k = 0; k < p; ++k) eta += d.X[i + k * ns] * beta[k];
    const double u = std::exp(eta);
    double hl = 0.0, c = 0.0;
    const int kind = d.kind[i];
    for (int j = 0; j < m; ++j) hl += d.A[i + j * ns] * theta[j];
    if (kind != ROW_RIGHT)
      for (int j = 0; j < m; ++j) c += d.C[i + j * ns] * theta[j];
    // Per-row derivatives: score in eta (s_eta), weight of C in the theta score (w),
    // and the information weights: eta-eta (d_ee), eta-theta on C (e_c, beside u on
    // A), theta-theta f C C' with f = sf^2 (sf formed without squaring: f itself
    // overflows for an increment near the smallest double).
    double s_eta = -hl * u, w = 0.0, d_ee = hl * u, e_c = 0.0, sf = 0.0;
    double contrib = -hl * u;
    if (kind == ROW_EXACT) {
      // one log of the product h0 e^eta: it is -Inf, not finite, when it underflows
      contrib += std::log(c * u);
      s_eta += 1.0;
      w = 1.0 / c;
      sf = w;
    } else if (kind != ROW_RIGHT) {
      const double x = c * u;
      if (!(x > 0.0)) {
        *value = -INFINITY;
        return 1;
      }
      contrib += log1mexp(x);
      const double gp = 1.0 / std::expm1(x);   // d/dx log(1 - e^-x)
      const double phi = x * gp;               // x / expm1(x), tends to 1 as x -> 0
      const double rho = interval_rho(x, phi);
      s_eta += phi;
      w = u * gp;
      d_ee += phi * rho;
      e_c = u * gp * rho;
      sf = std::sqrt(gp) * std::sqrt(1.0 + gp) * u;
    }
    if (!std::isfinite(contrib)) {
      *value = -INFINITY;
      return 1;
    }
    // a case weight multiplies the row's value, score and information
    const double wt = d.weight ? d.weight[i] : 1.0;
    total += wt * contrib;
    if (want < WANT_GRADIENT) continue;
    // weighted score of the row: wt (s_eta x, -u A + w C)
    for (int k = 0; k < p; ++k) work[k] = wt * s_eta * d.X[i + k * ns];
    for (int j = 0; j < m; ++j)
      work[p + j] = wt * (-u * d.A[i + j * ns] + (w != 0.0 ? w * d.C[i + j * ns] : 0.0));
    d_ee *= wt;
    e_c *= wt;
    sf *= std::sqrt(wt);
    const double uw = u * wt;
    for (int j = 0; j < nn; ++j) grad[j] += work[j];
    if (want >= WANT_ROW_SCORES)
      for (int j = 0; j < nn; ++j) rows[i + j * ns] = work[j];
    if (want >= WANT_SCORES) {
      for (int b = 0; b < nn; ++b) {
        const double sb = work[b];
        if (sb == 0.0) continue;
        for (int a = 0; a <= b; ++a) cross[a + b * nn] += work[a] * sb;
      }
    }
    if (want < WANT_INFORMATION) continue;
    for (int b = 0; b < p; ++b) {
      const double xb = d.X[i + b * ns];
      for (int a = 0; a <= b; ++a) info[a + b * nn] += d_ee * d.X[i + a * ns] * xb;
    }
    for (int j = 0; j < m; ++j) {
      const double v = uw * d.A[i + j * ns] + e_c * d.C[i + j * ns];
      if (v == 0.0) continue;
      for (int k = 0; k < p; ++k) info[k + (p + j) * nn] += d.X[i + k * ns] * v;
    }
    if (sf != 0.0) {
      double* v = work + nn;
      for (int j = 0; j < m; ++j) v[j] = sf * d.C[i + j * ns];
      for (int b = 0; b < m; ++b) {
        if (v[b] == 0.0) continue;
        for (int a = 0; a <= b; ++a) info[(p + a) + (p + b) * nn] += v[a] * v[b];
      }
    }
  }
  *value = total;
  if (!std::isfinite(total)) return 1;
  // mirror the upper triangles
  for (int b = 0; b < nn; ++b) {
    for (int a = 0; a < b; ++a) {
      if (want >= WANT_INFORMATION) info[b + a * nn] = info[a + b * nn];
      if (want >= WANT_SCORES) cross[b + a * nn] = cross[a + b * nn];
    }
  }
  return 0;
}
