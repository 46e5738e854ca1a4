// Fingerprints, stock-range hashes and derived discs: the decoder is the
// real xdelta3 for the round trip and small scripts (named by KELVANE_XDELTA3)
// for each way it can fail.
#include "host/services/hash.h"
#include "mods/mod_boot.h"
#include "mods/mod_derived_disc.h"
#include "mods/mod_fingerprint.h"
#include "mods/mod_manager.h"
#include "mods/mod_patch.h"
#include "platform/process.h"
#include "store_fixture.h"

#include <sys/stat.h>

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
        tmp.write("target.bin", target);
        delta = tmp.path() / "p.vcdiff";
        ProcessOptions o;
        o.argv = {"xdelta3", "-e", "-f", "-s", disc.string(), (tmp.path() / "target.bin").string(), delta.string()};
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

}  // namespace
