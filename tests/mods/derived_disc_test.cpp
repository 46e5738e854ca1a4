// Fingerprints, stock-range hashes and derived discs: the decoder is the
// real xdelta3 for the round trip and small scripts (named by KELVANE_XDELTA3)
// for each way it can fail.
#include "devices/chd.h"
#include "devices/chd_fixture.h"
#include "devices/disc_cue.h"
#include "devices/disc_image.h"
#include "host/services/hash.h"
#include "mods/mod_boot.h"
#include "mods/mod_derived_disc.h"
#include "mods/mod_fingerprint.h"
#include "mods/mod_manager.h"
#include "mods/mod_patch.h"
#include "platform/process.h"
#include "platform/stop_signal.h"
#include "store_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string sha_text(const std::string& data) { return sha256_hex(bytes_of(data)); }

// A raw image of `sectors` 2352-byte sectors whose user block n holds
// bytes (n * 7 + i) & 0xFF, framed by 0xEE.
std::string raw_image(int sectors) {
    std::string out;
    for (int n = 0; n < sectors; ++n) {
        std::string s(2352, char(0xEE));
        for (int i = 0; i < 2048; ++i) s[24 + i] = char((n * 7 + i) & 0xFF);
        out += s;
    }
    return out;
}

TEST(ModFingerprint, FilesCueSheetsAndStockRanges) {
    ModTempDir tmp;
    const std::string image = raw_image(3);
    tmp.write("disc/game.bin", image);
    std::string hash = "x", error;
    ASSERT_TRUE(mod_image_fingerprint({}, &hash, &error));
    EXPECT_EQ(hash, "");
    ASSERT_TRUE(mod_image_fingerprint(tmp.path() / "disc/game.bin", &hash, &error)) << error;
    EXPECT_EQ(hash, sha_text(image));
    EXPECT_FALSE(mod_image_fingerprint(tmp.path() / "none.bin", &hash, &error));
    EXPECT_EQ(error, "cannot fingerprint image: " + (tmp.path() / "none.bin").string());

    struct Cue {
        const char* text;
        const char* file;  // empty: no source file
    };
    for (const Cue& c : {Cue{"FILE \"my game.bin\" BINARY\n", "my game.bin"},
                         Cue{"  \tfile game.bin BINARY\r\nFILE other.bin BINARY\n", "game.bin"},
                         Cue{"FILE \"broken.bin BINARY\nFILE later.bin BINARY\n", "later.bin"},
                         Cue{"REM FILE x\nTRACK 01\n", ""}}) {
        SCOPED_TRACE(c.text);
        const fs::path cue = tmp.write("disc/t.cue", c.text);
        error.clear();
        const fs::path got = disc_cue_source_file(cue, &error);
        EXPECT_EQ(got, *c.file ? tmp.path() / "disc" / c.file : fs::path());
        EXPECT_EQ(error, *c.file ? "" : "disc CUE has no source file: " + cue.string());
    }

    // A derived image's sheet names it in place of the first file and the
    // other files by their full paths; the rest of each line stays.
    EXPECT_EQ(disc_cue_retarget("FILE \"my game.bin\" BINARY\r\n  TRACK 01 MODE2/2352\nFILE audio.bin BINARY\n",
                                "/stock", "p.bin"),
              "FILE \"p.bin\" BINARY\n  TRACK 01 MODE2/2352\nFILE \"/stock/audio.bin\" BINARY\n");

    // A user-data range crossing a block boundary skips the framing between.
    const fs::path bin = tmp.path() / "disc/game.bin";
    const std::string user = image.substr(24 + 2040, 8) + image.substr(2352 + 24, 8);
    ASSERT_TRUE(mod_stock_range_sha256(bin, PATCH_TARGET_DISC_USER, 2040, 16, &hash, &error)) << error;
    EXPECT_EQ(hash, sha_text(user));
    ASSERT_TRUE(mod_stock_range_sha256(bin, PATCH_TARGET_DISC_RAW, 2340, 30, &hash, &error)) << error;
    EXPECT_EQ(hash, sha_text(image.substr(2340, 30)));
    EXPECT_FALSE(mod_stock_range_sha256(bin, PATCH_TARGET_DISC_RAW, image.size() - 4, 8, &hash, &error));
    EXPECT_EQ(error, "overlay expected range exceeds stock image");
}

