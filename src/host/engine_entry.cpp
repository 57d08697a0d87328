// velmora_engine: the entry of the estimation engine, called from R through .Call with
// 16 arguments (status, weights, type, X, psi, Psi, stratum, blocks, R, E, e_cnt,
// e_stratum, e_u, beta, theta, control); see R/engine.R for their meaning. It checks every
// argument (errors name it), allocates all storage of the engine from R (one double
// and one int work vector, the copies of the start values and the result vectors),
// runs engine_run (or, with control$evaluate, engine_evaluate: the model at the given
// beta and theta, with control$scores 1 the score cross-products and 2 also the
// per-row scores) and returns the named result list; the engine's status code goes
// back to R, which turns it into a message. The caller's objects are never written.
// All protections (counted in nprot) are released once, just before returning.
#include "velmora.h"
#include <cmath>
#include <cstddef>
#include <cstring>

#include "engine/engine.h"
#include "engine/threads.h"

// Signed and pointer-sized, so that element offsets such as row + column * rows are formed without
// overflowing int.
typedef std::ptrdiff_t idx_t;

// Protects x and adds it to the count, returning x so that an allocation can be wrapped in place.
// Each object kept this way stays protected until the single Rf_unprotect(nprot) at the end, so
// pointers taken from it hold through later allocations.
static SEXP keep(SEXP x, int* nprot) {
  PROTECT(x);
  ++*nprot;
  return x;
}

// The length is printed through a double because idx_t can be wider than int.
static void need_doubles(SEXP x, const char* name, idx_t len) {
  if (TYPEOF(x) != REALSXP || Rf_xlength(x) != len)
    Rf_error("`%s` must be a double vector of length %.0f", name, static_cast<double>(len));
}

// Logical vectors pass as well, since R stores them as int and INTEGER reads them. NA values are
// not refused here; the callers' range checks deal with them.
static void need_ints(SEXP x, const char* name, idx_t len) {
  if ((TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP) || Rf_xlength(x) != len)
    Rf_error("`%s` must be an integer vector of length %.0f", name,
             static_cast<double>(len));
}

// A negative cols leaves the number of columns unchecked and drops that part of the message.
static void need_matrix(SEXP x, const char* name, int rows, int cols) {
  if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x) || Rf_nrows(x) != rows ||
      (cols >= 0 && Rf_ncols(x) != cols))
    Rf_error("`%s` must be a double matrix with %d rows%s", name, rows,
             cols >= 0 ? " and the columns of `psi`" : "");
}

// A named element of the control list as a number; errors name it.
static double control_number(SEXP control, const char* name) {
  // An unnamed list gives R_NilValue here, which stops the loop before STRING_ELT could be applied
  // to it.
  SEXP names = Rf_getAttrib(control, R_NamesSymbol);
  const int len = Rf_length(control);
  for (int i = 0; i < len && names != R_NilValue; ++i) {
    // The first element with the name decides; a later duplicate is never looked at.
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) != 0) continue;
    SEXP v = VECTOR_ELT(control, i);
    const int t = TYPEOF(v);
    // Leaving the loop by break leads to the same error as a missing name, so a wrong type, a
    // length other than 1 and an NA or NaN are all reported alike.
    if ((t != REALSXP && t != INTSXP && t != LGLSXP) || Rf_xlength(v) != 1) break;
    const double x = Rf_asReal(v);
    if (std::isnan(x)) break;
    return x;
  }
  Rf_error("`control$%s` must be a single number", name);
  // Not reached, because Rf_error jumps back to R instead of returning.
  return 0.0;
}

// An optional element of the control list: its value, or `fallback` when absent.
static double control_optional(SEXP control, const char* name, double fallback) {
  SEXP names = Rf_getAttrib(control, R_NamesSymbol);
  const int len = Rf_length(control);
  // The fallback is used only when the name is absent. An element that is present but malformed
  // goes through control_number and raises its error, so a bad value is never silently replaced by
  // the default.
  for (int i = 0; i < len && names != R_NilValue; ++i)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0)
      return control_number(control, name);
  return fallback;
}

// Adds two protections. The list is protected before the names are allocated, and the names before
// Rf_mkChar runs, because each of these allocations may trigger a garbage collection.
static SEXP named_list(int len, const char* const* names, int* nprot) {
  SEXP list = keep(Rf_allocVector(VECSXP, len), nprot);
  SEXP nms = keep(Rf_allocVector(STRSXP, len), nprot);
  for (int k = 0; k < len; ++k) SET_STRING_ELT(nms, k, Rf_mkChar(names[k]));
  Rf_setAttrib(list, R_NamesSymbol, nms);
  return list;
}

