/*
 * Walks a TrueType file with bounds-checked reads and reports the first reason to refuse it.
 * font_file_load reads the bytes and passes them to font_data_usable, which runs one FontCheck
 * over them. FontCheck::run finds the font, then calls tables, glyph for each glyph index and
 * character_map, in that order, because each stage relies on offsets and counts the earlier ones
 * have set. The reads do not stop the walk themselves: they record a reason and yield 0, so the
 * code looks at ok() before it trusts a group of values.
 */
#include "launcher/launcher_font_check.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/file_read.h"

namespace {

// Packs four characters with the first in the top byte, as u32 reads them from the file: "glyf"
// becomes 0x676C7966. The array of 5 counts the closing null, so only four-letter literals
// compile.
constexpr uint32_t tag(const char (&t)[5]) {
    return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8 |
           uint32_t(uint8_t(t[3]));
}

std::string tag_text(uint32_t t) {
    std::string s = "'";
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char(t >> shift);
        // Bytes outside printable ASCII become '?', since a damaged tag goes straight into an
        // error text.
        s += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return s + "'";
}

// Composite glyphs nest this deep at most; the rasteriser recurses once per
// level.
constexpr int kMaxNesting = 8;
// Outline points of one glyph, composites included, at most.
constexpr uint64_t kMaxGlyphVertices = 1u << 20;

struct Table {
    uint64_t off = 0, len = 0;
    bool found() const { return off != 0; }
};

// Mirrors the rasteriser's reads with bounds: a read outside the file
// yields 0 and marks the font unusable, so a walk can read as the
// rasteriser does and look at the verdict once.
class FontCheck {
public:
    FontCheck(const uint8_t* data, size_t size) : d_(data), n_(size) {}

    bool run();
    const std::string& why() const { return why_; }

private:
    bool fail(const std::string& why) {
        // Keeps the first reason only, because later failures are often consequences of the zeros
        // returned after it. Returning false lets callers write "return fail(...)".
        if (why_.empty()) why_ = why;
        return false;
    }
    bool ok() const { return why_.empty(); }
    // Compares by subtraction, so a huge offset or length cannot wrap around: with n_ = 100, off =
    // 90 and len = 20, the test 20 <= 10 fails.
    bool inside(uint64_t off, uint64_t len) const { return off <= n_ && len <= n_ - off; }
    uint32_t u8(uint64_t o) {
        if (!inside(o, 1)) return read_past(o);
        return d_[o];
    }
    uint32_t u16(uint64_t o) {
        if (!inside(o, 2)) return read_past(o);
        return uint32_t(d_[o]) << 8 | d_[o + 1];
    }
    // The cast to 16 bits restores the sign, so 0xFFFE reads as -2.
    int32_t s16(uint64_t o) { return int16_t(uint16_t(u16(o))); }
    uint32_t u32(uint64_t o) {
        if (!inside(o, 4)) return read_past(o);
        return uint32_t(d_[o]) << 24 | uint32_t(d_[o + 1]) << 16 | uint32_t(d_[o + 2]) << 8 | d_[o + 3];
    }
    uint32_t read_past(uint64_t o) {
        fail("data at byte " + std::to_string(o) + " lies past the end of the file (" + std::to_string(n_) +
             " bytes)");
        return 0;
    }

    Table find(uint32_t t);
    bool tables();
    bool glyph(uint32_t g, int depth);
    bool character_map();
    uint32_t lookup(uint32_t cp);