// A package with a derived disc against a stock image of its own.
class DerivedDisc : public ModStore {
protected:
    ModManager& g = mod_manager();
    std::string stock, target;
    fs::path disc, delta;

    void SetUp() override {
        ::unsetenv("KELVANE_XDELTA3");
        stock = raw_image(12);
        target = stock;
        for (int i = 0; i < 64; ++i) target[5000 + i] = char(i);
        disc = tmp.write("disc.bin", stock);
        make_delta();
    }
    // The delta from `stock` to `target`, made by the real encoder.
    void make_delta() {
        const fs::path from = tmp.write("source.bin", stock);
        tmp.write("target.bin", target);
        delta = tmp.path() / "p.vcdiff";
        ProcessOptions o;
        o.argv = {"xdelta3", "-e", "-f", "-s", from.string(), (tmp.path() / "target.bin").string(), delta.string()};
        o.output = ProcessOptions::Output::Null;
        ASSERT_TRUE(platform_process_run(o, {}).ok());
    }
    void TearDown() override {
        ::unsetenv("KELVANE_XDELTA3");
        mod_manager_init(g);
    }
    std::string delta_bytes() const { return tmp.read("p.vcdiff"); }
    // Installs the package (output size and hash as given) and opens the
    // store with it enabled.
    void install_and_open(int64_t size, const std::string& sha) {
        const std::string manifest = pack_manifest(
            "dd", "1.0.0",
            "[[derived_disc]]\npatch = \"p.vcdiff\"\npatch_sha256 = \"" + sha_text(delta_bytes()) +
                "\"\noutput_size = " + std::to_string(size) + "\noutput_sha256 = \"" + sha + "\"\n");
        ASSERT_EQ(install("dd.zip", manifest, {ZipSpec("p.vcdiff", bytes_of(delta_bytes()))}), "");
        tmp.write("mods/state.toml", "format_version = 2\n[[package]]\nid = \"dd\"\nenabled = true\n");
        std::string error;
        ASSERT_TRUE(mod_open(root, "demo", 0x80010000, {}, &error)) << error;
    }
    fs::path script(const std::string& body) const {
        const fs::path p = tmp.write("decoder.sh", "#!/bin/sh\n" + body);
        ::chmod(p.c_str(), 0755);
        return p;
    }
};

TEST_F(DerivedDisc, RealDecoderRoundTripAndACacheThatIsCheckedBeforeUse) {
    install_and_open(int64_t(target.size()), sha_text(target));
    testing::internal::CaptureStdout();
    std::string error;
    ASSERT_TRUE(mod_build_boot_plan(disc, &error)) << error;
    const std::string out = testing::internal::GetCapturedStdout();
    const fs::path cached = root / "cache" / (g.active_plan.plan_id + ".bin");
    EXPECT_EQ(out, "kelvane: building derived disc for dd...\nkelvane: cached derived disc " + cached.string() + "\n");
    EXPECT_EQ(mod_boot_disc_path(), cached);
    EXPECT_EQ(tmp.read("mods/cache/" + g.active_plan.plan_id + ".bin"), target);
    EXPECT_EQ(tmp.read("disc.bin"), stock);  // the player's image is only read

    // A second build finds the cache: no decoder runs (this one would fail).
    ::setenv("KELVANE_XDELTA3", script("exit 9\n").c_str(), 1);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(mod_build_boot_plan(disc, &error)) << error;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // A cached image of the right size but other content is made again.
    std::string damaged = target;
    damaged[5001] ^= 1;
    tmp.write("mods/cache/" + g.active_plan.plan_id + ".bin", damaged);
    EXPECT_FALSE(mod_build_boot_plan(disc, &error));
    EXPECT_EQ(error, "trusted xdelta3 decoder failed with exit code 9");
    ::unsetenv("KELVANE_XDELTA3");
    ASSERT_TRUE(mod_build_boot_plan(disc, &error)) << error;
    EXPECT_EQ(tmp.read("mods/cache/" + g.active_plan.plan_id + ".bin"), target);
}

