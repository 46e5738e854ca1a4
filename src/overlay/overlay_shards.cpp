// The data-shard recorder: during a recording, which RAM and scratchpad
// bytes are read before being written (with the values they had then),
// which are written and which pages were touched; device accesses, DMA,
// thread switches and a byte budget poison the recording. Nothing in this
// system starts a recording, so the hooks return at once in a normal run.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/memory.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/services/overlay_hooks.h"

namespace {

// Turns a recording into per-byte marks over one flat space, 2 MiB of RAM followed by 1 KiB of
// scratchpad. overlay_shard_recording_set sizes and zeroes the marks; after that the read and
// write hooks translate addresses through map, set marks, list touched pages and spend the budget.
// All of this state sits in the single g, which has no lock. Once poisoned, the hooks return early
// until the next start, while the marks made so far stay readable through overlay_shard_byte.
constexpr uint32_t kSpace = 0x200400;  // RAM then the scratchpad
constexpr uint32_t kBudget = 0x400000;

enum Cause { kMmio, kDma, kThread, kBudgetCause, kStale, kCauses };

struct Shards {
    uint32_t enabled = 0;
    uint32_t recording = 0;
    uint32_t poisoned = 0;
    uint32_t key = 0, last_poison_key = 0;
    std::vector<uint8_t> read_mark, written_mark, saved;
    std::vector<uint8_t> page_touched;
    std::vector<uint32_t> pages;
    uint64_t budget = 0;
    uint64_t enters = 0, replays = 0, armed = 0, ok = 0, poisoned_count = 0, verify_fail = 0, bytes_replayed = 0,
             cycles_credited = 0;
    uint32_t shards = 0, last_key = 0;
    uint32_t cause[kCauses]{};
    std::string dir;
};

Shards g;

// Only the first cause in a recording counts, so the cause counters add up to poisoned_count.
void poison(Cause c) {
    if (!g.recording || g.poisoned) return;
    ++g.poisoned_count;
    ++g.cause[c];
    g.poisoned = 1;
    g.last_poison_key = g.key;
}

// Offset in the recorded space; -1 ignored, -2 a device access.
int64_t map(uint32_t address) {
    // Dropping the top three bits folds the address segments together: 0x80012345 and 0xA0012345
    // both give 0x12345.
    const uint32_t p = address & 0x1FFFFFFFu;
    // RAM repeats every 2 MiB below 8 MiB, so 0x00212345 also lands on 0x12345.
    if (p < 0x800000) return address & 0x1FFFFF;
    // The scratchpad follows RAM directly: 0x1F800010 becomes 0x200010.
    if (p >= 0x1F800000 && p <= 0x1F8003FF) return p - 0x1F600000;
    if (p >= 0x1FC00000) return -1;
    return -2;
}

void touch(uint32_t offset) {
    const uint32_t page = offset >> 12;
    // The flag keeps a page from being listed twice; the list stays in order of first touch.
    if (!g.page_touched[page]) {
        g.page_touched[page] = 1;
        g.pages.push_back(page);
    }
}

uint8_t current_byte(uint32_t offset) {
    return offset < 0x200000 ? mem_ram()[offset] : mem_scratchpad()[(offset - 0x200000) & 0x3FF];
}

}  // namespace

void overlay_shard_note_read_run(uint32_t address, uint32_t width) {
    if (!g.recording || g.poisoned) return;
    const int64_t m = map(address);
    if (m == -1) return;
    if (m == -2) return poison(kMmio);
    for (uint32_t i = 0; i < width; ++i) {
        const uint32_t o = static_cast<uint32_t>(m) + i;
        if (o >= kSpace) break;
        // A byte the recording already wrote is its own output, not an input, and one already read
        // must keep its first value.
        if (g.written_mark[o] || g.read_mark[o]) continue;
        g.read_mark[o] = 1;
        // Memory is sampled at this moment, so the hook must run before a later write changes the
        // byte.
        g.saved[o] = current_byte(o);
        touch(o);
        // The budget counts new marks, not accesses; repeated reads of one byte cost a single
        // unit.
        if (++g.budget > kBudget) return poison(kBudgetCause);
    }
}

