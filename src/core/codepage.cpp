/*
 * Decides whether the bytes now in guest RAM still match the code that native functions stand for.
 * Store hooks mark 4 KiB pages as dirty and count stores that differ from a reference copy of the
 * boot executable's text. The checks read those marks and, where marks alone don't settle it,
 * compare RAM with that copy, or with the ROM for kernel labels. Positive results are remembered
 * and dropped through an epoch, page counters or a reset of the verdict bytes. The reference copy
 * has to be registered before region checks can succeed, and the kernel window is filled in by the
 * first blessing query.
 */
#include "core/codepage.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "core/memory.h"
#include "host/services/hash.h"
#include "overlay/services/overlay_capture.h"
#include "overlay/services/overlay_hooks.h"
#include "platform/env.h"
#include "platform/file_read.h"


namespace {

// Size of the verdict array. A module with more labels turns blessing off, so a label row found by
// the search can always index the array.
constexpr uint32_t kMaxKernelLabels = 4096;

// The bitmaps hold one bit per 4 KiB page, 32 pages to a word.
struct CodePageState {
    uint32_t dirty[kPageWords];
    uint32_t generation;
    // Owned reference copy of the text, covering physical addresses from image_start up to but not
    // including image_end.
    std::unique_ptr<uint8_t[]> image;
    uint32_t image_start, image_end;
    // Pages that took a CPU store unlike the image. The bit stays set even if the old bytes are
    // written back, so it asks for a compare and proves no difference.
    uint32_t written_differs[kPageWords];
    // Pages where a compare failed. They are refused without another compare until a patch, a
    // restore, a new image or a reset clears the bit.
    uint32_t mismatch[kPageWords];
    uint32_t mismatch_pages;
    uint64_t refusals;
    uint64_t mismatch_count;
    MemMismatchRecord last_mismatch;
    // At or above this address code goes to the interpreter whatever its dirty bit says; so does
    // the gap from 0x10000 up to image_low.
    uint32_t overlay_floor = 0x98000;
    uint32_t image_low = 0x10000;
    int bless_switch = -1;  // -1 not read yet
    uint32_t kwin_start, kwin_len, kwin_rom;
    // One verdict per label row: 0 = not compared yet, 1 = equal to the ROM, 2 = different.
    uint8_t bless[kMaxKernelLabels];
    uint64_t bless_positive, bless_compares, bless_differs, bless_invalidations;
    uint32_t watched[kPageWords];
    // Stores seen per page while it is watched; a RAM restore adds one to every page.
    uint32_t page_writes[kPageCount];
};

CodePageState g_cp;
MemDiscReader g_disc{};

// Cached positive verdicts of mem_verify_regions. RAM that once equalled the
// image stays equal until a store writes bytes the image does not hold there
// (counted per page), or the image, a restore or a reset changes the ground
// (the epoch). A verdict covers a short span of pages; its check sums their
// counters, which only grow, so an unchanged sum means no such store.
// The cache serves only an image armed through the guard at start-up, where
// every write reaches RAM through the bus, a DMA mark or a restore; an image
// handed over directly is compared on every check.
constexpr uint32_t kVerdictSlots = 1024;
// A wider span is compared on every check. First page 0x10 and last page 0x1F make 16 pages and
// are still cached; last page 0x20 is not.
constexpr uint32_t kVerdictMaxPages = 16;
struct VerdictSlot {
    const CodeRegion* regions;
    uint32_t count, from;
    uint32_t epoch;  // 0 = empty
    uint32_t first_page, pages;
    uint32_t page_sum;
    uint32_t seen_total;  // g_differs_total when the sum last matched
};
VerdictSlot g_verdicts[kVerdictSlots];
uint32_t g_verdict_epoch = 1;
bool g_verdicts_trusted = false;
uint32_t g_page_differs[kPageCount];  // stores that wrote bytes unlike the image
// Every count above summed: while it stands no page sum can have moved.
uint32_t g_differs_total = 0;

// Raising the epoch empties every slot without touching the table. When the epoch wraps to 0, the
// value that marks an empty slot, the table is zeroed so that old epochs cannot match again.
void drop_region_verdicts() {
    if (++g_verdict_epoch == 0) {
        std::memset(g_verdicts, 0, sizeof g_verdicts);
        g_verdict_epoch = 1;
    }
}

uint32_t page_sum(uint32_t first, uint32_t pages) {
    uint32_t sum = 0;
    for (uint32_t p = first; p < first + pages; ++p) sum += g_page_differs[p];
    return sum;
}

// Direct-mapped, so different keys can share a slot and the caller must compare the whole key. For
// one region list, from values 0x80010000 and 0x80010004 land in neighbouring slots.
VerdictSlot& verdict_slot(const CodeRegion* regions, uint32_t from) {
    const uintptr_t r = reinterpret_cast<uintptr_t>(regions);
    return g_verdicts[(uint32_t(r >> 3) ^ (from >> 2)) & (kVerdictSlots - 1)];
}

// The dirty bits changed: a new code-page generation, and the dispatcher's
// remembered decisions, which read those bits, start afresh.
void dirty_bits_changed() {
    ++g_cp.generation;
    dispatch_outcomes_invalidate();
}

// Page 37 is bit 5 of word 1.
inline bool bit(const uint32_t* bm, uint32_t page) { return (bm[page >> 5] >> (page & 31)) & 1; }
inline void set_bit(uint32_t* bm, uint32_t page) { bm[page >> 5] |= 1u << (page & 31); }
inline void clear_bit(uint32_t* bm, uint32_t page) { bm[page >> 5] &= ~(1u << (page & 31)); }

EnvFlag g_bless_env{"PSX_KERNEL_BLESS", EnvBool::OffIfZero};

// Only the change from clean to dirty starts a new generation, so repeated stores to a dirty page
// do not keep throwing away the dispatcher's decisions.
void set_dirty(uint32_t page) {
    if (!bit(g_cp.dirty, page)) {
        set_bit(g_cp.dirty, page);
        dirty_bits_changed();
    }
}

// Settles the switch once and fills the kernel window on the way; later calls return the stored
// answer until mem_codepage_reset puts it back to -1. The window fields mean nothing before this
// has run.
bool bless_on() {
    if (g_cp.bless_switch >= 0) return g_cp.bless_switch == 1;
    int on = g_bless_env.get() ? 1 : 0;
    uint64_t count = 0;
    dispatch_kernel_labels(&count);
    if (count > kMaxKernelLabels) on = 0;
    const CompiledModuleInfo* info = dispatch_module_info();
    if (info) {
        g_cp.kwin_start = info->kernel_ram_start;
        g_cp.kwin_len = info->kernel_ram_end - info->kernel_ram_start;
        g_cp.kwin_rom = info->kernel_rom_offset;
        if (info->kernel_ram_start == info->kernel_ram_end) on = 0;
        // Added in 64 bits so the sum cannot wrap. A window past the ROM's end would make the
        // compare in mem_kernel_blessed read beyond it.
        if (uint64_t(g_cp.kwin_rom) + g_cp.kwin_len > kRomSize) {
            std::fprintf(stderr, "FATAL: psx_bios_image kbless window [0x%X,+0x%X) exceeds the %u-byte ROM\n",
                         g_cp.kwin_rom, g_cp.kwin_len, unsigned(kRomSize));
            std::exit(1);
        }
    } else {
        g_cp.kwin_start = g_cp.kwin_len = g_cp.kwin_rom = 0;
        on = 0;
    }
    g_cp.bless_switch = on;
    dispatch_outcomes_invalidate();
    return on == 1;
}

// One unsigned compare tests both bounds: an address below the start wraps to a huge value and
// fails. A window of length zero contains nothing.
bool in_kernel_window(uint32_t a) { return a - g_cp.kwin_start < g_cp.kwin_len; }

// Negative verdicts are reset as well, so a label that once differed is compared again on its next
// query.
void drop_all_verdicts() {
    uint64_t count = 0;
    dispatch_kernel_labels(&count);
    count = std::min<uint64_t>(count, kMaxKernelLabels);
    for (uint64_t i = 0; i < count; ++i) {
        if (g_cp.bless[i]) {
            g_cp.bless[i] = 0;
            ++g_cp.bless_invalidations;
        }
    }
    dispatch_outcomes_invalidate();
}

// Leaves the per-page store counters alone, since cached sums rely on them only growing; the
// callers drop the region verdicts themselves.
void clear_image_stats() {
    std::memset(g_cp.written_differs, 0, sizeof g_cp.written_differs);
    std::memset(g_cp.mismatch, 0, sizeof g_cp.mismatch);
    g_cp.mismatch_pages = 0;
    g_cp.refusals = 0;
    g_cp.mismatch_count = 0;
    g_cp.last_mismatch = {};
}

}  // namespace

