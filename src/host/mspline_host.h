// The parts the two entries of the M-spline basis share (mspline_values,
// mspline_strata_values): their common arguments checked, and their result.
#ifndef VELMORA_HOST_MSPLINE_HOST_H
#define VELMORA_HOST_MSPLINE_HOST_H

#include "velmora.h"

// Checks degree, integral, scale (NULL or n doubles) and threads as both entries take
// them (R errors naming the argument) and returns what to form (MsplineWhat); the
// thread count, capped by the OpenMP thread limit, into *nthreads.
int mspline_arguments(SEXP degree, SEXP integral, SEXP scale, SEXP threads, int n,
                      int* nthreads);

// Checks one vector of sorted knots (interior ones and the two boundaries; `what`
// names it in the errors) and returns its length.
int mspline_check_knots(SEXP knots, const char* what);

// The result: out alone, or with both formed list(psi = out, Psi = out2). Adds 0 or
// 2 protections.
SEXP mspline_result(int what, SEXP out, SEXP out2, int* nprot);

#endif  // VELMORA_HOST_MSPLINE_HOST_H
