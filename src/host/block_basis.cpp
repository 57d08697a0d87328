// block_basis: the block-diagonal basis that the compiled module reads, from the compact
// one the engine reads, called from R through .Call with (M, stratum, blocks): M is
// n x k (row i holds its stratum's block in columns 1 ... m_s, k the largest m_s),
// stratum the block 1 ... S of each row, blocks the sizes m_s. Returns a new n x
// sum(m_s) matrix, row i holding its values in its own block's columns and zero in the
// others: the same values as the R assignment by blocks, in one pass over M without
// its per-block temporaries. M is never written.
// Reads M, stratum, blocks; allocates the result and the column offsets (two
// protections, released once).
#include "velmora.h"

extern "C" attribute_visible SEXP block_basis(SEXP M, SEXP stratum, SEXP blocks) {
  if (TYPEOF(M) != REALSXP || !Rf_isMatrix(M)) Rf_error("`M` must be a double matrix");
  const R_xlen_t n = Rf_nrows(M);
  const int k = Rf_ncols(M);
  if (TYPEOF(blocks) != INTSXP || Rf_xlength(blocks) < 1)
    Rf_error("`blocks` must be an integer vector of block sizes");
  const int S = static_cast<int>(Rf_xlength(blocks));
  if (TYPEOF(stratum) != INTSXP || Rf_xlength(stratum) != n)
    Rf_error("`stratum` must be an integer vector with one element per row of `M`");
  const int* bs = INTEGER(blocks);
  const int* st = INTEGER(stratum);
  // every argument checked before the first allocation, so that the single release
  // below is the only one
  for (int s = 0; s < S; ++s)
    if (bs[s] < 0 || bs[s] > k)
      Rf_error("`blocks` must lie between 0 and the columns of `M`");
  for (R_xlen_t i = 0; i < n; ++i)
    if (st[i] < 1 || st[i] > S)
      Rf_error("`stratum` must hold block numbers between 1 and length(blocks)");
  int nprot = 0;
  SEXP offs = PROTECT(Rf_allocVector(INTSXP, S + 1));
  ++nprot;
  int* off = INTEGER(offs);
  off[0] = 0;
  for (int s = 0; s < S; ++s) off[s + 1] = off[s] + bs[s];
  const int width = off[S];
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(n), width));
  ++nprot;
  double* o = REAL(out);
  const double* src = REAL(M);
  // each column of the result written once, in order: column c of block s holds
  // column c of M in the rows of stratum s
  for (int s = 0; s < S; ++s) {
    for (int c = 0; c < bs[s]; ++c) {
      const double* mc = src + c * n;
      double* oc = o + (off[s] + c) * n;
      for (R_xlen_t i = 0; i < n; ++i) oc[i] = st[i] == s + 1 ? mc[i] : 0.0;
    }
  }
  Rf_unprotect(nprot);
  return out;
}
