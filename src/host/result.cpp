// build_result: the named result list
//   list(coef = list(Beta, Theta), iter, ploglik, flag,
//        matrices = list(M1, M2, Q, H, HessianBeta)).
// The lists hold the very objects the fit worked on; nothing is copied. Every list and
// names vector is protected as soon as it is made (6 protections); the name strings
// go straight into their protected names vector.
#include "velmora.h"

#include "host/host.h"

// A list of len elements with the given names; adds 2 protections.
static SEXP named_list(int len, const char* const* names, int* nprot) {
  SEXP list = PROTECT(Rf_allocVector(VECSXP, len));
  ++*nprot;
  SEXP nms = PROTECT(Rf_allocVector(STRSXP, len));
  ++*nprot;
  for (int k = 0; k < len; ++k) SET_STRING_ELT(nms, k, Rf_mkChar(names[k]));
  Rf_setAttrib(list, R_NamesSymbol, nms);
  return list;
}

SEXP build_result(const ResultObjects& obj, int* nprot) {
  static const char* const coef_names[] = {"Beta", "Theta"};
  static const char* const matrix_names[] = {"M1", "M2", "Q", "H", "HessianBeta"};
  static const char* const top_names[] = {"coef", "iter", "ploglik", "flag", "matrices"};

  SEXP coef = named_list(2, coef_names, nprot);
  SET_VECTOR_ELT(coef, 0, obj.beta);
  SET_VECTOR_ELT(coef, 1, obj.theta);

  SEXP matrices = named_list(5, matrix_names, nprot);
  SET_VECTOR_ELT(matrices, 0, obj.m1);
  SET_VECTOR_ELT(matrices, 1, obj.m2);
  SET_VECTOR_ELT(matrices, 2, obj.q);
  SET_VECTOR_ELT(matrices, 3, obj.h);
  SET_VECTOR_ELT(matrices, 4, obj.hess_beta);

  SEXP result = named_list(5, top_names, nprot);
  SET_VECTOR_ELT(result, 0, coef);
  SET_VECTOR_ELT(result, 1, obj.iter);
  SET_VECTOR_ELT(result, 2, obj.ploglik);
  SET_VECTOR_ELT(result, 3, obj.flag);
  SET_VECTOR_ELT(result, 4, matrices);
  return result;
}
