// The text routines behind what a player reads: a message box's text
// wrapped for the screen, and names that are not UTF-8 made fit to draw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/services/utf8.h"
#include "launcher/launcher_ui.h"
#include "launcher/message_box.h"

namespace {

// The lines of `text` and the widest of them, in box cells.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t feed = text.find('\n', start);
        out.push_back(text.substr(start, feed == std::string::npos ? std::string::npos : feed - start));
        if (feed == std::string::npos) return out;
        start = feed + 1;
    }
}

int cells(const std::string& line) {
    int n = 0;
    for (size_t i = 0; i < line.size();) {
        uint32_t cp = 0;
        const size_t len = utf8_decode(reinterpret_cast<const unsigned char*>(line.data()) + i, line.size() - i, &cp);
        n += len ? box_char_cells(cp) : 1;
        i += len ? len : 1;
    }
    return n;
}

// The text with every line feed the wrap made a space again, so that it
// compares with what was wrapped (where no word was broken).
std::string unwrapped(const std::string& wrapped, const std::string& original) {
    std::string out = wrapped;
    size_t o = 0;
    for (char& c : out) {
        if (c == '\n' && original[o] == ' ') c = ' ';
        ++o;
    }
    return out;
}

}  // namespace

// The wrap breaks only at spaces, keeps the words and the paragraphs, and
// no line is wider than asked; a word wider than a line is broken at the
// line's width; characters count by what they are, not by their bytes.
TEST(BoxText, WrapsAtSpacesKeepingWordsAndParagraphs) {
    const std::string bios =
        "Kelvane Demo requires a PlayStation BIOS.\n\nStep 1 of 2 \xE2\x80\x94 PlayStation BIOS\n\nIn the next "
        "window, select your PlayStation BIOS dump. This build requires the exact image it was compiled from: "
        "(this build ships its own BIOS). Usually named SCPH1001.BIN and exactly 512 KB. Dump from your own "
        "console or otherwise legally obtain it.\n\n(This is NOT the game disc \xE2\x80\x94 that is asked for next.)";
    const struct Case {
        const char* what;
        std::string text;
        int columns;
        std::string wrapped;  // empty: only the rules below are checked
    } cases[] = {
        {"short text stays", "Pick the file again.", 40, "Pick the file again."},
        {"a long paragraph", "one two three four five six seven eight nine ten", 14,
         "one two three\nfour five six\nseven eight\nnine ten"},
        {"paragraphs kept", "first words here\n\nsecond words here", 11, "first words\nhere\n\nsecond\nwords here"},
        {"a word longer than a line", "see /very/long/path/name.bin now", 10, "see\n/very/long\n/path/name\n.bin now"},
        {"a word exactly a line", "abcdefghij x", 10, "abcdefghij\nx"},
        // Eight characters of two bytes each fit eight cells.
        {"UTF-8 by characters", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 9,
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
        {"UTF-8 never split", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3,
         "\xC3\xA9\xC3\xA9\xC3\xA9\n\xC3\xA9\xC3\xA9"},
        // Wide characters take three cells each: two to a line of seven.
        {"wide characters", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 7, "\xE6\x97\xA5\xE6\x9C\xAC\n\xE8\xAA\x9E"},
        // A byte that begins no character is one character of its own.
        {"a stray byte", "caf\xE9 ab", 5, "caf\xE9\nab"},
        {"the BIOS prompt", bios, 60, ""},
        {"the BIOS prompt, narrow", bios, 24, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string got = box_wrap_text(c.text, c.columns);
        if (!c.wrapped.empty()) {
            EXPECT_EQ(got, c.wrapped);
        }
        for (const std::string& line : lines_of(got)) EXPECT_LE(cells(line), c.columns) << line;
        // Paragraph breaks stay where they were, and the same count.
        EXPECT_LE(lines_of(c.text).size(), lines_of(got).size());
        size_t paragraphs = 0, kept = 0;
        for (size_t i = 0; i + 1 < c.text.size(); ++i) paragraphs += c.text.compare(i, 2, "\n\n") == 0;
        for (size_t i = 0; i + 1 < got.size(); ++i) kept += got.compare(i, 2, "\n\n") == 0;
        EXPECT_EQ(kept, paragraphs);
    }
    // Where no word is longer than a line, the wrap only turns spaces into
    // line feeds: the words are the same.
    for (int columns : {24, 40, 60, 100}) {
        const std::string got = box_wrap_text(bios, columns);
        ASSERT_EQ(got.size(), bios.size()) << columns;
        EXPECT_EQ(unwrapped(got, bios), bios) << columns;
    }
}

// The line width follows the screen: a box of the widest line fits the
// screen with room to spare, on a large screen and on a small one.
TEST(BoxText, TheLineWidthFitsTheScreen) {
    int last = 0;
    for (int screen : {320, 640, 800, 1024, 1280, 1920, 3840}) {
        SCOPED_TRACE(screen);
        const int columns = box_columns_for_screen(screen);
        // 7 px a character and 30 px of frame, as SDL's X11 box draws.
        EXPECT_LE(columns * 7 + 30, screen - 40);
        EXPECT_GE(columns, last);
        last = columns;
    }
    EXPECT_GE(box_columns_for_screen(1280), 100);
    // A screen that cannot be told is taken as a small one.
    EXPECT_EQ(box_columns_for_screen(0), box_columns_for_screen(640));
}

// A name is drawn as it is when it is UTF-8; each byte that begins no
// character becomes one replacement mark, and what follows it stays.
TEST(LauncherText, NamesThatAreNotUtf8ShowAMarkForEachStrayByte) {
    const std::string mark = "\xEF\xBF\xBD";
    const struct {
        std::string name, shown;
    } cases[] = {
        {"demo.cue", "demo.cue"},
        {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.cue", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.cue"},
        {"caf\xE9.cue", "caf" + mark + ".cue"},                      // Latin-1: the dot and "cue" stay
        {"a\xE9\xE9z", "a" + mark + mark + "z"},                       // two stray bytes, two marks
        {"\xE6\x97", mark + mark},                                    // a sequence cut short
        {"x\xE6\x97.bin", "x" + mark + mark + ".bin"},                // cut short before a dot
        {"\xC0\xAF", mark + mark},                                    // an overlong '/'
        {"\xED\xA0\x80", mark + mark + mark},                         // a surrogate
        {"\xF4\x90\x80\x80", mark + mark + mark + mark},              // past U+10FFFF
        {"\xF0\x9F\x8E\xAE ok", "\xF0\x9F\x8E\xAE ok"},               // four bytes, valid
        {"\xFF", mark},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text_for_display(c.name), c.shown) << c.name;
}
