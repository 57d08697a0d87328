// Load-time setup of the shared library: registers the routines called through .Call,
// each with its number of arguments, so that R refuses a call with a wrong count
// before the routine runs. Lookup by name stays on (R_useDynamicSymbols(dll, TRUE)):
// the exported symbols keep working for .Call("coxph_tovar", ..., PACKAGE = "velmora")
// and for the NAMESPACE binding.
#include "velmora.h"
#include <R_ext/Rdynload.h>

static_assert(sizeof(int) == 4, "counts and indices are 32-bit");

extern "C" SEXP coxph_tovar(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                            SEXP, SEXP, SEXP);
extern "C" SEXP mspline_values(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP mspline_strata_values(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP penalty_values(SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP centred_design(SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP column_ranges(SEXP);
extern "C" SEXP index_sums(SEXP, SEXP, SEXP);
extern "C" SEXP weibull_profile(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP block_eigenvalues(SEXP);
extern "C" SEXP block_basis(SEXP, SEXP, SEXP);
extern "C" SEXP fitted_rows(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP velmora_engine(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                               SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);

// One line per routine: its name, its address, its number of arguments. The address
// passes through void (*)(void), the generic function pointer type, so that the
// conversion to DL_FUNC is not flagged as a cast between incompatible function types.
#define CALL_ENTRY(name, nargs) \
  {#name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&name)), nargs}

static const R_CallMethodDef call_routines[] = {
    CALL_ENTRY(coxph_tovar, 13),
    CALL_ENTRY(mspline_values, 6),
    CALL_ENTRY(mspline_strata_values, 8),
    CALL_ENTRY(penalty_values, 5),
    CALL_ENTRY(centred_design, 4),
    CALL_ENTRY(column_ranges, 1),
    CALL_ENTRY(index_sums, 3),
    CALL_ENTRY(weibull_profile, 7),
    CALL_ENTRY(block_eigenvalues, 1),
    CALL_ENTRY(block_basis, 3),
    CALL_ENTRY(fitted_rows, 8),
    CALL_ENTRY(velmora_engine, 16),
    {NULL, NULL, 0}};

extern "C" attribute_visible void R_init_velmora(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, TRUE);
}
