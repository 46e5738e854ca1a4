#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/context.h"
#include "core/memory.h"
#include "host/services/diag.h"
#include "xlate/services/xlate_hooks.h"
#include "xlate/services/xlate_vram_hooks.h"
#include "xlate/xlate.h"

namespace {

XlateState g_state;

using Lock = std::lock_guard<std::mutex>;

constexpr uint32_t kRewriteBelowSp = 0x900;
constexpr uint32_t kRewriteMinSp = 0x80001000u;
constexpr uint32_t kRecentSpan = 516;

bool allow_nul() {
    XlateState& s = g_state;
    if (s.allow_nul < 0) {
        const char* v = std::getenv("PSX_XLATE_ALLOW_NUL");
        s.allow_nul = (v && v[0] == '1') ? 1 : 0;
    }
    return s.allow_nul == 1;
}

const char* env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    return v && v[0] ? v : nullptr;
}

[[gnu::noinline]] bool in_recent_ring(const XlateState& s, uint32_t a) {
    // Newest first: a register inside a copy is most often inside the last.
    const uint32_t next = s.recent_counter.load(std::memory_order_relaxed);
    for (uint32_t i = 1; i <= kXlateRecentRewrites; ++i) {
        const uint32_t r = s.recent[(next - i) % kXlateRecentRewrites];
        if (r != 0 && r <= a && uint64_t(a) < uint64_t(r) + kRecentSpan) return true;
    }
    return false;
}

inline bool in_recent_copy(const XlateState& s, uint32_t a) {
    // Every copy lies inside [recent_low, recent_high): most addresses are
    // turned away without walking the ring.
    if (a < s.recent_low || uint64_t(a) >= s.recent_high) return false;
    return in_recent_ring(s, a);
}

void note_recent_copy(XlateState& s, uint32_t d) {
    const uint32_t slot = s.recent_counter.fetch_add(1, std::memory_order_relaxed);
    s.recent[slot % kXlateRecentRewrites] = d;
    // The bounds only widen, and are drawn tight again once a round of the
    // ring is complete.
    if ((slot + 1) % kXlateRecentRewrites != 0) {
        s.recent_low = std::min(s.recent_low, d);
        s.recent_high = std::max(s.recent_high, uint64_t(d) + kRecentSpan);
        return;
    }
    uint32_t low = UINT32_MAX;
    uint64_t high = 0;
    for (uint32_t r : s.recent) {
        if (r == 0) continue;
        low = std::min(low, r);
        high = std::max(high, uint64_t(r) + kRecentSpan);
    }
    s.recent_low = low;
    s.recent_high = high;
}

// The codec's text-byte test; the built-in codec answers from its table.
inline bool text_byte(const XlateCodec* codec, uint8_t b) {
    return codec == &g_sjis_codec ? sjis_text_byte(b) : codec->is_text_byte(b);
}

// Whether argument register value `a` may point at text: in the window and
// at a text byte.
inline bool maybe_text(const XlateCodec* codec, const uint8_t* ram, uint32_t a) {
    return xlate_in_window(a) && text_byte(codec, ram[xlate_ram_offset(a)]);
}

// A start of text: nothing readable before it, a 00 or an FF FF end.
bool starts_text(const uint8_t* ram, uint32_t a) {
    if (!xlate_in_window(a - 1)) return true;
    const uint8_t b1 = xlate_ram_read(ram, a - 1);
    if (b1 == 0) return true;
    return b1 == 0xFF && xlate_in_window(a - 2) && xlate_ram_read(ram, a - 2) == 0xFF;
}

// Only 0A and 10 may stand among the controls of a 00-ended text we replace:
// other low bytes are the game's own codes that a copy would lose.
bool controls_allow_rewrite(const uint8_t* b, uint32_t n) {
    for (uint32_t i = 0; i < n;) {
        const uint8_t c = b[i];
        if (i + 1 < n && ((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC))) {
            const uint8_t t = b[i + 1];
            if ((t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFC)) {
                i += 2;
                continue;
            }
        }
        if (c < 0x20 && c != 0x0A && c != 0x10) return false;
        ++i;
    }
    return true;
}

