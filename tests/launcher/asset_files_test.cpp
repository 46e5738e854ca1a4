// The launcher's own asset files (fonts, pictures) from a folder a player
// or a broken copy may have damaged: a bad file is refused with one line
// naming it and the launcher carries on with what it has.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <imgui.h>

#include "launcher/launcher_font_check.h"
#include "launcher/launcher_theme.h"
#include "launcher/launcher_ui.h"
#include "test_files.h"
#include "deadline.h"

namespace fs = std::filesystem;

namespace {

// Gives an empty folder for one test or one round of a loop. The process id in the path keeps test
// programs running side by side apart, and removing what is there first lets a name be used again
// within one process.
fs::path scratch(const std::string& name) {
    const char* base = std::getenv("KELVANE_TEST_TMP");
    const fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) /
                         ("launcher_assets_" + std::to_string(::getpid())) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The bytes of the font the launcher picks for role 0, the starting point for the damaged copies.
// The check is an EXPECT because a gtest ASSERT cannot stand in a function that returns a value.
std::string real_font() {
    const std::string path = launcher_font_file(0);
    EXPECT_FALSE(path.empty()) << "the set-up installs fonts-dejavu-core";
    return read_file(path);
}

// Font files store numbers high byte first. Each char goes through uint8_t before it is widened,
// as a byte such as 0xFF would otherwise be negative where char is signed and spoil the higher
// bits. The caller must have at + 3 inside the string.
uint32_t be32(const std::string& f, size_t at) {
    return uint32_t(uint8_t(f[at])) << 24 | uint32_t(uint8_t(f[at + 1])) << 16 | uint32_t(uint8_t(f[at + 2])) << 8 |
           uint8_t(f[at + 3]);
}
uint16_t be16(const std::string& f, size_t at) { return uint16_t(uint8_t(f[at]) << 8 | uint8_t(f[at + 1])); }
void put32(std::string& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = char(v >> (24 - 8 * i));
}
void put16(std::string& f, size_t at, uint16_t v) {
    f[at] = char(v >> 8);
    f[at + 1] = char(v);
}

// The directory record of a table.
size_t record(const std::string& f, const char* tag) {
    // The table count is at byte 4 and the 16-byte records start at byte 12. A record holds the
    // tag, a checksum at +4, the table's offset at +8 and its length at +12, which is why callers
    // add 8 or 12 to the result.
    const uint16_t count = be16(f, 4);
    for (size_t i = 0; i < count; ++i)
        if (f.compare(12 + 16 * i, 4, tag) == 0) return 12 + 16 * i;
    // After the recorded failure a caller goes on with offset 0, the file header, so the test is
    // already marked as failed whatever it then reads.
    ADD_FAILURE() << "no table " << tag;
    return 0;
}

// Where glyph g's outline starts in table 'glyf' (g = the glyph count: where
// the last one ends), in either location format.
bool long_locations(const std::string& f) { return be16(f, be32(f, record(f, "head") + 8) + 50) == 1; }
// The short format stores half the offset in 16 bits, so an entry of 0x0123 (291) means byte 582.
// The long format stores the offset itself in 32 bits.
uint32_t location(const std::string& f, uint32_t g) {
    const size_t loca = be32(f, record(f, "loca") + 8);
    return long_locations(f) ? be32(f, loca + 4 * g) : 2u * be16(f, loca + 2 * g);
}
// In the short format the offset must be even and at most 131,070, or halving it into 16 bits
// changes it.
void put_location(std::string& f, uint32_t g, uint32_t off) {
    const size_t loca = be32(f, record(f, "loca") + 8);
    if (long_locations(f))
        put32(f, loca + 4 * g, off);
    else
        put16(f, loca + 2 * g, uint16_t(off / 2));
}

// The byte offset of glyph g's outline and whether it is composite.
size_t glyph_at(const std::string& f, uint32_t g, bool* composite) {
    const bool long_loca = be16(f, be32(f, record(f, "head") + 8) + 50) == 1;
    const size_t loca = be32(f, record(f, "loca") + 8), glyf = be32(f, record(f, "glyf") + 8);
    // A glyph's outline begins with its contour count, where -1 marks a glyph composed of others.
    // The offset here is relative to table 'glyf'; the result counts from the start of the file.
    const size_t off = long_loca ? be32(f, loca + 4 * g) : 2u * be16(f, loca + 2 * g);
    *composite = int16_t(be16(f, glyf + off)) == -1;
    return glyf + off;
}

bool usable(const std::string& f, std::string* why) {
    return font_data_usable(reinterpret_cast<const uint8_t*>(f.data()), f.size(), why);
}

// Runs `body` on a thread and waits for it; a call that blocks (an open of
// a FIFO without a writer) fails the test instead of hanging it, and the
// FIFO is then opened for writing so the thread can end.
void finishes(const std::function<void()>& body, const fs::path& fifo) {
    // The body captures the caller's locals by reference, so this function must not return before
    // the thread has ended; both ways out wait for it.
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(kEventDeadline) == std::future_status::ready) return;
    ADD_FAILURE() << "blocked on " << fifo;
    // With O_NONBLOCK this open returns at once, and it fails when no reader has the FIFO open, so
    // fd may be negative.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    done.wait();
    if (fd >= 0) ::close(fd);
}

}  // namespace

