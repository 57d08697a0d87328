// The fitting stages: model evaluation, the regression (Newton) step for beta, the
// multiplicative-iterative step for theta, and the loop that alternates them. They
// work on the raw views of ModelData and FitState only and call no R API.
#ifndef VELMORA_FIT_FIT_H
#define VELMORA_FIT_FIT_H

#include "host/model.h"

// What an evaluation recomputes: everything (start), only what depends on beta, or
// only what depends on theta (the stored exp(eta) is reused).
enum EvalVariant { EVAL_FULL, EVAL_BETA_CHANGED, EVAL_THETA_CHANGED };

// Brings the per-observation quantities up to date for the current beta and/or theta
// and returns Phi, also stored in ploglik[0].
double evaluate_model(const ModelData& md,
                      const FitControl& ctl,
                      FitState& st,
                      EvalVariant variant);

// Forms resid = delta - w and xw = X scaled row-wise by sqrt(w) from the current w.
void form_working_design(const ModelData& md, FitState& st);

// One Newton step for beta with theta fixed, followed by its line search.
void update_beta(const ModelData& md, const FitControl& ctl, FitState& st);

// One multiplicative-iterative step for theta with beta fixed, floored, followed by
// its line search.
void update_theta(const ModelData& md, const FitControl& ctl, FitState& st);

// The fit loop, the rescaling of theta by exp(-xbar'beta) and the status words.
void run_fit(const ModelData& md, const FitControl& ctl, FitState& st);

#endif  // VELMORA_FIT_FIT_H