// Keeps the registered image and its bounds. The blessing switch goes back to unread, so the next
// blessing query reads the module's window again.
void mem_codepage_reset() {
    std::memset(g_cp.dirty, 0, sizeof g_cp.dirty);
    std::memset(g_cp.written_differs, 0, sizeof g_cp.written_differs);
    std::memset(g_cp.mismatch, 0, sizeof g_cp.mismatch);
    g_cp.mismatch_pages = 0;
    std::memset(g_cp.watched, 0, sizeof g_cp.watched);
    std::memset(g_cp.page_writes, 0, sizeof g_cp.page_writes);
    overlay_evidence_clear();
    g_cp.kwin_start = g_cp.kwin_len = g_cp.kwin_rom = 0;
    std::memset(g_cp.bless, 0, sizeof g_cp.bless);
    dirty_bits_changed();
    g_cp.bless_switch = -1;
    drop_region_verdicts();
}

// ---- Checks ----

int mem_needs_interp(uint32_t a) {
    static const bool force = EnvFlag{"PSX_FORCE_INTERP", EnvBool::Truthy}.get();
    static const bool shellwin = EnvFlag{"PSX_SHELLWIN_INTERP", EnvBool::Truthy}.get();
    // Anything past the 2 MiB of RAM leaves here, before the force switches. An unmasked
    // 0x80010000 would leave here too, so callers must strip the segment bits.
    if (a > 0x1FFFFFu) return 0;
    if (force && a >= 0x10000u) return 1;
    if (shellwin && a >= 0x30000u && a <= 0x5AFFFu) return 1;
    // With the default bounds, 0x9000 and 0x12000 are decided by their dirty bits, while 0x98000
    // falls through to the interpreter. With image_low raised to 0x20000, 0x12000 falls through as
    // well.
    if (a < g_cp.overlay_floor && (a < 0x10000u || a >= g_cp.image_low))
        return bit(g_cp.dirty, a >> 12) ? 1 : 0;
    return 1;
}

