// joint_newton: the joint projected Newton method for (beta, theta) on all rows at a
// fixed kappa. The penalized log-likelihood
//   f = l(beta, theta) - kappa theta'R theta
// has the exact gradient (gb, gt - a - 2 kappa R theta) and the information
// [A, G; G', T + 2 kappa R] of row_pass, all formed in one pass per iteration.
// Coefficients at the floor whose gradient points down are held there (projected
// Newton); a step is halved until f does not fall (up to 2^-33, then the estimate
// stays where it stood). The stopping rule estimates the linear rate of the error
// from the last two step lengths: it stops when the step is below the tolerance or,
// after a full step, when its square is below tolerance times the previous step, and
// only where the optimality conditions of the bounded maximum hold (kkt_violations):
// otherwise, and where no shortened step raises f, the coefficients that break them
// take a step of their own (release_step) and the method goes on.
// On a warm start (a solve at a nearby kappa just ran) the first step keeps the beta
// rows of the information of the previous solve's last step. The pass at the start is
// the one info_cur holds when its point (cur_point, valid with cur_valid) is the start:
// the previous solve's estimate, or the pass the search made there before the first
// solve (the pass does not depend on kappa).
// The information the last step was computed from stays in info_step (for the
// smoothing statistics); the gradient and a at the estimate go to res.
// Reads and writes res.beta, res.theta; writes the engine's pass and step arrays.
#include <cmath>
#include <cstddef>

#include "engine/engine.h"

typedef std::ptrdiff_t idx_t;

static void copy(idx_t len, const double* from, double* to) {
  for (idx_t e = 0; e < len; ++e) to[e] = from[e];
}

// The size of a step from (beta, theta) to (bc, tc): the largest change of a beta_j,
// or of a theta_j relative to the largest theta (at least 1).
static double step_change(int p,
                          int m,
                          const double* bc,
                          const double* beta,
                          const double* tc,
                          const double* theta) {
  double change = 0.0, big = 1.0, dt = 0.0;
  for (int j = 0; j < p; ++j) {
    const double c = std::fabs(bc[j] - beta[j]);
    change = c > change ? c : change;
  }
  for (int j = 0; j < m; ++j) {
    const double c = std::fabs(tc[j] - theta[j]);
    dt = c > dt ? c : dt;
    big = tc[j] > big ? tc[j] : big;
  }
  return dt / big > change ? dt / big : change;
}

// The stopping rule: a step below the tolerance or, after a full step, one whose square
// is below tolerance times the previous step.
static inline bool stops(double change, double tol, bool full, double prev_change) {
  return change < tol || (full && std::isfinite(prev_change) && change * change < tol * prev_change);
}

// Whether (beta, theta) is the point `at` (p + m values), element by element.
static bool same_point(int p, int m, const double* at, const double* beta,
                       const double* theta) {
  for (int j = 0; j < p; ++j)
    if (!(at[j] == beta[j])) return false;
  for (int j = 0; j < m; ++j)
    if (!(at[p + j] == theta[j])) return false;
  return true;
}

// At a point where the Newton method would stop: when a coefficient breaks the
// optimality conditions (held at the floor against its gradient, or free with a
// gradient left), a step in those coefficients alone (release_step), halved until
// the objective rises. Returns true and moves the point (theta, f, the pass in *cur,
// the gradient) when it rose, false when the conditions hold or no step raised it.
static bool release(const EngineData& d,
                    const EngineWork& w,
                    const EngineControl& ctl,
                    double kappa,
                    const double* beta,
                    double* theta,
                    double* f,
                    double** cur,
                    double** nxt) {
  const int p = d.p, m = d.m;
  const PassLayout& L = w.lay;
  if (kkt_violations(d, theta, w.grad_t, *cur + L.a, ctl.floor, w.active) == 0) return false;
  double* dir = w.dir + p;
  release_step(d, *cur + L.T, kappa, w.grad_t, w.active, dir);
  for (double t = 1.0; t >= 1e-10; t = t / 2) {
    for (int j = 0; j < m; ++j) {
      const double v = theta[j] + t * dir[j];
      w.theta_c[j] = v < ctl.floor ? ctl.floor : v;
    }
    row_pass(d, w, beta, w.theta_c, true, ctl.threads, *nxt);
    const double fc =
        penalized_value((*nxt)[L.f], kappa, penalty_product(d, w, w.theta_c, w.r_theta));
    if (!(std::isfinite(fc) && fc > *f)) continue;
    for (int j = 0; j < m; ++j) theta[j] = w.theta_c[j];
    *f = fc;
    double* sw = *cur;
    *cur = *nxt;
    *nxt = sw;
    theta_gradient(d, L, *cur, kappa, w.r_theta, w.grad_t);
    for (int j = 0; j < p; ++j) w.grad_b[j] = (*cur)[L.gb + j];
    return true;
  }
  return false;
}

