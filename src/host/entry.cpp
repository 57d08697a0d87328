// coxph_tovar: the module's one exported routine, called from R through .Call with 13
// arguments (status, X, xbar, R, psi, Psi, beta, theta, lambda, step_div, tol,
// theta_min, max_iter). It checks the arguments, allocates every array of the fit from
// R and protects it, evaluates the model at the start values, runs the fit loop, forms
// the post-fit matrices and returns the named result list. The caller's objects are
// never written: beta and theta are duplicated, status is converted into a new vector.
// All 37 protections (25 here, 6 in the post-fit stages, 6 in the result list) are
// released together just before returning.
#include "velmora.h"

#include "fit/fit.h"
#include "host/host.h"
#include "host/model.h"
#include "postfit/postfit.h"

// A fresh double vector of len elements, protected until the single release.
static double* new_doubles(R_xlen_t len, int* nprot) {
  SEXP x = PROTECT(Rf_allocVector(REALSXP, len));
  ++*nprot;
  return REAL(x);
}

static SEXP new_vector(SEXPTYPE type, R_xlen_t len, int* nprot) {
  SEXP x = PROTECT(Rf_allocVector(type, len));
  ++*nprot;
  return x;
}

static void poll_r_interrupt() {
  R_CheckUserInterrupt();
}

extern "C" attribute_visible SEXP coxph_tovar(SEXP status,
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
  check_arguments(status, X, xbar, R, psi, Psi, beta, theta, lambda, step_div, tol,
                  theta_min, max_iter);

  FitControl ctl;
  ctl.lambda = Rf_asReal(lambda);
  ctl.theta_min = Rf_asReal(theta_min);
  ctl.tol = Rf_asReal(tol);
  ctl.step_div = Rf_asReal(step_div);
  ctl.max_iter = Rf_asInteger(max_iter);
  ctl.poll_interrupt = poll_r_interrupt;

  ModelData md;
  md.p = Rf_ncols(X);
  md.n = Rf_nrows(X);
  md.m = Rf_ncols(R);
  const int n = md.n, p = md.p, m = md.m;
  const R_xlen_t np = static_cast<R_xlen_t>(n) * p;
  // psi_work holds psi / h0 in its first n x m and the per-row scores of the post-fit
  // matrices in all n x (p + m)
  const R_xlen_t nnn = static_cast<R_xlen_t>(n) * (p + m);

  int nprot = 0;
  FitState st;
  st.beta_old = new_doubles(p, &nprot);
  st.beta_step = new_doubles(p, &nprot);
  st.beta_grad = new_doubles(p, &nprot);
  st.theta_old = new_doubles(m, &nprot);
  st.theta_step = new_doubles(m, &nprot);
  st.theta_grad = new_doubles(m, &nprot);
  st.theta_scale = new_doubles(m, &nprot);
  st.risk_cumbasis = new_doubles(m, &nprot);
  st.R_theta = new_doubles(m, &nprot);
  st.risk = new_doubles(n, &nprot);
  st.cum_base = new_doubles(n, &nprot);
  st.base = new_doubles(n, &nprot);
  st.cum_hazard = new_doubles(n, &nprot);
  st.resid = new_doubles(n, &nprot);
  st.xw = new_doubles(np, &nprot);
  st.psi_work = new_doubles(nnn, &nprot);

  SEXP status_num = PROTECT(Rf_coerceVector(status, REALSXP));
  ++nprot;
  md.status_num = REAL(status_num);
  md.status = INTEGER(status);
  md.X = REAL(X);
  md.xbar = REAL(xbar);
  md.R = REAL(R);
  md.Psi = REAL(Psi);
  md.psi = REAL(psi);

  ResultObjects obj;
  obj.beta = PROTECT(Rf_duplicate(beta));
  ++nprot;
  obj.theta = PROTECT(Rf_duplicate(theta));
  ++nprot;
  st.beta = REAL(obj.beta);
  st.theta = REAL(obj.theta);

  obj.hess_beta = new_vector(REALSXP, static_cast<R_xlen_t>(p) * p, &nprot);
  SEXP info_inv = new_vector(INTSXP, 1, &nprot);
  SEXP info_chol = new_vector(INTSXP, 1, &nprot);
  obj.iter = new_vector(INTSXP, 1, &nprot);
  obj.ploglik = new_vector(REALSXP, 2, &nprot);
  obj.flag = new_vector(INTSXP, 3, &nprot);
  st.hess_beta = REAL(obj.hess_beta);
  st.info_inv = INTEGER(info_inv);
  st.info_chol = INTEGER(info_chol);
  st.iter = INTEGER(obj.iter);
  st.ploglik = REAL(obj.ploglik);
  st.flag = INTEGER(obj.flag);
  st.pen = 0.0;

  evaluate_model(md, ctl, st, EVAL_FULL);
  st.flag[0] = st.flag[1] = st.flag[2] = 0;
  *st.iter = 0;
  // Without a regression step no factorization reports anything.
  *st.info_chol = 0;
  *st.info_inv = 0;

  run_fit(md, ctl, st);

  information_matrices(md, ctl, st, &obj.h, &obj.m2, &nprot);
  score_matrices(md, ctl, st, &obj.q, &obj.m1, &nprot);
  SEXP result = build_result(obj, &nprot);

  Rf_unprotect(nprot);
  return result;
}
