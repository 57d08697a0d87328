// check_arguments: validation of the 13 arguments of coxph_tovar before any of their
// arrays is read. The routine reads every array by the dimensions of X and R alone,
// so a shorter or differently shaped argument would be read past its end; each such
// case is refused here with an R error that names the argument and what was expected.
// Reads types, lengths, dimensions and the values of status; allocates nothing.
#include "velmora.h"

#include "host/host.h"

static bool is_double_matrix(SEXP x) {
  return TYPEOF(x) == REALSXP && Rf_isMatrix(x);
}

// A dim attribute can be set to claim more elements than the vector holds: the
// routine reads by the dimensions, so the length must agree with them.
static void check_length_matches_dim(SEXP x, const char* name) {
  const double claimed = static_cast<double>(Rf_nrows(x)) * Rf_ncols(x);
  if (static_cast<double>(Rf_xlength(x)) != claimed)
    Rf_error("`%s` holds %.0f elements but its dim attribute claims %d x %d", name,
             static_cast<double>(Rf_xlength(x)), Rf_nrows(x), Rf_ncols(x));
}

static void check_matrix(SEXP x, const char* name, int rows, int cols, const char* why) {
  if (!is_double_matrix(x) || Rf_nrows(x) != rows || Rf_ncols(x) != cols)
    Rf_error("`%s` must be a double matrix with %d rows and %d columns (%s)", name, rows,
             cols, why);
  check_length_matches_dim(x, name);
}

// The likelihood counts the rows with status 1 as events and the scores use status as
// a number; the two agree only when every value is 0 or 1.
static void check_event_indicator(SEXP status) {
  const int* s = INTEGER(status);
  const R_xlen_t n = Rf_xlength(status);
  for (R_xlen_t i = 0; i < n; ++i)
    if (s[i] != 0 && s[i] != 1)
      Rf_error(
          "`status` must hold only 0 (censored) and 1 (event); element %.0f is %s",
          static_cast<double>(i + 1), s[i] == NA_INTEGER ? "NA" : "another value");
}

static void check_vector(SEXP x, const char* name, int len, const char* why) {
  if (TYPEOF(x) != REALSXP || Rf_xlength(x) != len)
    Rf_error("`%s` must be a double vector of length %d (%s)", name, len, why);
}

static void check_scalar(SEXP x, const char* name) {
  const int type = TYPEOF(x);
  if ((type != REALSXP && type != INTSXP && type != LGLSXP) || Rf_xlength(x) != 1)
    Rf_error("`%s` must be a single number", name);
}

// Counts of the fit's arrays are formed in 32-bit signed arithmetic.
static void check_count(double count, const char* what) {
  if (count >= 2147483648.0)
    Rf_error("the problem is too large: %s = %.0f elements, which reaches 2^31", what,
             count);
}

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
                     SEXP max_iter) {
  if (!is_double_matrix(X))
    Rf_error("`X` must be a double matrix (observations in rows, covariates in columns)");
  check_length_matches_dim(X, "X");
  const int n = Rf_nrows(X), p = Rf_ncols(X);
  if (n < 1 || p < 1)
    Rf_error(
        "`X` must have at least one row and one column; it has %d rows and %d columns", n,
        p);
  if (!is_double_matrix(R) || Rf_nrows(R) != Rf_ncols(R))
    Rf_error(
        "`R` must be a square double matrix (the penalty of the basis coefficients)");
  check_length_matches_dim(R, "R");
  const int m = Rf_ncols(R);
  if (m < 1) Rf_error("`R` must have at least one row and one column; it has none");

  const double dn = n, dp = p, dm = m;
  check_count(dp + dm, "p + m");
  check_count(dn * dp, "n * p");
  check_count(dn * dm, "n * m");
  check_count(dp * dp, "p * p");
  check_count(dm * dm, "m * m");
  check_count(dp * dm, "p * m");
  check_count(dn * (dp + dm), "n * (p + m)");
  check_count((dp + dm) * (dp + dm + 1.0), "(p + m) * (p + m + 1)");

  if ((TYPEOF(status) != INTSXP && TYPEOF(status) != LGLSXP) || Rf_xlength(status) != n)
    Rf_error(
        "`status` must be an integer or logical vector of length %d (the rows of `X`)",
        n);
  check_event_indicator(status);
  check_vector(xbar, "xbar", p, "the columns of `X`");
  check_matrix(psi, "psi", n, m, "the rows of `X`, the columns of `R`");
  check_matrix(Psi, "Psi", n, m, "the rows of `X`, the columns of `R`");
  check_vector(beta, "beta", p, "the columns of `X`");
  check_vector(theta, "theta", m, "the columns of `R`");
  check_scalar(lambda, "lambda");
  check_scalar(step_div, "step_div");
  check_scalar(tol, "tol");
  check_scalar(theta_min, "theta_min");
  check_scalar(max_iter, "max_iter");
}
