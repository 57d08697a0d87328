// OpenMP where the compiler provides it, one thread otherwise. Every parallel region
// of the engine names its thread count (num_threads) and calls neither R nor BLAS.
#ifndef VELMORA_ENGINE_THREADS_H
#define VELMORA_ENGINE_THREADS_H

#ifdef _OPENMP
#include <omp.h>
#endif

// The largest thread count this process allows (OMP_THREAD_LIMIT), at least 1.
inline int engine_thread_limit() {
#ifdef _OPENMP
  const int lim = omp_get_thread_limit();
  return lim > 0 ? lim : 1;
#else
  return 1;
#endif
}

// The threads of a region over `chunks` fixed chunks: the setting, at most one per
// chunk, at least 1.
inline int region_threads(int threads, int chunks) {
  const int nth = threads < chunks ? threads : chunks;
  return nth < 1 ? 1 : nth;
}

#endif  // VELMORA_ENGINE_THREADS_H