    const uint8_t* d_;
    uint64_t n_;
    std::string why_;
    // Where the chosen font's table directory begins: 0 for a plain font file, or the first font's
    // offset in a collection. Table offsets still count from the start of the file.
    uint64_t start_ = 0;
    Table cmap_, head_, hhea_, hmtx_, glyf_, loca_, maxp_;
    uint32_t num_glyphs_ = 0, loc_format_ = 0;
    // em_ is the line height in font units, ascent minus descent; area_ sums the box areas of the
    // glyphs walked. Both feed the size limits.
    int64_t em_ = 0, area_ = 0;
    uint64_t index_map_ = 0;
    uint32_t map_format_ = 0;
    // Per glyph: 0 not seen, 1 being walked, 2 good; its outline points.
    std::vector<uint8_t> state_;
    std::vector<uint64_t> vertices_;
};

// The first directory entry with the tag, as the rasteriser looks it up; an
// offset of 0 counts as missing there.
Table FontCheck::find(uint32_t t) {
    const uint32_t count = u16(start_ + 4);
    for (uint32_t i = 0; i < count; ++i) {
        // The directory has a 12-byte header and 16-byte entries: tag at 0, offset at 8, length at
        // 12. Entry 2 therefore starts 44 bytes after start_.
        const uint64_t rec = start_ + 12 + 16 * uint64_t(i);
        if (u32(rec) == t) return {u32(rec + 8), u32(rec + 12)};
    }
    return {};
}

bool FontCheck::run() {
    if (n_ < 12) return fail("too short for a font (" + std::to_string(n_) + " bytes)");
    const uint32_t first = u32(0);
    if (first == tag("ttcf")) {
        const uint32_t version = u32(4);
        if (version != 0x00010000 && version != 0x00020000) return fail("unknown font collection version");
        if (int32_t(u32(8)) < 1) return fail("a font collection without fonts");
        // Only the first font of a collection is used; its offset follows the tag, version and
        // font count.
        start_ = u32(12);
        if (!ok()) return false;
    }
    const uint32_t kind = u32(start_);
    if (!ok()) return false;
    if (kind == tag("OTTO") || kind == tag("typ1"))
        return fail("PostScript outlines, which the launcher does not check and does not draw");
    if (kind != 0x00010000 && kind != tag("true") && kind != 0x31000000) return fail("not a TrueType font");
    if (!tables()) return false;
    // Sized by the glyph count that tables() has just read, and indexed by glyph number from here
    // on.
    state_.assign(num_glyphs_, 0);
    vertices_.assign(num_glyphs_, 0);
    for (uint32_t g = 0; g < num_glyphs_; ++g)
        if (!glyph(g, 0)) return false;
    // The atlas holds every glyph the launcher asks for at the box its
    // header gives: boxes far above the font's line height would ask for
    // gigabytes of atlas.
    if (area_ > 4 * int64_t(num_glyphs_) * em_ * em_) return fail("glyph boxes far larger than the font's lines");
    return character_map();
}

bool FontCheck::tables() {
    const uint32_t count = u16(start_ + 4);
    if (!ok()) return false;
    // The whole directory is checked before the loop below reads its entries.
    if (!inside(start_ + 12, 16 * uint64_t(count)))
        return fail("the table directory (" + std::to_string(count) + " tables) ends past the end of the file");
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t rec = start_ + 12 + 16 * uint64_t(i);
        const uint32_t t = u32(rec), off = u32(rec + 8), len = u32(rec + 12);
        // Applies to each table listed, not just those used here, so a damaged entry for an
        // unrelated table also refuses the font.
        if (!inside(off, len)) return fail("table " + tag_text(t) + " ends past the end of the file");
    }
    struct Need {
        Table* table;
        uint32_t tag;
        uint64_t min_len;
    };
    // Looked up ahead of the list below so that a font with 'CFF ' outlines gets the message about
    // PostScript instead of a missing 'glyf' table.
    glyf_ = find(tag("glyf"));
    if (!glyf_.found() && find(tag("CFF ")).found())
        return fail("PostScript outlines, which the launcher does not check and does not draw");
    // The minimum lengths cover the fixed fields read from these tables: the location format at 50
    // in 'head', the metric count at 34 in 'hhea', the glyph count at 4 in 'maxp'. 'glyf' may be
    // of any length, since each glyph is measured against it later.
    for (const Need& need : {Need{&cmap_, tag("cmap"), 4}, Need{&head_, tag("head"), 54},
                             Need{&hhea_, tag("hhea"), 36}, Need{&hmtx_, tag("hmtx"), 4},
                             Need{&glyf_, tag("glyf"), 0}, Need{&loca_, tag("loca"), 4},
                             Need{&maxp_, tag("maxp"), 6}}) {
        *need.table = find(need.tag);
        if (!need.table->found()) return fail("no " + tag_text(need.tag) + " table");
        if (need.table->len < need.min_len) return fail("table " + tag_text(need.tag) + " is too short");
    }
    loc_format_ = u16(head_.off + 50);
    if (loc_format_ > 1) return fail("unknown glyph location format " + std::to_string(loc_format_));
    num_glyphs_ = u16(maxp_.off + 4);
    if (num_glyphs_ == 0) return fail("no glyphs");
    // The descent is normally negative, so subtracting it adds: 1900 - (-500) gives 2400. A
    // positive result is needed because the glyph size limits are multiples of it.
    em_ = int64_t(s16(hhea_.off + 4)) - s16(hhea_.off + 6);
    if (em_ <= 0) return fail("a line height that is not positive");
    const uint32_t long_metrics = u16(hhea_.off + 34);
    if (long_metrics == 0) return fail("no horizontal metrics");
    // The first long_metrics glyphs take 4 bytes each and the rest 2: with 3 long metrics and 10
    // glyphs the table needs 12 + 14 = 26 bytes.
    const uint64_t metrics_bytes =
        4 * uint64_t(std::min(long_metrics, num_glyphs_)) +
        (num_glyphs_ > long_metrics ? 2 * uint64_t(num_glyphs_ - long_metrics) : 0);
    if (hmtx_.len < metrics_bytes) return fail("table 'hmtx' is too short for its glyphs");
    // One entry more than there are glyphs, because a glyph's end is the start of the next entry.
    if (loca_.len < (uint64_t(num_glyphs_) + 1) * (loc_format_ ? 4 : 2))
        return fail("table 'loca' is too short for its glyphs");
    return ok();
}

