/*
 * Records recent run activity in fixed static arrays (runtime events, card reads, card writes
 * matched to an armed byte, and stack depth per frame) and turns events and stack depths into
 * JSON. diag_rings_install hands the event and card recorders to the diag services as callbacks,
 * while stack depths come in through diag_mem_sample once a base is set. The card read notes stop
 * at the first full array; the other three wrap and overwrite their oldest entries. Running totals
 * give both the number of valid entries and the place of the oldest one.
 */
#include "host/diag_rings.h"

#include <cstdio>
#include <cstring>

#include "core/clock.h"
#include "core/fallback.h"
#include "core/irq.h"
#include "host/crash_text.h"
#include "host/services/diag.h"
#include "host/services/diag_events.h"
#include "overlay/overlay_dispatch.h"
#include "platform/file_write.h"
#include "psx_runtime.h"

namespace {

DiagEvent g_events[kDiagEventRing];
// Counts pushes since the last clear, not entries held. It is at once the next sequence number
// and, masked, the next slot.
uint64_t g_event_count = 0;

CardReadNote g_reads[kCardReadNotes];
// Next free slot as well as the number of valid notes; it does not wrap.
uint32_t g_read_fill = 0;
uint64_t g_read_seq = 0;

CardWriteMatch g_writes[kCardWriteRing];
uint64_t g_write_total = 0;
uint32_t g_write_index = 0;
// The one pending expectation: a later arm overwrites it, and the first matching store uses it up.
struct {
    uint8_t byte, index, slot, armed;
    uint16_t state;
} g_arm{};

struct StackSample {
    uint32_t frame, kb;
};
constexpr uint32_t kStackSamples = 512;
// Only frames divisible by this enter the ring, so 512 samples at 128 frames apart reach back
// about 65536 frames.
constexpr uint32_t kStackStride = 128;
StackSample g_stack_now{};
uint32_t g_stack_max_kb = 0;
StackSample g_stack_ring[kStackSamples];
uint32_t g_stack_count = 0;
uintptr_t g_stack_base = 0;

// The table is indexed by the kind number, so its order and the bound of 11 must change together
// with the kinds.
const char* kind_name(uint16_t kind) {
    static const char* const names[] = {"NONE",     "IRQ_DELIVER", "IRQ_GATE",  "ISTAT_RAISE", "ISTAT_CHANGE", "DMA_KICK",
                                        "DMA_DONE", "MODE",        "DMA_SCHED", "ENQ",         "DEQ"};
    return kind < 11 ? names[kind] : "NONE";
}

// The codes are those diag_event_ring_push stores in an event's mode.
const char* mode_name(uint8_t mode) {
    switch (mode) {
        case 1: return "STATIC";
        case 2: return "NATIVE_OVERLAY";
        case 3: return "INTERP";
        default: return "UNKNOWN";
    }
}

int format_event(char* out, size_t size, const DiagEvent& e) {
    return std::snprintf(out, size,
                         "{\"seq\":%llu,\"cycle\":%llu,\"kind\":\"%s\",\"mode\":\"%s\",\"pc\":\"0x%08X\","
                         "\"func\":\"0x%08X\",\"ovl\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\","
                         "\"detail\":%u,\"aux\":\"0x%08X\"}",
                         static_cast<unsigned long long>(e.seq), static_cast<unsigned long long>(e.cycle),
                         kind_name(e.kind), mode_name(e.mode), e.pc, e.func, e.ovl, e.istat, e.imask,
                         static_cast<unsigned>(e.detail), e.aux);
}

}  // namespace

void diag_rings_install() {
    diag_set_event_sink(diag_event_ring_push);
    diag_set_card_write_match(diag_card_write_record);
    diag_set_card_write_arm(diag_card_write_arm_record);
    diag_set_card_read_note(diag_card_read_record);
}