// Rare (every 512th call), so kept off the hook's fast path.
[[gnu::noinline]] void run_patch_passes(uint8_t* ram) {
    XlateState& s = g_state;
    if (s.glyph_pending > 0) {
        Lock lock(s.mutex);
        xlate_apply_glyph_labels(ram);
    }
    if (s.inplace_pending > 0) {
        Lock lock(s.mutex);
        xlate_apply_inplace_messages(ram);
    }
    if (s.separator_pending > 0) {
        Lock lock(s.mutex);
        xlate_apply_separators(ram);
    }
}

// The layer's part of the hook (below).
void guest_call_work(CpuContext* context, uint32_t pc, bool capture, bool apply, bool patch);

}  // namespace

XlateState& xlate_state() { return g_state; }

void xlate_init(const char* root, const char* language) {
    XlateState& s = g_state;
    xlate_set_guest_call_hook(guest_call_work, mem_ram());
    xlate_set_vram_upload_hook(xlate_vram_upload);
    Lock lock(s.mutex);
    if (const char* env = env_nonempty("PSX_LANG")) s.language = env;
    else if (language && language[0]) s.language = language;
    if (root && root[0]) s.directory = (std::filesystem::path(root) / "translations").string();
    if (const char* cap = std::getenv("PSX_XLATE_CAPTURE")) {
        if (cap[0] == '0') s.capture.store(0);
        else if (cap[0] == '1') s.capture.store(1);
    }
    xlate_load_tables();
}

void xlate_set_language(const char* language) {
    XlateState& s = g_state;
    std::string next;
    if (const char* env = env_nonempty("PSX_LANG")) next = env;
    else if (language) next = language;
    Lock lock(s.mutex);
    if (next == s.language) return;
    s.language = next;
    xlate_load_tables();
}

void xlate_capture_string(uint64_t key, const uint8_t* bytes, uint32_t length, uint32_t address, uint32_t pc,
                          uint32_t ra, int32_t term) {
    XlateState& s = g_state;
    auto it = s.captures.find(key);
    if (it != s.captures.end()) {
        XlateCapture& c = it->second;
        ++c.count;
        c.address = address;
        c.pc = pc;
        c.ra = ra;
        return;
    }
    if (s.captures.size() >= kXlateCaptureMax) return;
    XlateCapture c;
    c.key = key;
    c.stored = uint8_t(length < sizeof c.bytes ? length : sizeof c.bytes);
    std::memcpy(c.bytes, bytes, c.stored);
    c.length = uint16_t(length);
    c.address = address;
    c.pc = pc;
    c.ra = ra;
    c.frame = uint32_t(host_frame_count);
    c.count = 1;
    c.term = term;
    c.translated = s.table.count(key) != 0;
    s.captures.emplace(key, c);
}

bool xlate_rewrite_string(uint8_t* ram, uint32_t sp, uint32_t* reg, const std::string& text, int32_t entry_term,
                          int32_t scanned_term) {
    XlateState& s = g_state;
    std::vector<uint8_t> encoded;
    s.codec->encode(text, encoded);
    if (encoded.empty()) return false;
    const int32_t term = entry_term == XLATE_TERM_NUL ? scanned_term : entry_term;
    std::vector<uint8_t> out;
    out.reserve(encoded.size() + 2);
    for (uint8_t b : encoded)
        if (!sjis_control_pair(b, term == XLATE_TERM_FFFF, out)) out.push_back(b);
    if (out.size() > kXlateScanMax || sp < kRewriteMinSp) return false;
    const uint32_t d = (sp - kRewriteBelowSp) & ~7u;
    const uint32_t n = uint32_t(out.size());
    // Every byte of the copy, its terminator and the byte after it must lie
    // in the window.
    for (uint32_t i = 0; i <= n + 2; ++i)
        if (!xlate_in_window(d + i)) return false;
    for (uint32_t i = 0; i < n; ++i) xlate_ram_write(ram, d + i, out[i]);
    if (term == XLATE_TERM_FFFF) {
        xlate_ram_write(ram, d + n, 0xFF);
        xlate_ram_write(ram, d + n + 1, 0xFF);
    } else {
        xlate_ram_write(ram, d + n, 0x00);
    }
    note_recent_copy(s, d);
    *reg = d;
    return true;
}