bool FontCheck::glyph(uint32_t g, int depth) {
    // A finished glyph returns at once, so parts shared by many composites are walked, and their
    // areas added, only once.
    if (state_[g] == 2) return true;
    if (state_[g] == 1) return fail("composite glyph " + std::to_string(g) + " contains itself");
    if (depth > kMaxNesting) return fail("composite glyphs nested too deep");
    const std::string name = "glyph " + std::to_string(g);
    // The short format stores half the byte offset, so a stored 50 means byte 100; the long format
    // stores the offset itself.
    const uint64_t g1 = loc_format_ ? u32(loca_.off + 4 * uint64_t(g)) : 2 * uint64_t(u16(loca_.off + 2 * uint64_t(g)));
    const uint64_t g2 =
        loc_format_ ? u32(loca_.off + 4 * uint64_t(g) + 4) : 2 * uint64_t(u16(loca_.off + 2 * uint64_t(g) + 2));
    if (!ok()) return false;
    // Marked good early to cover the simple returns below. A later failure ends the whole run, so
    // the mark is not consulted again; composites change it to 1 while their parts are walked.
    state_[g] = 2;
    if (g1 == g2) return true;  // no outline
    if (g2 < g1 || g2 > glyf_.len) return fail(name + " lies outside table 'glyf'");
    const uint64_t base = glyf_.off + g1, len = g2 - g1;
    // The header is five 16-bit values: the contour count and the four sides of the box.
    if (len < 10) return fail(name + " is too short");
    const int32_t contours = s16(base), x0 = s16(base + 2), y0 = s16(base + 4), x1 = s16(base + 6),
                  y1 = s16(base + 8);
    if (x0 > x1 || y0 > y1) return fail(name + " has an inverted box");
    if (x1 - x0 > 8 * em_ || y1 - y0 > 8 * em_) return fail(name + " is far larger than the font's lines");
    area_ += int64_t(x1 - x0) * (y1 - y0);
    // Reads of the glyph's own bytes; anything past its end is an error.
    uint64_t p = 0;
    // Offsets here are relative to the glyph, which keeps a read from running into the next
    // glyph's bytes even where the file itself goes on.
    auto byte = [&](uint64_t at) -> uint32_t { return at < len ? u8(base + at) : (fail(name + " is cut short"), 0u); };
    if (contours > 0) {
        const uint64_t nc = uint64_t(contours);
        // Room for the header, one end point per contour and the 16-bit instruction length.
        if (10 + 2 * nc + 2 > len) return fail(name + " is cut short");
        std::vector<uint32_t> ends(nc);
        for (uint64_t j = 0; j < nc; ++j) {
            ends[j] = u16(base + 10 + 2 * j);
            // Strictly rising end points make the last one the largest, so the point count can be
            // taken from it.
            if (j > 0 && ends[j] <= ends[j - 1]) return fail(name + " has contours out of order");
        }
        const uint64_t points = uint64_t(ends.back()) + 1;
        // Skips the instructions: 2 contours and 5 instruction bytes put the flags at 12 + 4 + 5 =
        // 21.
        p = 12 + 2 * nc + u16(base + 10 + 2 * nc);
        std::vector<uint8_t> flags(points);
        uint32_t f = 0, repeat = 0;
        for (uint64_t i = 0; i < points; ++i) {
            if (repeat == 0) {
                f = byte(p++);
                // Bit 8 says the next byte holds how many further points share this flag: flag 9
                // followed by 3 covers four points.
                if (f & 8) repeat = byte(p++);
            } else {
                --repeat;
            }
            flags[i] = uint8_t(f);
            if (!ok()) return false;
        }
        // Only the space the x values take matters here: one byte with bit 2, none with bit 16
        // (same as before), else two. The next line does the same for y with bits 4 and 32.
        for (uint64_t i = 0; i < points; ++i) p += (flags[i] & 2) ? 1 : (flags[i] & 16) ? 0 : 2;
        for (uint64_t i = 0; i < points; ++i) p += (flags[i] & 4) ? 1 : (flags[i] & 32) ? 0 : 2;
        if (p > len) return fail(name + " is cut short");
        // A contour that starts off the curve borrows its next point.
        for (uint64_t j = 0; j < nc; ++j) {
            const uint64_t first = j == 0 ? 0 : uint64_t(ends[j - 1]) + 1;
            if (!(flags[first] & 1) && first + 1 >= points) return fail(name + " ends on a lone off-curve point");
        }
        // Counts two points per contour beyond those stored, so 20 points in 2 contours count as
        // 24.
        vertices_[g] = points + 2 * nc;
        return true;
    }
    if (contours == 0) return true;
    if (contours != -1) return fail(name + " is of an unknown kind");
    // While this mark stands, meeting the same glyph again among its parts means a cycle, which
    // would otherwise recurse without end.
    state_[g] = 1;
    p = 10;
    uint64_t total = 0;
    // Each round moves p forward by at least 6 and p may not pass the glyph's end, so the loop
    // ends even if bit 32 is set throughout.
    for (bool more = true; more;) {
        const uint32_t f = byte(p) << 8 | byte(p + 1), part = byte(p + 2) << 8 | byte(p + 3);
        p += 4;
        if (!ok()) return false;
        if (!(f & 2)) return fail(name + " places a part by point numbers");
        // Bit 1 makes the two offsets 16-bit instead of 8-bit. The next line skips the transform:
        // one scale (2 bytes), two scales (4) or a 2x2 matrix (8).
        p += (f & 1) ? 4 : 2;
        p += (f & 8) ? 2 : (f & 64) ? 4 : (f & 128) ? 8 : 0;
        if (p > len) return fail(name + " is cut short");
        // A part number beyond the font's glyphs is passed over and adds no points; state_ and
        // vertices_ have no entry for it.
        if (part < num_glyphs_) {
            if (!glyph(part, depth + 1)) return false;
            // Added per use, so a part placed three times counts three times, even though its
            // outline is walked once.
            total += vertices_[part];
            if (total > kMaxGlyphVertices) return fail(name + " has too many points");
        }
        more = f & 32;
    }
    state_[g] = 2;
    vertices_[g] = total;
    return true;
}

