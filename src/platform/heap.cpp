#include "platform/heap.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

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
constexpr size_t kHugePage = size_t(2) << 20;
}  // namespace

void platform_keep_freed_heap() {
    mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
    mallopt(M_MMAP_THRESHOLD, kMapThresholdBytes);
}

void* platform_ring_alloc(size_t bytes) {
    if (bytes == 0 || bytes > SIZE_MAX - kHugePage) return nullptr;
    const size_t length = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    // One huge page more than needed, so that an aligned start exists; the
    // ends outside it go back at once.
    const size_t mapped = length + kHugePage;
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const uintptr_t base = reinterpret_cast<uintptr_t>(p);
    const uintptr_t start = (base + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    if (start > base) munmap(p, start - base);
    const uintptr_t end = base + mapped;
    if (end > start + length) munmap(reinterpret_cast<void*>(start + length), end - (start + length));
    void* ring = reinterpret_cast<void*>(start);
    madvise(ring, length, MADV_HUGEPAGE);  // a hint; without huge pages nothing changes
    return ring;
}
