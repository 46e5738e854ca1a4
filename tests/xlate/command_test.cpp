// The "xlate" command body: its JSON answers, read back with Python's own
// JSON parser, and its bounds on the caller's buffer.
#include <memory>

#include "platform/process.h"
#include "xlate_fixture.h"

namespace {

// Each test here writes translation tables, loads them, adds captures by hand where it needs them,
// then sends a subcommand through run() and checks the answer with py(). The checks run inside
// Python, so an answer that is not valid JSON fails the test before any value is compared.
class XlateCommand : public XlateTest {
protected:
    // `sub` is passed on as it is, null included. The returned count leaves out the closing NUL,
    // hence strictly less than `size`; an equal strlen shows that no NUL stands inside the answer.
    std::string run(const char* sub, size_t size = 1 << 20) {
        std::vector<char> buf(size);
        const int32_t n = xlate_command(sub, buf.data(), int32_t(size));
        EXPECT_GE(n, 0);
        EXPECT_LT(size_t(n), size);
        EXPECT_EQ(std::strlen(buf.data()), size_t(n));
        return std::string(buf.data(), size_t(n));
    }
    // Parses `json` with Python and prints each expression over it (d is
    // the document), one line each.
    std::vector<std::string> py(const std::string& json, const std::vector<std::string>& exprs) {
        const std::filesystem::path file = root_ / "answer.json";
        // The unnamed stream closes at the end of this statement, so the whole text is on disk
        // before Python opens it. Each call overwrites the same file.
        std::ofstream(file, std::ios::binary) << json;
        std::string program = "import json,sys\nd=json.load(open(sys.argv[1],encoding='utf-8'))\n";
        for (const std::string& e : exprs) program += "print(" + e + ")\n";
        ProcessOptions o;
        o.argv = {"python3", "-c", program, file.string()};
        std::vector<std::string> lines;
        const ProcessResult r = platform_process_run(o, [&](const std::string& l) { lines.push_back(l); }, 20000);
        // A failure here does not stop the test and may leave fewer lines than expressions, so a
        // caller that indexes the result asserts its size first.
        EXPECT_TRUE(r.ok()) << json.substr(0, 2000);
        return lines;
    }
    // Puts a text straight into the capture table without the guest-call hook, so the capture
    // switch may stay off. The two fixed addresses come back as `pc` and `ra` in the listing.
    void capture(const std::string& hex, uint32_t address, int32_t term = XLATE_TERM_NUL) {
        const std::vector<uint8_t> b = hx(hex);
        XlateState& s = xlate_state();
        std::lock_guard<std::mutex> lock(s.mutex);
        xlate_capture_string(xlate_key_hash(b.data(), b.size()), b.data(), uint32_t(b.size()), address, 0x80011000,
                             0x80012000, term);
    }
};

TEST_F(XlateCommand, StatsObject) {
    table("a.toml", R"(
[[entry]]
src_hex = "82a082a2"
en = "Hi"
ram_addr = 0x80020000
[[glyph_label]]
addr = 0x80010000
src_hex = "4142"
en = "OK"
)" + vram_patch_toml(0, 0, 1, 1, "0100", "0200"));
    load("en");
    capture("82a082a2", 0x80010001);
    // A null subcommand must answer like "stats". The cast gives both list elements one type,
    // without which the loop's list could not be deduced.
    for (const char* sub : {"stats", static_cast<const char*>(nullptr)}) {
        const std::vector<std::string> v =
            py(run(sub), {"d['lang']", "d['apply']", "d['capture']", "d['table_entries']", "d['distinct_captured']",
                          "d['glyph_labels']", "d['glyph_patched']", "d['glyph_pending']", "d['vram_patches']",
                          "d['vram_applied']", "d['msg_inplace']", "d['msg_inplace_patched']",
                          "d['msg_inplace_pending']", "type(d['calls']).__name__", "len(d)"});
        // The final 15 is the number of keys in the object, one more than the fourteen read above,
        // so adding a key to the answer means changing it here.
        EXPECT_EQ(v, (std::vector<std::string>{"en", "True", "False", "1", "1", "1", "0", "1", "1", "0", "1", "0", "1",
                                               "int", "15"}));
    }
}

TEST_F(XlateCommand, CaptureListingsAndTodo) {
    table("a.toml", "[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"Hi\"\n");
    load("en");
    capture("82a082a2", 0x80010001);
    capture("8351835b", 0x80010101, XLATE_TERM_FFFF);
    std::string long_text;
    // 150 times two bytes makes 300, past the 96 that are stored: the listing then shows 192 hex
    // digits but a `len` of 300.
    for (int i = 0; i < 150; ++i) long_text += "82a0";
    capture(long_text, 0x80010201);
    const std::vector<std::string> all = py(
        run(""),  // an empty sub is not "stats": it lists every text
        {"len(d)", "sorted(x['hex'] for x in d)[2]", "sorted(x['term'] for x in d)",
         "sorted(len(x['hex']) for x in d)", "sorted(x['len'] for x in d)", "sorted(x['xl'] for x in d)",
         "sorted(d[0].keys())", "sorted(x['addr'] for x in d)", "d[0]['pc'], d[0]['ra'], d[0]['count']"});
    ASSERT_EQ(all.size(), 9u);
    EXPECT_EQ(all[0], "3");
    EXPECT_EQ(all[1], "8351835b");
    EXPECT_EQ(all[2], "['ffff', 'nul', 'nul']");
    EXPECT_EQ(all[3], "[8, 8, 192]");  // at most 96 stored bytes
    EXPECT_EQ(all[4], "[4, 4, 300]");
    EXPECT_EQ(all[5], "[False, False, True]");
    EXPECT_EQ(all[6], "['addr', 'count', 'hash', 'hex', 'len', 'pc', 'ra', 'term', 'xl']");
    EXPECT_EQ(all[7], "['80010001', '80010101', '80010201']");
    // The listing's order is not relied on: all three captures share these values, so any of them
    // may be d[0].
    EXPECT_EQ(all[8], "80011000 80012000 1");
    const std::vector<uint8_t> b = hx("8351835b");
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(xlate_key_hash(b.data(), 4)));
    // The two untranslated texts remain. The check takes the smaller hash, so it also rests on
    // this text hashing below the long one; the trailing comma makes a tuple, so `in` compares
    // whole strings.
    EXPECT_EQ(py(run("todo"), {"len(d)", "sorted(x['hash'] for x in d)[0] in ('" + std::string(hash) + "',)"}),
              (std::vector<std::string>{"2", "True"}));
    EXPECT_EQ(run("Stats").front(), '[');  // compared exactly

