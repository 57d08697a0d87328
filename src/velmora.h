// First include of every translation unit of the module: fixes the order of the R
// headers so that the Fortran string-length convention and the unprefixed API names
// are settled before anything else is read.
#ifndef VELMORA_H
#define VELMORA_H

// Rconfig.h is read once: USE_FC_LEN_T must be defined before the first R header, or
// FCONE silently stays empty and the hidden string lengths of BLAS/LAPACK go missing.
#ifndef USE_FC_LEN_T
#define USE_FC_LEN_T
#endif
#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Visibility.h>

#endif  // VELMORA_H
