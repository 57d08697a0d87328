// The post-fit matrices: information matrices of (beta, theta) and cross-products of
// per-observation scores. Both stages allocate their results from R and protect them;
// each says how many protections it adds to *nprot.
#ifndef VELMORA_POSTFIT_POSTFIT_H
#define VELMORA_POSTFIT_POSTFIT_H

#include "velmora.h"
#include "host/model.h"

// Forms "H", "M2" and, in hess_beta, "HessianBeta". Adds 4 protections.
void information_matrices(const ModelData& md,
                          const FitControl& ctl,
                          FitState& st,
                          SEXP* h_out,
                          SEXP* m2_out,
                          int* nprot);

// Forms "Q" and "M1" (over psi_work and xw, see score_matrices.cpp). Adds 2
// protections.
void score_matrices(const ModelData& md,
                    const FitControl& ctl,
                    FitState& st,
                    SEXP* q_out,
                    SEXP* m1_out,
                    int* nprot);

#endif  // VELMORA_POSTFIT_POSTFIT_H
