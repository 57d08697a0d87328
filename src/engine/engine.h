// The estimation engine: the joint projected Newton method on (beta, theta) at a fixed
// smoothing weight kappa, the Newton solve in the eigenbasis of the penalty, the
// active set at the floor, the smoothing statistics and the search for kappa. It works
// on raw views only and calls no R API; the host allocates every array it touches
// (see engine_layout) and turns its status codes into messages.
//
// Layout of the basis ("compact"): row i belongs to stratum s_i, whose block has m_s
// coefficients theta[col_start[s] ... col_start[s + 1] - 1]; psi and Psi are n x k
// (k = the largest m_s), row i holding its own block's values in columns 0 ... m_s - 1
// (zero beyond). The penalty is block-diagonal, stored as nstrata k x k blocks.
//
// Row types: an exact or right-censored row (ROW_STANDARD) holds psi at its time and
// Psi over its (start, stop]; a row whose event lies in an interval (L, R]
// (ROW_INTERVAL, status 1) holds in psi the increment Psi(R) - Psi(L) and in Psi the
// integral up to L (see interval_row.h).
#ifndef VELMORA_ENGINE_ENGINE_H
#define VELMORA_ENGINE_ENGINE_H

#include <cstddef>

// Rows a pass handles together inside a chunk, and the most chunks a pass is split
// into (a chunk has at least kChunkRows rows).
const int kSubRows = 128;
const int kMaxChunks = 8;
const int kChunkRows = 4096;

enum RowType { ROW_STANDARD = 0, ROW_INTERVAL = 1 };

// Status codes returned by engine_run (turned into messages in R).
enum EngineStatus {
  ENGINE_OK = 0,
  ENGINE_ZERO_HAZARD_START = 1,  // the start values give h0 <= 0 at an event
  ENGINE_NONFINITE_START = 2,    // the start values give a non-finite likelihood
  ENGINE_LAPACK_FAILED = 3       // the eigendecomposition of the penalty failed
};

// Bits of EngineResult::flags: conditions that do not stop the fit.
enum EngineFlag {
  ENGINE_FLAG_STALLED = 1,     // a line search of the joint Newton method could not
                               // raise the objective (the estimate is where it stood)
  ENGINE_FLAG_ITER_LIMIT = 2,  // a joint Newton solve reached its iteration limit
  ENGINE_FLAG_SINGULAR = 4     // the penalized information was singular at the end
};

struct EngineData {
  int n;                   // rows
  int p;                   // covariates (may be 0)
  int k;                   // columns of the compact basis (largest block)
  int nstrata;             // strata (blocks)
  int m;                   // basis coefficients, col_start[nstrata]
  const int* status;       // n, 1 marks an event
  const int* type;         // n RowType, or null for every row ROW_STANDARD
  const double* weight;    // n case weights, or null for all ones
  const double* X;         // n x p, centred
  const double* psi;       // n x k compact basis
  const double* Psi;       // n x k compact cumulative basis
  const int* stratum;      // n, 0-based block of each row, or null (one stratum)
  const int* col_start;    // nstrata + 1 offsets of the blocks in theta
  const double* R;         // k x k x nstrata penalty blocks (symmetric)
  // Rows of the reduced problem for theta at fixed beta (event times, possibly
  // grouped): row g is E[rows[g] + c * lde] (rows non-null: event rows of psi) or
  // E[g + c * lde], with count cnt[g] and block e_stratum[g]; e_src[g] is the data row
  // of a reduced row that is an interval row (its increment), -1 otherwise (e_src null:
  // none is). e_u (null, or one value per row of E): exp(eta) of a reduced row that
  // stands for rows censored in an interval (a group of them, given by the caller with
  // exp(eta) at the start beta inside E and e_u 1), 0 for an exact event row.
  int ng;
  int lde;
  const double* E;
  const int* e_rows;
  const double* e_cnt;
  const int* e_stratum;
  const int* e_src;
  const double* e_u;
  // the widest span of an event row's psi and of a row's Psi (band_widths)
  int psi_width;
  int Psi_width;
};