    table("b.toml", "[[entry]]\nsrc_hex = \"8351835b\"\nen = \"x\"\n[[entry]]\nsrc_hex = \"" + long_text +
                        "\"\nen = \"y\"\n");
    EXPECT_EQ(py(run("reload"), {"d['reloaded']", "d['entries']"}), (std::vector<std::string>{"True", "3"}));
    EXPECT_EQ(run("todo"), "[]");
}

// Guest text and file texts reach the answer escaped.
TEST_F(XlateCommand, GlyphListingEscapesLabels) {
    table("a.toml", R"(
[[glyph_label]]
addr = 0x80010000
src_hex = "4142"
en = "say \"hi\" \\ back\u0001\ttab é"
)");
    load("en");
    XlateState& s = xlate_state();
    // Added after load(), as a TOML file has to be valid UTF-8. The bytes ff and c3 are each
    // expected as one U+FFFD, since the `u` after c3 cannot continue a sequence.
    s.glyph_labels.push_back({0x80010100, 4, {0x41}, std::string("bad\xff\xc3utf8"), true});
    s.language = "e\"n\\";
    EXPECT_EQ(py(run("glyph"), {"d[0]['en'] == 'say \"hi\" \\\\ back\\x01\\ttab \\u00e9'", "d[0]['addr']",
                                "d[0]['width']", "d[0]['patched']", "d[1]['en'] == 'bad\\ufffd\\ufffdutf8'"}),
              (std::vector<std::string>{"True", "80010000", "2", "False", "True"}));
    EXPECT_EQ(py(run("stats"), {"d['lang'] == 'e\"n\\\\'"}), (std::vector<std::string>{"True"}));
}