static SEXP scalar_real(double x, int* nprot) {
  return keep(Rf_ScalarReal(x), nprot);
}

static SEXP scalar_int(int x, int* nprot) {
  return keep(Rf_ScalarInteger(x), nprot);
}

// R_CheckUserInterrupt does not return when an interrupt is pending: it jumps out of the whole
// call. The storage allocated here comes from R and is reclaimed by the collector in that case. As
// part of R's API it must run on R's main thread.
static void poll_r_interrupt() {
  R_CheckUserInterrupt();
}

// The order of the checks matters: n and p come from X, k from psi, and the number of strata and m
// from blocks, and each later check relies on those before it. Rf_error may leave at any of them,
// even after allocations, without an unprotect, since R restores its protection stack on an error.
extern "C" attribute_visible SEXP velmora_engine(SEXP status,
                                                 SEXP weights,
                                                 SEXP type,
                                                 SEXP X,
                                                 SEXP psi,
                                                 SEXP Psi,
                                                 SEXP stratum,
                                                 SEXP blocks,
                                                 SEXP R,
                                                 SEXP E,
                                                 SEXP e_cnt,
                                                 SEXP e_stratum,
                                                 SEXP e_u,
                                                 SEXP beta,
                                                 SEXP theta,
                                                 SEXP control) {
  if (TYPEOF(X) != REALSXP || !Rf_isMatrix(X))
    Rf_error("`X` must be a double matrix (rows by covariates; it may have no columns)");
  const int n = Rf_nrows(X), p = Rf_ncols(X);
  if (n < 1) Rf_error("`X` must have at least one row");
  if (TYPEOF(psi) != REALSXP || !Rf_isMatrix(psi) || Rf_nrows(psi) != n)
    Rf_error("`psi` must be a double matrix with the %d rows of `X`", n);
  const int k = Rf_ncols(psi);
  if (k < 1) Rf_error("`psi` must have at least one column");
  need_matrix(Psi, "Psi", n, k);
  need_ints(status, "status", n);
  // NA_INTEGER is neither 0 nor 1, so a missing status is refused by the same test.
  const int* st = INTEGER(status);
  for (int i = 0; i < n; ++i)
    if (st[i] != 0 && st[i] != 1) Rf_error("`status` must hold only 0 and 1");
  if (weights != R_NilValue) {
    need_doubles(weights, "weights", n);
    const double* wt = REAL(weights);
    for (int i = 0; i < n; ++i)
      if (!std::isfinite(wt[i]) || wt[i] < 0)
        Rf_error("`weights` must be finite and non-negative");
  }
  // the row types; null in the engine when no row is censored in an interval
  const int* row_type = nullptr;
  // Besides deciding whether row types are passed on, this count later sizes the rows appended to
  // a grouped E.
  int n_interval = 0;
  if (type != R_NilValue) {
    need_ints(type, "type", n);
    const int* ty = INTEGER(type);
    for (int i = 0; i < n; ++i) {
      if (ty[i] != ROW_STANDARD && ty[i] != ROW_INTERVAL)
        Rf_error("`type` must hold 0 (exact or right-censored rows) and 1 (rows "
                 "censored in an interval)");
      // Without E the reduced problem picks its rows by status 1, so an interval row with status 0
      // would drop out of it.
      if (ty[i] == ROW_INTERVAL && st[i] != 1)
        Rf_error("`status` must be 1 on the rows censored in an interval (`type` 1)");
      n_interval += ty[i] == ROW_INTERVAL;
    }
    // A type vector holding only 0 is treated exactly like a NULL type.
    if (n_interval) row_type = ty;
  }
  if ((TYPEOF(blocks) != INTSXP) || Rf_xlength(blocks) < 1)
    Rf_error("`blocks` must be an integer vector of block sizes, one per stratum");
  const int nstrata = static_cast<int>(Rf_xlength(blocks));
  const int* bs = INTEGER(blocks);
  // Summed in double so that many large blocks cannot overflow before the size check below.
  double m_total = 0;
  for (int s = 0; s < nstrata; ++s) {
    if (bs[s] == NA_INTEGER || bs[s] < 1 || bs[s] > k)
      Rf_error("`blocks` must hold block sizes between 1 and the %d columns of `psi`", k);
    m_total += bs[s];
  }
  // The length of R and of the result T: one k x k block per stratum, so k = 5 with 2 strata gives
  // 50. The products are formed in double, where they cannot wrap, and only then compared with the
  // int limit. The bound on m * (p + 1) covers the p x m matrix G and also keeps p + m within int.
  const double cells = static_cast<double>(k) * k * nstrata;
  if (m_total * (p + 1.0) >= 2147483647.0 || cells >= 2147483647.0 ||
      static_cast<double>(p) * p >= 2147483647.0)
    Rf_error("the problem is too large: (m = %.0f) * (p + 1) or k^2 * strata reaches "
             "2^31", m_total);
  const int m = static_cast<int>(m_total);
  if (stratum != R_NilValue) {
    need_ints(stratum, "stratum", n);
    const int* sv = INTEGER(stratum);
    for (int i = 0; i < n; ++i)
      if (sv[i] == NA_INTEGER || sv[i] < 1 || sv[i] > nstrata)
        Rf_error("`stratum` must hold stratum numbers from 1 to %d", nstrata);
  } else if (nstrata != 1) {
    // A NULL stratum is accepted only with one block; all rows then belong to stratum 0.
    Rf_error("`stratum` is needed when `blocks` has more than one block");
  }
  need_doubles(R, "R", static_cast<idx_t>(cells));
  need_doubles(beta, "beta", p);
  need_doubles(theta, "theta", m);
  if (TYPEOF(control) != VECSXP) Rf_error("`control` must be a named list");

  EngineControl ctl = {};
  ctl.kappa = control_number(control, "kappa");
  ctl.search = control_number(control, "search") != 0;
  ctl.scale_start = control_number(control, "scale_start") != 0;
  ctl.reduced_start = control_optional(control, "reduced_start", 1.0) != 0;
  const bool evaluate = control_optional(control, "evaluate", 0.0) != 0;
  // Scores are ignored unless evaluate is set. A value of 1 sets scores alone; 2 or more sets
  // row_scores too.
  const double scores_asked = evaluate ? control_optional(control, "scores", 0.0) : 0.0;
  const bool scores = scores_asked != 0;
  const bool row_scores = scores_asked >= 2;
  ctl.floor = control_number(control, "floor");
  ctl.newton_tol = control_number(control, "newton_tol");
  ctl.newton_max_iter = static_cast<int>(control_number(control, "newton_max_iter"));
  ctl.smooth_tol = control_number(control, "smooth_tol");
  ctl.root_tol = control_number(control, "root_tol");
  ctl.smooth_max_iter = static_cast<int>(control_number(control, "smooth_max_iter"));
  ctl.margin = control_optional(control, "margin", 0.0);
  ctl.keep_floor = control_optional(control, "keep_floor", 0.0) != 0;
  const double threads = control_number(control, "threads");
  // The negated comparison would refuse a NaN as well as a negative value; zero is allowed.
  if (!(ctl.kappa >= 0) || !std::isfinite(ctl.kappa))
    Rf_error("`control$kappa` must be finite and non-negative");
  if (!(ctl.floor > 0)) Rf_error("`control$floor` must be positive");
  if (!(ctl.margin >= 0) || !std::isfinite(ctl.margin))
    Rf_error("`control$margin` must be finite and non-negative");
  if (ctl.newton_max_iter < 1 || ctl.smooth_max_iter < 1)
    Rf_error("`control$newton_max_iter` and `control$smooth_max_iter` must be at least 1");
  if (!(threads >= 1)) Rf_error("`control$threads` must be at least 1");
  const int limit = engine_thread_limit();
  // Compared as doubles before the cast, so a huge request such as 1e12 becomes the limit instead
  // of overflowing int. A fraction is truncated: 2.7 gives 2 when the limit permits.
  ctl.threads = threads > limit ? limit : static_cast<int>(threads);
  ctl.poll_interrupt = poll_r_interrupt;

  int nprot = 0;
  // Several fields borrow the argument vectors directly, which R keeps alive during .Call; these
  // must only be read.
  EngineData d = {};  // fields zero until set
  d.n = n;
  d.p = p;
  d.k = k;
  d.nstrata = nstrata;
  d.m = m;
  d.status = st;
  d.type = row_type;
  d.weight = weights == R_NilValue ? nullptr : REAL(weights);
  d.X = REAL(X);
  d.psi = REAL(psi);
  d.Psi = REAL(Psi);
  d.R = REAL(R);
  SEXP cs = keep(Rf_allocVector(INTSXP, nstrata + 1), &nprot);
  int* col_start = INTEGER(cs);
  col_start[0] = 0;
  // Running offsets of the blocks: sizes 3 and 5 give 0, 3, 8. Block s covers col_start[s] up to
  // but not including col_start[s + 1], and the last entry equals m.
  for (int s = 0; s < nstrata; ++s) col_start[s + 1] = col_start[s] + bs[s];
  d.col_start = col_start;
  int* row_stratum = nullptr;
  if (stratum != R_NilValue) {
    row_stratum = INTEGER(keep(Rf_allocVector(INTSXP, n), &nprot));
    const int* sv = INTEGER(stratum);
    // R's strata count from 1 and the engine data from 0. The shift goes into a new vector because
    // the caller's must stay unchanged.
    for (int i = 0; i < n; ++i) row_stratum[i] = sv[i] - 1;
  }
  d.stratum = row_stratum;

  // the reduced problem: the event rows of psi, or grouped rows given in E (with e_u:
  // the groups of interval rows among them)
  d.e_u = nullptr;
  if (e_u != R_NilValue && E == R_NilValue) Rf_error("`e_u` needs the grouped rows `E`");
  // Without E each row with status 1 forms a group of its own. Nothing is copied from psi: E
  // points at it with stride n, and e_rows names the row of each group. Status 0, 1, 1 gives two
  // groups with rows 1 and 2.
  if (E == R_NilValue) {
    int events = 0;
    for (int i = 0; i < n; ++i) events += st[i];
    if (events < 1) Rf_error("`status` must mark at least one event");
    int* rows = INTEGER(keep(Rf_allocVector(INTSXP, events), &nprot));
    int* es = INTEGER(keep(Rf_allocVector(INTSXP, events), &nprot));
    double* cnt = REAL(keep(Rf_allocVector(REALSXP, events), &nprot));
    int* src = row_type ? INTEGER(keep(Rf_allocVector(INTSXP, events), &nprot)) : nullptr;
    int g = 0;
    for (int i = 0; i < n; ++i) {
      if (st[i] != 1) continue;
      rows[g] = i;
      es[g] = row_stratum ? row_stratum[i] : 0;
      cnt[g] = d.weight ? d.weight[i] : 1.0;
      // The source is the data row of an interval row and -1 for an exact event; the whole vector
      // is absent when there are no interval rows.
      if (src) src[g] = row_type[i] == ROW_INTERVAL ? i : -1;
      ++g;
    }
    d.ng = events;
    d.lde = n;
    d.E = d.psi;
    d.e_rows = rows;
    d.e_cnt = cnt;
    d.e_stratum = es;
    d.e_src = src;
  } else {
    if (TYPEOF(E) != REALSXP || !Rf_isMatrix(E) || Rf_ncols(E) != k || Rf_nrows(E) < 1)
      Rf_error("`E` must be a double matrix with the %d columns of `psi`", k);
    const int ng = Rf_nrows(E);
    need_doubles(e_cnt, "e_cnt", ng);
    need_ints(e_stratum, "e_stratum", ng);
    const int* sv = INTEGER(e_stratum);
    for (int g = 0; g < ng; ++g)
      if (sv[g] == NA_INTEGER || sv[g] < 1 || sv[g] > nstrata)
        Rf_error("`e_stratum` must hold stratum numbers from 1 to %d", nstrata);
    // the grouped rows (exact events), then every interval row by itself: its
    // increment from psi, its count its weight; or, with e_u, the rows of E alone
    const bool grouped_interval = e_u != R_NilValue;
    if (grouped_interval) {
      need_doubles(e_u, "e_u", ng);
      const double* uv = REAL(e_u);
      for (int g = 0; g < ng; ++g)
        if (!std::isfinite(uv[g]) || uv[g] < 0)
          Rf_error("`e_u` must be finite and non-negative");
      d.e_u = uv;
    }
    // With e_u no rows are appended, even if type marks interval rows. Otherwise 4 grouped rows
    // and 2 interval rows give 6, the interval rows taking positions 4 and 5.
    const int total = grouped_interval ? ng : ng + n_interval;
    int* es = INTEGER(keep(Rf_allocVector(INTSXP, total), &nprot));
    // Fills the first ng entries only; the remaining ones exist only when interval rows are
    // appended, and are set in that loop.
    for (int g = 0; g < ng; ++g) es[g] = sv[g] - 1;
    d.ng = total;
    d.lde = total;
    d.e_rows = nullptr;
    d.e_stratum = es;
    d.e_src = nullptr;
    // Appending rows lengthens every column, so a new matrix is needed and the caller's E cannot
    // be extended in place.
    if (n_interval && !grouped_interval) {
      double* Eall = REAL(keep(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(total) * k),
                               &nprot));
      double* cnt = REAL(keep(Rf_allocVector(REALSXP, total), &nprot));
      int* src = INTEGER(keep(Rf_allocVector(INTSXP, total), &nprot));
      const double* Eg = REAL(E);
      const double* cg = REAL(e_cnt);
      for (int g = 0; g < ng; ++g) {
        // Storage is by column, so the stride changes from ng to total. With 4 rows growing to 6,
        // element (1, 2) moves from position 9 to 13.
        for (int c = 0; c < k; ++c)
          Eall[g + static_cast<idx_t>(c) * total] = Eg[g + static_cast<idx_t>(c) * ng];
        cnt[g] = cg[g];
        src[g] = -1;
      }
      int g = ng;
      // Continues at position ng and takes the interval rows in data order, filling increment,
      // count, stratum and source together so that they stay aligned.
      for (int i = 0; i < n; ++i) {
        if (row_type[i] != ROW_INTERVAL) continue;
        for (int c = 0; c < k; ++c)
          Eall[g + static_cast<idx_t>(c) * total] = d.psi[i + static_cast<idx_t>(c) * n];
        cnt[g] = d.weight ? d.weight[i] : 1.0;
        es[g] = row_stratum ? row_stratum[i] : 0;
        src[g] = i;
        ++g;
      }
      d.E = Eall;
      d.e_cnt = cnt;
      d.e_src = src;
    } else {
      // Nothing is appended, so total equals ng and the caller's matrix serves directly with lde
      // as its stride.
      d.E = REAL(E);
      d.e_cnt = REAL(e_cnt);
    }
  }

  band_widths(d, ctl.threads);
  idx_t nd = 0, ni = 0;
  // The layout runs twice: first with null buffers, only to obtain the counts of doubles and ints,
  // then with the allocated buffers to place the work arrays. Both calls need the same d and
  // thread count, or the sizes would not fit the placement.
  engine_layout(d, ctl.threads, nullptr, nullptr, &nd, &ni);
  // At least one element is allocated, so the buffer pointer refers to real storage even when the
  // count is zero.
  double* dbuf = REAL(keep(Rf_allocVector(REALSXP, nd > 0 ? nd : 1), &nprot));
  int* ibuf = INTEGER(keep(Rf_allocVector(INTSXP, ni > 0 ? ni : 1), &nprot));
  EngineWork w = engine_layout(d, ctl.threads, dbuf, ibuf, &nd, &ni);

  // The engine receives pointers to these copies as both start values and results, which keeps the
  // caller's beta and theta intact.
  SEXP beta_out = keep(Rf_duplicate(beta), &nprot);
  SEXP theta_out = keep(Rf_duplicate(theta), &nprot);
  SEXP grad_out = keep(Rf_allocVector(REALSXP, m), &nprot);
  SEXP a_out = keep(Rf_allocVector(REALSXP, m), &nprot);
  EngineResult res = {};
  res.beta = REAL(beta_out);
  res.theta = REAL(theta_out);
  res.grad_theta = REAL(grad_out);
  res.risk_basis = REAL(a_out);
  // R does not initialise numeric vectors, so entries the engine leaves unset come back as NaN
  // instead of arbitrary memory.
  for (int j = 0; j < m; ++j) res.grad_theta[j] = res.risk_basis[j] = NAN;
  res.loglik = NAN;
  res.kappa = ctl.kappa;

  const int code = evaluate ? engine_evaluate(d, w, ctl, res) : engine_run(d, w, ctl, res);

  // with evaluate: the score in beta and the information blocks of the pass
  SEXP score_b = R_NilValue, A = R_NilValue, G = R_NilValue, T = R_NilValue;
  // The blocks lie one after another in one slot of the work buffer, at the offsets in L. They are
  // copied into R objects of their own shape, column by column. With p = 0 the loops for beta do
  // nothing and only T is filled.
  if (evaluate) {
    const PassLayout& L = w.lay;
    score_b = keep(Rf_allocVector(REALSXP, p), &nprot);
    A = keep(Rf_allocMatrix(REALSXP, p, p), &nprot);
    G = keep(Rf_allocMatrix(REALSXP, p, m), &nprot);
    T = keep(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(cells)), &nprot);
    const double* slot = w.info_cur;
    for (int j = 0; j < p; ++j) REAL(score_b)[j] = slot[L.gb + j];
    for (idx_t e = 0; e < static_cast<idx_t>(p) * p; ++e) REAL(A)[e] = slot[L.A + e];
    for (idx_t e = 0; e < static_cast<idx_t>(p) * m; ++e) REAL(G)[e] = slot[L.G + e];
    for (idx_t e = 0; e < static_cast<idx_t>(cells); ++e) REAL(T)[e] = slot[L.T + e];
  }
  // with scores as well: the cross-products of the per-row scores
  // (with scores = 2 the per-row scores too)
  SEXP Q = R_NilValue, v = R_NilValue, S = R_NilValue;
  if (scores) {
    // Q needs one square of side p + k per stratum, while v and the per-row scores span all p + m
    // coefficients. With p = 3, k = 5 and blocks 3 and 5, Q is 8 x 8 x 2 and v has 11 elements.
    const int N = p + m, L = p + k;
    if (static_cast<double>(L) * L * nstrata >= 2147483647.0)
      Rf_error("the problem is too large: (p + k)^2 strata reaches 2^31");
    // Checked only when the n x (p + m) matrix is asked for, so large data can still get the
    // cross-products alone.
    if (row_scores && static_cast<double>(N) * n >= 2147483647.0)
      Rf_error("the problem is too large: rows * (p + m) reaches 2^31");
    Q = keep(Rf_alloc3DArray(REALSXP, L, L, nstrata), &nprot);
    v = keep(Rf_allocVector(REALSXP, N), &nprot);
    if (row_scores) S = keep(Rf_allocMatrix(REALSXP, n, N), &nprot);
    double* work = REAL(keep(Rf_allocVector(REALSXP, p + k), &nprot));
    score_products(d, res.beta, res.theta, REAL(Q), REAL(v),
                   row_scores ? REAL(S) : nullptr, work);
  }

  // The order must match the indices of the SET_VECTOR_ELT calls below, and the length passed to
  // named_list must equal the number of names.
  static const char* const names[] = {"beta",   "theta",      "kappa",      "loglik",
                                      "edf",    "limit",      "n_eval",     "iter",
                                      "flags",  "status",     "grad_theta", "risk_basis",
                                      "score_beta", "A",      "G",          "T",
                                      "Q",          "v",          "row_scores", "kappa_max",
                                      "laplace",    "laplace_max"};
  SEXP out = named_list(22, names, &nprot);
  SET_VECTOR_ELT(out, 0, beta_out);
  SET_VECTOR_ELT(out, 1, theta_out);
  SET_VECTOR_ELT(out, 2, scalar_real(res.kappa, &nprot));
  SET_VECTOR_ELT(out, 3, scalar_real(res.loglik, &nprot));
  SET_VECTOR_ELT(out, 4, scalar_real(res.edf, &nprot));
  SET_VECTOR_ELT(out, 5, keep(Rf_ScalarLogical(res.limit), &nprot));
  SET_VECTOR_ELT(out, 6, scalar_int(res.n_eval, &nprot));
  SET_VECTOR_ELT(out, 7, scalar_int(res.iter, &nprot));
  SET_VECTOR_ELT(out, 8, scalar_int(res.flags, &nprot));
  SET_VECTOR_ELT(out, 9, scalar_int(code, &nprot));
  // This element is the engine's return code, not the event indicator passed in as `status`.
  SET_VECTOR_ELT(out, 10, grad_out);
  SET_VECTOR_ELT(out, 11, a_out);
  // The elements from here to row_scores stay NULL when not requested, but their names are present
  // in every result, so R code can test them for NULL.
  SET_VECTOR_ELT(out, 12, score_b);
  SET_VECTOR_ELT(out, 13, A);
  SET_VECTOR_ELT(out, 14, G);
  SET_VECTOR_ELT(out, 15, T);
  SET_VECTOR_ELT(out, 16, Q);
  SET_VECTOR_ELT(out, 17, v);
  SET_VECTOR_ELT(out, 18, S);
  SET_VECTOR_ELT(out, 19, scalar_real(res.kappa_max, &nprot));
  SET_VECTOR_ELT(out, 20, scalar_real(res.laplace, &nprot));
  SET_VECTOR_ELT(out, 21, scalar_real(res.laplace_max, &nprot));
  // The number of protections depends on the branches taken, hence the running count. Nothing is
  // allocated between this release and the return, so out cannot be collected.
  Rf_unprotect(nprot);
  return out;
}