namespace {

// The registers from a0 + `first` on, each tested again with the RAM and the
// ring as earlier rewrites left them.
[[gnu::noinline]] void look_at_registers(CpuContext* context, uint32_t pc, uint8_t* ram, bool capture, bool apply,
                                         int first) {
    XlateState& s = g_state;
    const uint32_t sp = context->gpr[29], ra = context->gpr[31];
    uint8_t buf[kXlateScanMax];
    for (int r = 4 + first; r <= 7; ++r) {
        const uint32_t a = context->gpr[r];
        if (!maybe_text(s.codec, ram, a)) continue;
        if (in_recent_copy(s, a)) continue;
        uint32_t length = 0;
        int32_t kind = 0;
        if (!s.codec->scan(ram, a, buf, &length, &kind)) continue;
        const uint64_t key = xlate_key_hash(buf, length);
        if (capture && starts_text(ram, a) && (!s.codec->is_plausible || s.codec->is_plausible(buf, length))) {
            Lock lock(s.mutex);
            xlate_capture_string(key, buf, length, a, pc, ra, kind);
        }
        if (!apply) continue;
        XlateEntry entry;
        {
            Lock lock(s.mutex);
            auto it = s.table.find(key);
            if (it == s.table.end()) continue;
            entry = it->second;
        }
        if (kind != XLATE_TERM_FFFF && !allow_nul() && !controls_allow_rewrite(buf, length)) continue;
        if (xlate_rewrite_string(ram, sp, &context->gpr[r], entry.text, entry.term, kind))
            s.hits.fetch_add(1, std::memory_order_relaxed);
    }
}

// Which of a0..a3 may point at text (bit i for a0 + i), for the built-in
// codec: in the window and at a text byte, the four tests made at once
// without a branch per register (the values are as good as random, and so
// would be those branches). Reading the byte is harmless for a value outside
// the window (the offset is masked into RAM); the window test then rejects
// it.
inline uint32_t sjis_text_registers(const uint8_t* ram, const uint32_t* a) {
    uint32_t maybe = 0;
#pragma GCC unroll 4
    for (uint32_t i = 0; i < 4; ++i)
        maybe |= (uint32_t(xlate_in_window(a[i])) & uint32_t(sjis_text_byte(ram[xlate_ram_offset(a[i])]))) << i;
    return maybe;
}

// Which of a0..a3 may point at a text the table holds (bit i for a0 + i):
// in the window, at a byte that begins a source text and followed by one
// that may follow it. Without capture nothing else can come of a register.
// The byte after a text at the window's end is read from the start of RAM;
// it cannot be part of a match there, so its answer does not matter.
inline uint32_t source_registers(const XlateState& s, const uint8_t* ram, const uint32_t* a) {
    uint32_t maybe = 0;
#pragma GCC unroll 4
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t starts =
            s.source_first[ram[xlate_ram_offset(a[i])]] & s.source_second[ram[xlate_ram_offset(a[i] + 1)]];
        maybe |= (uint32_t(xlate_in_window(a[i])) & starts) << i;
    }
    return maybe;
}

// Everything past the cheap exits: the fixed patches when due, then the
// registers from the first one at a text outside the recent copies. From
// that register on, the slow path tests again live, since a rewrite may
// change the bytes and the ring a later register sees.
[[gnu::noinline]] void guest_call_work(CpuContext* context, uint32_t pc, bool capture, bool apply, bool patch) {
    XlateState& s = g_state;
    uint8_t* const ram = mem_ram();
    if (patch) run_patch_passes(ram);
    const uint32_t* const a = &context->gpr[4];
    uint32_t maybe = sjis_text_registers(ram, a);
    // When only applying, a register at a text that does not begin as a
    // source of the table does (the built-in codec's scan keeps the bytes as
    // they are) can come to nothing: it is passed over without its scan.
    if (!capture) maybe &= source_registers(s, ram, a);
    for (; maybe != 0; maybe &= maybe - 1) {
        const int first = __builtin_ctz(maybe);
        if (!in_recent_copy(s, a[first])) {
            look_at_registers(context, pc, ram, capture, apply, first);
            return;
        }
    }
}

}  // namespace

void xlate_guest_call(CpuContext* context, uint32_t pc) { xlate_gate_call(context, pc, mem_ram(), guest_call_work); }
