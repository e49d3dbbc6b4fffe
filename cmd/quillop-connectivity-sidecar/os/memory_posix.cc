#include "cmd/quillop-connectivity-sidecar/os/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace sidecar {

void tuneAllocator() {
#if defined(__GLIBC__)
  // By default every thread that allocates may get its own arena (8 per core), each keeping
  // freed memory resident; the session's threads allocate little. The mmap threshold is left
  // to adapt: fixing it low hands each 16 MiB body back to the system, and faulting it in
  // again made a large response about five times slower.
  (void)mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace sidecar