int joint_newton(const EngineData& d,
                 const EngineWork& w,
                 const EngineControl& ctl,
                 double kappa,
                 bool warm,
                 EngineResult& res) {
  const int p = d.p, m = d.m;
  const PassLayout& L = w.lay;
  const double floor = ctl.floor, tol = ctl.newton_tol;
  double* beta = res.beta;
  double* theta = res.theta;
  double* cur = w.info_cur;
  double* nxt = w.info_new;
  double* step = w.info_step;

  for (int j = 0; j < m; ++j) theta[j] = theta[j] < floor ? floor : theta[j];
  if (!(w.cur_valid[0] && same_point(p, m, w.cur_point, beta, theta)))
    row_pass(d, w, beta, theta, true, ctl.threads, cur);
  double f = cur[L.f] - kappa * penalty_product(d, w, theta, w.r_theta);
  if (!std::isfinite(f))
    return cur[L.bad] > 0 ? ENGINE_ZERO_HAZARD_START : ENGINE_NONFINITE_START;
  // gradient at the current point
  for (int j = 0; j < p; ++j) w.grad_b[j] = cur[L.gb + j];
  theta_gradient(d, L, cur, kappa, w.r_theta, w.grad_t);

  double prev_change = INFINITY;
  bool fresh = !warm, converged = false;
  int iter = 0;
  for (iter = 1; iter <= ctl.newton_max_iter; ++iter) {
    if (fresh) {
      copy(L.G - L.A + static_cast<idx_t>(p) * m, cur + L.A, step + L.A);
    }
    copy(L.size - L.T, cur + L.T, step + L.T);
    for (int j = 0; j < m; ++j)
      w.free_set[j] = theta[j] > floor * (1 + 1e-8) || w.grad_t[j] > 0;
    double* gall = w.grad_all;
    for (int j = 0; j < p; ++j) gall[j] = w.grad_b[j];
    for (int j = 0; j < m; ++j) gall[p + j] = w.grad_t[j];
    newton_step(d, w, p, step + L.A, step + L.G, step + L.T, kappa, w.free_set, gall,
                w.dir);
    double t = 1.0, fc = -INFINITY;
    bool with_derivs = true;
    for (;;) {
      for (int j = 0; j < p; ++j) w.beta_c[j] = beta[j] + t * w.dir[j];
      for (int j = 0; j < m; ++j) {
        const double v = theta[j] + t * w.dir[p + j];
        w.theta_c[j] = v < floor ? floor : v;
      }
      with_derivs = t == 1.0;
      // a full step that meets the stopping rule ends the solve (or a release step with
      // a pass of its own follows): its pass needs no A and G (a warm start from it
      // takes them from info_step)
      const bool last = with_derivs &&
                        stops(step_change(p, m, w.beta_c, beta, w.theta_c, theta), tol,
                              true, prev_change);
      if (last)
        score_pass(d, w, w.beta_c, w.theta_c, ctl.threads, nxt);
      else
        row_pass(d, w, w.beta_c, w.theta_c, with_derivs, ctl.threads, nxt);
      fc = penalized_value(nxt[L.f], kappa, penalty_product(d, w, w.theta_c, w.r_theta));
      if (std::isfinite(fc) && fc >= f - 1e-12 * std::fabs(f)) break;
      t = t / 2;
      if (t < 1e-10) break;
    }
    if (t < 1e-10) {
      if (release(d, w, ctl, kappa, beta, theta, &f, &cur, &nxt)) {
        prev_change = INFINITY;
        fresh = true;
        continue;
      }
      res.flags |= ENGINE_FLAG_STALLED;
      converged = true;
      break;
    }
    double change = step_change(p, m, w.beta_c, beta, w.theta_c, theta);
    for (int j = 0; j < p; ++j) beta[j] = w.beta_c[j];
    for (int j = 0; j < m; ++j) theta[j] = w.theta_c[j];
    f = fc;
    if (!with_derivs) {
      if (stops(change, tol, false, prev_change))
        score_pass(d, w, beta, theta, ctl.threads, nxt);
      else
        row_pass(d, w, beta, theta, true, ctl.threads, nxt);
    }
    double* sw = cur;
    cur = nxt;
    nxt = sw;
    penalty_product(d, w, theta, w.r_theta);
    for (int j = 0; j < p; ++j) w.grad_b[j] = cur[L.gb + j];
    theta_gradient(d, L, cur, kappa, w.r_theta, w.grad_t);
    // the rate estimate is only trusted after a full step: a shortened one says
    // nothing about the error left
    // a short step alone does not make a maximum: a coefficient near the floor may be
    // growing by factors in steps below the tolerance, or held against its gradient
    if (stops(change, tol, t == 1.0, prev_change)) {
      if (!release(d, w, ctl, kappa, beta, theta, &f, &cur, &nxt)) {
        converged = true;
        break;
      }
      change = INFINITY;
    }
    prev_change = change;
    fresh = true;
    if (ctl.poll_interrupt) ctl.poll_interrupt();
  }
  if (!converged) {
    res.flags |= ENGINE_FLAG_ITER_LIMIT;
    iter = ctl.newton_max_iter;
  }
  res.iter += iter;
  for (int j = 0; j < m; ++j) {
    res.grad_theta[j] = w.grad_t[j];
    res.risk_basis[j] = cur[L.a + j];
  }
  res.loglik = cur[L.f];
  // the pass at the estimate, for a warm start from it
  if (cur != w.info_cur) copy(L.size, cur, w.info_cur);
  for (int j = 0; j < p; ++j) w.cur_point[j] = beta[j];
  for (int j = 0; j < m; ++j) w.cur_point[p + j] = theta[j];
  w.cur_valid[0] = 1;
  return ENGINE_OK;
}
