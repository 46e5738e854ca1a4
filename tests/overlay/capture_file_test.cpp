// Capture files: which pages become records and how, the reader's round trip
// and refusals, publication into the history and the latest store, and the
// addendum lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/codepage.h"
#include "overlay/overlay_capture_file.h"

namespace fs = std::filesystem;

namespace {

// 2 MiB, the size every table below is cut to: 16,384 bitmap words x 32 bits x 4 bytes per bit,
// and 16 selection words x 32 pages x 4 KiB.
constexpr uint32_t kRam = 0x200000;

// Input for the encoder, held in one object so that each case starts from empty bitmaps. In `exec`
// and `entry` one bit stands for a 4-byte word of RAM; in `selection` one bit stands for a 4 KiB
// page. The setters do no range check, so addresses must be physical and below kRam, and pages
// below 512.
struct Evidence {
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRam);
    std::vector<uint32_t> exec = std::vector<uint32_t>(16384), entry = std::vector<uint32_t>(16384);
    uint32_t selection[16] = {};

    Evidence() {
        // `i * 7` alone repeats every 256 bytes and would make all pages identical. Adding the
        // page number makes neighbouring pages differ, so a record copied from the wrong page
        // fails the byte comparison.
        for (uint32_t i = 0; i < kRam; ++i) ram[i] = uint8_t(i * 7 + (i >> 12));
    }
    // A bitmap word covers 128 bytes. 0x1E0010 lands in word 0x3C00 (0x1E0010 >> 7), bit 4 (0x10
    // >> 2).
    void executed(uint32_t phys) { exec[phys >> 7] |= 1u << ((phys >> 2) & 31); }
    void entered(uint32_t phys) { entry[phys >> 7] |= 1u << ((phys >> 2) & 31); }
    // Both ends are included: select(0x1E0, 0x1E0) sets one page, bit 0 of word 15.
    void select(uint32_t first_page, uint32_t last_page) {
        for (uint32_t p = first_page; p <= last_page; ++p) selection[p / 32] |= 1u << (p % 32);
    }
    // The entry bitmap goes before the exec bitmap. Both are plain uint32_t pointers, so swapping
    // them would still compile.
    std::string encode() const {
        return overlay_capture_encode(16, selection, entry.data(), exec.data(), ram.data());
    }
};

// EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failed parse
// the caller still gets a vector, so callers check its size before indexing.
std::vector<OverlayCaptureRecord> parse_ok(const std::string& text) {
    std::vector<OverlayCaptureRecord> records;
    std::string why;
    EXPECT_TRUE(overlay_capture_parse(text, &records, &why)) << why;
    return records;
}

