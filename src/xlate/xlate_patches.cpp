/*
 * Puts translations at fixed places in guest RAM and VRAM. Each RAM pass walks its list, compares
 * the guest bytes with the expected ones, writes on a match, reports the change to the guest core
 * and marks the entry done; entries that do not match yet are counted as pending for a later pass.
 * VRAM patches have no done flag and are compared again on later uploads, so a picture loaded
 * twice is patched twice.
 */
#include "core/codepage.h"
#include "gpu/renderer.h"
#include "xlate/xlate.h"

namespace {

bool range_in_window(uint32_t address, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
        if (!xlate_in_window(address + i)) return false;
    return true;
}

// An empty list matches anywhere, so a glyph label without source bytes is written without a
// comparison.
bool ram_matches(const uint8_t* ram, uint32_t address, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i)
        if (xlate_ram_read(ram, address + uint32_t(i)) != bytes[i]) return false;
    return true;
}

// Tells the guest core that the runtime itself wrote these guest bytes, from
// a copy read through the window (the range may run past the end of RAM).
void report_patch(const uint8_t* ram, uint32_t address, uint32_t length) {
    std::vector<uint8_t> bytes(length);
    for (uint32_t i = 0; i < length; ++i) bytes[i] = xlate_ram_read(ram, address + i);
    // The top three address bits are dropped: 0x80012340 is reported as 0x00012340.
    mem_text_image_patch(address & 0x1FFFFFFFu, bytes.data(), length);
}

void write_bytes(uint8_t* ram, uint32_t address, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) xlate_ram_write(ram, address + uint32_t(i), bytes[i]);
}

}  // namespace

void xlate_apply_glyph_labels(uint8_t* ram) {
    XlateState& s = xlate_state();
    int32_t pending = 0;
    std::vector<uint8_t> out;
    for (XlateGlyphLabel& g : s.glyph_labels) {
        // Entries with no label or no width are not counted as pending, as no pass could place
        // them. Width 0 must also be gone before the next test subtracts 1 from it.
        if (g.patched || g.label.empty() || g.width == 0) continue;
        bool ok = xlate_in_window(g.address) && xlate_in_window(g.address + g.width - 1) &&
                  g.source.size() <= g.width && range_in_window(g.address, uint32_t(g.source.size())) &&
                  ram_matches(ram, g.address, g.source);
        if (ok) {
            sjis_encode_label(g.label, g.width, out);
            ok = !out.empty() && out.size() <= g.width && range_in_window(g.address, uint32_t(out.size()));
        }
        if (!ok) {
            ++pending;
            continue;
        }
        write_bytes(ram, g.address, out);
        report_patch(ram, g.address, uint32_t(out.size()));
        g.patched = true;
    }
    // Stored once after the walk, so the hook's unlocked read does not meet a half-finished count.
    s.glyph_pending = pending;
}

void xlate_apply_inplace_messages(uint8_t* ram) {
    XlateState& s = xlate_state();
    int32_t pending = 0;
    std::vector<uint8_t> out;
    for (XlateInplaceMessage& m : s.inplace) {
        if (m.patched || m.text.empty() || m.source.empty()) continue;
        const uint32_t n = uint32_t(m.source.size());
        // The window test comes first because xlate_ram_read gives 00 outside it, which a source
        // byte of 00 would match.
        if (!range_in_window(m.address, n) || !ram_matches(ram, m.address, m.source)) {
            ++pending;
            continue;
        }
        // Each character gives two bytes, so the trimming below removes whole codes: 10 bytes for
        // a 7-byte source shrink to 8, then 6.
        sjis_encode_message(m.text, out);
        while (out.size() > n) out.resize(out.size() >= 2 ? out.size() - 2 : 0);
        // A one-byte source has no room for a code. Marking it done keeps later passes from trying
        // again; the guest bytes stay as they were.
        if (out.empty()) {
            m.patched = true;
            continue;
        }
        // Full-width spaces fill the rest, so for a source of even length the terminator lands
        // right behind the old text: 4 bytes over an 8-byte source get two spaces.
        if (m.term != XLATE_TERM_NONE)
            while (out.size() + 2 <= n) {
                out.push_back(0x40);
                out.push_back(0x81);
            }
        write_bytes(ram, m.address, out);
        const uint32_t end = m.address + uint32_t(out.size());
        if (m.term == XLATE_TERM_FFFF) {
            // Testing the second byte keeps the pair whole; a single FF would not end a text.
            if (xlate_in_window(end + 1)) {
                xlate_ram_write(ram, end, 0xFF);
                xlate_ram_write(ram, end + 1, 0xFF);
            }
        } else if (m.term == XLATE_TERM_NUL) {
            xlate_ram_write(ram, end, 0x00);
        }
        // The 2 extra bytes cover the terminator. Where fewer were written, report_patch sends
        // what RAM holds there.
        report_patch(ram, m.address, uint32_t(out.size()) + 2);
        m.patched = true;
    }
    s.inplace_pending = pending;
}

void xlate_apply_separators(uint8_t* ram) {
    XlateState& s = xlate_state();
    int32_t pending = 0;
    for (XlateSeparator& sep : s.separators) {
        if (sep.done) continue;
        const uint32_t a = sep.address;
        // Only a full-width space, low byte first, is replaced; with FF FF in its place
        // sjis_scan_string ends a text here.
        if (xlate_in_window(a) && xlate_in_window(a + 1) && xlate_ram_read(ram, a) == 0x40 &&
            xlate_ram_read(ram, a + 1) == 0x81) {
            xlate_ram_write(ram, a, 0xFF);
            xlate_ram_write(ram, a + 1, 0xFF);
            report_patch(ram, a, 2);
            sep.done = true;
        } else {
            ++pending;
        }
    }
    s.separator_pending = pending;
}

int xlate_apply_vram_patches(int x, int y, int w, int h, bool force) {
    XlateState& s = xlate_state();
    int applied = 0;
    // Unless forced, a patch must lie wholly inside the upload: for x 0 and w 64, a patch at x 60
    // with w 8 ends at 68 and is skipped.
    for (XlateVramPatch& p : s.vram_patches) {
        // In 64 bits: the rectangle comes from the guest.
        if (!force && !(p.x >= x && p.y >= y && int64_t(p.x) + p.w <= int64_t(x) + w &&
                        int64_t(p.y) + p.h <= int64_t(y) + h))
            continue;
        // All pixels are compared before the first write, so a mismatch leaves VRAM untouched.
        // Both lists run row by row and must hold w * h values: with w 16, row 2, column 3 is
        // index 35.
        bool match = true;
        for (int r = 0; r < p.h && match; ++r)
            for (int c = 0; c < p.w; ++c)
                if (render_read_pixel(p.x + c, p.y + r) != p.expected[size_t(r) * p.w + c]) {
                    match = false;
                    break;
                }
        if (!match) continue;
        for (int r = 0; r < p.h; ++r)
            for (int c = 0; c < p.w; ++c) render_write_pixel(p.x + c, p.y + r, p.replacement[size_t(r) * p.w + c]);
        ++p.applied;
        ++applied;
    }
    return applied;
}

void xlate_vram_upload(int x, int y, int w, int h) {
    XlateState& s = xlate_state();
    // Tested before locking, so uploads do not wait for the mutex when there is nothing to patch.
    if (s.vram_count <= 0 || !s.apply.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(s.mutex);
    xlate_apply_vram_patches(x, y, w, h, false);
}