// Outside the image the dirty rules alone decide. Inside it, a known mismatch refuses, a page
// without marks passes, and anything else is compared with the image from the address onward.
int mem_static_code_intact(uint32_t a) {
    if (!g_cp.image || a < g_cp.image_start || a >= g_cp.image_end) return !mem_needs_interp(a);
    uint32_t page = a >> 12;
    if (bit(g_cp.mismatch, page)) {
        ++g_cp.refusals;
        return 0;
    }
    if (!bit(g_cp.written_differs, page) && !mem_needs_interp(a)) return 1;
    // Looks at no more than 256 bytes ahead and stops at the image's end: with 0x40 bytes left,
    // 0x40 are compared. A pass leaves the marks set, so the next call compares again.
    uint32_t n = std::min<uint32_t>(256, g_cp.image_end - a);
    if (std::memcmp(g_mem.ram + a, g_cp.image.get() + (a - g_cp.image_start), n) == 0) return 1;
    set_bit(g_cp.mismatch, page);
    ++g_cp.mismatch_pages;
    ++g_cp.refusals;
    return 0;
}

// Returns 1 only when every region lies inside the image and all bytes at or above from equal it.
// Without an image the answer is 0.
int mem_verify_regions(const CodeRegion* regions, uint32_t count, uint32_t from) {
    if (!g_cp.image || !regions || count == 0) return 0;
    VerdictSlot& cached = verdict_slot(regions, from);
    if (g_verdicts_trusted && cached.epoch == g_verdict_epoch && cached.regions == regions && cached.count == count &&
        cached.from == from) {
        // The quick test: if the grand total has not moved, no page counter has, and the span need
        // not be summed.
        if (cached.seen_total == g_differs_total) {
#ifndef NDEBUG
            if (page_sum(cached.first_page, cached.pages) != cached.page_sum) {
                std::fprintf(stderr, "code pages: a store unlike the image went uncounted\n");
                std::abort();
            }
#endif
            return 1;
        }
        // The total moved, but perhaps through stores to other pages. If this span's own sum
        // stands, the verdict holds, and the new total is noted so the next check takes the quick
        // path.
        if (page_sum(cached.first_page, cached.pages) == cached.page_sum) {
            cached.seen_total = g_differs_total;
            return 1;
        }
    }
    // Strips the segment bits, so 0x80012340 and 0x00012340 compare alike.
    uint32_t f = from & 0x1FFFFFFFu;
    bool compared = false;
    uint32_t first_page = ~0u, last_page = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t p = regions[i].start & 0x1FFFFFFFu;
        uint32_t len = regions[i].length;
        // The length is tested by subtraction from image_end, after p is known to lie below it, so
        // a huge length cannot wrap around. This applies to regions wholly below from as well.
        if (len == 0 || p < g_cp.image_start || p >= g_cp.image_end || g_cp.image_end - p < len) {
            ++g_cp.refusals;
            return 0;
        }
        uint64_t end = uint64_t(p) + len;
        if (f >= end) continue;
        // Only the part from the entry address on is compared. A region at 0x12000 of length 0x100
        // entered at 0x12040 compares 0xC0 bytes.
        uint32_t s = std::max(p, f);
        const uint8_t* ram = g_mem.ram + s;
        const uint8_t* img = g_cp.image.get() + (s - g_cp.image_start);
        uint32_t n = uint32_t(end - s);
        compared = true;
        first_page = std::min(first_page, s >> 12);
        last_page = std::max(last_page, uint32_t((end - 1) >> 12));
        if (std::memcmp(ram, img, n) != 0) {
            // The scan needs no bound, because memcmp has just found a difference within n bytes.
            uint32_t k = 0;
            while (ram[k] == img[k]) ++k;
            ++g_cp.mismatch_count;
            g_cp.last_mismatch = {s, n, s + k, ram[k], img[k]};
            ++g_cp.refusals;
            return 0;
        }
    }
    // Each region ended at or below from, so nothing was proved, and that counts as a refusal.
    if (!compared) {
        ++g_cp.refusals;
        return 0;
    }
    // Only positive results are stored; a failed check is compared afresh each time. An entry
    // stored while the cache is not in use can't be picked up later, because arming the guard
    // raises the epoch first.
    if (last_page - first_page < kVerdictMaxPages) {
        const uint32_t pages = last_page - first_page + 1;
        cached = {regions, count, from, g_verdict_epoch, first_page, pages, page_sum(first_page, pages),
                  g_differs_total};
    }
    return 1;
}