void overlay_shard_note_write_run(uint32_t address, uint32_t width) {
    if (!g.recording || g.poisoned || width == 0) return;
    const int64_t m = map(address);
    if (m == -1) return;
    if (m == -2) return poison(kMmio);
    for (uint32_t i = 0; i < width; ++i) {
        const uint32_t o = static_cast<uint32_t>(m) + i;
        if (o >= kSpace) break;
        // An earlier read mark does not stop this, so a byte read and then written carries both
        // marks and costs two units.
        if (g.written_mark[o]) continue;
        g.written_mark[o] = 1;
        touch(o);
        if (++g.budget > kBudget) return poison(kBudgetCause);
    }
}

void overlay_shard_poison_dma_run() { poison(kDma); }
void overlay_shard_poison_thread_run() { poison(kThread); }
void overlay_shard_set_enabled(uint32_t flag) { g.enabled = flag; }

void overlay_shard_recording_set(int on, uint32_t key) {
    g.recording = on ? 1 : 0;
    overlay_shard_recording = g.recording;
    // Stopping leaves marks, values and pages in place for inspection; only a start or a reset
    // clears them.
    if (!on) return;
    g.poisoned = 0;
    g.key = key;
    g.budget = 0;
    g.read_mark.assign(kSpace, 0);
    g.written_mark.assign(kSpace, 0);
    g.saved.assign(kSpace, 0);
    // Rounds up to 513 pages: 512 for RAM, and page 512 for the scratchpad.
    g.page_touched.assign((kSpace + 4095) / 4096, 0);
    g.pages.clear();
}

// Writes the members without enclosing braces, which the caller has to supply.
size_t overlay_shard_stats_json(char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    const int n = std::snprintf(
        buffer, size,
        "\"enabled\":%d,\"enters\":%llu,\"replays\":%llu,\"captures_armed\":%llu,\"captures_ok\":%llu,"
        "\"captures_poisoned\":%llu,\"verify_fail\":%llu,\"shards\":%u,\"bytes_replayed\":%llu,\"cyc_credited\":%llu,"
        "\"recording\":%d,\"last_key\":\"0x%08X\",\"last_poison_key\":\"0x%08X\",\"poison_mmio\":%u,\"poison_dma\":%u,"
        "\"poison_thread\":%u,\"poison_budget\":%u,\"poison_stale\":%u",
        static_cast<int>(g.enabled), static_cast<unsigned long long>(g.enters),
        static_cast<unsigned long long>(g.replays), static_cast<unsigned long long>(g.armed),
        static_cast<unsigned long long>(g.ok), static_cast<unsigned long long>(g.poisoned_count),
        static_cast<unsigned long long>(g.verify_fail), g.shards, static_cast<unsigned long long>(g.bytes_replayed),
        static_cast<unsigned long long>(g.cycles_credited), static_cast<int>(g.recording), g.last_key,
        g.last_poison_key, g.cause[kMmio], g.cause[kDma], g.cause[kThread], g.cause[kBudgetCause], g.cause[kStale]);
    if (n < 0) return 0;
    // snprintf returns the length it wanted, so truncated text is clamped: a 64-byte buffer
    // reports at most 63.
    return std::min(size - 1, static_cast<size_t>(n));
}

void overlay_shard_set_dir(const char* root, const char* game_id) {
    if (!root || !*root || !game_id || !*game_id) return;
    char b[1024];
    std::snprintf(b, sizeof b, "%s/%s/datashards", root, game_id);
    g.dir = b;
}

const char* overlay_shard_dir() { return g.dir.c_str(); }

void overlay_shard_reset() {
    // This flag lives outside g, so replacing g alone would leave it set.
    overlay_shard_recording = 0;
    g = Shards{};
}

// Test access to the marks (read-first value, written mark).
int overlay_shard_byte(uint32_t offset, uint8_t* saved) {
    // The marks are empty until a first start and after a reset, so indexing them then would run
    // out of bounds.
    if (offset >= kSpace || g.read_mark.empty()) return 0;
    if (saved) *saved = g.saved[offset];
    return (g.read_mark[offset] ? 1 : 0) | (g.written_mark[offset] ? 2 : 0);
}
size_t overlay_shard_pages_touched() { return g.pages.size(); }
