// Load-time setup of the shared library. The one exported routine, coxph_tovar, is
// found by name (the NAMESPACE binds it with useDynLib), so no routine table is
// registered here.
#include "velmora.h"
#include <R_ext/Rdynload.h>

static_assert(sizeof(int) == 4, "counts and indices are 32-bit");

extern "C" attribute_visible void R_init_velmora(DllInfo* dll) {
  R_useDynamicSymbols(dll, TRUE);
}