// Epoch in the high half, store total in the low half: epoch 3 with total 7 gives 0x300000007. The
// epoch is never 0, so 0 can mean that no stamp is available and verdicts must not be held on to.
uint64_t mem_verify_stamp() {
    return g_verdicts_trusted ? uint64_t(g_verdict_epoch) << 32 | g_differs_total : 0;
}

int mem_verify_regions_all(const CodeRegion* regions, uint32_t count) {
    return mem_verify_regions(regions, count, 0);
}

namespace {

// The label row of each kernel key, found once per module: a direct-mapped
// cache in front of the search (kNoLabel = the key has none).
constexpr uint32_t kLabelSlots = 2048;
constexpr uint64_t kNoLabel = ~uint64_t(0);
// The valid flag tells an empty slot from a cached key of 0.
struct LabelSlot {
    uint32_t key;
    bool valid;
    uint64_t index;
};
LabelSlot g_label_cache[kLabelSlots];
const KernelLabel* g_label_cache_of = nullptr;
uint64_t g_label_cache_count = 0;

// The keys must be sorted in ascending order. A different table pointer or count is taken as a new
// module and empties the cache.
uint64_t label_index(const KernelLabel* labels, uint64_t count, uint32_t key) {
    if (labels != g_label_cache_of || count != g_label_cache_count) {
        std::memset(g_label_cache, 0, sizeof g_label_cache);
        g_label_cache_of = labels;
        g_label_cache_count = count;
    }
    // Keys 0x2000 bytes apart share a slot, and the later one replaces the earlier.
    LabelSlot& slot = g_label_cache[(key >> 2) & (kLabelSlots - 1)];
    if (slot.valid && slot.key == key) return slot.index;
    // Lower bound over the sorted keys; safe for any count.
    uint64_t lo = 0, hi = count;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (labels[mid].key < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    // A miss is remembered too, so a key without a label is not searched for again while it keeps
    // its slot.
    const uint64_t index = (lo >= count || labels[lo].key != key) ? kNoLabel : lo;
    slot = {key, true, index};
    return index;
}

// The label row of a key that blessing applies to, or kNoLabel.
uint64_t bless_label(uint32_t key, const KernelLabel** labels_out) {
    // This has to come before the window test below, because it fills in the window.
    bool on = bless_on();
    uint64_t count = 0;
    const KernelLabel* labels = dispatch_kernel_labels(&count);
    *labels_out = labels;
    if (!on || !in_kernel_window(key) || !labels || count == 0) return kNoLabel;
    return label_index(labels, count, key);
}
}  // namespace

// Answers from the stored verdict without touching RAM: 1 = blessed, 0 = refused or not a label
// blessing applies to, -1 = not compared yet, which mem_kernel_blessed can settle.
int mem_kernel_bless_settled(uint32_t key) {
    const KernelLabel* labels = nullptr;
    const uint64_t lo = bless_label(key, &labels);
    if (lo == kNoLabel) return 0;
    return g_cp.bless[lo] == 0 ? -1 : g_cp.bless[lo] == 1 ? 1 : 0;
}

void mem_kernel_bless_count_positive() { ++g_cp.bless_positive; }

// The first query for a label compares its RAM with the ROM. Later ones use the stored verdict
// until a write or a restore resets it.
int mem_kernel_blessed(uint32_t key) {
    const KernelLabel* labels = nullptr;
    const uint64_t lo = bless_label(key, &labels);
    if (lo == kNoLabel) return 0;
    uint8_t& verdict = g_cp.bless[lo];
    if (verdict == 2) return 0;
    if (verdict == 1) {
        ++g_cp.bless_positive;
        return 1;
    }
    ++g_cp.bless_compares;
    const KernelLabel& l = labels[lo];
    // Stays false for a label that fails the bounds test, which then gets the lasting verdict 2.
    bool equal = false;
    // A label outside the window or RAM cannot be matched against the ROM copy.
    if (l.start <= l.end && l.end <= kRamSize && l.start >= g_cp.kwin_start &&
        l.end - g_cp.kwin_start <= g_cp.kwin_len) {
        // A label keeps its distance from the window's start: with a window at 0x500 copied from
        // ROM offset 0x10000, a label at 0x600 is compared with ROM offset 0x10100.
        uint32_t rom_at = g_cp.kwin_rom + (l.start - g_cp.kwin_start);
        equal = std::memcmp(g_mem.ram + l.start, g_mem.rom + rom_at, l.end - l.start) == 0;
    }
    if (!equal) {
        verdict = 2;
        ++g_cp.bless_differs;
        return 0;
    }
    verdict = 1;
    ++g_cp.bless_positive;
    return 1;
}

// ---- Store-side hooks ----

void mem_mark_code_written(uint32_t address, uint32_t length) {
    if (length == 0 || address >= kRamSize) return;
    // Verdicts are made only after the switch has settled to 1, so in its other states there is
    // nothing to drop.
    if (g_cp.bless_switch == 1) {
        uint64_t end = uint64_t(address) + length;
        if (address < uint64_t(g_cp.kwin_start) + g_cp.kwin_len && end > g_cp.kwin_start)
            drop_all_verdicts();
    }
    // Worked out in 64 bits, then cut to the last RAM byte. Address 0x1FFF00 with length 0x200
    // would end at 0x2000FF and marks page 0x1FF alone.
    uint64_t last = uint64_t(address) + length - 1;
    if (last > 0x1FFFFFu) last = 0x1FFFFFu;
    for (uint32_t p = address >> 12; p <= uint32_t(last >> 12); ++p) {
        set_bit(g_cp.dirty, p);
        ++g_page_differs[p];  // written from outside the CPU: no verdict on it stands
        ++g_differs_total;
    }
    // Called even if the pages were dirty already, since their contents may have changed again.
    dirty_bits_changed();
}

void mem_mark_kernel_store(uint32_t offset) {
    if (offset >= 0x10000u) return;
    set_dirty(offset >> 12);
    if (g_cp.bless_switch == 1 && in_kernel_window(offset)) {
        uint64_t count = 0;
        const KernelLabel* labels = dispatch_kernel_labels(&count);
        count = std::min<uint64_t>(count, kMaxKernelLabels);
        // The scan doesn't stop at the first hit, so each label that covers the offset loses its
        // verdict, whether it was positive or negative.
        for (uint64_t i = 0; labels && i < count; ++i) {
            if (labels[i].start <= offset && offset < labels[i].end && g_cp.bless[i]) {
                g_cp.bless[i] = 0;
                ++g_cp.bless_invalidations;
                dispatch_outcomes_invalidate();
            }
        }
    }
}

// Compares the stored value, lowest byte first, with the image: a halfword 0x1234 is checked as
// 0x34, then 0x12. A store that writes the image's own bytes leaves no mark, so cached verdicts
// survive it.
void mem_note_text_store(uint32_t offset, uint32_t value, uint32_t width) {
    if (!g_cp.image) return;
    if (offset < g_cp.image_start || uint64_t(offset) + width > g_cp.image_end) return;
    const uint8_t* img = g_cp.image.get() + (offset - g_cp.image_start);
    for (uint32_t i = 0; i < width; ++i) {
        if (img[i] != uint8_t(value >> (8 * i))) {
            set_bit(g_cp.written_differs, offset >> 12);
            // Both pages when an unaligned width straddles two.
            ++g_page_differs[offset >> 12];
            ++g_page_differs[(offset + width - 1) >> 12];
            // Two counts were added, even when both went to the same page, so the total remains
            // the sum of the page counters.
            g_differs_total += 2;
            return;
        }
    }
}

// Stores to pages nobody watches stop after the bit test. A store to a watched page also moves the
// overlay write epoch.
void mem_note_store_page(uint32_t offset, uint32_t width) {
    if (offset > 0x1FFFFFu) return;
    const uint32_t page = offset >> 12;
    overlay_note_store_page(offset);
    if (bit(g_cp.watched, page)) {
        ++g_cp.page_writes[page];
        overlay_bump_write_epoch();
        overlay_blacklist_self_modified(offset, width);
    }
}

// ---- Image ----

void mem_set_disc_reader(const MemDiscReader* reader) { g_disc = reader ? *reader : MemDiscReader{}; }

// Takes ownership of bytes, which must come from new[]; a rejected buffer is freed here too.
void mem_set_text_image(uint32_t start, uint8_t* bytes, uint32_t size) {
    if (!bytes || size == 0 || start >= kRamSize) {
        delete[] bytes;
        return;
    }
    g_cp.image.reset(bytes);
    g_cp.image_start = start;
    // Cut at the end of RAM: start 0x1FF000 with size 0x2000 ends at 0x200000.
    g_cp.image_end = start + std::min(size, kRamSize - start);
    clear_image_stats();
    drop_region_verdicts();
    g_verdicts_trusted = false;
}

void mem_text_image_reset() {
    g_cp.image.reset();
    g_cp.image_start = g_cp.image_end = 0;
    clear_image_stats();
    drop_region_verdicts();
    g_verdicts_trusted = false;
}

int mem_text_image_armed() { return g_cp.image ? 1 : 0; }

// Changes the reference copy and not RAM, and only where the range overlaps the image.
void mem_text_image_patch(uint32_t a, const uint8_t* bytes, uint32_t length) {
    if (!g_cp.image || !bytes || length == 0) return;
    uint64_t s = std::max<uint64_t>(a, g_cp.image_start);
    uint64_t e = std::min<uint64_t>(uint64_t(a) + length, g_cp.image_end);
    if (s >= e) return;
    uint8_t* img = g_cp.image.get() + (s - g_cp.image_start);
    const uint8_t* src = bytes + (s - a);
    uint32_t n = uint32_t(e - s);
    // A patch that changes nothing leaves the cached verdicts standing.
    if (std::memcmp(img, src, n) == 0) return;
    std::memcpy(img, src, n);
    drop_region_verdicts();
    // Pages refused against the old bytes get a fresh compare against the new ones.
    for (uint64_t p = s >> 12; p <= (e - 1) >> 12; ++p) clear_bit(g_cp.mismatch, uint32_t(p));
}

namespace {

// Reads a whole local executable through the checked road (a regular file
// of at most kMaxExeBytes; nothing larger can be a boot executable).
bool read_local_exe(const char* path, std::vector<uint8_t>* out) {
    std::string error;
    return platform_read_file(path, kMaxExeBytes, out, &error) && out->size() > 2048;
}

// Whether the boot executable (the whole file) is the one the game code was
// translated from, by the CRC-32 and size the tables record. Tables without
// game code have nothing to guard. On a mismatch: one line, and the caller
// registers no image, so every text check goes to the interpreter.
bool exe_is_translated_one(const uint8_t* bytes, uint64_t size, const char* where) {
    const PsxGeneratedTables* t = dispatch_tables();
    if (t->game_dispatch_count == 0) return true;
    const uint32_t crc = hash_crc32(bytes, size);
    // A recorded size of 0 matches no file.
    if (t->game_exe_size != 0 && t->game_exe_size == size && t->game_exe_crc32 == crc) return true;
    std::printf("kelvane: WARNING: boot EXE (%s: CRC-32 %08X, %llu bytes) is not the executable the game code "
                "was translated from (CRC-32 %08X, %u bytes) \xE2\x80\x94 every game text check goes to the "
                "interpreter\n",
                where, crc, static_cast<unsigned long long>(size), t->game_exe_crc32, t->game_exe_size);
    std::fflush(stdout);
    return false;
}

// Registers the text after the 2 KiB header as the image.
void register_text(const uint8_t* exe, uint64_t size, uint32_t load_address) {
    const uint32_t len = uint32_t(size - 2048);
    auto text = std::make_unique<uint8_t[]>(len);
    std::memcpy(text.get(), exe + 2048, len);
    mem_set_text_image(load_address & 0x1FFFFFFFu, text.release(), len);
    // Must follow mem_set_text_image, which clears this flag.
    g_verdicts_trusted = true;
}

// Name lengths are bounded: boot file names are short; longer ones are cut.
constexpr size_t kNameCap = 128;

// Copies the part of `path` after its last '/' or '\\' into out.
void last_component(const char* path, char out[kNameCap]) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    std::snprintf(out, kNameCap, "%s", base);
}

// The boot file named by SYSTEM.CNF's "cdrom:" line, without its path;
// empty when there is none.
void boot_name_from_cnf(const char* text, size_t len, char out[kNameCap]) {
    out[0] = '\0';
    for (size_t i = 0; i + 6 <= len; ++i) {
        static const char kKey[] = "cdrom:";
        bool match = true;
        for (size_t k = 0; k < 6 && match; ++k)
            match = std::tolower(static_cast<unsigned char>(text[i + k])) == kKey[k];
        if (!match) continue;
        size_t j = i + 6;
        while (j < len && (text[j] == '\\' || text[j] == '/')) ++j;
        char name[66];
        size_t n = 0;
        while (j < len && n < 65) {
            char c = text[j];
            if (c == ';' || c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ') break;
            name[n++] = c;
            ++j;
        }
        name[n] = '\0';
        last_component(name, out);
        return;
    }
}

}  // namespace

// Tries the local file first, then the disc. Without a registered image mem_verify_regions refuses
// everything.
void mem_arm_text_guard(const char* local_path, uint32_t load_address, const char* disc_path) {
    const bool have_local = local_path && local_path[0];
    if (have_local) {
        std::vector<uint8_t> exe;
        if (read_local_exe(local_path, &exe)) {
            if (exe_is_translated_one(exe.data(), exe.size(), local_path)) {
                register_text(exe.data(), exe.size(), load_address);
                std::printf("kelvane: text image guard armed (0x%08X..0x%08X, local EXE)\n", load_address,
                            load_address + uint32_t(exe.size() - 2048));
            }
            // A readable local file settles the matter even when it is the wrong executable; the
            // disc is not tried after it.
            return;
        }
    }
    void* disc = (disc_path && disc_path[0] && g_disc.open) ? g_disc.open(disc_path) : nullptr;
    if (disc) {
        char candidate[kNameCap] = "";
        uint64_t size = 0;
        if (have_local) last_component(local_path, candidate);
        // The local file's name is looked up on the disc first, and SYSTEM.CNF is read only if
        // that fails.
        if (!candidate[0] || !g_disc.find_file(disc, candidate, &size)) {
            candidate[0] = '\0';
            char cnf[2048];
            int64_t got = g_disc.read_file(disc, "SYSTEM.CNF", reinterpret_cast<uint8_t*>(cnf), 2047);
            if (got > 0) {
                char name[kNameCap];
                boot_name_from_cnf(cnf, size_t(std::min<int64_t>(got, 2047)), name);
                if (name[0] && g_disc.find_file(disc, name, &size))
                    std::snprintf(candidate, kNameCap, "%s", name);
            }
        }
        bool found = false;
        // Looked up again so that size belongs to the candidate finally chosen.
        if (candidate[0] && g_disc.find_file(disc, candidate, &size) && size > 2048) {
            const uint64_t cap = std::min<uint64_t>(size, kMaxExeBytes);
            std::vector<uint8_t> exe(cap);
            const int64_t got = g_disc.read_file(disc, candidate, exe.data(), cap);
            if (got > 2048) {
                found = true;
                const uint64_t n = uint64_t(std::min<int64_t>(got, int64_t(cap)));
                char where[kNameCap + 8];
                std::snprintf(where, sizeof where, "disc %s", candidate);
                if (exe_is_translated_one(exe.data(), n, where)) {
                    register_text(exe.data(), n, load_address);
                    std::printf("kelvane: text image guard armed (0x%08X..0x%08X, disc %s)\n", load_address,
                                load_address + uint32_t(n - 2048), candidate);
                }
            }
        }
        g_disc.close(disc);
        // A disc file that failed the CRC check has already printed its own warning, so the one
        // below is skipped for it too.
        if (found) return;
    }
    std::printf("kelvane: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) "
                "\xE2\x80\x94 native text dispatch will be conservative\n");
}

// Clears pages from image_low up to the overlay floor and leaves the kernel pages below 0x10000
// alone. With the default bounds these are pages 0x10 to 0x97.
void mem_clear_text_dirty() {
    if (g_cp.overlay_floor <= 0x10000u) return;
    uint32_t lo = std::max<uint32_t>(g_cp.image_low, 0x10000u);
    uint32_t hi = std::min<uint32_t>(g_cp.overlay_floor, kRamSize);
    if (lo < hi)
        for (uint32_t p = lo >> 12; p <= (hi - 1) >> 12; ++p) clear_bit(g_cp.dirty, p);
    dirty_bits_changed();
}

uint32_t mem_dirty_bitmap_word(uint32_t index) { return index < kPageWords ? g_cp.dirty[index] : 0; }
uint32_t mem_dirty_bitmap_word0() { return g_cp.dirty[0]; }
uint32_t mem_dirty_bitmap_words() { return kPageWords; }
// Words past count keep their old value.
void mem_dirty_bitmap_load(const uint32_t* words, uint32_t count) {
    uint32_t n = std::min(count, kPageWords);
    for (uint32_t i = 0; words && i < n; ++i) g_cp.dirty[i] = words[i];
    dirty_bits_changed();
}

// RAM was replaced without passing the store hooks, so every page counts as written and earlier
// verdicts are dropped. The dirty bits are left as they are; mem_dirty_bitmap_load sets those.
void mem_after_ram_restore() {
    for (uint32_t& c : g_cp.page_writes) ++c;
    overlay_bump_write_epoch();
    g_cp.mismatch_pages = 0;
    std::memset(g_cp.written_differs, 0, sizeof g_cp.written_differs);
    std::memset(g_cp.mismatch, 0, sizeof g_cp.mismatch);
    std::memset(g_cp.bless, 0, sizeof g_cp.bless);
    drop_region_verdicts();
    dispatch_outcomes_invalidate();
    overlay_invalidate_validations();
}

void mem_bless_invalidate_range(uint32_t address, uint32_t size) {
    uint64_t end = uint64_t(address) + size;
    if (size && address < uint64_t(g_cp.kwin_start) + g_cp.kwin_len && end > g_cp.kwin_start) {
        std::memset(g_cp.bless, 0, sizeof g_cp.bless);
        dispatch_outcomes_invalidate();
    }
}

// Watches only add up; nothing but mem_codepage_reset removes them.
void mem_watch_range(uint32_t address, uint32_t length) {
    if (length == 0 || address >= kRamSize) return;
    uint64_t last = std::min<uint64_t>(uint64_t(address) + length - 1, kRamSize - 1);
    for (uint32_t p = address >> 12; p <= uint32_t(last >> 12); ++p) set_bit(g_cp.watched, p);
}

// A sum to compare with an earlier one for the same range: a changed value means a write to a
// watched page, a restore or a reset in between.
uint32_t mem_watched_write_count(uint32_t address, uint32_t length) {
    if (length == 0 || address >= kRamSize) return 0;
    uint64_t last = std::min<uint64_t>(uint64_t(address) + length - 1, kRamSize - 1);
    uint32_t sum = 0;
    for (uint32_t p = address >> 12; p <= uint32_t(last >> 12); ++p) sum += g_cp.page_writes[p];
    return sum;
}

void mem_set_overlay_floor(uint32_t floor) {
    g_cp.overlay_floor = floor;
    dispatch_outcomes_invalidate();
}
uint32_t mem_overlay_floor() { return g_cp.overlay_floor; }
void mem_set_image_low_bound(uint32_t load_address) {
    uint32_t a = load_address & 0x1FFFFFFFu;
    // Checked against the floor in force now, so the floor should be set first. 0x80018000 becomes
    // 0x18000; a value outside the range falls back to 0x10000, which leaves no gap below the
    // image.
    g_cp.image_low = (a >= 0x10000u && a < g_cp.overlay_floor) ? a : 0x10000u;
    dispatch_outcomes_invalidate();
}
uint32_t mem_code_page_generation() { return g_cp.generation; }

uint32_t mem_text_mismatch_word(uint32_t index) { return index < kPageWords ? g_cp.mismatch[index] : 0; }
uint32_t mem_text_written_word(uint32_t index) {
    return index < kPageWords ? g_cp.written_differs[index] : 0;
}
uint32_t mem_text_mismatch_pages() { return g_cp.mismatch_pages; }
uint64_t mem_text_verify_refusals() { return g_cp.refusals; }
void mem_text_last_mismatch(uint64_t* count, MemMismatchRecord* record) {
    if (count) *count = g_cp.mismatch_count;
    if (record) *record = g_cp.last_mismatch;
}
// Order: labels in the module, labels now equal, labels now different, positive answers, compares,
// invalidations. The first is the full count, while the next two cover only rows that have a
// verdict byte.
void mem_bless_stats(uint64_t out[6]) {
    uint64_t count = 0;
    dispatch_kernel_labels(&count);
    uint64_t v1 = 0, v2 = 0;
    for (uint64_t i = 0; i < std::min<uint64_t>(count, kMaxKernelLabels); ++i) {
        if (g_cp.bless[i] == 1) ++v1;
        if (g_cp.bless[i] == 2) ++v2;
    }
    out[0] = count;
    out[1] = v1;
    out[2] = v2;
    out[3] = g_cp.bless_positive;
    out[4] = g_cp.bless_compares;
    out[5] = g_cp.bless_invalidations;
}
