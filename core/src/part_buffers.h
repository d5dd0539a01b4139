#pragma once

namespace kavro {

// A send allocates and frees two buffers of a part's size (8 MiB) for every part. glibc's
// defaults give blocks that large back to the kernel on free, so every part page-faults and
// zero-fills its buffers anew: about half the CPU time of a whole send. Keeping them in the
// heap costs a few tens of MiB that stay resident. Call once, first thing in a program that
// sends; a no-op where the C library is not glibc.
void keepPartBuffersInHeap();

}  // namespace kavro