void diag_event_ring_push(uint32_t kind, uint32_t detail, uint32_t aux) {
    // Masking replaces a modulo, which holds only while kDiagEventRing is a power of two.
    DiagEvent& e = g_events[g_event_count & (kDiagEventRing - 1)];
    e.seq = g_event_count;
    e.cycle = cpu_cycles_now();
    e.pc = last_store_pc;
    e.func = current_func;
    e.ovl = overlay_native_in_progress();
    e.istat = irq_get_stat();
    e.imask = irq_get_mask();
    e.aux = aux;
    e.kind = static_cast<uint16_t>(kind);
    // A native overlay in progress wins over interpreter mode; static code is what remains when
    // neither applies.
    e.mode = e.ovl ? 2 : interp_exec_mode() ? 3 : 1;
    e.detail = static_cast<uint8_t>(detail);
    ++g_event_count;
}

void diag_event_ring_clear() {
    std::memset(g_events, 0, sizeof g_events);
    g_event_count = 0;
}

uint64_t diag_event_ring_total() { return g_event_count; }
const DiagEvent* diag_event_ring_entries() { return g_events; }

// Writes the held events oldest first as a JSON array and returns how many, or -1 when the file
// could not be replaced. A null path selects the default name.
long diag_event_ring_dump(const char* path) {
    const uint64_t n = g_event_count < kDiagEventRing ? g_event_count : kDiagEventRing;
    std::string text = "[";
    char line[512];
    for (uint64_t k = 0; k < n; ++k) {
        format_event(line, sizeof line, g_events[(g_event_count - n + k) & (kDiagEventRing - 1)]);
        if (k) text += ",\n";
        text += line;
    }
    text += "]\n";
    if (!platform_replace_file(path ? path : "event_ring.json", text)) return -1;
    return static_cast<long>(n);
}

// Writes the newest n events, oldest of them first; n of zero or less asks for 256. With 10 events
// pushed and n = 3, entries 7, 8 and 9 come out. A short buffer therefore loses the latest ones,
// and "total" still gives the full count. Returns 0 when even the header does not fit.
size_t diag_event_ring_tail(char* buffer, size_t size, int n) {
    if (!buffer || size == 0) return 0;
    size_t pos = 0;
    auto put = [&](const char* text) {
        const size_t len = std::strlen(text);
        if (pos + len >= size) return false;
        std::memcpy(buffer + pos, text, len);
        pos += len;
        buffer[pos] = '\0';
        return true;
    };
    buffer[0] = '\0';
    char line[512];
    std::snprintf(line, sizeof line, "{\"total\":%llu,\"events\":[", static_cast<unsigned long long>(g_event_count));
    if (!put(line)) return 0;
    uint64_t want = n <= 0 ? 256 : static_cast<uint64_t>(n);
    const uint64_t have = g_event_count < kDiagEventRing ? g_event_count : kDiagEventRing;
    if (want > have) want = have;
    for (uint64_t k = 0; k < want; ++k) {
        // Room is kept for the closing brackets whatever the buffer size.
        if (size - pos < 600) break;
        format_event(line, sizeof line, g_events[(g_event_count - want + k) & (kDiagEventRing - 1)]);
        if (k) put(",");
        put(line);
    }
    put("]}");
    return pos;
}

void diag_card_read_record(uint8_t slot, uint8_t command, uint16_t sector, uint8_t checksum, uint8_t index,
                           const uint8_t* data16) {
    // Once full, further reads are dropped without using a sequence number, so the notes are the
    // first ones after a reset, not the latest.
    if (g_read_fill >= kCardReadNotes) return;
    CardReadNote& n = g_reads[g_read_fill];
    n = CardReadNote{};
    n.seq = g_read_seq++;
    n.cycle = cpu_cycles_now();
    n.func = current_func;
    n.store_pc = last_store_pc;
    n.sector = sector;
    n.slot = slot;
    n.command = command;
    n.checksum = checksum;
    n.index = index;
    n.dest = 0;
    // Without data the note keeps the zeros set above.
    if (data16) std::memcpy(n.data, data16, 16);
    ++g_read_fill;
}

uint32_t diag_card_read_ring(const CardReadNote** out) {
    if (out) *out = g_reads;
    return g_read_fill;
}

void diag_card_read_reset() {
    std::memset(g_reads, 0, sizeof g_reads);
    g_read_fill = 0;
    g_read_seq = 0;
}