// The undamaged font has to pass first; otherwise the refusals below would prove nothing about the
// damage. Then every case spoils a fresh copy in one way and must be refused with its own reason.
TEST(FontCheck, ARealFontPassesAndEachDamageIsNamed) {
    const std::string font = real_font();
    ASSERT_GT(font.size(), 10000u);
    std::string why;
    EXPECT_TRUE(usable(font, &why)) << why;

    // A composite glyph of the font, to make it contain itself.
    uint32_t composite_glyph = 0;
    size_t composite_at = 0;
    // The glyph count is at byte 4 of table 'maxp'. Offset 0 is the file header, so composite_at
    // can use 0 for "none found yet", which also ends the loop at the first composite glyph.
    for (uint32_t g = 0; g < be16(font, be32(font, record(font, "maxp") + 8) + 4) && !composite_at; ++g) {
        bool composite = false;
        const size_t at = glyph_at(font, g, &composite);
        // The case that makes the glyph contain itself writes at composite_at + 12: past the
        // 10-byte outline header and the component's 2-byte flags lies the component's glyph
        // number.
        if (composite) composite_glyph = g, composite_at = at;
    }
    ASSERT_NE(composite_at, 0u) << "the font has composite glyphs";

    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        const char* reason;
    };
    const Case cases[] = {
        {"cut to 3,000 bytes", [](std::string& f) { f.resize(3000); }, "past the end of the file"},
        {"cut inside the table directory", [](std::string& f) { f.resize(40); }, "table directory"},
        {"empty", [](std::string& f) { f.clear(); }, "too short for a font"},
        {"a table offset past the end",
         [](std::string& f) { put32(f, record(f, "glyf") + 8, uint32_t(f.size()) + 16); },
         "table 'glyf' ends past the end of the file"},
        {"a table length past the end",
         [](std::string& f) { put32(f, record(f, "hmtx") + 12, 0x7FFFFFFF); },
         "table 'hmtx' ends past the end of the file"},
        {"glyph locations past the outlines",
         [](std::string& f) {
             const size_t loca = be32(f, record(f, "loca") + 8);
             // In the long format this is where glyph 4 starts. In the short format the same four
             // bytes are entries 8 and 9, which become 0x00FF and 0xFFFF, so the last is far out
             // there too.
             put32(f, loca + 4 * 4, 0x00FFFFFF);
         },
         "outside table 'glyf'"},
        // Bounds that keep the rasteriser's reads inside the tables they
        // belong to, each broken where the bytes read still lie in the file.
        {"a glyph location table shorter than its glyphs",
         [](std::string& f) { put32(f, record(f, "loca") + 12, 4); }, "table 'loca' is too short for its glyphs"},
        {"the last glyph running past the outlines",
         [](std::string& f) {
             // The location table has one entry more than there are glyphs, and that extra entry
             // is where the last glyph ends. Four bytes past the table is an even distance, so the
             // short format can hold it as well.
             const uint32_t glyphs = be16(f, be32(f, record(f, "maxp") + 8) + 4);
             put_location(f, glyphs, be32(f, record(f, "glyf") + 12) + 4);
         },
         "lies outside table 'glyf'"},
        {"glyph boxes far larger than the line height",
         [](std::string& f) {
             const size_t hhea = be32(f, record(f, "hhea") + 8);
             // Ascender less descender, both signed: 1900 and -480 give 2380, and the boxes below
             // then run from -7140 to 7140. Three times the height still fits 16 signed bits as
             // long as it is at most 10,922.
             const int em = int16_t(be16(f, hhea + 4)) - int16_t(be16(f, hhea + 6));
             const size_t glyf = be32(f, record(f, "glyf") + 8);
             const uint32_t glyphs = be16(f, be32(f, record(f, "maxp") + 8) + 4);
             // Each box within the bound of one glyph, all of them far
             // beyond what the atlas is given.
             for (uint32_t g = 0; g < glyphs; ++g) {
                 // Equal neighbouring locations mean a glyph without an outline, such as a space.
                 // It has no box of its own, and writing one could fall past the end of the table.
                 if (location(f, g) == location(f, g + 1)) continue;
                 const size_t at = glyf + location(f, g);
                 put16(f, at + 2, uint16_t(-3 * em));
                 put16(f, at + 4, uint16_t(-3 * em));
                 put16(f, at + 6, uint16_t(3 * em));
                 put16(f, at + 8, uint16_t(3 * em));
             }
         },
         "glyph boxes far larger than the font's lines"},
        {"a character map search of more than 16 steps",
         [](std::string& f) {
             // Every Unicode encoding on the format 4 map, whose search
             // then asks for 17 steps.
             const size_t cmap = be32(f, record(f, "cmap") + 8);
             // The map's encoding records are 8 bytes each from byte 4: platform, encoding, then
             // the subtable's offset, counted from the start of 'cmap'. An offset of 0 would be
             // the table's own header, so it can stand for "not found".
             uint32_t format4 = 0;
             for (size_t i = 0; i < be16(f, cmap + 2); ++i)
                 if (be16(f, cmap + be32(f, cmap + 8 + 8 * i)) == 4) format4 = be32(f, cmap + 8 + 8 * i);
             ASSERT_NE(format4, 0u);
             for (size_t i = 0; i < be16(f, cmap + 2); ++i)
                 if (be16(f, cmap + 4 + 8 * i) != 1) put32(f, cmap + 8 + 8 * i, format4);
             // Byte 10 of a format 4 map holds the number of halving steps in its search; 17 is
             // one more than is allowed.
             put16(f, cmap + format4 + 10, 17);
         },
         "a character map with a runaway search"},
        {"a composite glyph containing itself",
         [&](std::string& f) { put16(f, composite_at + 12, uint16_t(composite_glyph)); }, "contains itself"},
        {"more glyphs than metrics",
         [](std::string& f) { put16(f, be32(f, record(f, "maxp") + 8) + 4, 0xFFFF); }, "'hmtx' is too short"},
        {"no Unicode character map",
         [](std::string& f) {
             const size_t cmap = be32(f, record(f, "cmap") + 8);
             // Platform 1 is Macintosh, so once every record claims it no Unicode encoding is
             // left.
             for (size_t i = 0; i < be16(f, cmap + 2); ++i) put16(f, cmap + 4 + 8 * i, 1);
         },
         "no Unicode character map"},
        {"PostScript outlines", [](std::string& f) { f.replace(0, 4, "OTTO"); }, "PostScript outlines"},
        {"a collection without fonts",
         [](std::string& f) { f = std::string("ttcf\0\1\0\0\0\0\0\0\0\0\0\x10", 16) + f; },
         "a font collection without fonts"},
        {"a line height of zero",
         [](std::string& f) {
             const size_t hhea = be32(f, record(f, "hhea") + 8);
             // A descender equal to the ascender makes their difference, the line height, zero.
             put16(f, hhea + 6, be16(f, hhea + 4));
         },
         "line height"},
    };
    for (const Case& c : cases) {
        std::string f = font;
        c.damage(f);
        // Cleared so that a reason left by the case before cannot satisfy this one.
        why.clear();
        EXPECT_FALSE(usable(f, &why)) << c.name;
        EXPECT_TRUE(has(why, c.reason)) << c.name << ": " << why;
    }
}

