// The table loader: which files and elements count, language choice, the
// apply decision and the mended handling of malformed elements.
#include "xlate_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

namespace {

// The table is keyed by the hash of an entry's decoded source bytes, not by its hex text, so the
// tests find an entry by hashing the same bytes with the loader's own function.
uint64_t key_of(const std::string& hex) {
    const std::vector<uint8_t> b = hx(hex);
    return xlate_key_hash(b.data(), b.size());
}

// An empty result is how both decoders refuse their input. One blank, prefix or non-hex character
// voids the whole string, so "82 a0" gives nothing at all rather than the 0x82 before the blank.
TEST(XlateHex, Decoding) {
    EXPECT_EQ(xlate_hex_bytes("82a0FF"), (std::vector<uint8_t>{0x82, 0xA0, 0xFF}));
    EXPECT_EQ(xlate_hex_bytes("82a0f"), (std::vector<uint8_t>{0x82, 0xA0}));  // odd last digit ignored
    EXPECT_TRUE(xlate_hex_bytes("82 a0").empty());
    EXPECT_TRUE(xlate_hex_bytes("0x82").empty());
    EXPECT_TRUE(xlate_hex_bytes("8g").empty());
    // Words are read low byte first: bytes 34 12 become 0x1234. Half a word cannot be kept, so
    // three bytes give an empty list, unlike the odd digit that xlate_hex_bytes drops.
    EXPECT_EQ(xlate_hex_words("34127856"), (std::vector<uint16_t>{0x1234, 0x5678}));
    EXPECT_TRUE(xlate_hex_words("341278").empty());  // odd byte count
    EXPECT_TRUE(xlate_hex_words("").empty());
}

TEST_F(XlateTest, EntrySkipTable) {
    // Four of these ten entries survive. Refused are the blank between pairs, the non-hex digits,
    // the absent source, the absent text, the empty text and the integer source; each refusal
    // costs that entry alone.
    table("a.toml", R"(
[[entry]]
src_hex = "82a082a2"
en = "kept"
[[entry]]
src_hex = "82a0 82a4"
en = "blank between pairs"
[[entry]]
src_hex = "zz"
en = "bad hex"
[[entry]]
en = "no source"
[[entry]]
src_hex = "82a6"
[[entry]]
src_hex = "82a8"
en = ""
[[entry]]
src_hex = 1234
en = "source of the wrong type"
[[entry]]
src_hex = "82aa"
en = "term ffff"
term = "FFFF"
[[entry]]
src_hex = "82ac"
en = "term none"
term = "none"
[[entry]]
src_hex = "82ae"
en = "other word"
term = "zero"
)");
    load("en");
    XlateState& s = xlate_state();
    // This has to be an ASSERT: at() throws on an absent key, so a wrong count should end the test
    // here with a readable message.
    ASSERT_EQ(s.table.size(), 4u);
    EXPECT_EQ(s.table.at(key_of("82a082a2")).text, "kept");
    EXPECT_EQ(s.table.at(key_of("82a082a2")).term, XLATE_TERM_NUL);
    // The word was written as "FFFF" here and as "ffff" in other tests; both mean the same
    // terminator, so its case does not matter.
    EXPECT_EQ(s.table.at(key_of("82aa")).term, XLATE_TERM_FFFF);
    EXPECT_EQ(s.table.at(key_of("82ac")).term, XLATE_TERM_NONE);
    // An unknown term word does not drop the entry. It falls back to the NUL terminator, the same
    // as when term is absent.
    EXPECT_EQ(s.table.at(key_of("82ae")).term, XLATE_TERM_NUL);
    EXPECT_EQ(s.apply.load(), 1);
}

TEST_F(XlateTest, LanguageKeyAndFallbackToEn) {
    // Fallback to en depends on whether the language's key is present, not on whether it holds
    // text. For fr, 8142 has no fr key and takes the English text, while 8143 has an empty one and
    // is dropped. 8144 has neither fr nor en, so two entries remain.
    table("a.toml", R"(
[[entry]]
src_hex = "8141"
fr = "Bonjour"
en = "Hello"
[[entry]]
src_hex = "8142"
en = "only english"
[[entry]]
src_hex = "8143"
fr = ""
en = "english, but fr is present and empty"
[[entry]]
src_hex = "8144"
de = "only german"
)");
    load("fr");
    XlateState& s = xlate_state();
    ASSERT_EQ(s.table.size(), 2u);
    EXPECT_EQ(s.table.at(key_of("8141")).text, "Bonjour");
    EXPECT_EQ(s.table.at(key_of("8142")).text, "only english");
    // A load replaces the table instead of adding to it: 8141 changes its text, and 8143, dropped
    // under fr, now appears because only its en key is looked at.
    load("en");
    EXPECT_EQ(s.table.at(key_of("8141")).text, "Hello");
    EXPECT_EQ(s.table.at(key_of("8143")).text, "english, but fr is present and empty");
    EXPECT_EQ(s.table.count(key_of("8144")), 0u);
}

TEST_F(XlateTest, FixedPatchElementSkipTable) {
    // Each kind of element has its own reasons for refusal. A label needs an address, some text
    // and a width no smaller than its source, so width 3 over 4 bytes fails. A VRAM patch needs
    // both pixel strings, a position, and w * h pixels in each string; "0100" is one pixel where 2
    // x 1 needs two. A separator needs a non-zero integer address, so the quoted one is refused.
    table("a.toml", R"(
[[glyph_label]]
addr = 0x80010000
src_hex = "41424344"
en = "OK"
width = 7
[[glyph_label]]
src_hex = "41"
en = "no addr"
[[glyph_label]]
addr = 0x80010010
src_hex = "41424344"
en = "narrower than the source"
width = 3
[[glyph_label]]
addr = 0x80010020
src_hex = "4142"
en = ""
[[glyph_label]]
addr = 0x80010030
src_hex = "4142"
en = "width defaults to the source"
[[vram_patch]]
src_hex = "01000200"
en_hex = "03000400"
x = 1000
y = 0
w = 2
h = 1
[[vram_patch]]
src_hex = "01000200"
en_hex = "03000400"
x = 1023
y = 0
w = 2
h = 1
[[vram_patch]]
src_hex = "0100"
en_hex = "03000400"
x = 0
y = 0
w = 2
h = 1
[[vram_patch]]
en_hex = "0300"
x = 0
y = 0
w = 1
h = 1
[[vram_patch]]
src_hex = "0100"
en_hex = "0300"
y = 0
w = 1
h = 1
[[msg_sep]]
addr = 0x80010100
[[msg_sep]]
addr = 0
[[msg_sep]]
addr = "0x80010102"
)");
    load("en");
    XlateState& s = xlate_state();
    ASSERT_EQ(s.glyph_labels.size(), 2u);
    EXPECT_EQ(s.glyph_labels[0].width, 7u);
    // Without a width the label gets the length of its source, 2 bytes for "4142". The longer text
    // is stored whole all the same; it is cut to the width only when it is encoded.
    EXPECT_EQ(s.glyph_labels[1].width, 2u);
    EXPECT_EQ(s.glyph_labels[1].label, "width defaults to the source");
    ASSERT_EQ(s.vram_patches.size(), 1u);
    // The patch at x = 1000 is the one kept. The one at x = 1023 with w = 2 would end at 1025,
    // past the 1024 pixels of a VRAM row.
    EXPECT_EQ(s.vram_patches[0].x, 1000);
    EXPECT_EQ(s.vram_patches[0].replacement, (std::vector<uint16_t>{3, 4}));
    ASSERT_EQ(s.separators.size(), 1u);
    // The counters start at the number of elements kept, not the number read, because the patch
    // passes count them down as patches are applied.
    EXPECT_EQ(s.glyph_pending, 2);
    EXPECT_EQ(s.vram_count, 1);
    EXPECT_EQ(s.separator_pending, 1);
}

TEST_F(XlateTest, VramPatchEdgeOfVram) {
    struct Case {
        // The right edge is exclusive: 1000 + 24 = 1024 still fits, 1000 + 25 = 1025 does not, and
        // a full row of 1024 from x = 0 does. The patches lie on row 511, the last one, so the
        // bottom edge is touched as well.
        int x, w;
        bool kept;
    } cases[] = {{1000, 24, true}, {1000, 25, false}, {0, 1024, true}};
    for (const Case& c : cases) {
        std::string pixels;
        // Four hex digits make one 16-bit pixel, so the string holds exactly w pixels for a height
        // of 1. With the size always right, only the position can get a patch refused.
        for (int i = 0; i < c.w; ++i) pixels += "0100";
        table("v.toml", vram_patch_toml(c.x, 511, c.w, 1, pixels, pixels));
        load("en");
        EXPECT_EQ(xlate_state().vram_patches.size(), c.kept ? 1u : 0u) << c.x << "+" << c.w;
    }
}

TEST_F(XlateTest, InplaceMessagesFromEntries) {
    table("a.toml", R"(
[[entry]]
src_hex = "82a082a2"
en = "Hi"
ram_addr = 0x80012000
term = "ffff"
[[entry]]
src_hex = "82a4"
en = "low bits zero"
ram_addr = 0x100000000
)");
    load("en");
    XlateState& s = xlate_state();
    // The address 0x100000000 needs 33 bits and its low 32 bits are all zero. Cut to a guest
    // address it would be 0, so the entry yields no in-place message.
    ASSERT_EQ(s.inplace.size(), 1u);
    EXPECT_EQ(s.inplace[0].address, 0x80012000u);
    EXPECT_EQ(s.inplace[0].term, XLATE_TERM_FFFF);
    EXPECT_EQ(s.inplace_pending, 1);
    EXPECT_EQ(s.table.size(), 2u);  // the second still makes its table entry
}

TEST_F(XlateTest, NoApplyLanguagesStillReadEntries) {
    table("a.toml", R"(
[[entry]]
src_hex = "8141"
jp = "native"
en = "english"
[[glyph_label]]
addr = 0x80010000
src_hex = "4142"
en = "OK"
[[msg_sep]]
addr = 0x80010100
)");
    // With these languages the fixed patches are not even kept in the state, whereas entries are
    // still read, so captured texts can be matched against the table while nothing is applied.
    for (const char* lang : {"jp", "off", ""}) {
        load(lang);
        XlateState& s = xlate_state();
        EXPECT_EQ(s.apply.load(), 0) << lang;
        EXPECT_EQ(s.table.size(), 1u) << lang;
        EXPECT_TRUE(s.glyph_labels.empty()) << lang;
        EXPECT_TRUE(s.separators.empty()) << lang;
    }
    // The last load in the loop used the empty language, which has no key of its own, so the text
    // comes from en. Only the load below picks the jp key.
    EXPECT_EQ(xlate_state().table.at(key_of("8141")).text, "english");
    load("jp");
    EXPECT_EQ(xlate_state().table.at(key_of("8141")).text, "native");
}

TEST_F(XlateTest, FilesLaterNameWinsAndOnlyDotTomlCounts) {
    table("a.toml", "[[entry]]\nsrc_hex = \"8141\"\nen = \"from a\"\n");
    table("b.toml", "[[entry]]\nsrc_hex = \"8141\"\nen = \"from b\"\n");
    // The extension is compared with its case, so ".TOML" is passed over just like ".txt".
    table("c.TOML", "[[entry]]\nsrc_hex = \"8142\"\nen = \"upper-case extension\"\n");
    table("d.txt", "[[entry]]\nsrc_hex = \"8143\"\nen = \"text file\"\n");
    // This file has the right name but does not parse. It adds no entries and is not counted among
    // the files read, which is why the summary says two.
    table("e.toml", "this is = = not toml");
    // A folder can also end in ".toml"; it must not be opened as a table. The file in "deeper"
    // shows that the walk stays on one level.
    std::filesystem::create_directories(root_ / "translations" / "sub.toml");
    std::filesystem::create_directories(root_ / "translations" / "deeper");
    std::ofstream(root_ / "translations" / "deeper" / "f.toml") << "[[entry]]\nsrc_hex = \"8144\"\nen = \"deep\"\n";
    // The loader reports on stderr, so capturing has to start before load(). Captured text no
    // longer reaches the console, hence the log is added to the failure messages.
    testing::internal::CaptureStderr();
    load("en");
    const std::string log = testing::internal::GetCapturedStderr();
    XlateState& s = xlate_state();
    ASSERT_EQ(s.table.size(), 1u);
    // Files are taken in name order and a later entry replaces an earlier one with the same key,
    // so b.toml wins over a.toml.
    EXPECT_EQ(s.table.at(key_of("8141")).text, "from b");
    // Two entries counted (a replaced key counts again), two files read.
    EXPECT_NE(log.find("[xlate] loaded 2 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 2 file(s) in " +
                       (root_ / "translations").string() + " (lang=en apply=on)"),
              std::string::npos)
        << log;
}

// A full game's table is far larger than any configuration file: 5,000
// entries load; a file beyond the tables' own cap is named with its reason.
TEST_F(XlateTest, LargeTablesLoadAndOversizedOnesAreNamed) {
    // Each entry is 83 bytes long, so 5,000 of them make 415,000 bytes. That is above the 300 KiB
    // checked below and still within the 512 KiB that one load may spend; longer lines or many
    // more entries would get the file left out.
    std::string big;
    for (int i = 0; i < 5000; ++i) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "[[entry]]\nsrc_hex = \"8140%04X\"\nen = \"translated line number %04d of the big table\"\n", i,
                      i);
        big += line;
    }
    ASSERT_GT(big.size(), 300u << 10);
    table("big.toml", big);
    {
        // The inner block closes the stream, so the whole file is on disk before load() looks at
        // its size.
        std::ofstream huge(root_ / "translations" / "huge.toml");
        const std::string row = "# " + std::string(1022, 'x') + "\n";
        // 33,792 rows of 1,025 bytes come to 34,636,800 bytes, a little over 33 MiB. The rows are
        // all comments, so the file could not change the entry count even if it were read.
        for (int i = 0; i < (33 << 10); ++i) huge << row;
    }
    testing::internal::CaptureStderr();
    load("en");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(xlate_state().table.size(), 5000u);
    EXPECT_NE(log.find("[xlate] table left out: " + (root_ / "translations" / "huge.toml").string()), std::string::npos)
        << log;
    EXPECT_NE(log.find("loaded 5000 entries"), std::string::npos) << log;
}