// A file that can't be opened reads as an empty string, so a missing file shows up as a mismatch
// in the caller's comparison.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A folder for one test. The tag separates tests and the process id separates test programs
// running at once. The constructor clears leftovers under the same name, and the destructor cleans
// up even when an ASSERT leaves the test early.
struct TempDir {
    fs::path dir;
    explicit TempDir(const std::string& tag)
        : dir(fs::temp_directory_path() / ("kelvane_capture_" + tag + "_" + std::to_string(::getpid()))) {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~TempDir() { fs::remove_all(dir); }
};

// A missing folder gives an empty list, since the error code overload doesn't throw. Directory
// order is unspecified, hence the sort.
std::vector<fs::path> history_files(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(CaptureFile, RecordsFollowRunsSegmentsAndEvidence) {
    // The floor is set through a free function and outlives a test, so tests that depend on it set
    // it themselves and can run alone or in any order.
    mem_set_overlay_floor(0x31000);
    struct Case {
        const char* what;
        uint32_t first_page, last_page;
        std::vector<uint32_t> executed;
        std::vector<std::pair<uint32_t, uint32_t>> records;  // physical start, size
    };
    // Sizes are whole pages plus one following word: 0x1000 + 4 = 0x1004, or 0x3004 for three
    // pages. Page 0x1FF ends at 0x200000, where no word follows. A split leaves two records, and
    // each needs evidence of its own. The last case marks 0x31004 and not 0x31000, because 0x31000
    // is also the extra word of the record starting at 0x30000 and would lie in both ranges.
    const std::vector<Case> cases = {
        {"one page with a bit", 0x1E0, 0x1E0, {0x1E0010}, {{0x1E0000, 0x1004}}},
        {"a run is one record", 0x1E0, 0x1E2, {0x1E2000}, {{0x1E0000, 0x3004}}},
        {"no bits, no record", 0x1E0, 0x1E1, {}, {}},
        {"ending at 2 MiB carries no extra word", 0x1FF, 0x1FF, {0x1FF000}, {{0x1FF000, 0x1000}}},
        {"the 64 KiB boundary splits a run", 0x0F, 0x10, {0xF000, 0x10000}, {{0xF000, 0x1004}, {0x10000, 0x1004}}},
        {"the floor page splits a run", 0x30, 0x31, {0x30000, 0x31000}, {{0x30000, 0x1004}, {0x31000, 0x1004}}},
        {"only the side without bits drops", 0x30, 0x31, {0x31004}, {{0x31000, 0x1004}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Evidence e;
        e.select(c.first_page, c.last_page);
        for (uint32_t a : c.executed) e.executed(a);
        const auto records = parse_ok(e.encode());
        ASSERT_EQ(records.size(), c.records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            // Records carry addresses with 0x80000000 set, while the table and the RAM index use
            // physical ones.
            EXPECT_EQ(records[i].load_addr, 0x80000000u | c.records[i].first);
            // Must stop the test on a mismatch, or the memcmp below could read past the record's
            // bytes.
            ASSERT_EQ(records[i].bytes.size(), c.records[i].second);
            EXPECT_EQ(0, std::memcmp(records[i].bytes.data(), e.ram.data() + c.records[i].first,
                                     c.records[i].second));
        }
    }
}

TEST(CaptureFile, RoundTripKeepsListsAndTheWrittenLayout) {
    mem_set_overlay_floor(0x31000);
    Evidence e;
    e.select(0x1E0, 0x1E0);
    e.executed(0x1E0000);
    e.executed(0x1E0004);
    e.executed(0x1E1000);  // the extra word after the page
    e.entered(0x1E0000);
    const std::string text = e.encode();
    const auto records = parse_ok(text);
    ASSERT_EQ(records.size(), 1u);
    const OverlayCaptureRecord& r = records[0];
    // 0x801E1000 is listed although page 0x1E1 wasn't selected: the extra word is part of the
    // record, and so is its evidence.
    EXPECT_EQ(r.executed, (std::vector<uint32_t>{0x801E0000, 0x801E0004, 0x801E1000}));
    EXPECT_EQ(r.entries, (std::vector<uint32_t>{0x801E0000}));
    EXPECT_EQ(r.seeds, r.entries);
    EXPECT_TRUE(r.functions.empty());
    // The text the compile step reads, key by key.
    EXPECT_EQ(text.rfind("[\n  {\n    \"schema\": \"kelvane overlay capture v2\",\n    \"load_addr\": \"0x801E0000\",\n"
                         "    \"size\": 4100,\n    \"bytes_b64\": \"", 0),
              0u);
    EXPECT_NE(text.find("\"executed_pcs\": [\"0x801E0000\", \"0x801E0004\", \"0x801E1000\"],\n"), std::string::npos);
    EXPECT_NE(text.find("\"function_entry_pcs\": [],\n    \"seeds\": [\"0x801E0000\"]\n  }\n]\n"), std::string::npos);
    // With no page selected the result is still a valid, empty array. The publication tests below
    // use this same text as their smallest capture.
    EXPECT_EQ(Evidence().encode(), "[\n\n]\n");
}

TEST(CaptureFile, Base64PadsShortTails) {
    const uint8_t bytes[] = {'M', 'a', 'n'};
    EXPECT_EQ(overlay_base64(bytes, 3), "TWFu");
    EXPECT_EQ(overlay_base64(bytes, 2), "TWE=");
    // One byte leaves 8 bits for two characters: 'M' is 010011 01, padded to 010011 010000, which
    // gives T and Q, then two pad signs.
    EXPECT_EQ(overlay_base64(bytes, 1), "TQ==");
}

TEST(CaptureFile, ReaderRefusesWhatIsNotAWholeV2Capture) {
    mem_set_overlay_floor(0x31000);
    Evidence e;
    e.select(0x1E0, 0x1E0);
    e.executed(0x1E0000);
    e.entered(0x1E0000);
    const std::string good = e.encode();
    // Edits a fresh copy of the good text, at the first match, so each case differs from it in one
    // place. If the text isn't found, the expectation names it and `replace` then throws
    // std::out_of_range.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        const size_t at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    // 14 is the length of the searched text, so this is the offset of the first Base64 character.
    const size_t b64 = good.find("\"bytes_b64\": \"") + 14;
    struct Case {
        const char* what;
        std::string text;
        const char* reason;
    };
    // Each reason is a fragment looked for in the parser's message, so a case can't pass by being
    // refused for something else. Cutting three characters removes the newline, the closing
    // bracket and the last newline. 2097152 equals the RAM size, but from 0x1E0000 it runs past
    // the end. 0x801F0000 is a valid RAM address, yet the record ends at 0x801E1004.
    const std::vector<Case> cases = {
        {"truncated in the bytes", good.substr(0, b64 + 100), "unterminated string"},
        {"truncated after a record", good.substr(0, good.size() - 3), "expected ']'"},
        {"an older version", replaced("capture v2", "capture v1"), "unknown schema"},
        {"a size larger than the bytes", replaced("\"size\": 4100", "\"size\": 4104"), "do not decode"},
        {"a size smaller than the bytes", replaced("\"size\": 4100", "\"size\": 16"), "do not decode"},
        {"a size past the end of RAM", replaced("\"size\": 4100", "\"size\": 2097152"), "size outside RAM"},
        {"a zero size", replaced("\"size\": 4100", "\"size\": 0"), "size outside RAM"},
        {"a huge size", replaced("\"size\": 4100", "\"size\": 99999999999999999999"), "number too large"},
        {"an address outside RAM", replaced("\"load_addr\": \"0x801E0000\"", "\"load_addr\": \"0x80200000\""),
         "load address"},
        {"an unaligned address", replaced("\"load_addr\": \"0x801E0000\"", "\"load_addr\": \"0x801E0002\""),
         "load address"},
        {"a pc outside its record", replaced("\"seeds\": [\"0x801E0000\"]", "\"seeds\": [\"0x801F0000\"]"),
         "outside its record"},
        {"pcs out of order", replaced("\"seeds\": [\"0x801E0000\"]", "\"seeds\": [\"0x801E0004\", \"0x801E0000\"]"),
         "increasing"},
        {"a key missing", replaced("    \"function_entry_pcs\": [],\n", ""), "expected key"},
        {"bad Base64", replaced(good.substr(b64, 4), "!!!!"), "do not decode"},
        {"text after the array", good + "x", "text after"},
        {"an escape", replaced("\"schema\"", "\"sch\\u0065ma\""), "escape"},
    };
    for (const Case& c : cases) {
        // Starts with one record so that the emptiness check below proves a refusal clears the
        // output.
        std::vector<OverlayCaptureRecord> records(1);
        std::string why;
        EXPECT_FALSE(overlay_capture_parse(c.text, &records, &why)) << c.what;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
        EXPECT_TRUE(records.empty()) << c.what;
    }
}

TEST(CaptureFile, PageSelectionWidensAndClips) {
    std::vector<uint32_t> exec(16384);
    // A page spans 32 bitmap words, so this sets one bit inside the page, at offset 5 x 128 =
    // 0x280. Evidence away from the page's start must count too.
    auto mark = [&](uint32_t page) { exec[page * 32 + 5] = 1; };
    for (uint32_t p : {0x0u, 0x9u, 0xAu, 0xBu, 0x1FFu}) mark(p);
    // Left uninitialised: the call has to write all 16 words, zeros included.
    uint32_t out[16];
    // The end address is exclusive, so this range is one byte and selects page 0xA alone, though
    // its neighbours have evidence.
    overlay_capture_page_bitmap(out, 16, exec.data(), 0xA000, 0xA001, false);
    EXPECT_EQ(out[0], 1u << 0xA);
    // Same single page, now widened: executed pages 0x9 and 0xB on either side join it.
    overlay_capture_page_bitmap(out, 16, exec.data(), 0xA000, 0xB000, true);
    EXPECT_EQ(out[0], (1u << 0x9) | (1u << 0xA) | (1u << 0xB));
    // The end is clipped to 2 MiB. Page 0x1FE has no evidence, so widening doesn't add it, and
    // page 0x1FF is bit 31 of word 15 (15 x 32 + 31 = 511).
    overlay_capture_page_bitmap(out, 16, exec.data(), 0x1FF000, 0x300000, true);
    EXPECT_EQ(out[15], 1u << 31);
    // An empty range selects nothing, even when widening is asked for.
    overlay_capture_page_bitmap(out, 16, exec.data(), 0x5000, 0x5000, true);
    for (uint32_t w : out) EXPECT_EQ(w, 0u);
}

TEST(CaptureFile, PublicationKeepsOneHistoryFilePerCaptureAndNeverGoesBack) {
    TempDir t("publish");
    const std::string store = (t.dir / "overlay_captures.json").string();
    overlay_capture_file_set_store(store);
    overlay_capture_history_init(true, nullptr, "KDEMO");
    const std::string a = "[\n\n]\n", b = "[\n {}\n]\n";
    // The return value is the hash of the published text; 0 means failure. The last argument is
    // the sequence number that decides which capture is newer.
    const uint64_t ha = overlay_capture_publish(a, "autocap", 1);
    EXPECT_EQ(ha, overlay_fnv64(a.data(), a.size()));
    EXPECT_EQ(overlay_capture_publish(a, "autocap", 2), ha);
    EXPECT_EQ(history_files(store + ".d").size(), 1u);
    // An older capture enters the history but leaves the newer store alone.
    EXPECT_NE(overlay_capture_publish(b, "autocap", 5), 0u);
    // Sequence 3 comes after 5 was published, so the store must keep b. The history already holds
    // a's bytes and stays at two files.
    EXPECT_NE(overlay_capture_publish(a, "preserve-outgoing", 3), 0u);
    EXPECT_EQ(read(store), b);
    EXPECT_EQ(history_files(store + ".d").size(), 2u);
    EXPECT_EQ(overlay_file_fnv64(store), overlay_fnv64(b.data(), b.size()));
    // Lines: a, b, then a again (another capture came between); the repeat of
    // a right after a wrote none.
    const std::string addendum = read(t.dir / "overlay_captures.addendum.jsonl");
    EXPECT_EQ(std::count(addendum.begin(), addendum.end(), '\n'), 3);
    EXPECT_NE(addendum.find("\"sequence\":3,\"reason\":\"preserve-outgoing\""), std::string::npos);
    EXPECT_NE(addendum.find("\"game\":\"KDEMO\""), std::string::npos);
    EXPECT_NE(addendum.find("\"captures\":[{}]}\n"), std::string::npos) << addendum;
}

TEST(CaptureFile, AHistoryNameHeldByOtherBytesTakesTheNextSuffix) {
    TempDir t("clash");
    const std::string store = (t.dir / "overlay_captures.json").string();
    overlay_capture_file_set_store(store);
    overlay_capture_history_init(false, nullptr, "");
    const std::string a = "[\n\n]\n";
    char name[32];
    // History files are named by the text's hash as 16 upper-case hex digits, which lets the test
    // occupy the names in advance.
    std::snprintf(name, sizeof name, "%016llX", static_cast<unsigned long long>(overlay_fnv64(a.data(), a.size())));
    fs::create_directories(store + ".d");
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the publish call compares them.
    std::ofstream(store + ".d/" + name + ".json") << "other";
    std::ofstream(store + ".d/" + name + "-1.json") << "other too";
    EXPECT_NE(overlay_capture_publish(a, "autocap", 1), 0u);
    EXPECT_EQ(read(store + ".d/" + name + "-2.json"), a);
    EXPECT_EQ(read(store + ".d/" + name + ".json"), "other");
    EXPECT_FALSE(fs::exists(t.dir / "overlay_captures.addendum.jsonl"));
}

TEST(CaptureFile, AnUnwritableStoreLeavesThePreviousFileWhole) {
    TempDir t("unwritable");
    const std::string store = (t.dir / "overlay_captures.json").string();
    overlay_capture_file_set_store(store);
    overlay_capture_history_init(false, nullptr, "");
    const std::string a = "[\n\n]\n";
    ASSERT_NE(overlay_capture_publish(a, "autocap", 1), 0u);
    // The history folder becomes a file: every later history write fails.
    fs::remove_all(store + ".d");
    std::ofstream(store + ".d") << "in the way";
    testing::internal::CaptureStderr();
    EXPECT_EQ(overlay_capture_publish("[\n {}\n]\n", "autocap", 2), 0u);
    // One space more than the previous text, so the store check at the end can tell the third
    // capture from the second.
    EXPECT_EQ(overlay_capture_publish("[\n {} \n]\n", "autocap", 3), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    // Said once, not per attempt.
    EXPECT_EQ(err.find("additive capture history write failed"),
              err.rfind("additive capture history write failed"));
    // Needed beside the comparison above, which would also hold if the message were absent, as
    // both searches would return npos.
    EXPECT_NE(err.find("additive capture history write failed"), std::string::npos);
    // The latest store still moved on to the newest whole capture.
    EXPECT_EQ(read(store), "[\n {} \n]\n");
}

TEST(CaptureFile, SnapshotLinesNameTheirFileAndEscapeThePath) {
    TempDir t("snap");
    const std::string store = (t.dir / "overlay_captures.json").string();
    // The folder's real name contains a quote and a backslash, both legal in a POSIX file name and
    // both needing an escape in JSON.
    const fs::path snaps = t.dir / "snap\"s\\dir";
    fs::create_directories(snaps);
    overlay_capture_file_set_store(store);
    testing::internal::CaptureStdout();
    // The space and the slash in the game name become underscores; a slash kept in the file name
    // would point into another folder.
    overlay_capture_history_init(true, snaps.c_str(), "My Game/1");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("; immutable dir="), std::string::npos);
    const std::string a = "[\n\n]\n";
    // A null reason is written as "snapshot" in the addendum line.
    ASSERT_NE(overlay_capture_publish(a, nullptr, 1), 0u);
    const std::string line = read(t.dir / "overlay_captures.addendum.jsonl");
    EXPECT_EQ(line.rfind("{\"schema\":\"kelvane overlay capture addendum v2\",\"game\":\"My_Game_1\"", 0), 0u) << line;
    EXPECT_NE(line.find("\"reason\":\"snapshot\""), std::string::npos);
    EXPECT_NE(line.find("snap\\\"s\\\\dir/My_Game_1_"), std::string::npos) << line;
    EXPECT_EQ(history_files(snaps).size(), 1u);
    EXPECT_EQ(overlay_json_path("a\tb"), "\"a\\u0009b\"");
}

TEST(CaptureFile, CompactionKeepsStringsAndDropsSpaceBetweenTokens) {
    std::string out;
    // The escaped quote must not end the string, or the space after it would be dropped as space
    // between tokens.
    EXPECT_TRUE(overlay_capture_compact("[ {\n \"a b\" : \"x\\\" y\" } ]\n", &out));
    EXPECT_EQ(out, "[{\"a b\":\"x\\\" y\"}]");
    // Text that ends inside a string is refused.
    EXPECT_FALSE(overlay_capture_compact("[\"open", &out));
}
