#include "platform/heap.h"

#include <malloc.h>

namespace {
// Freed memory at the top of a heap stays mapped up to this much; the
// per-thread heaps are at most 64 MiB each, so none of them shrinks.
constexpr int kTrimThresholdBytes = 256 << 20;
// Blocks below this come from the heap and are reused once freed; larger
// ones are mapped and unmapped one by one. glibc moves this bound by itself
// until the trim threshold is set, so it is set here too. Larger bounds
// make the per-thread heaps spill into extra heaps that are unmapped again
// when they empty.
constexpr int kMapThresholdBytes = 16 << 20;
}  // namespace

void platform_keep_freed_heap() {
    mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
    mallopt(M_MMAP_THRESHOLD, kMapThresholdBytes);
}