// All table files of one load share one size budget (what start-up parses
// in well under a second), spent in file-name order: a file that does not
// fit in what is left is left out whole and named, and the files after it
// still get their turn.
TEST_F(XlateTest, TablesShareOneLoadBudgetSpentInNameOrder) {
    // The cases are built around this figure of 524,288 bytes, so it must equal the loader's own
    // limit: a file of exactly this size loads and one byte more is left out.
    constexpr size_t kBudget = 512u << 10;
    struct File {
        std::string name;
        size_t bytes;
        bool toml = true;
    };
    // Worked through for the smaller file after the one left out: a.toml takes 523,288 of 524,288
    // bytes and leaves 1,000. b.toml with 2,000 does not fit and spends nothing, so c.toml with
    // 900 still loads.
    struct Case {
        const char* what;
        std::vector<File> files;
        std::vector<std::string> left_out;  // for their size; the rest load (when TOML)
    } cases[] = {
        {"one file at the budget", {{"a.toml", kBudget}}, {}},
        {"one byte over", {{"a.toml", kBudget + 1}}, {"a.toml"}},
        {"near the old 32 MiB cap", {{"a.toml", 30u << 20}, {"b.toml", 2000}}, {"a.toml"}},
        {"two that fit together", {{"a.toml", kBudget / 2}, {"b.toml", kBudget / 2}}, {}},
        {"the larger first by name", {{"a.toml", kBudget - 1000}, {"b.toml", 2000}}, {"b.toml"}},
        {"the smaller first by name", {{"a.toml", 2000}, {"b.toml", kBudget - 1000}}, {"b.toml"}},
        {"a smaller one after the one left out", {{"a.toml", kBudget - 1000}, {"b.toml", 2000}, {"c.toml", 900}},
         {"b.toml"}},
        {"a file that is not TOML spends its share", {{"a.toml", kBudget - 1000, false}, {"b.toml", 2000}},
         {"b.toml"}},
    };
    // Many small files: the budget's worth load, the rest are left out.
    Case many{"many small files", {}, {}};
    // 40 files of 16 KiB ask for 640 KiB, and 32 of them fill the 512 KiB exactly, so f32 to f39
    // are left out. The two-digit numbers make name order the same as number order.
    for (int i = 0; i < 40; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%02d.toml", i);
        many.files.push_back({name, 16u << 10});
        if (i >= 32) many.left_out.push_back(name);
    }
    // The cases are listed by index so that the generated one can join them. A case added to the
    // array does not run until its index is added here too.
    for (const Case& c : {cases[0], cases[1], cases[2], cases[3], cases[4], cases[5], cases[6], cases[7], many}) {
        SCOPED_TRACE(c.what);
        // Files of the previous case would spend part of this case's budget, so each case starts
        // with an empty folder.
        std::filesystem::remove_all(root_ / "translations");
        std::filesystem::create_directories(root_ / "translations");
        // Each file: one entry whose text is its name, padded with comment
        // lines to its size (a file that is not TOML starts with a bad line).
        for (size_t f = 0; f < c.files.size(); ++f) {
            const File& file = c.files[f];
            char head[128];
            std::snprintf(head, sizeof head, "%s[[entry]]\nsrc_hex = \"8140%04zx\"\nen = \"%s\"\n",
                          file.toml ? "" : "= = not toml\n", f, file.name.c_str());
            // Binary mode keeps every newline at one byte, which the exact sizes depend on.
            std::ofstream out(root_ / "translations" / file.name, std::ios::binary);
            out << head;
            // The size is unsigned, so a file must be at least as long as its head or this would
            // wrap to a huge number. The smallest file here has 900 bytes, far more than the head.
            size_t left = file.bytes - std::strlen(head);
            const std::string row = "#" + std::string(1022, 'x') + "\n";
            for (; left >= row.size(); left -= row.size()) out << row;
            // The last piece is under 1,024 bytes and has no newline. The "#" counts towards it,
            // hence left - 1; with one byte left it is "#" alone.
            if (left > 0) out << "#" << std::string(left - 1, 'x');
            // Without the close, bytes could still sit in the stream's buffer, and both the size
            // check and the loader would see a shorter file.
            out.close();
            ASSERT_EQ(std::filesystem::file_size(root_ / "translations" / file.name), file.bytes);
        }
        testing::internal::CaptureStderr();
        load("en");
        const std::string log = testing::internal::GetCapturedStderr();
        XlateState& s = xlate_state();
        for (size_t f = 0; f < c.files.size(); ++f) {
            const File& file = c.files[f];
            const bool out = std::find(c.left_out.begin(), c.left_out.end(), file.name) != c.left_out.end();
            const std::string path = (root_ / "translations" / file.name).string();
            char src[32];
            std::snprintf(src, sizeof src, "8140%04zx", f);
            // The two checks separate the two ways of not loading. A file over the budget has no
            // entry and is named in the log; one that is not TOML has no entry either but must not
            // get the line for files left out.
            EXPECT_EQ(s.table.count(key_of(src)) != 0, !out && file.toml) << file.name << "\n" << log;
            // Left out for its size: named, with what it holds.
            const bool named = log.find("[xlate] table left out: " + path + ": ") != std::string::npos;
            EXPECT_EQ(named, out) << file.name << "\n" << log;
        }
    }
}

