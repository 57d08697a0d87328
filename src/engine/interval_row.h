// Per-row terms of a row whose event lies in an interval (L, R] (left-censored: L = 0),
// shared by the row pass, the per-row scores and the reduced problem of the engine.
// With u = exp(eta), H_L = H0(L) and c = H0(R) - H0(L) formed directly from the
// increment of the integrated basis, the row contributes
//   log(S(L) - S(R)) = -H_L u + log(1 - exp(-x)),   x = c u,
// so that S(L) - S(R) never cancels. Its derivatives in eta and theta use
//   gp = 1 / expm1(x)   (d/dx log(1 - e^-x)),   phi = x gp,
//   rho = x / expm1(x) + x - 1 >= 0,            sf = sqrt(gp (1 + gp)),
// the score in eta being phi - H_L u, the information in eta H_L u + phi rho, and the
// theta-theta information of the row (sf u)^2 C C' (C the increment of the basis).
#ifndef VELMORA_ENGINE_INTERVAL_ROW_H
#define VELMORA_ENGINE_INTERVAL_ROW_H

#include <cmath>

// log(1 - exp(-x)) for x > 0 without cancellation at either end: the switch at log 2
// keeps both arguments away from it.
inline double log1mexp(double x) {
  const double ln2 = 0.693147180559945309417;
  return x <= ln2 ? std::log(-std::expm1(-x)) : std::log1p(-std::exp(-x));
}

// rho(x) = x / expm1(x) + x - 1 given phi = x / expm1(x). For small x it is (x e^x -
// expm1(x)) / expm1(x) with the numerator summed as its series sum_k x^k (k - 1) / k!,
// since the direct form loses the digits of a quantity of order x.
inline double interval_rho(double x, double phi) {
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

struct IntervalTerms {
  double logp, gp, phi, rho, sf;
};

// The terms above at x = c u > 0 (finite). sf is formed without squaring: gp (1 + gp)
// overflows for an increment near the smallest double.
inline IntervalTerms interval_terms(double x) {
  IntervalTerms t;
  t.logp = log1mexp(x);
  t.gp = 1.0 / std::expm1(x);
  t.phi = x * t.gp;
  t.rho = interval_rho(x, t.phi);
  t.sf = std::sqrt(t.gp) * std::sqrt(1.0 + t.gp);
  return t;
}

#endif  // VELMORA_ENGINE_INTERVAL_ROW_H
