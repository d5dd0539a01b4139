#pragma once

namespace kavro {

// Buffers of a part's size (8 MiB) are allocated and freed again and again: the hash pass's,
// each upload run's and each download's. glibc's defaults give blocks that large back to the
// kernel on free, so each one page-faults and zero-fills anew.
// Keeping them in the heap costs a few tens of MiB that stay resident. Call once, first thing
// in a program that sends; a no-op where the C library is not glibc.
void keepPartBuffersInHeap();

}  // namespace kavro