// A ".toml" name in the tables folder that is not a table file (a FIFO, a
// link to a device or to nothing, a folder) is left out with one line that
// names it and says why; the good table beside it loads.
TEST_F(XlateTest, ATableNameThatIsNoRegularFileIsNamedWithItsReason) {
    const std::filesystem::path dir = root_ / "translations";
    table("good.toml", "[[entry]]\nsrc_hex = \"8141\"\nen = \"x\"\n");
    // Opening a FIFO for reading normally blocks until a writer comes, and reading /dev/zero never
    // reaches an end. A loader that simply opened and read every ".toml" name would hang here
    // instead of failing.
    ASSERT_EQ(::mkfifo((dir / "fifo.toml").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir / "zero.toml");
    std::filesystem::create_symlink("gone.toml", dir / "dangling.toml");
    std::filesystem::create_directories(dir / "folder.toml");
    // The rows stand in name order because their lines are joined and compared with the log as one
    // string. A new row must go in its sorted place.
    const struct {
        const char* name;
        const char* reason;
    } refused[] = {
        {"dangling.toml", "cannot open (No such file or directory)"},
        {"fifo.toml", "not a regular file (a pipe (FIFO))"},
        {"folder.toml", "not a regular file (a directory)"},
        {"zero.toml", "not a regular file (a character device)"},
    };
    testing::internal::CaptureStderr();
    load("en");
    const std::string log = testing::internal::GetCapturedStderr();
    std::string want;
    for (const auto& r : refused)
        want += "[xlate] table left out: " + (dir / r.name).string() + ": " + r.reason + "\n";
    // Everything before the summary must match exactly, so an additional line, for instance about
    // good.toml, fails the test too. Without a summary, find() gives npos and the whole log is
    // compared.
    EXPECT_EQ(log.substr(0, log.find("[xlate] loaded")), want) << log;
    EXPECT_NE(log.find("loaded 1 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 1 file(s)"),
              std::string::npos)
        << log;
    EXPECT_EQ(xlate_state().apply.load(), 1);
}

TEST_F(XlateTest, MissingOrUselessDirectoryLeavesApplyOff) {
    XlateState& s = xlate_state();
    table("a.toml", "[[entry]]\nsrc_hex = \"8141\"\nen = \"x\"\n");
    load("en");
    // The first load turns apply on, so that the zero checked after the folder is gone shows a
    // real reset and not just the starting value.
    ASSERT_EQ(s.apply.load(), 1);
    std::filesystem::remove_all(root_ / "translations");
    testing::internal::CaptureStderr();
    load("en");
    // A player who expected translated text is told why there is none.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[xlate] no translations folder at " + (root_ / "translations").string() +
                  " (lang=en): the game's own text is shown\n");
    EXPECT_EQ(s.apply.load(), 0);
    EXPECT_TRUE(s.table.empty());

    std::filesystem::create_directories(root_ / "translations");
    // The folder and the file are fine this time, but the only entry has bad hex. The file still
    // counts as read, and with nothing loaded apply stays off.
    table("a.toml", "[[entry]]\nsrc_hex = \"zz\"\nen = \"x\"\n");
    testing::internal::CaptureStderr();
    load("en");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("loaded 0 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 1 file(s)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("apply=off"), std::string::npos);
}

// A non-table element is reported with its file and skipped; the rest of
// that file and the other files still load.
TEST_F(XlateTest, MalformedElementIsSkippedWithItsFileName) {
    // Elements are numbered from 1 in the messages, and in each array the first is the bad one.
    // The good element behind it shows that the loop goes on instead of giving up the array.
    table("a.toml", R"(
entry = [ "not a table", { src_hex = "8141", en = "after the bad one" } ]
glyph_label = [ 7, { addr = 0x80010000, src_hex = "4142", en = "OK" } ]
vram_patch = [ [1, 2] ]
msg_sep = [ true, { addr = 0x80010100 } ]
)");
    table("b.toml", "[[entry]]\nsrc_hex = \"8142\"\nen = \"other file\"\n");
    testing::internal::CaptureStderr();
    load("en");
    const std::string log = testing::internal::GetCapturedStderr();
    XlateState& s = xlate_state();
    // One entry comes from a.toml, behind the bad element, and one from b.toml.
    EXPECT_EQ(s.table.size(), 2u);
    EXPECT_EQ(s.glyph_labels.size(), 1u);
    EXPECT_EQ(s.separators.size(), 1u);
    EXPECT_EQ(s.apply.load(), 1);
    const std::string file = (root_ / "translations" / "a.toml").string();
    for (const char* what : {"entry element 1", "glyph_label element 1", "vram_patch element 1", "msg_sep element 1"})
        EXPECT_NE(log.find(file + ": " + what + " is not a table; skipped"), std::string::npos) << what << "\n" << log;
}

TEST_F(XlateTest, NonArrayTopLevelKeysAreIgnored) {
    // [glyph_label] with single brackets is one table, not an array of tables, so it is ignored as
    // a whole, as is the string under entry. The separator after them still loads.
    table("a.toml", "entry = \"not an array\"\n[glyph_label]\naddr = 1\n[[msg_sep]]\naddr = 0x80010100\n");
    load("en");
    XlateState& s = xlate_state();
    EXPECT_TRUE(s.table.empty());
    EXPECT_TRUE(s.glyph_labels.empty());
    EXPECT_EQ(s.separators.size(), 1u);
}

TEST_F(XlateTest, InitAndLanguageSwitch) {
    table("a.toml", "[[entry]]\nsrc_hex = \"8141\"\nen = \"english\"\nfr = \"francais\"\n");
    XlateState& s = xlate_state();
    // The caller passes the root folder; xlate_init adds "translations" to it and loads at once.
    xlate_init(root_.c_str(), "fr");
    EXPECT_EQ(s.directory, (root_ / "translations").string());
    EXPECT_EQ(s.language, "fr");
    EXPECT_EQ(s.table.at(key_of("8141")).text, "francais");
    xlate_set_language("en");
    EXPECT_EQ(s.table.at(key_of("8141")).text, "english");
    xlate_set_language(nullptr);  // the empty language: loads, applies nothing
    EXPECT_EQ(s.language, "");
    EXPECT_EQ(s.apply.load(), 0);
    EXPECT_EQ(s.table.size(), 1u);

    // PSX_LANG wins over the argument, and a switch to the language in
    // force does not reload.
    setenv("PSX_LANG", "fr", 1);
    // The empty language is in force at this point, so the environment's fr is a real change and
    // causes a reload, although the argument says en.
    xlate_set_language("en");
    EXPECT_EQ(s.language, "fr");
    testing::internal::CaptureStderr();
    // The environment turns de into fr, which is already in force. A load would print at least its
    // summary line, so an empty stderr shows that none took place.
    xlate_set_language("de");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    xlate_init(nullptr, "en");
    EXPECT_EQ(s.language, "fr");
    EXPECT_EQ(s.directory, (root_ / "translations").string());  // a null root keeps it
    unsetenv("PSX_LANG");
}

TEST_F(XlateTest, CapturedTextsSurviveReloadsWithFreshFlags) {
    XlateState& s = xlate_state();
    const std::vector<uint8_t> b = hx("82a082a2");
    const uint64_t key = xlate_key_hash(b.data(), b.size());
    {
        // The capture is recorded with the state's mutex held. The block ends before load()
        // because a std::mutex must not be locked again by the thread that holds it.
        std::lock_guard<std::mutex> lock(s.mutex);
        xlate_capture_string(key, b.data(), 4, 0x80010000, 0x80020000, 0x80030000, XLATE_TERM_NUL);
    }
    EXPECT_FALSE(s.captures.at(key).translated);
    table("a.toml", "[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"x\"\n");
    load("en");
    // The flag is worked out again at each load by looking the captured key up in the new table:
    // set while a.toml supplies the entry, cleared once the file is gone.
    EXPECT_TRUE(s.captures.at(key).translated);
    std::filesystem::remove(root_ / "translations" / "a.toml");
    load("en");
    ASSERT_EQ(s.captures.count(key), 1u);
    EXPECT_FALSE(s.captures.at(key).translated);
}

}  // namespace

namespace {

// A directory walk that fails throws to the caller (start-up ends on it),
// and the translation lock is free again afterwards.
TEST_F(XlateTest, FailedWalkThrowsAndLeavesTheLockFree) {
    std::filesystem::remove_all(root_ / "translations");
    // A regular file under the folder's name exists but cannot be walked as a directory, so this
    // takes the throwing path and not the quiet one for a missing folder.
    std::ofstream(root_ / "translations") << "a file where the folder belongs";
    XlateState& s = xlate_state();
    EXPECT_THROW(xlate_init(root_.c_str(), "en"), std::filesystem::filesystem_error);
    // try_lock() reports a mutex left locked without waiting for it, where lock() would hang. It
    // has to be released again before the next call into the translation code.
    ASSERT_TRUE(s.mutex.try_lock());
    s.mutex.unlock();
    // The switch names a different language than the init did, since asking for the one in force
    // would return without a walk and so without an exception.
    EXPECT_THROW(xlate_set_language("fr"), std::filesystem::filesystem_error);
    ASSERT_TRUE(s.mutex.try_lock());
    s.mutex.unlock();
    std::filesystem::remove(root_ / "translations");
}

}  // namespace
