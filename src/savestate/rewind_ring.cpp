// The keyed ring of rewind snapshots: a linear scan over at most 512 slots.
#include <cstdlib>
#include <new>

#include "savestate/rewind.h"

namespace {
// Stores owned blobs under unique keys in a fixed array of slots. A put replaces the same key,
// else takes a free slot from the cursor onward, else evicts the smallest key; used counts the
// occupied slots and decides between the last two.
constexpr uint32_t kDefaultSlots = 40, kMaxSlots = 512;

// Frees what the slot held, which is null for an empty one. The caller adjusts used and the
// cursor.
void place(RewindRing* ring, uint32_t i, uint32_t key, uint8_t* blob, uint64_t size) {
    RewindEntry& e = ring->slots[i];
    std::free(e.blob);
    e.occupied = 1;
    e.key = key;
    e.blob = blob;
    e.size = size;
}
}  // namespace

RewindRing* rewind_ring_new(uint32_t count) {
    if (count == 0) count = kDefaultSlots;
    if (count > kMaxSlots) count = kMaxSlots;
    RewindRing* ring = new (std::nothrow) RewindRing{};
    if (!ring) return nullptr;
    // Zeroed memory makes each slot unoccupied with a null blob, as place and rewind_ring_free
    // rely on.
    ring->slots = static_cast<RewindEntry*>(std::calloc(count, sizeof(RewindEntry)));
    if (!ring->slots) {
        delete ring;
        return nullptr;
    }
    ring->count = count;
    return ring;
}

void rewind_ring_free(RewindRing* ring) {
    if (!ring) return;
    for (uint32_t i = 0; i < ring->count; ++i) std::free(ring->slots[i].blob);
    std::free(ring->slots);
    delete ring;
}

int rewind_ring_put(RewindRing* ring, uint32_t key, uint8_t* blob, uint64_t size) {
    if (!ring || !blob || size == 0) return 0;
    for (uint32_t i = 0; i < ring->count; ++i)
        if (ring->slots[i].occupied && ring->slots[i].key == key) {
            place(ring, i, key, blob, size);
            return 1;
        }
    if (ring->used < ring->count) {
        for (uint32_t n = 0; n < ring->count; ++n) {
            // With 4 slots and the cursor at 3, the search goes 3, 0, 1, 2.
            const uint32_t i = (ring->cursor + n) % ring->count;
            if (ring->slots[i].occupied) continue;
            place(ring, i, key, blob, size);
            ++ring->used;
            ring->cursor = (i + 1) % ring->count;
            return 1;
        }
    }
    int64_t oldest = -1;
    for (uint32_t i = 0; i < ring->count; ++i)
        if (ring->slots[i].occupied && (oldest < 0 || ring->slots[i].key <= ring->slots[oldest].key)) oldest = i;
    if (oldest < 0) {
        // The arguments were accepted, so the blob is the ring's to free even though no slot was
        // found.
        std::free(blob);
        return 0;
    }
    place(ring, uint32_t(oldest), key, blob, size);
    ring->cursor = (uint32_t(oldest) + 1) % ring->count;
    return 1;
}

// The returned pointer stays the ring's and dies when its entry is replaced, evicted or dropped.
const uint8_t* rewind_ring_find(const RewindRing* ring, uint32_t key, uint64_t* size) {
    if (size) *size = 0;
    if (!ring) return nullptr;
    for (uint32_t i = 0; i < ring->count; ++i) {
        const RewindEntry& e = ring->slots[i];
        if (!e.occupied || e.key != key) continue;
        if (size) *size = e.size;
        return e.blob;
    }
    return nullptr;
}

uint32_t rewind_ring_drop_after(RewindRing* ring, uint32_t key) {
    if (!ring) return 0;
    uint32_t dropped = 0;
    for (uint32_t i = 0; i < ring->count; ++i) {
        RewindEntry& e = ring->slots[i];
        if (!e.occupied || e.key <= key) continue;
        std::free(e.blob);
        // Also nulls the blob pointer, so a later place or free does not release it twice.
        e = RewindEntry{};
        --ring->used;
        ++dropped;
    }
    return dropped;
}

uint64_t rewind_ring_bytes(const RewindRing* ring) {
    uint64_t n = 0;
    if (ring)
        for (uint32_t i = 0; i < ring->count; ++i) n += ring->slots[i].occupied ? ring->slots[i].size : 0;
    return n;
}
