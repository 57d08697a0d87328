// weibull_profile: the profile log-likelihood of a Weibull shape k = exp(lk) with the
// scale maximised out, called from R through .Call with (lk, d, slx, ew, lx, pos, ls):
//   d lk + (k - 1) slx - d log(sum_i ew_i (exp(k lx_i) - pos_i exp(k ls_i))),
// d the (weighted) events, slx the (weighted) sum of their log times, ew the rows'
// weights, lx their log exit times, ls their log entry times and pos whether they
// enter after the origin. Each operation is the one R's vector arithmetic makes
// (pos taken as 1 or 0 times its term) and the sum is R's sum(): added in row order
// in long double, beyond the double range as an infinity; so the value is the R
// expression's to the last bit. Reads its arguments; allocates the result (one
// protection, released once).
#include "velmora.h"
#include <cfloat>
#include <cmath>

extern "C" attribute_visible SEXP weibull_profile(SEXP lk,
                                                  SEXP d,
                                                  SEXP slx,
                                                  SEXP ew,
                                                  SEXP lx,
                                                  SEXP pos,
                                                  SEXP ls) {
  const R_xlen_t n = Rf_xlength(lx);
  if (TYPEOF(lk) != REALSXP || Rf_xlength(lk) != 1) Rf_error("`lk` must be a double");
  if (TYPEOF(d) != REALSXP || Rf_xlength(d) != 1) Rf_error("`d` must be a double");
  if (TYPEOF(slx) != REALSXP || Rf_xlength(slx) != 1) Rf_error("`slx` must be a double");
  if (TYPEOF(lx) != REALSXP) Rf_error("`lx` must be a double vector");
  if (TYPEOF(ew) != REALSXP || Rf_xlength(ew) != n)
    Rf_error("`ew` must be a double vector as long as `lx`");
  if (TYPEOF(ls) != REALSXP || Rf_xlength(ls) != n)
    Rf_error("`ls` must be a double vector as long as `lx`");
  if (TYPEOF(pos) != LGLSXP || Rf_xlength(pos) != n)
    Rf_error("`pos` must be a logical vector as long as `lx`");
  const double l = REAL(lk)[0], dv = REAL(d)[0], sv = REAL(slx)[0];
  const double k = std::exp(l);
  const double* w = REAL(ew);
  const double* x = REAL(lx);
  const double* s = REAL(ls);
  const int* ps = LOGICAL(pos);
  long double sum = 0.0;
  for (R_xlen_t i = 0; i < n; ++i) {
    // a row that enters at the origin: 0 times its entry term, as R forms it, which is
    // 0 wherever that term is finite (its exp, far below the double range there, is
    // not taken: an underflowing exp is slow); exp(0) is 1 exactly (entry at time 1)
    const double e = k * s[i];
    const double entry =
        (ps[i] == 0 && e < 709.0)
            ? 0.0
            : (ps[i] == NA_LOGICAL ? NA_REAL : static_cast<double>(ps[i])) *
                  (e == 0.0 ? 1.0 : std::exp(e));
    sum += w[i] * (std::exp(k * x[i]) - entry);
  }
  const double total = sum > DBL_MAX    ? R_PosInf
                       : sum < -DBL_MAX ? R_NegInf
                                        : static_cast<double>(sum);
  int nprot = 0;
  SEXP out = PROTECT(Rf_ScalarReal(dv * l + (k - 1) * sv - dv * std::log(total)));
  ++nprot;
  Rf_unprotect(nprot);
  return out;
}
