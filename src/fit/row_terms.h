// Per-row terms of the log-likelihood shared by the module's fit loop and the
// estimation engine, so that each formula has one home.
#ifndef VELMORA_FIT_ROW_TERMS_H
#define VELMORA_FIT_ROW_TERMS_H

#include <cmath>

// Adds the contribution of one row, weight * [delta log(h0 exp(eta)) - H0 exp(eta)],
// to l, with risk = exp(eta) and cum_hazard = H0 exp(eta). One log of the product h0
// exp(eta), not log h0 + eta: an underflowed product must give minus infinity so that
// a line search backs off. A weight of 1 leaves every operation exact.
inline double add_row_loglik(
    double l, int event, double weight, double base, double risk, double cum_hazard) {
  if (event == 1) l = l + weight * std::log(base * risk);
  return l - weight * cum_hazard;
}

#endif  // VELMORA_FIT_ROW_TERMS_H
