// The log-likelihood of the proportional hazards model with a spline baseline for rows
// observed exactly, right-censored, left-censored or censored in an interval. Works on
// raw views and calls no R API.
#ifndef VELMORA_ENGINE_INTERVAL_H
#define VELMORA_ENGINE_INTERVAL_H

// Kinds of row, as the survival package codes interval responses.
enum IntervalKind { ROW_RIGHT = 0, ROW_EXACT = 1, ROW_LEFT = 2, ROW_INTERVAL = 3 };

// The fixed inputs: n rows, p covariates, m basis coefficients (column-major arrays).
//   kind  row kinds (IntervalKind)
//   X     n x p centred design
//   A     n x m integrated basis at the left end of each row (the exact time for
//         exact rows, 0 for left-censored rows): H0(L) = A theta
//   C     n x m: the basis psi at the time of an exact row, the increment
//         Psi(R) - Psi(L) of an interval or left-censored row, 0 for right-censored
//   weight  n case weights multiplying each row's contribution, or null for all ones
// Offsets are already inside A and C as row scalings by exp(offset).
struct IntervalData {
  int n, p, m;
  const int* kind;
  const double* X;
  const double* A;
  const double* C;
  const double* weight;
};

// What interval_loglik forms besides the value.
enum IntervalWant { WANT_VALUE = 0, WANT_GRADIENT = 1, WANT_INFORMATION = 2,
                    WANT_SCORES = 3, WANT_ROW_SCORES = 4 };

// Log-likelihood at (beta, theta) into *value; with want >= WANT_GRADIENT its gradient
// (length p + m, beta first) into grad; with want >= WANT_INFORMATION the observed
// information (minus the Hessian, (p + m) x (p + m), full) into info; with want >=
// WANT_SCORES the sum of the outer products of the per-row (weighted) scores into
// cross, and with WANT_ROW_SCORES those scores themselves into rows (n x (p + m)).
// `work`
// has room for p + 2 m doubles. Returns 0, or 1 when a row has zero probability under
// (beta, theta) or a value is not finite (then only *value, -Inf, is set).
int interval_loglik(const IntervalData& d,
                    const double* beta,
                    const double* theta,
                    int want,
                    double* value,
                    double* grad,
                    double* info,
                    double* cross,
                    double* rows,
                    double* work);

// log(1 - exp(-x)) for x > 0 without cancellation at either end.
double log1mexp(double x);

#endif  // VELMORA_ENGINE_INTERVAL_H