// The rasteriser's character lookup, step by step, with every read checked.
uint32_t FontCheck::lookup(uint32_t cp) {
    const uint64_t im = index_map_;
    switch (map_format_) {
        case 0: {
            const int64_t bytes = u16(im + 2);
            // The stored length includes a 6-byte header: 262 gives 256 characters, and higher
            // ones get glyph 0.
            return int64_t(cp) < bytes - 6 ? u8(im + 6 + cp) : 0;
        }
        case 6: {
            const uint32_t first = u16(im + 6), count = u16(im + 8);
            return cp >= first && cp < first + count ? u16(im + 10 + 2 * uint64_t(cp - first)) : 0;
        }
        case 4: {
            // The segment count, range and shift are stored doubled, as byte distances; halving
            // turns them into entry counts.
            const uint32_t segs = u16(im + 6) >> 1;
            uint32_t range = u16(im + 8) >> 1;
            uint32_t selector = u16(im + 10);
            const uint32_t shift = u16(im + 12) >> 1;
            const uint64_t end_count = im + 14;
            uint64_t search = end_count;
            if (cp >= u16(search + 2 * uint64_t(shift))) search += 2 * uint64_t(shift);
            // Steps back one entry so that each probe below compares with the last end code of the
            // half it may skip.
            search -= 2;
            for (; selector; --selector) {
                range >>= 1;
                if (cp > u16(search + 2 * uint64_t(range))) search += 2 * uint64_t(range);
            }
            search += 2;
            const uint64_t item = uint16_t((search - end_count) >> 1);
            if (cp > u16(end_count + 2 * item)) {
                fail("a character map whose segments do not cover U+FFFF");
                return 0;
            }
            // The arrays lie one after another, segs entries each: end codes, a 2-byte pad, start
            // codes, deltas, range offsets. The 2 added in each address is that pad.
            const uint32_t start = u16(im + 14 + 2 * uint64_t(segs) + 2 + 2 * item);
            // Here cp falls in the gap before its segment, so it has no glyph.
            if (cp < start) return 0;
            const uint32_t offset = u16(im + 14 + 6 * uint64_t(segs) + 2 + 2 * item);
            // The sum wraps at 65536: character 0x41 (65) with delta -36 gives glyph 29.
            if (offset == 0) return uint16_t(cp + s16(im + 14 + 4 * uint64_t(segs) + 2 + 2 * item));
            // The stored offset counts from its own place in the range-offset array, hence the
            // address of that entry in the sum.
            return u16(offset + 2 * uint64_t(cp - start) + im + 14 + 6 * uint64_t(segs) + 2 + 2 * item);
        }
        default: {  // 12 and 13
            const uint32_t groups = u32(im + 12);
            // Binary search over 12-byte groups (first, last, glyph), with both ends inclusive and
            // high one past the last candidate.
            int64_t low = 0, high = groups;
            while (low < high) {
                const int64_t mid = low + ((high - low) >> 1);
                const uint32_t first = u32(im + 16 + 12 * uint64_t(mid)), last = u32(im + 16 + 12 * uint64_t(mid) + 4);
                if (!ok()) return 0;
                if (cp < first) {
                    high = mid;
                } else if (cp > last) {
                    low = mid + 1;
                } else {
                    const uint32_t glyph = u32(im + 16 + 12 * uint64_t(mid) + 8);
                    // Format 12 counts upwards within a group: first 0x41 with glyph 10 gives 0x43
                    // glyph 12. Format 13 gives the whole group one glyph.
                    return map_format_ == 12 ? glyph + cp - first : glyph;
                }
            }
            return 0;
        }
    }
}

