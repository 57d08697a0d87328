// The three records shared by every stage of one fit: the read-only model inputs, the
// controls, and the mutable state. Arrays are views into R vectors that the entry
// point allocated and protected (or into the caller's arguments, never written);
// matrices are column-major, element (i, j) of an r x c matrix at i + j * r.
#ifndef VELMORA_HOST_MODEL_H
#define VELMORA_HOST_MODEL_H

struct ModelData {
  int n;                     // observations: rows of X, psi and Psi
  int p;                     // covariates: columns of X
  int m;                     // basis functions: columns of R, psi and Psi
  const int* status;         // n, 1 marks an observed event
  const double* status_num;  // n, the event indicator as doubles
  const double* X;           // n x p design, covariates centred at xbar
  const double* xbar;        // p, the centres, used only to rescale theta at the end
  const double* R;           // m x m penalty matrix
  const double* psi;         // n x m, basis functions at each observation's time
  const double* Psi;         // n x m, their integrals from the time origin
};

struct FitControl {
  double lambda;     // smoothing weight, Phi = (1 - lambda) l - lambda theta'R theta
  double step_div;   // divisor of a step at each line-search reduction
  double tol;        // tolerance on the largest absolute parameter change
  double theta_min;  // floor for every theta_j
  int max_iter;      // limit on the passes of the fit loop
  // Called once per pass and once per line-search reduction so that a long fit can
  // be interrupted; set by the host.
  void (*poll_interrupt)();
};

struct FitState {
  double* beta;           // p
  double* theta;          // m
  double* beta_old;       // p, beta before the current regression step
  double* beta_step;      // p
  double* beta_grad;      // p, X'(delta - w)
  double* theta_old;      // m, theta before the current baseline step
  double* theta_step;     // m
  double* theta_grad;     // m
  double* theta_scale;    // m, theta_j / D_j
  double* risk_cumbasis;  // m, sum_i exp(eta_i) Psi_ij
  double* R_theta;        // m, R theta at the most recent evaluation
  double* risk;           // n, exp(eta_i)
  double* cum_base;       // n, H0_i = (Psi theta)_i
  double* base;           // n, h0_i = (psi theta)_i
  double* cum_hazard;     // n, w_i = H0_i exp(eta_i)
  double* resid;          // n, delta_i - w_i at the start of the latest iteration
  double* xw;             // n x p, X with row i scaled by sqrt(w_i)
  double* psi_work;       // n x m, psi_ij / h0_i
  double* hess_beta;      // p x p, curvature of l in beta, then its inverse
  int* info_chol;         // 1, status of the latest Cholesky factorization
  int* info_inv;          // 1, status of the latest inversion
  int* iter;              // 1, passes that ended without meeting the tolerance
  double* ploglik;        // 2, [0] latest Phi; [1] Phi before a step / rescale factor
  int* flag;              // 3, factorization status words
  double pen;             // lambda theta'R theta at the latest theta evaluation
};

#endif  // VELMORA_HOST_MODEL_H
