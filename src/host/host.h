// The boundary with R: argument checking, the exported entry point and the result list.
#ifndef VELMORA_HOST_HOST_H
#define VELMORA_HOST_HOST_H

#include "velmora.h"

// The R objects the fit works on that go into the result list unchanged.
struct ResultObjects {
  SEXP beta;       // "Beta"
  SEXP theta;      // "Theta"
  SEXP iter;       // "iter"
  SEXP ploglik;    // "ploglik"
  SEXP flag;       // "flag"
  SEXP hess_beta;  // "HessianBeta"
  SEXP m1;         // "M1"
  SEXP m2;         // "M2"
  SEXP q;          // "Q"
  SEXP h;          // "H"
};

// Raises an R error naming the argument when a type, length or shape does not match
// what coxph_tovar reads (a dim attribute included), when status holds a value other
// than 0 or 1, when a dimension is zero, or when an element count of the
// fit would not fit in 32-bit signed arithmetic. Allocates nothing.
void check_arguments(SEXP status,
                     SEXP X,
                     SEXP xbar,
                     SEXP R,
                     SEXP psi,
                     SEXP Psi,
                     SEXP beta,
                     SEXP theta,
                     SEXP lambda,
                     SEXP step_div,
                     SEXP tol,
                     SEXP theta_min,
                     SEXP max_iter);

// Checks an n x k double matrix `rows`, an S x k double matrix `by` of values per stratum
// and the integer stratum 1..S of each row (errors name the argument); returns S.
// Allocates nothing.
int check_stratum_rows(SEXP rows, const char* rows_name, SEXP by, const char* by_name,
                       SEXP stratum);

// Assembles the named result list from the objects of the fit. Adds 6 protections.
SEXP build_result(const ResultObjects& obj, int* nprot);

#endif  // VELMORA_HOST_HOST_H