// Each way the decoder can fail leaves the previous plan in force and no
// file in the cache but what was there.
TEST_F(DerivedDisc, DecoderFailuresAreRefused) {
    const int64_t size = int64_t(target.size());
    struct Case {
        const char* name;
        std::string body;  // the decoder; its last argument is the output
        int64_t size;
        std::string sha;
        std::string error;
    };
    const std::string out = "eval last=\\${$#}\n";
    const std::vector<Case> cases = {
        {"non-zero exit", "exit 3\n", size, sha_text(target), "trusted xdelta3 decoder failed with exit code 3"},
        {"short output", out + "head -c 100 /dev/zero > \"$last\"\n", size, sha_text(target),
         "dd: derived disc has the wrong output size"},
        {"wrong content", out + "head -c " + std::to_string(size) + " /dev/zero > \"$last\"\n", size,
         sha_text(target), "dd: derived disc checksum failed"},
        {"output past its limit", out + "exec head -c " + std::to_string(size + 4096) + " /dev/zero > \"$last\"\n",
         size, sha_text(target), "trusted xdelta3 decoder was stopped by signal 25 (output larger than expected)"},
        {"wrong patch hash", "exit 0\n", size, sha_text(target), "dd: derived-disc patch checksum failed"},
        {"too large", "exit 0\n", int64_t(1) << 30, sha_text(target),
         "dd: derived disc output_size is above the 1073741823-byte limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mod_manager_init(g);
        fs::remove_all(root);
        install_and_open(c.size, c.sha);
        if (std::string(c.name) == "wrong patch hash") {
            const auto& versions = g.installed.at("dd");
            tmp.write(fs::relative(versions.begin()->second.derived_discs.front().patch, tmp.path()), "other");
        }
        ::setenv("KELVANE_XDELTA3", script(c.body).c_str(), 1);
        std::string error;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(mod_build_boot_plan(disc, &error));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(g.active_plan.valid);
        EXPECT_TRUE(mod_boot_disc_path().empty());
        std::error_code ec;
        EXPECT_TRUE(!fs::exists(root / "cache", ec) || fs::is_empty(root / "cache", ec));
    }
}

// The decoder's command line and environment: options, no XDELTA variables,
// the output size limit; a decoder that hangs is stopped.
TEST_F(DerivedDisc, DecoderRunsFromAnArgumentVectorInACleanEnvironment) {
    ::setenv("XDELTA", "-S djw", 1);
    ::setenv("XDELTA_EXTRA", "1", 1);
    const fs::path seen = tmp.path() / "seen.txt";
    const fs::path decoder = script("{ echo \"$@\"; env | grep -c '^XDELTA' ; ulimit -f; } > '" + seen.string() + "'\n");
    std::string error;
    EXPECT_TRUE(mod_run_vcdiff_decoder(decoder, tmp.path() / "a b.bin", delta, tmp.path() / "out;rm x", 51200, 60000,
                                       &error))
        << error;
    ::unsetenv("XDELTA");
    ::unsetenv("XDELTA_EXTRA");
    EXPECT_EQ(tmp.read("seen.txt"), "-D -R -f -n -d -s " + (tmp.path() / "a b.bin").string() + " " + delta.string() +
                                        " " + (tmp.path() / "out;rm x").string() + "\n0\n100\n");

    EXPECT_FALSE(mod_run_vcdiff_decoder(script("exec sleep 600\n"), disc, delta, tmp.path() / "o", 1000, 300, &error));
    EXPECT_EQ(error, "trusted xdelta3 decoder did not finish within 300 ms");
}

// A compressed (CHD) stock disc of two tracks: 300 raw data sectors, then an
// audio track of 6 frames after an unstored 3-frame pregap. Its raw sector
// stream (what its fingerprint hashes and a derived disc's delta is made
// against) is 309 sectors, the pregap read as zeros: more than one batch of
// a decode, and the audio track starts 4 seconds and 3 frames in, as a real
// disc's audio tracks start past the first second. A damaged one's second
// hunk (sectors 8 to 15) cannot be read.
struct ChdStock {
    static constexpr uint32_t kData = 300, kPregap = 3, kAudio = 6;
    std::string stream;  // the raw sectors, LBA 0 on
    std::vector<uint8_t> file;

    explicit ChdStock(bool damaged = false) {
        const std::string data = raw_image(int(kData));
        std::string audio(size_t(kAudio) * 2352, '\0');
        for (size_t i = 0; i < audio.size(); ++i) audio[i] = char((i * 31 + i / 700) & 0xFF);
        stream = data + std::string(size_t(kPregap) * 2352, '\0') + audio;
        std::vector<uint8_t> sectors(data.begin(), data.end());
        // The file holds audio samples big-endian.
        for (size_t i = 0; i < audio.size(); i += 2) {
            sectors.push_back(uint8_t(audio[i + 1]));
            sectors.push_back(uint8_t(audio[i]));
        }
        chdfix::ChdSpec spec;
        spec.tracks = {chdfix::cht2(1, "MODE2_RAW", kData), chdfix::cht2(2, "AUDIO", kAudio, kPregap)};
        spec.logical = chdfix::frames_of(sectors);
        if (damaged) {
            spec.compressors = {kChdCodecZlib};
            spec.how = {{0}, {11}};  // the parent's data: there is no parent
        }
        file = chdfix::build_chd(spec);
    }
};

// The sheet of ChdStock's two tracks in one file.
std::string chd_stock_sheet(const std::string& file) {
    return "FILE \"" + file + "\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
           "  TRACK 02 AUDIO\n    INDEX 00 00:04:00\n    INDEX 01 00:04:03\n";
}

// A pid no process has: a child's, once it has been reaped.
pid_t ended_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// The derived image keeps the stock disc's tracks whatever its container:
// a sheet beside it in the cache (made from a compressed disc's track table,
// or the stock sheet retargeted, also when the .bin it describes was
// chosen), or none for a disc without tracks of its own, also where the
// same disc in another container left one. A compressed disc is decoded
// from its raw sectors into a private file that goes when the image is
// made, as does one a killed run left; nothing but the image and its sheet
// stays in the cache.
TEST_F(DerivedDisc, TheDerivedImageIsMadeFromTheStockSectorsAndKeepsTheirTracks) {
    chd_install_disc_reader();
    const ChdStock chd;
    stock = chd.stream;
    target = stock;
    for (int i = 0; i < 64; ++i) target[3000 + size_t(i)] = char(i + 1);
    make_delta();
    struct Case {
        const char* name;
        const char* chosen;   // the file chosen, below the test folder
        bool stock_cue;       // stock.cue describes stock.bin
        bool derived_cue;     // the image gets a sheet of the same tracks
    };
    const Case cases[] = {
        {"compressed", "stock.chd", false, true},
        {"bin chosen, its sheet beside it", "stock.bin", true, true},
        {"sheet chosen", "stock.cue", true, true},
        {"bare bin", "stock.bin", false, false},
    };
    std::string plan_id;  // the same for every case: the same sectors
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mod_manager_init(g);
        fs::remove_all(root);
        for (const char* f : {"stock.chd", "stock.bin", "stock.cue"}) fs::remove(tmp.path() / f);
        if (std::string(c.chosen) == "stock.chd")
            tmp.write("stock.chd", std::string(chd.file.begin(), chd.file.end()));
        else
            tmp.write("stock.bin", stock);
        if (c.stock_cue) tmp.write("stock.cue", chd_stock_sheet("stock.bin"));
        install_and_open(int64_t(target.size()), sha_text(target));
        const std::string leftover = "x.stock.tmp." + std::to_string(ended_pid()) + ".0";
        tmp.write("mods/cache/" + leftover, "a killed run's");
        if (!plan_id.empty()) tmp.write("mods/cache/" + plan_id + ".cue", chd_stock_sheet(plan_id + ".bin"));
        std::string error;
        testing::internal::CaptureStdout();
        const bool built = mod_build_boot_plan(tmp.path() / c.chosen, &error);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(built) << error;
        if (plan_id.empty()) plan_id = g.active_plan.plan_id;
        EXPECT_EQ(g.active_plan.plan_id, plan_id);
        const std::string image = plan_id + ".bin", sheet = plan_id + ".cue";
        EXPECT_EQ(tmp.read("mods/cache/" + image), target);
        if (std::string(c.chosen) != "stock.chd") {
            EXPECT_EQ(tmp.read("stock.bin"), stock);  // only ever read
        }
        std::vector<std::string> want = {"cache/", "cache/" + image};
        if (c.derived_cue) want.push_back("cache/" + sheet);
        // Leftovers of killed runs go where a compressed disc is decoded.
        if (std::string(c.chosen) != "stock.chd") want.push_back("cache/" + leftover);
        std::vector<std::string> got;
        for (const std::string& e : tree())
            if (e.rfind("cache/", 0) == 0) got.push_back(e);
        EXPECT_EQ(got, want);
        // A run killed between publishing the image and writing its sheet
        // leaves the image without it (a bare bin's image, with a sheet
        // another disc left): the next build finds the image cached, runs no
        // decoder, and puts the sheet right.
        const fs::path sheet_path = root / "cache" / sheet;
        if (c.derived_cue)
            fs::remove(sheet_path);
        else
            tmp.write("mods/cache/" + sheet, chd_stock_sheet(image));
        ::setenv("KELVANE_XDELTA3", script("exit 9\n").c_str(), 1);
        testing::internal::CaptureStdout();
        const bool again = mod_build_boot_plan(tmp.path() / c.chosen, &error);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ::unsetenv("KELVANE_XDELTA3");
        ASSERT_TRUE(again) << error;
        EXPECT_EQ(fs::exists(sheet_path), c.derived_cue);
        if (!c.derived_cue) continue;
        EXPECT_EQ(tmp.read("mods/cache/" + sheet), chd_stock_sheet(image));
        // Mounted as the host mounts it: the stock disc's tracks, the
        // derived sectors.
        DiscImage d;
        disc_image_init(&d);
        ASSERT_TRUE(disc_open(&d, disc_resolve_mount(mod_boot_disc_path()).mount_path.string()));
        ASSERT_EQ(disc_track_count(&d), 2);
        EXPECT_TRUE(disc_track_is_audio(&d, 2));
        EXPECT_EQ(disc_track_pregap_lba(&d, 2), ChdStock::kData);
        EXPECT_EQ(disc_track_start_lba(&d, 2), ChdStock::kData + ChdStock::kPregap);
        std::string read(2352, '\0');
        for (uint32_t lba : {0u, 1u, ChdStock::kData + ChdStock::kPregap, ChdStock::kData + ChdStock::kPregap + 5}) {
            ASSERT_TRUE(disc_read_raw_sector(&d, lba, reinterpret_cast<uint8_t*>(read.data()))) << lba;
            EXPECT_EQ(read, target.substr(size_t(lba) * 2352, 2352)) << lba;
        }
        disc_image_destroy(&d);
    }
}