bool FontCheck::character_map() {
    const uint32_t count = u16(cmap_.off + 2);
    if (4 + 8 * uint64_t(count) > cmap_.len) return fail("table 'cmap' is too short for its encodings");
    uint64_t sub = 0;
    bool any = false;
    // The last Unicode encoding wins, as in the rasteriser.
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t rec = cmap_.off + 4 + 8 * uint64_t(i);
        const uint32_t platform = u16(rec), encoding = u16(rec + 2);
        // Platform 0 is Unicode in any encoding; platform 3 is Windows, where 1 and 10 are its
        // Unicode maps.
        if (platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10))) {
            sub = u32(rec + 4);
            any = true;
        }
    }
    if (!any) return fail("no Unicode character map");
    if (sub + 2 > cmap_.len) return fail("the character map lies outside table 'cmap'");
    index_map_ = cmap_.off + sub;
    map_format_ = u16(index_map_);
    if (map_format_ != 0 && map_format_ != 4 && map_format_ != 6 && map_format_ != 12 && map_format_ != 13)
        return fail("a character map of format " + std::to_string(map_format_));
    // Beyond 16 steps the search only reads the same entry again, for
    // every character the atlas asks for.
    if (map_format_ == 4 && u16(index_map_ + 10) > 16) return fail("a character map with a runaway search");
    if ((map_format_ == 12 || map_format_ == 13) && !inside(index_map_ + 16, 12 * uint64_t(u32(index_map_ + 12))))
        return fail("the character map's groups end past the end of the file");
    // Dear ImGui here asks only for characters below U+10000.
    for (uint32_t cp = 0; cp <= 0xFFFF; ++cp) {
        const uint32_t g = lookup(cp);
        if (!ok()) return false;
        // Glyph 0 stands for an unmapped character and passes; a number past the last glyph would
        // index outside the font's tables.
        if (g >= num_glyphs_)
            return fail("the character map gives glyph " + std::to_string(g) + " of " + std::to_string(num_glyphs_));
    }
    return true;
}

}  // namespace

bool font_data_usable(const uint8_t* data, size_t size, std::string* why) {
    // The check keeps a pointer to data without copying, so the buffer has to stay in place until
    // it returns.
    FontCheck check(data, size);
    if (check.run()) return true;
    if (why) *why = check.why();
    return false;
}

bool font_file_load(const std::string& path, std::vector<uint8_t>* bytes, std::string* why) {
    std::string error;
    if (!platform_read_file(path, kLauncherFontFileCap, bytes, &error)) {
        if (why) *why = error;
        return false;
    }
    if (!font_data_usable(bytes->data(), bytes->size(), &error)) {
        if (why) *why = path + ": " + error;
        // Emptied so that a caller who overlooks the result does not hold the bytes of a refused
        // font.
        bytes->clear();
        return false;
    }
    return true;
}
