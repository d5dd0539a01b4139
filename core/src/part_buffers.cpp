#include "part_buffers.h"

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kavro {

void keepPartBuffersInHeap() {
#ifdef __GLIBC__
  // Fixed values also end glibc's own adjustment of these thresholds. 32 MiB is the
  // largest mmap threshold it accepts; trimming waits until far more than the four
  // workers' parts lies free.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
#endif
}

}  // namespace kavro