TEST_F(XlateCommand, VpatchListsPatchesEvenWithApplyOff) {
    table("a.toml", vram_patch_toml(5, 6, 1, 1, "0100", "0200"));
    load("en");
    // Has to follow load("en"), which turns the switch on.
    xlate_state().apply.store(0);
    EXPECT_EQ(py(run("vpatch"), {"d['applied_now']", "d['patches']"}),
              (std::vector<std::string>{"0", "[{'x': 5, 'y': 6, 'w': 1, 'h': 1, 'applied': 0}]"}));
}

TEST_F(XlateCommand, ReloadWithoutDirectory) {
    // Only the subfolder goes; py() still needs `root_` for its answer file.
    std::filesystem::remove_all(root_ / "translations");
    EXPECT_EQ(py(run("reload"), {"d['reloaded']", "d['entries']"}), (std::vector<std::string>{"True", "0"}));
    EXPECT_EQ(xlate_state().apply.load(), 0);
}

// A directory walk that fails answers without ending the run.
TEST_F(XlateCommand, ReloadOverAFileInPlaceOfTheDirectory) {
    std::filesystem::remove_all(root_ / "translations");
    std::ofstream(root_ / "translations") << "not a directory";
    {
        std::lock_guard<std::mutex> lock(xlate_state().mutex);
        xlate_state().directory = (root_ / "translations").string();
    }
    std::string answer;
    testing::internal::CaptureStderr();
    answer = run("reload");
    // Ends the redirection and drops the text, so that what Python prints in py() is not
    // swallowed.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(py(answer, {"d['reloaded']", "'error' in d"}), (std::vector<std::string>{"False", "True"}));
}

TEST_F(XlateCommand, BuffersAreNeverOverrun) {
    EXPECT_EQ(xlate_command("stats", nullptr, 100), 0);
    char one[1] = {'x'};
    EXPECT_EQ(xlate_command("stats", one, 0), 0);
    EXPECT_EQ(one[0], 'x');
    EXPECT_EQ(xlate_command("stats", one, 1), 0);
    EXPECT_EQ(one[0], '\0');
    for (size_t size : {2u, 17u, 100u}) {
        // Exactly sized heap buffers, so the sanitizer sees any overrun.
        auto buf = std::make_unique<char[]>(size);
        const int32_t n = xlate_command("stats", buf.get(), int32_t(size));
        // The answer is cut to fill the buffer: with 17 bytes, 16 characters and the NUL. This
        // needs a stats answer of at least 99 characters.
        EXPECT_EQ(size_t(n), size - 1);
        EXPECT_EQ(std::strlen(buf.get()), size - 1);
    }
}

TEST_F(XlateCommand, FullCaptureTableStopsBeforeTheBufferEnds) {
    XlateState& s = xlate_state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        uint8_t b[96];
        for (int i = 0; i < 96; ++i) b[i] = uint8_t(0x80 + i);
        // Made-up keys, each different, because a repeated key would only raise a count. At 192
        // hex digits a text, fewer than 5,500 fit in the 1 MiB buffer.
        for (uint64_t k = 0; k < kXlateCaptureMax; ++k) xlate_capture_string(k + 1, b, 96, 0x80010000, 0, 0, 1);
    }
    const size_t size = 1 << 20;
    const std::string all = run("", size);
    // Unlike "stats", the listing stops after a whole element and still closes its array, so it
    // parses; it may leave up to about 512 bytes unused.
    EXPECT_GT(all.size(), size - 512 - 1);
    const std::vector<std::string> v = py(all, {"len(d)", "all(len(x['hex']) == 192 for x in d)"});
    ASSERT_EQ(v.size(), 2u);
    EXPECT_LT(std::stoul(v[0]), kXlateCaptureMax);
    EXPECT_EQ(v[1], "True");
}

}  // namespace
