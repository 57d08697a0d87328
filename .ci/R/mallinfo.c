/* Bytes the C allocator has handed out and not yet taken back (glibc mallinfo2), for
   the stability stage: unlike the resident size, it grows with every leaked block even
   while the allocator still has free pages to carve it from. */
#include <malloc.h>
#include <Rinternals.h>

SEXP ci_malloc_in_use(void) {
  struct mallinfo2 mi = mallinfo2();
  return Rf_ScalarReal((double)mi.uordblks + (double)mi.hblkhd);
}