struct EngineControl {
  double kappa;         // smoothing weight: fixed, or the start of the search
  int search;           // 1: choose kappa by the marginal likelihood
  int scale_start;      // 1: scale each block of the start theta to the events
  int reduced_start;    // 1: with kappa fixed, start from the reduced problem's theta
  double floor;         // lower bound of every theta_j
  double newton_tol;    // tolerance on the step of the joint Newton method
  int newton_max_iter;  // iterations of one joint Newton solve
  double smooth_tol;    // tolerance on the step in log kappa on all rows
  double root_tol;      // tolerance of the root search on the reduced problem
  int smooth_max_iter;  // joint solves in the search
  double margin;        // the drop of the criterion below its maximum at which kappa
                        // is taken, on the side of less smoothing (0: the maximum)
  int threads;          // threads of the row passes
  int keep_floor;       // 1: the criterion keeps the coefficients at the floor (those
                        // with their cross terms with beta left out); 0: leaves them out
  void (*poll_interrupt)();  // called between passes; set by the host
};

// Results. beta (p) and theta (m) hold the start values on entry and the estimate
// (covariates centred, theta unrescaled) on return; grad_theta (m) and risk_basis (m)
// the theta gradient of the penalized log-likelihood and sum_i w_i exp(eta_i) Psi_i.
struct EngineResult {
  double* beta;
  double* theta;
  double* grad_theta;
  double* risk_basis;
  double kappa;
  double kappa_max;   // the maximiser of the criterion (the search's root or limit)
  double laplace;     // the criterion at kappa (up to a constant), and at kappa_max
  double laplace_max;
  double loglik;      // l at the estimate
  double edf;         // smoothing statistics at the estimate (last joint solve)
  int limit;          // 1 when the search stopped at the straight-line limit
  int n_eval;         // joint solves run
  int iter;           // joint Newton iterations, summed
  int flags;          // EngineFlag bits
};

// Offsets of the fields of one per-chunk accumulator ("slot") of a row pass.
struct PassLayout {
  std::ptrdiff_t f, bad, gb, gt, a, A, G, T, size;
};

// Every array of the engine, carved from one double and one int buffer.
struct EngineWork {
  PassLayout lay;
  int nchunk;
  double* slots;      // nchunk x lay.size
  double* scratch;    // nchunk x scratch_len
  std::ptrdiff_t scratch_len;
  double* info_cur;   // lay.size: pass at the current point
  double* info_new;   // lay.size: pass at the trial point
  double* info_step;  // lay.size: the pass the last step was computed from
  double* cur_point;  // p + m: the (beta, theta) of the full pass in info_cur, valid
  int* cur_valid;     // when cur_valid[0] is 1 (set by joint_newton at its estimate
                      // and by the search at the start of its first solve)
  double* beta_c;     // p
  double* theta_c;    // m
  double* grad_b;     // p
  double* grad_t;     // m
  double* dir;        // p + m
  double* grad_all;   // p + m
  double* r_theta;    // m
  double* pen_U;      // nstrata x k x k: eigenvectors of each whole penalty block
  double* pen_ev;     // nstrata x k: its eigenvalues
  double* sub_U;      // nstrata x k x k: eigenvectors of the free part of each penalty
                      // block, for the free set in sub_free (newton_step)
  int* sub_free;      // nstrata x (k + 1): that free set, its size first (-1: none yet)
  double* sub_ev;     // nstrata x k: eigenvalues alone of the free part of each penalty
                      // block, for the free set in sub_ev_free (smooth_stats)
  int* sub_ev_free;   // nstrata x (k + 1): as sub_free
  int* free_set;      // m
  int* active;        // m
  // Newton solve and smoothing statistics
  double* U;          // nstrata x k x k
  double* Y;          // m x (p + 1)
  double* scale;      // p + m
  double* schur;      // p x p
  double* rhs_b;      // p
  double* blk1;       // k x k
  double* blk2;       // k x k
  double* blk3;       // k x (p + 1)
  double* pk;         // p x k
  double* pk2;        // p x k
  double* pp;         // p x p
  double* evals;      // m
  double* eig_work;   // eig_lwork
  int eig_lwork;
  int* ipiv;          // max(k, p)
  int* idx;           // k
  int* span;          // n: the span of each event row's non-zero basis values
  int* pspan;         // n: the span of each row's Psi after its leading run
  double* psi_band;   // n x psi_width (row-major): each event row's span of psi
  double* Psi_band;   // n x Psi_width (row-major): each row's span of Psi
  // reduced problem
  double* red_E;      // ng x k: the reduced rows gathered by block (gather_reduced)
  double* red_Z;      // k: one reduced row scaled, for the curvature
  double* red_cnt;    // ng: their counts
  int* red_off;       // nstrata + 1: the first row of each block
  double* red_h;      // ng
  double* red_T;      // nstrata x k x k
  double* red_g;      // m
  double* red_a;      // m
  double* red_cand;   // m
  double* red_dir;    // m
  double* red_last;   // m
  double* red_root;   // m: theta of the reduced problem at its root
  double* beta_start; // p: beta at the start of the search
  double* red_u;      // ng: exp(eta) at the start beta of an interval row, 0 otherwise
  int* red_src;       // ng: e_src of the gathered rows
};