TEST(FontCheck, ADamagedFontFileFallsBackToTheBuiltInFontWithOneLine) {
    const fs::path dir = scratch("fonts");
    const std::string font = real_font();
    std::string past_end = font;
    // This file keeps its full length and only its directory is wrong, whereas cut.ttf has a sound
    // directory with the data missing.
    put32(past_end, record(past_end, "loca") + 8, uint32_t(font.size()) + 64);
    const struct {
        const char* name;
        std::string bytes;
    } files[] = {{"cut.ttf", font.substr(0, 3000)}, {"past_end.ttf", past_end}};
    ImGui::CreateContext();
    const Theme t = launcher_theme_for_system("psx");
    for (const auto& file : files) {
        const fs::path path = dir / file.name;
        write_file(path, file.bytes);
        testing::internal::CaptureStderr();
        launcher_build_fonts(t, path.c_str(), "", path.c_str(), "");
        const std::string said = testing::internal::GetCapturedStderr();
        ImFontAtlas* atlas = ImGui::GetIO().Fonts;
        // One font is expected in the second round as well, so a build has to replace the fonts of
        // the build before it. ProggyClean is the font Dear ImGui carries in itself.
        ASSERT_EQ(atlas->ConfigData.Size, 1) << file.name;
        EXPECT_TRUE(has(atlas->ConfigData[0].Name, "ProggyClean")) << file.name;
        EXPECT_TRUE(atlas->IsBuilt()) << file.name;
        // The main and the symbols role name the same file: one line.
        EXPECT_TRUE(has(said, path.string())) << said;
        EXPECT_TRUE(has(said, "using the built-in font")) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
    // A good font is still used as it is, under its file name.
    const std::string good = launcher_font_file(0);
    launcher_build_fonts(t, good.c_str(), "", "", "");
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ASSERT_EQ(atlas->ConfigData.Size, 1);
    EXPECT_TRUE(has(atlas->ConfigData[0].Name, fs::path(good).filename().string())) << atlas->ConfigData[0].Name;
    EXPECT_FLOAT_EQ(atlas->Fonts[0]->FontSize, 18.0f);
    EXPECT_GT(atlas->Fonts[0]->Glyphs.Size, 200);
    ImGui::DestroyContext();
}

TEST(LauncherImages, AHeaderClaimingHugePicturesIsRefusedBeforeDecoding) {
    const fs::path dir = scratch("img");
    // An uncompressed 32-bit TGA header and 100 bytes of pixels.
    auto tga = [](int w, int h, size_t pixels) {
        // A TGA header is 18 bytes: type 2 is uncompressed true colour, width and height stand low
        // byte first from byte 12, then come the bits per pixel and the 8 alpha bits. A width of
        // 16000 (0x3E80) is stored as 0x80, 0x3E.
        std::string f(18, '\0');
        f[2] = 2;
        f[12] = char(w), f[13] = char(w >> 8), f[14] = char(h), f[15] = char(h >> 8);
        f[16] = 32;
        f[17] = 8;
        return f + std::string(pixels, '\x7f');
    };
    const fs::path huge = dir / "huge.tga", small = dir / "small.tga", wide = dir / "wide.tga";
    // The header claims 1,024,000,000 bytes of pixels for a file of 118.
    write_file(huge, tga(16000, 16000, 100));
    write_file(small, tga(2, 3, 24));
    // One pixel over the limit but with all its pixel data present, so the side limit is the one
    // thing wrong with it.
    write_file(wide, tga(kLauncherImageMaxSide + 1, 1, 4 * (kLauncherImageMaxSide + 1)));
    ASSERT_EQ(fs::file_size(huge), 118u);
    for (const fs::path& p : {huge, wide}) {
        int w = -1, h = -1;
        testing::internal::CaptureStderr();
        uint8_t* px = image_load_rgba(p.c_str(), &w, &h);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(px, nullptr) << p;
        if (px) image_free(px);
        EXPECT_TRUE(has(said, p.string() + ": not an image of at most 4096 pixels a side")) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_EQ(texture_load(p.c_str()).id, 0u);
    }
    int w = 0, h = 0;
    uint8_t* px = image_load_rgba(small.c_str(), &w, &h);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 3);
    image_free(px);
    EXPECT_TRUE(image_is_tga32(small.c_str()));
    // A missing optional picture is not worth a line.
    testing::internal::CaptureStderr();
    EXPECT_EQ(image_load_rgba((dir / "absent.tga").c_str(), &w, &h), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(LauncherAssets, AFifoInTheAssetFolderIsRefusedWithoutWaiting) {
    const fs::path dir = scratch("fifo");
    const fs::path fifo = dir / "pad.tga";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    finishes([&] { EXPECT_FALSE(image_is_tga32(fifo.c_str())); }, fifo);
    finishes(
        [&] {
            // The capture starts and ends inside the body, so the checked text comes from this one
            // load.
            testing::internal::CaptureStderr();
            int w = 0, h = 0;
            EXPECT_EQ(image_load_rgba(fifo.c_str(), &w, &h), nullptr);
            const std::string said = testing::internal::GetCapturedStderr();
            EXPECT_TRUE(has(said, fifo.string() + ": not a regular file")) << said;
        },
        fifo);
    const fs::path font = dir / "main.ttf";
    ASSERT_EQ(::mkfifo(font.c_str(), 0600), 0);
    ImGui::CreateContext();
    testing::internal::CaptureStderr();
    finishes(
        [&] {
            // Three roles name the same FIFO, yet one line is expected, so the refusal must be
            // reported per file and not per role.
            launcher_build_fonts(launcher_theme_for_system("psx"), font.c_str(), font.c_str(), font.c_str(), "");
        },
        font);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(said, font.string() + ": not a regular file (a pipe (FIFO)); using the built-in font")) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ASSERT_EQ(atlas->ConfigData.Size, 1);
    EXPECT_TRUE(has(atlas->ConfigData[0].Name, "ProggyClean"));
    ImGui::DestroyContext();
}

// The launcher's own font file that is there but refused (a FIFO, a folder,
// a link to a device or to nothing) is named once with its reason; the
// Debian package's font takes its place, or the role goes without.
TEST(LauncherAssets, AnOwnFontThatIsNoRegularFileIsNamedAndPassedOver) {
    // With no font under the launcher's own folder the lookup gives the system's font, which is
    // what the refused files below have to fall back to.
    const std::string system_main = launcher_font_file(0, "/nonexistent");
    ASSERT_FALSE(system_main.empty()) << "the set-up installs fonts-dejavu-core";
    for (const NotARegularFile& c : kNotRegularFiles) {
        SCOPED_TRACE(c.name);
        const fs::path dir = scratch(std::string("own_font_") + c.name);
        fs::create_directories(dir / "assets" / "fonts");
        const fs::path main = dir / "assets" / "fonts" / "LatoLatin-Regular.ttf";
        const fs::path emoji = dir / "assets" / "fonts" / "OpenMoji-black-glyf.ttf";
        ASSERT_TRUE(c.make(main));
        ASSERT_TRUE(c.make(emoji));
        testing::internal::CaptureStderr();
        finishes([&] { EXPECT_EQ(launcher_font_file(0, dir.c_str()), system_main); }, main);
        // Role 3 has no system font to fall back to, so its answer is the empty string and its
        // line says "skipped".
        finishes([&] { EXPECT_EQ(launcher_font_file(3, dir.c_str()), ""); }, emoji);
        // Fonts are looked up again on every change of display scale.
        finishes([&] { EXPECT_EQ(launcher_font_file(0, dir.c_str()), system_main); }, main);
        // The whole output is compared, so it also fixes the order of the lines and shows that the
        // repeated lookup of the main font added none.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[launcher] " + main.string() + ": " + c.reason + "; using " + system_main + " instead\n" +
                      "[launcher] " + emoji.string() + ": " + c.reason + "; skipped\n");
    }
}
