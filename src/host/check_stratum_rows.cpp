// check_stratum_rows: the argument checks shared by the host routines that read, for the
// rows of stratified data, an n x k double matrix, an S x k double matrix of values per
// stratum and the stratum 1..S of each row (compact_row_sums, strata_centred_columns).
// Errors name the argument. Reads its arguments, allocates nothing.
#include "host/host.h"

int check_stratum_rows(SEXP rows, const char* rows_name, SEXP by, const char* by_name,
                       SEXP stratum) {
  if (TYPEOF(rows) != REALSXP || !Rf_isMatrix(rows))
    Rf_error("`%s` must be a double matrix", rows_name);
  const int n = Rf_nrows(rows), k = Rf_ncols(rows);
  if (TYPEOF(by) != REALSXP || !Rf_isMatrix(by) || Rf_ncols(by) != k)
    Rf_error("`%s` must be a double matrix with the columns of `%s`", by_name, rows_name);
  const int S = Rf_nrows(by);
  if (TYPEOF(stratum) != INTSXP || Rf_xlength(stratum) != n)
    Rf_error("`stratum` must be an integer vector with one element per row of `%s`",
             rows_name);
  const int* g = INTEGER(stratum);
  for (int i = 0; i < n; ++i)
    if (g[i] == NA_INTEGER || g[i] < 1 || g[i] > S)
      Rf_error("`stratum` must hold the rows of `%s` (1 to %d)", by_name, S);
  return S;
}