// Carves the arrays for the given dimensions out of dbuf and ibuf and returns the
// number of doubles and ints needed in *nd and *ni; with null buffers it only counts.
EngineWork engine_layout(const EngineData& d,
                         int threads,
                         double* dbuf,
                         int* ibuf,
                         std::ptrdiff_t* nd,
                         std::ptrdiff_t* ni);

// One pass over the rows at (beta, theta): the log-likelihood and, with derivs, the
// score, sum_i w_i exp(eta_i) Psi_i and the information blocks, into `out` (a slot).
void row_pass(const EngineData& d,
              const EngineWork& w,
              const double* beta,
              const double* theta,
              bool derivs,
              int threads,
              double* out);

// The same pass without the blocks A and G (left zero): what the point where a joint
// solve stops needs.
void score_pass(const EngineData& d,
                const EngineWork& w,
                const double* beta,
                const double* theta,
                int threads,
                double* out);

// The same pass for the log-likelihood and a alone (every other field of `out` zero).
void risk_pass(const EngineData& d,
               const EngineWork& w,
               const double* beta,
               const double* theta,
               int threads,
               double* out);

// The widths of the bands of psi and Psi (see row_pass.cpp) into d.psi_width and
// d.Psi_width, the rows split over `threads` threads; the host calls it before
// engine_layout.
void band_widths(EngineData& d, int threads);

// The spans of each event row's psi and of each row's Psi into w.span and w.pspan and
// their values into the bands (once per run, before the first row_pass; see
// row_pass.cpp).
void basis_spans(const EngineData& d, const EngineWork& w, int threads);

// The eigendecomposition of each whole penalty block into pen_U and pen_ev (once per
// run; a block with every coefficient free reuses it). Returns false when LAPACK fails.
bool penalty_eigen(const EngineData& d, const EngineWork& w);

// The gradient in theta of the penalized log-likelihood from a pass (the layout's gt and
// a parts) and R theta: out_j = gt_j - a_j - 2 kappa (R theta)_j (block_terms.cpp).
void theta_gradient(const EngineData& d,
                    const PassLayout& L,
                    const double* pass,
                    double kappa,
                    const double* rt,
                    double* out);

// R theta per block into rt; returns theta'R theta. Both are summed in twice the
// working precision (see block_terms.cpp).
double penalty_product(const EngineData& d,
                       const EngineWork& w,
                       const double* theta,
                       double* rt);

// The penalized objective l - kappa pen of a candidate point, or -infinity when pen =
// theta'R theta comes out negative beyond rounding: R is positive semidefinite, so
// only coefficients grown enormous along a direction the penalty leaves free give
// that (the rounding of R itself then outweighs the likelihood), and no step may go
// there (see block_terms.cpp).
double penalized_value(double l, double kappa, double pen);

// Newton step d solving M d = g for the free coefficients, M = [A, G; G', T + 2 kappa R]
// (p may be 0), in the eigenbasis of each block of R and with its diagonal scaled to
// one; the blocks are eliminated first. Non-free coefficients get 0.
void newton_step(const EngineData& d,
                 const EngineWork& w,
                 int p,
                 const double* A,
                 const double* G,
                 const double* T,
                 double kappa,
                 const int* free_set,
                 const double* g,
                 double* dir);

// Smoothing statistics of a fit at kappa from the unpenalized information [A, G; G',
// T] over the free coefficients: edf, the rank of R, the updated kappa, theta'R theta,
// the excess degrees of freedom and the Laplace terms.
struct SmoothStats {
  double edf, kappa_new, pen, excess, laplace_part;
  int rank, singular;
};
SmoothStats smooth_stats(const EngineData& d,
                         const EngineWork& w,
                         int p,
                         const double* A,
                         const double* G,
                         const double* T,
                         const double* theta,
                         double kappa,
                         const int* free_set,
                         const int* held);

