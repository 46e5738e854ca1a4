/*
 * Answers the debug command with JSON text in the caller's buffer. xlate_command holds the state
 * mutex for the whole call and picks a section by name; the section writes through one Out, whose
 * count becomes the return value. The list sections check the free space before each item and stop
 * early when it runs low. "reload" replaces the tables and "vpatch" may write to VRAM, while the
 * other sections only read the state.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "xlate/xlate.h"

namespace {

// Bounded writer over the caller's buffer: what does not fit is cut, the
// text stays NUL-terminated, and `used` never passes size - 1.
struct Out {
    char* buf;
    size_t size;
    size_t used = 0;

    // Needs size >= 1, which xlate_command checks before it builds an Out; with size 0 the
    // unsigned subtraction would wrap to a huge number.
    size_t free() const { return size - 1 - used; }

    // The hidden object argument counts as the first, so the format is argument 2 and the values
    // start at 3.
    void put(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(buf + used, size - used, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length it wanted, not what it stored. With size 10 and used 6, a
        // result of 3 moves used to 9, and a result of 20 stops at 9 as well, where the NUL sits.
        // A negative result leaves used alone.
        if (n > 0) used += size_t(n) < size - used ? size_t(n) : size - 1 - used;
    }
};

// A JSON string body: quotes, backslashes and control bytes escaped, and any
// byte that does not begin a well-formed UTF-8 sequence replaced, so that a
// reader never meets a broken string.
std::string json_text(const std::string& s) {
    std::string o;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            o += '\\';
            o += char(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            char e[8];
            std::snprintf(e, sizeof e, "\\u%04x", c);
            o += e;
            ++i;
        } else if (c < 0x80) {
            o += char(c);
            ++i;
        } else {
            size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
            // C0 and C1 could only begin overlong forms, and leads above F4 lie beyond U+10FFFF.
            // The length test comes before the loop so that it never reads past the string.
            bool ok = len != 0 && c >= 0xC2 && c <= 0xF4 && i + len <= s.size();
            for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
            if (ok && len == 3) {
                const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
                // After E0 a second byte below A0 would be overlong; after ED one from A0 up would
                // encode a surrogate.
                ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
            } else if (ok && len == 4) {
                const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
                // The same limits for four bytes: F0 needs 90 or more, and F4 needs less than 90
                // to stay within U+10FFFF.
                ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
            }
            if (ok) {
                o.append(s, i, len);
                i += len;
            } else {
                o += "\\ufffd";
                // Only the bad byte is skipped and the next is tested afresh: E3 41 gives a
                // replacement and then 'A'.
                ++i;
            }
        }
    }
    return o;
}

const char* tf(bool b) { return b ? "true" : "false"; }

void stats(Out& o, XlateState& s) {
    size_t glyph_patched = 0, inplace_patched = 0;
    unsigned long long vram_applied = 0;
    // The patched totals are counted from the flags on each call, while the pending numbers are
    // reported as last stored.
    for (const XlateGlyphLabel& g : s.glyph_labels) glyph_patched += g.patched;
    for (const XlateInplaceMessage& m : s.inplace) inplace_patched += m.patched;
    for (const XlateVramPatch& p : s.vram_patches) vram_applied += p.applied;
    o.put("{\"lang\":\"%s\",\"apply\":%s,\"capture\":%s,\"table_entries\":%zu,\"distinct_captured\":%zu,"
          "\"calls\":%llu,\"hits\":%llu,\"glyph_labels\":%zu,\"glyph_patched\":%zu,\"glyph_pending\":%d,"
          "\"vram_patches\":%zu,\"vram_applied\":%llu,\"msg_inplace\":%zu,\"msg_inplace_patched\":%zu,"
          "\"msg_inplace_pending\":%d}",
          json_text(s.language).c_str(), tf(s.apply.load() != 0), tf(s.capture.load() != 0), s.table.size(),
          s.captures.size(), static_cast<unsigned long long>(s.calls.load()),
          static_cast<unsigned long long>(s.hits.load()), s.glyph_labels.size(), glyph_patched, s.glyph_pending,
          s.vram_patches.size(), vram_applied, s.inplace.size(), inplace_patched, s.inplace_pending);
}

void vpatch(Out& o, XlateState& s) {
    // With force set the rectangle is ignored, so zeros will do. This runs before the list is
    // written so that the applied counts include it; with apply off the list is still given.
    const int now = s.apply.load() ? xlate_apply_vram_patches(0, 0, 0, 0, true) : 0;
    o.put("{\"applied_now\":%d,\"patches\":[", now);
    bool first = true;
    for (const XlateVramPatch& p : s.vram_patches) {
        // An item takes less than 100 bytes even with the longest numbers, so the list ends
        // between items and the closing brackets fit.
        if (o.free() < 160) break;
        o.put("%s{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"applied\":%llu}", first ? "" : ",", p.x, p.y, p.w, p.h,
              static_cast<unsigned long long>(p.applied));
        first = false;
    }
    o.put("]}");
}

void glyphs(Out& o, XlateState& s) {
    o.put("[");
    bool first = true;
    for (const XlateGlyphLabel& g : s.glyph_labels) {
        if (o.free() < 256) break;
        o.put("%s{\"addr\":\"%08x\",\"width\":%u,\"patched\":%s,\"en\":\"%s\"}", first ? "" : ",", g.address, g.width,
              tf(g.patched), json_text(g.label).c_str());
        first = false;
    }
    o.put("]");
}

void captures(Out& o, XlateState& s, bool todo) {
    o.put("[");
    bool first = true;
    // The map has no fixed order, so a short buffer shows an arbitrary part of the captures.
    for (const auto& [key, c] : s.captures) {
        if (todo && c.translated) continue;
        // At most 96 stored bytes make 192 hex digits; with the other fields an item stays below
        // 350 bytes. "len" is the text's own length and may exceed the bytes shown.
        if (o.free() < 512) break;
        o.put("%s{\"hash\":\"%016llx\",\"addr\":\"%08x\",\"pc\":\"%08x\",\"ra\":\"%08x\",\"len\":%u,\"count\":%llu,"
              "\"term\":\"%s\",\"xl\":%s,\"hex\":\"",
              first ? "" : ",", static_cast<unsigned long long>(key), c.address, c.pc, c.ra, unsigned(c.length),
              static_cast<unsigned long long>(c.count), c.term == XLATE_TERM_FFFF ? "ffff" : "nul", tf(c.translated));
        for (uint8_t i = 0; i < c.stored && o.free() > 4; ++i) o.put("%02x", c.bytes[i]);
        o.put("\"}");
        first = false;
    }
    o.put("]");
}

}  // namespace

int32_t xlate_command(const char* sub, char* out, int32_t size) {
    if (!out || size < 1) return 0;
    XlateState& s = xlate_state();
    Out o{out, size_t(size)};
    out[0] = '\0';
    // xlate_load_tables and xlate_apply_vram_patches expect this lock to be held; the mutex is not
    // recursive, so they must not take it again.
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::string cmd = sub ? sub : "stats";
    if (cmd == "reload") {
        try {
            xlate_load_tables();
            o.put("{\"reloaded\":true,\"entries\":%zu}", s.table.size());
        } catch (const std::exception& e) {
            // A broken directory walk must not end the run: report it and
            // keep what was loaded.
            std::fprintf(stderr, "[xlate] reload failed: %s\n", e.what());
            o.put("{\"reloaded\":false,\"entries\":%zu,\"error\":\"%s\"}", s.table.size(), json_text(e.what()).c_str());
        }
    } else if (cmd == "stats") {
        stats(o, s);
    } else if (cmd == "vpatch") {
        vpatch(o, s);
    } else if (cmd == "glyph") {
        glyphs(o, s);
    } else {
        captures(o, s, cmd == "todo");
    }
    return int32_t(o.used);
}