// The decoded copy of a compressed disc is held to the size limit and
// removed whatever stops it.
TEST(ModChdRaw, TheDecodedCopyIsCappedAndNeverLeftHalfWritten) {
    chd_install_disc_reader();
    ModTempDir tmp;
    const ChdStock chd;
    const fs::path image = tmp.write("s.chd", std::string(chd.file.begin(), chd.file.end()));
    const fs::path out = tmp.path() / "raw.bin";
    std::string error;
    ASSERT_TRUE(mod_write_chd_raw(image, out, chd.stream.size(), &error)) << error;
    EXPECT_EQ(tmp.read("raw.bin"), chd.stream);
    fs::remove(out);

    EXPECT_FALSE(mod_write_chd_raw(image, out, chd.stream.size() - 1, &error));
    EXPECT_EQ(error, "stock CHD holds " + std::to_string(chd.stream.size()) + " bytes of sectors, above the " +
                         std::to_string(chd.stream.size() - 1) + "-byte limit: " + image.string());
    EXPECT_FALSE(fs::exists(out));
    // A file in the way is never written through.
    tmp.write("raw.bin", "someone's");
    EXPECT_FALSE(mod_write_chd_raw(image, out, chd.stream.size(), &error));
    EXPECT_EQ(tmp.read("raw.bin"), "someone's");
    fs::remove(out);
    // A damaged image: the file begun goes.
    const ChdStock bad(true);
    const fs::path damaged = tmp.write("d.chd", std::string(bad.file.begin(), bad.file.end()));
    EXPECT_FALSE(mod_write_chd_raw(damaged, out, chd.stream.size(), &error));
    EXPECT_EQ(error, "cannot finish decoding stock CHD: " + damaged.string());
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(mod_write_chd_raw(tmp.path() / "none.chd", out, chd.stream.size(), &error));
    EXPECT_EQ(error, "cannot decode stock CHD: " + (tmp.path() / "none.chd").string());
}