void diag_card_write_arm_record(uint8_t byte, uint16_t state, uint8_t index, uint8_t slot) {
    g_arm.byte = byte;
    g_arm.state = state;
    g_arm.index = index;
    g_arm.slot = slot;
    g_arm.armed = 1;
}

// Only the low byte of the value is compared: with 0x41 armed, a store of 0x12341 matches. Returns
// 1 for the recorded store, 0 otherwise.
int diag_card_write_record(uint32_t address, uint32_t value, uint32_t width) {
    if (!g_arm.armed || (value & 0xFFu) != g_arm.byte) return 0;
    CardWriteMatch& m = g_writes[g_write_index];
    m.seq = g_write_total++;
    m.cycle = cpu_cycles_now();
    m.address = address;
    m.store_pc = last_store_pc;
    m.func = current_func;
    m.value = value;
    m.state = g_arm.state;
    m.index = g_arm.index;
    m.slot = g_arm.slot;
    m.width = static_cast<uint8_t>(width);
    g_write_index = (g_write_index + 1) & (kCardWriteRing - 1);
    // Disarming here ties each arm to one store at most; later stores of the same byte are ignored
    // until the next arm.
    g_arm.armed = 0;
    return 1;
}

// Hands out the live array in storage order. Once the total exceeds the ring size, the oldest
// entry is the one at the write index.
uint32_t diag_card_write_ring(const CardWriteMatch** out, uint64_t* total, uint32_t* write_index) {
    if (out) *out = g_writes;
    if (total) *total = g_write_total;
    if (write_index) *write_index = g_write_index;
    return static_cast<uint32_t>(g_write_total < kCardWriteRing ? g_write_total : kCardWriteRing);
}

void diag_card_write_reset() {
    std::memset(g_writes, 0, sizeof g_writes);
    g_write_total = 0;
    g_write_index = 0;
    g_arm = {};
}

void diag_mem_set_stack_base(uintptr_t base) { g_stack_base = base; }

void diag_mem_sample(uint64_t frame, uintptr_t stack_address) {
    // The stack grows downwards, so an address above the base gives no depth, and the unsigned
    // subtraction below would wrap.
    if (!g_stack_base || stack_address > g_stack_base) return;
    const uint32_t f = static_cast<uint32_t>(frame);
    const uint32_t kb = static_cast<uint32_t>((g_stack_base - stack_address) / 1024);
    g_stack_now = {f, kb};
    if (kb > g_stack_max_kb) g_stack_max_kb = kb;
    // The current depth and the maximum follow every accepted sample, so a peak between strides
    // still shows in max_kb.
    if (f % kStackStride == 0) g_stack_ring[g_stack_count++ % kStackSamples] = g_stack_now;
}

size_t diag_mem_samples_json(char* buffer, size_t size) {
    // Also called while a crash report is written: no stdio here.
    if (!buffer || size == 0) return 0;
    const uint32_t n = g_stack_count < kStackSamples ? g_stack_count : kStackSamples;
    CrashText t{buffer, size, 0};
    buffer[0] = '\0';
    bool ok = t.str("{\"now\":{\"f\":") && t.dec(g_stack_now.frame) && t.str(",\"kb\":") && t.dec(g_stack_now.kb) &&
              t.str("},\"max_kb\":") && t.dec(g_stack_max_kb) && t.str(",\"stride\":") && t.dec(kStackStride) &&
              t.str(",\"count\":") && t.dec(n) && t.str(",\"samples\":[");
    if (!ok) {
        buffer[0] = '\0';
        return 0;
    }
    for (uint32_t k = 0; k < n; ++k) {
        // A sample takes at most 33 characters with two ten-digit numbers; 48 also covers the
        // closing brackets and the terminator.
        if (size - t.pos < 48) break;
        const StackSample& s = g_stack_ring[(g_stack_count - n + k) % kStackSamples];
        t.str(k ? ",{\"f\":" : "{\"f\":");
        t.dec(s.frame);
        t.str(",\"kb\":");
        t.dec(s.kb);
        t.str("}");
    }
    t.str("]}");
    return t.pos;
}