// max_j |d beta_j / d log kappa| / se_j at the estimate whose statistics smooth_stats()
// has just formed (beta_drift.cpp); 0 when p = 0.
double beta_drift(const EngineData& d,
                  const EngineWork& w,
                  int p,
                  double kappa,
                  const int* free_set);
// Coefficients at the floor whose gradient pushes them down (1) per block.
void active_set(const EngineData& d,
                const double* theta,
                const double* g,
                const double* scale,
                double floor,
                int* active);

// Coefficients that break the optimality conditions of the bounded maximum (see
// block_terms.cpp) marked in viol; returns their number. scale is the likelihood part
// sum_i w_i exp(eta_i) Psi_ij of each gradient.
int kkt_violations(const EngineData& d,
                   const double* theta,
                   const double* g,
                   const double* scale,
                   double floor,
                   int* viol);

// The step that moves the marked coefficients alone by gradient over curvature.
void release_step(const EngineData& d,
                  const double* T,
                  double kappa,
                  const double* g,
                  const int* viol,
                  double* dir);

// The free positions of block s (local indices) into idx; returns their number.
int free_of_block(const EngineData& d, int s, const int* free_set, int* idx);

// The reduced problem at fixed beta: its objective and the projected Newton method for
// theta (reduced_theta.cpp). a (m) is sum_i w_i exp(eta_i) Psi_i at that beta.
double reduced_value(const EngineData& d,
                     const EngineWork& w,
                     const double* a,
                     const double* theta,
                     double kappa);
void gather_reduced(const EngineData& d, const EngineWork& w);
// exp(eta) of the interval rows of the reduced problem at beta into red_u.
void reduced_risk(const EngineData& d, const EngineWork& w, const double* beta);
// sum over the interval rows of block s of c_g red_u_g E_g'theta: their expected
// events within the intervals.
double reduced_interval_expected(const EngineData& d,
                                 const EngineWork& w,
                                 const double* theta,
                                 int s);
// ready: red_h and r_theta already hold the hazards and R theta at theta.
void reduced_derivs(const EngineData& d,
                    const EngineWork& w,
                    const double* a,
                    const double* theta,
                    double kappa,
                    bool ready,
                    double* g,
                    double* T);
// Returns true when red_g and red_T hold the derivatives at the theta it leaves.
bool theta_given_beta(const EngineData& d,
                      const EngineWork& w,
                      const double* a,
                      double kappa,
                      double floor,
                      double* theta);

// The joint projected Newton method at fixed kappa from (res.beta, res.theta); warm
// reuses the beta rows of info_step for the first step. Adds to res.iter and flags;
// returns an EngineStatus (the start values are checked).
int joint_newton(const EngineData& d,
                 const EngineWork& w,
                 const EngineControl& ctl,
                 double kappa,
                 bool warm,
                 EngineResult& res);

// The whole estimate: start theta, then kappa fixed or searched, each joint solve on
// all rows. Returns an EngineStatus.
int engine_run(const EngineData& d,
               const EngineWork& w,
               const EngineControl& ctl,
               EngineResult& res);

// One pass at (res.beta, res.theta) instead of an estimate: the log-likelihood, the
// gradient in theta of l - kappa theta'R theta, a, and in w.info_cur the score in beta
// and the information blocks A, G, T (see row_pass). Returns ENGINE_OK.
int engine_evaluate(const EngineData& d,
                    const EngineWork& w,
                    const EngineControl& ctl,
                    EngineResult& res);

// Q = sum_i (w_i s_i)(w_i s_i)' and v = sum_i w_i^2 s_i / sum_i w_i of the per-row
// negative scores s_i at (beta, theta) (score_products.cpp), Q by strata ((p + k)^2
// per stratum), and, when rows is not null, the w_i s_i themselves (n x (p + m)); work
// holds p + k elements.
void score_products(const EngineData& d,
                    const double* beta,
                    const double* theta,
                    double* Q,
                    double* v,
                    double* rows,
                    double* work);

#endif  // VELMORA_ENGINE_ENGINE_H