// The reads of a compressed disc, counted: the first one raises a stop
// signal, as one that arrives mid-decode.
uint32_t g_last_hunk_read = 0;

int reads_then_stops(ChdFile* file, uint32_t hunk, uint8_t* buffer) {
    if (!platform_stop_signal()) platform_note_stop_signal(SIGINT);
    g_last_hunk_read = std::max(g_last_hunk_read, hunk);
    return chd_file_read_hunk(file, hunk, buffer);
}

void install_reader_that_stops() {
    DiscChdOps ops{};
    ops.open = [](const char* path, ChdFile** out) { return chd_file_open(path, out, nullptr); };
    ops.hunk_bytes = [](ChdFile* file) { return chd_file_header(file)->hunk_bytes; };
    ops.get_metadata = [](ChdFile* file, uint32_t tag, uint32_t index, char* out, uint32_t out_len,
                          uint32_t* result_len) { return chd_file_metadata(file, tag, index, out, out_len, result_len); };
    ops.read_hunk = reads_then_stops;
    ops.close = chd_file_close;
    disc_set_chd_ops(&ops);
}

// A stop signal during the decode of a compressed disc (its copy for a
// derived disc, or its fingerprint): 0 when it ends the decode at the next
// batch of sectors, long before the last hunk (38, of 8 frames each), and
// the copy begun goes.
int stop_mid_decode(bool copy) {
    ModTempDir tmp;
    const ChdStock chd;
    const fs::path image = tmp.write("s.chd", std::string(chd.file.begin(), chd.file.end()));
    const fs::path out = tmp.path() / "raw.bin";
    install_reader_that_stops();
    std::string error, hash;
    const bool done = copy ? mod_write_chd_raw(image, out, chd.stream.size(), &error)
                           : mod_image_fingerprint(image, &hash, &error);
    std::fprintf(stderr, "done %d, last hunk read %u, copy left %d: %s\n", int(done), g_last_hunk_read,
                 int(fs::exists(out)), error.c_str());
    return !done && g_last_hunk_read < 32 && !fs::exists(out) &&
                   error == "fingerprint stopped by a signal: " + image.string()
               ? 0
               : 1;
}

// Each case in a child of its own: a stop signal stays for the process.
TEST(ModChdRawDeathTest, AStopDuringTheDecodeEndsItBeforeTheRestIsRead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool copy : {true, false}) {
        SCOPED_TRACE(copy ? "the raw copy" : "the fingerprint");
        EXPECT_EXIT(std::_Exit(stop_mid_decode(copy)), testing::ExitedWithCode(0), "");
    }
}

}  // namespace
