// Media selection, disc identity and BIOS verification through the host's
// own checks (the disc probe over real ISO images, the BIOS check against a
// registry of synthetic compiled-in modules), and the BIOS switch.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "../config/fixture.h"
#include "../config/setup_fixture.h"
#include "../devices/disc_fixture.h"
#include "config/setup_disc.h"
#include "config/setup_launcher.h"
#include "devices/memcard.h"
#include "launcher/launcher_model.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRetailSeed = 1001, kOpenSeed = 7, kOtherSeed = 99;

LauncherDescriptor host_descriptor() {
    LauncherDescriptor d{};
    d.console_name = "PLAYSTATION";
    d.system_id = "psx";
    d.bios_required = 1;
    d.check_bios = setup_check_bios;
    d.probe_disc = setup_probe_disc;
    d.card_summary = setup_card_summary;
    return d;
}

std::unique_ptr<LauncherModel> model(const LauncherDescriptor& d, const char* media = nullptr) {
    auto m = std::make_unique<LauncherModel>();
    model_init(m.get(), nullptr, &d, media);
    return m;
}

std::string iso_text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Scripted host checks for the flow cases the real ones cannot reach.
LauncherBiosCheck g_answer;
int g_check_return = 1;
std::vector<std::string> g_checked;
int scripted_check(const char* path, LauncherBiosCheck* r) {
    g_checked.push_back(path);
    *r = g_answer;
    return g_check_return;
}

class MediaTest : public ::testing::Test {
protected:
    MediaTest() : exe_(dir_.path() / "build/kelvane"), cwd_(dir_.path()) {
        setup_default_disc_id = "SLES-99999";
        setup_disc_crc_check = false;
        setup_openbios = true;
        setup_game_name = "Kelvane";
        g_answer = LauncherBiosCheck{};
        g_check_return = 1;
        g_checked.clear();
    }
    ~MediaTest() override {
        setup_default_disc_id.clear();
        setup_disc_crc_check = false;
        setup_disc_crc = 0;
    }
    TempDir dir_;
    FakeExe exe_;
    CwdGuard cwd_;
};

}  // namespace

TEST_F(MediaTest, SizeLabelsAndDisplayNames) {
    const LauncherDescriptor d = host_descriptor();
    auto m = model(d);
    struct Case {
        const char* name;
        uint64_t size;  // sparse: nothing is written
        const char* label;
    } cases[] = {
        {"cd.bin", 734003200, "700.00 MB (5600 Mbit)"},
        {"one.bin", 1, "0.00 MB (0 Mbit)"},
        {"mib.bin", 1048576, "1.00 MB (8 Mbit)"},
        {"odd.bin", 1572864 + 5000, "1.50 MB (12 Mbit)"},
        {"big.bin", 5ull << 30, "5120.00 MB (40960 Mbit)"},  // past 32 bits
        {"empty.bin", 0, "--"},
    };
    for (const Case& c : cases) {
        const fs::path p = dir_.write(c.name, "");
        fs::resize_file(p, c.size);
        media_select(m.get(), p.c_str());
        EXPECT_STREQ(m->media_size_text, c.label) << c.name;
        EXPECT_STREQ(m->media_display_name, c.name);
        EXPECT_TRUE(m->media_path_set);
        EXPECT_STREQ(m->media_path, p.c_str());
    }
    // Not a regular file that opens: "--", and never a hang on a FIFO.
    ASSERT_EQ(::mkfifo((dir_.path() / "pipe.bin").c_str(), 0600), 0);
    for (const fs::path& p : {dir_.path() / "missing.bin", dir_.path() / "pipe.bin", dir_.path()}) {
        media_select(m.get(), p.c_str());
        EXPECT_STREQ(m->media_size_text, "--") << p;
        EXPECT_FALSE(model_can_play(m.get()));
    }
    // The name follows the last '/': only it separates folders here, and a
    // backslash is part of a name.
    media_select(m.get(), "/games/disc/Kelvane (Disc 1).cue");
    EXPECT_STREQ(m->media_display_name, "Kelvane (Disc 1).cue");
    media_select(m.get(), "dir/sub\\name.bin");
    EXPECT_STREQ(m->media_display_name, "sub\\name.bin");
    media_select(m.get(), "/g/q\"u#o=t[e]\\\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC.cue");
    EXPECT_STREQ(m->media_display_name, "q\"u#o=t[e]\\\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC.cue");
    for (const char* none : {static_cast<const char*>(nullptr), ""}) {
        media_select(m.get(), none);
        EXPECT_FALSE(m->media_path_set);
        EXPECT_STREQ(m->media_path, "");
        EXPECT_STREQ(m->media_display_name, "(none)");
        EXPECT_STREQ(m->media_size_text, "--");
        EXPECT_EQ(m->disc_info.status, VERDICT_NONE);  // no media, no probe
    }
    // A path longer than the field is cut, never overrun.
    const std::string long_path = "/" + std::string(kLauncherPathBytes + 200, 'a');
    media_select(m.get(), long_path.c_str());
    EXPECT_EQ(std::strlen(m->media_path), kLauncherPathBytes - 1);
    EXPECT_EQ(std::strlen(m->media_display_name), 127u);
}

TEST_F(MediaTest, DiscIdentityTable) {
    const LauncherDescriptor d = host_descriptor();
    const std::vector<uint8_t> good = fixture::make_iso();
    const std::string good_text = iso_text(good);
    struct Case {
        const char* what;
        std::string bytes;  // empty: the path is made below
        bool crc_check;
        int status;
        bool playable;
    } cases[] = {
        {"good", good_text, false, VERDICT_OK, true},
        {"wrong hash", good_text, true, VERDICT_WARN, true},
        {"wrong size (cut before the volume descriptor)", good_text.substr(0, 16 * 2048), false, VERDICT_BAD, false},
        {"another game's disc", iso_text(fixture::make_iso("BOOT = cdrom:\\SLUS_012.34;1\r\n")), false, VERDICT_BAD, false},
        {"not a disc", std::string(64 * 2048, 'z'), false, VERDICT_BAD, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = dir_.write("disc.iso", c.bytes);
        setup_disc_crc_check = c.crc_check;
        setup_disc_crc = 0x12345678;  // never the image's
        auto m = model(d, p.c_str());
        EXPECT_EQ(m->disc_info.status, c.status);
        EXPECT_EQ(model_can_play(m.get()), c.playable);
        if (c.status != VERDICT_BAD) {
            EXPECT_STREQ(m->disc_info.id, "SLES-99999");
            EXPECT_EQ(m->disc_info.found, 1);
        }
    }
    setup_disc_crc_check = false;
    // Unreadable: missing, a folder, a file without read permission (unless
    // this user reads everything anyway).
    const fs::path locked = dir_.write("locked.iso", good_text);
    fs::permissions(locked, fs::perms::none);
    for (const fs::path& p : {dir_.path() / "gone.iso", dir_.path(), locked}) {
        if (p == locked && ::access(p.c_str(), R_OK) == 0) continue;
        auto m = model(d, p.c_str());
        EXPECT_EQ(m->disc_info.status, VERDICT_BAD) << p;
        EXPECT_STREQ(m->media_size_text, "--") << p;
        EXPECT_FALSE(model_can_play(m.get())) << p;
    }
    // Re-selecting re-probes: the verdict follows the file.
    const fs::path p = dir_.write("swap.iso", good_text);
    auto m = model(d, p.c_str());
    EXPECT_EQ(m->disc_info.status, VERDICT_OK);
    dir_.write("swap.iso", "junk");
    media_select(m.get(), p.c_str());
    EXPECT_EQ(m->disc_info.status, VERDICT_BAD);
    EXPECT_STREQ(m->media_size_text, "0.00 MB (0 Mbit)");
}

TEST_F(MediaTest, BiosVerificationTable) {
    ModuleRegistry reg({{"SCPH1001", kRetailSeed, false}, {"OPENBIOS", kOpenSeed, true}});
    dir_.write("build/bios/openbios.bin", synthetic_bios(kOpenSeed));
    const LauncherDescriptor d = host_descriptor();
    const fs::path good = dir_.write("bios/good.bin", synthetic_bios(kRetailSeed));
    struct Case {
        const char* what;
        fs::path path;
        bool accepted;
        bool prompt;
        std::string message;
    } cases[] = {
        {"good", good, true, false, ""},
        {"wrong size", dir_.write("bios/short.bin", synthetic_bios(kRetailSeed, 1000)), false, false,
         "BIOS must be exactly 512 KiB (got 1000). Use SCPH1001.BIN."},
        {"wrong hash", dir_.write("bios/other.bin", synthetic_bios(kOtherSeed)), false, true,
         "This BIOS is not compiled into the current build. Generate & rebuild to switch (or use OpenBIOS)."},
        {"unreadable: missing", dir_.path() / "bios/none.bin", false, false, "BIOS file not found."},
        {"unreadable: a folder", dir_.path() / "bios", false, false, "BIOS file not found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = model(d);
        EXPECT_TRUE(m->bios_ok);  // the bundled OpenBIOS
        bios_select(m.get(), c.path.c_str());
        if (c.accepted) {
            EXPECT_STREQ(m->settings.bios_path, c.path.c_str());
            EXPECT_TRUE(m->bios_ok);
        } else {
            // A rejected BIOS leaves the previous choice and its verdict,
            // and its reason is shown as a warning.
            EXPECT_STREQ(m->settings.bios_path, "");
            EXPECT_TRUE(m->bios_ok);
            EXPECT_EQ(m->bios_message, c.message);
            EXPECT_EQ(m->bios_refused, !c.prompt);
            EXPECT_EQ(bios_message_warns(m.get()), !c.prompt);  // a switch explains itself in its prompt
        }
        EXPECT_EQ(m->bios_switch_prompt, c.prompt);
        EXPECT_STREQ(m->pending_bios_path, c.prompt ? c.path.c_str() : "");
    }
    // bios_verify reads the setting as it stands (e.g. a bios.cfg choice).
    auto m = model(d);
    std::strcpy(m->settings.bios_path, (dir_.path() / "bios/short.bin").c_str());
    bios_verify(m.get());
    EXPECT_FALSE(m->bios_ok);
    EXPECT_STREQ(m->bios_message, "BIOS must be exactly 512 KiB (got 1000). Use SCPH1001.BIN.");
    // A relative pick is stored in its absolute form.
    bios_select(m.get(), "bios/good.bin");
    EXPECT_STREQ(m->settings.bios_path, good.c_str());
    EXPECT_TRUE(m->bios_ok);
    // The empty pick goes back to the bundled OpenBIOS.
    bios_use_openbios(m.get());
    EXPECT_STREQ(m->settings.bios_path, "");
    EXPECT_TRUE(m->bios_ok);
    EXPECT_STREQ(m->bios_message, "Using bundled OpenBIOS.");
}

// The shipped image is what "OpenBIOS" stands for: without it the BIOS is
// not ready, Play is refused and the wizard opens with the reason.
TEST_F(MediaTest, AMissingBundledImageIsNotReady) {
    ModuleRegistry reg({{"OPENBIOS", kOpenSeed, true}});
    // A name no folder above the test's own holds (the build's folder, an
    // ancestor of the test's, ships a real bios/openbios.bin).
    struct ShippedName {
        ShippedName() { shipped_bios_path = "bios/kelvane-shipped.bin"; }
        ~ShippedName() { shipped_bios_path = "bios/openbios.bin"; }
    } shipped_name;
    LauncherDescriptor d = host_descriptor();
    d.codegen_present = 1;
    const fs::path disc = dir_.write("disc.bin", std::string(4096, 'd'));
    auto m = model(d, disc.c_str());
    EXPECT_FALSE(m->bios_ok);
    EXPECT_STREQ(m->bios_message, "Bundled OpenBIOS not found (bios/kelvane-shipped.bin). Reinstall or rebuild.");
    EXPECT_TRUE(bios_message_warns(m.get()));
    EXPECT_FALSE(model_can_play(m.get()));
    EXPECT_TRUE(m->setup_visible);

    // Put back, the same choice is ready and its note is a plain one.
    dir_.write("build/bios/kelvane-shipped.bin", synthetic_bios(kOpenSeed));
    bios_verify(m.get());
    EXPECT_TRUE(m->bios_ok);
    EXPECT_STREQ(m->bios_message, "Using bundled OpenBIOS.");
    EXPECT_FALSE(bios_message_warns(m.get()));
}

TEST_F(MediaTest, BiosVerifyWithoutARequirementOrACheck) {
    LauncherDescriptor d = host_descriptor();
    d.bios_required = 0;
    d.check_bios = scripted_check;
    auto m = model(d);
    std::strcpy(m->settings.bios_path, "/nowhere.bin");
    bios_verify(m.get());
    EXPECT_TRUE(m->bios_ok);
    EXPECT_STREQ(m->bios_message, "");
    EXPECT_TRUE(g_checked.empty());  // not asked at all

    d.bios_required = 1;
    d.check_bios = nullptr;
    m = model(d);
    EXPECT_TRUE(m->bios_ok);
    EXPECT_STREQ(m->bios_message, "Using OpenBIOS.");
    bios_select(m.get(), "/nowhere.bin");  // taken as it is: nothing checks it
    EXPECT_STREQ(m->settings.bios_path, "/nowhere.bin");
    EXPECT_FALSE(m->bios_ok);
    EXPECT_STREQ(m->bios_message, "BIOS file not found.");
    const fs::path there = dir_.write("b.bin", "x");
    bios_select(m.get(), there.c_str());
    EXPECT_TRUE(m->bios_ok);
    EXPECT_STREQ(m->bios_message, "");
}

TEST_F(MediaTest, BiosCheckAnswersTable) {
    LauncherDescriptor d = host_descriptor();
    d.check_bios = scripted_check;
    struct Case {
        const char* what;
        int returns;
        LauncherBiosCheck answer;
        const char* path;
        bool ok;
        const char* message;
    } cases[] = {
        {"check fails, empty path", 0, {1, 0, "ignored", 0}, "", false, "BIOS verification failed."},
        {"check fails, a path", 0, {1, 0, "ignored", 0}, "/b.bin", false, "BIOS verification failed."},
        {"empty path, ok, no message", 1, {1, 0, "", 0}, "", true, "Using OpenBIOS."},
        {"empty path, refused, no message", 1, {0, 0, "", 0}, "", false, ""},
        {"empty path, host message", 1, {1, 1, "Using bundled OpenBIOS.", 0}, "", true, "Using bundled OpenBIOS."},
        {"a path, ok", 1, {1, 1, "CRC differs", 0}, "/b.bin", true, "CRC differs"},
        {"a path, needs a rebuild", 1, {0, 0, "not in this build", 1}, "/b.bin", false, "not in this build"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = model(d);
        g_check_return = c.returns;
        g_answer = c.answer;
        std::strcpy(m->settings.bios_path, c.path);
        bios_verify(m.get());
        EXPECT_EQ(m->bios_ok, c.ok);
        EXPECT_STREQ(m->bios_message, c.message);
        EXPECT_EQ(m->bios_crc_mismatch, c.returns && c.answer.crc_differs);
        EXPECT_EQ(m->bios_needs_rebuild, c.path[0] && c.returns && c.answer.needs_rebuild);
    }
    // A check that fails for a picked file stages the switch with its message.
    g_check_return = 0;
    auto m = model(d);
    bios_select(m.get(), "/picked.bin");
    EXPECT_TRUE(m->bios_switch_prompt);
    EXPECT_STREQ(m->pending_bios_path, "/picked.bin");
    EXPECT_STREQ(m->bios_message, "BIOS verification failed.");
    EXPECT_STREQ(m->settings.bios_path, "");
    // A not-compiled-in answer without a message gets the standard one.
    g_check_return = 1;
    g_answer = LauncherBiosCheck{0, 0, "", 1};
    m = model(d);
    bios_select(m.get(), "/retail.bin");
    EXPECT_STREQ(m->bios_message,
                 "This retail BIOS is not compiled into the current build. Generate & rebuild to switch (or use "
                 "OpenBIOS).");
}

TEST_F(MediaTest, TheSameBiosAgainDoesNothingButAnotherCaseIsAnotherFile) {
    LauncherDescriptor d = host_descriptor();
    d.check_bios = scripted_check;
    g_answer = LauncherBiosCheck{1, 0, "fine", 0};
    const fs::path lower = dir_.write("scph.bin", "a");
    const fs::path upper = dir_.write("SCPH.bin", "b");
    auto m = model(d);
    bios_select(m.get(), lower.c_str());
    EXPECT_STREQ(m->settings.bios_path, lower.c_str());
    g_checked.clear();
    bios_select(m.get(), lower.c_str());
    bios_select(m.get(), (dir_.path() / "." / "scph.bin").c_str());  // the same file by another name
    EXPECT_TRUE(g_checked.empty());
    // Names that differ in case are different files here.
    bios_select(m.get(), upper.c_str());
    EXPECT_STREQ(m->settings.bios_path, upper.c_str());
    // Empty against empty: nothing.
    m = model(d);
    g_checked.clear();
    bios_select(m.get(), "");
    bios_select(m.get(), nullptr);
    EXPECT_TRUE(g_checked.empty());
}

TEST_F(MediaTest, TheBiosSwitchPromptConfirmCancelRevertAndFinish) {
    LauncherDescriptor d = host_descriptor();
    d.check_bios = scripted_check;
    d.codegen_present = 1;
    auto stage = [&](LauncherModel* m) {
        g_answer = LauncherBiosCheck{0, 0, "", 1};
        bios_select(m, "/retail.bin");
        g_answer = LauncherBiosCheck{1, 0, "", 0};
    };
    std::unique_ptr<LauncherModel> m = model(d);
    ASSERT_TRUE(m->setup_visible);  // no disc: the wizard shows
    std::strcpy(m->settings.bios_path, "/old.bin");
    stage(m.get());
    EXPECT_TRUE(m->bios_switch_prompt);
    EXPECT_FALSE(m->setup_visible);  // the prompt takes the wizard's place
    EXPECT_TRUE(m->setup_after_switch);
    bios_switch_cancel(m.get());
    EXPECT_FALSE(m->bios_switch_prompt);
    EXPECT_STREQ(m->pending_bios_path, "");
    EXPECT_TRUE(m->setup_visible);
    EXPECT_FALSE(m->setup_after_switch);
    EXPECT_STREQ(m->settings.bios_path, "/old.bin");

    // Confirm with no job able to run: the switch goes back at once.
    stage(m.get());
    bios_switch_confirm(m.get());
    EXPECT_FALSE(m->bios_switch_prompt);
    EXPECT_FALSE(m->bios_switch_active);
    EXPECT_STREQ(m->settings.bios_path, "/old.bin");
    EXPECT_STREQ(m->pending_bios_path, "");
    EXPECT_STREQ(m->previous_bios_path, "");

    // Confirm is refused while a job runs.
    stage(m.get());
    m->job_running = true;
    bios_switch_confirm(m.get());
    EXPECT_TRUE(m->bios_switch_prompt);
    m->job_running = false;

    // An accepted switch (as a job leaves it) is finished or reverted.
    auto accepted = [&]() {
        m->bios_switch_prompt = false;
        std::strcpy(m->previous_bios_path, "/old.bin");
        std::strcpy(m->settings.bios_path, "/retail.bin");
        std::strcpy(m->pending_bios_path, "/retail.bin");
        m->bios_switch_active = true;
    };
    accepted();
    bios_switch_finish(m.get());
    EXPECT_FALSE(m->bios_switch_active);
    EXPECT_STREQ(m->settings.bios_path, "/retail.bin");
    EXPECT_STREQ(m->pending_bios_path, "");
    EXPECT_STREQ(m->previous_bios_path, "");
    accepted();
    bios_switch_revert(m.get());
    EXPECT_FALSE(m->bios_switch_active);
    EXPECT_STREQ(m->settings.bios_path, "/old.bin");
    // Neither does anything without an active switch.
    bios_switch_revert(m.get());
    bios_switch_finish(m.get());
    EXPECT_STREQ(m->settings.bios_path, "/old.bin");
}

TEST_F(MediaTest, CardSummariesFollowTheSlotsPaths) {
    const LauncherDescriptor d = host_descriptor();
    auto m = model(d);
    EXPECT_FALSE(m->card_summary_loaded[0]);  // no path: not asked
    std::vector<uint8_t> card(kCardBytes);
    card_format_blank(card.data());
    card[3 * 128] = 0x51;  // block 3 starts a save
    const fs::path p = dir_.write("c.mcd", iso_text(card));
    std::strcpy(m->settings.card_path[1], p.c_str());
    card_summary_refresh(m.get(), 1);
    EXPECT_TRUE(m->card_summary_loaded[1]);
    EXPECT_TRUE(m->card_valid[1]);
    EXPECT_EQ(m->card_used_mask[1], 1u << 2);
    dir_.write("c.mcd", "short");
    card_summary_refresh(m.get(), 1);
    EXPECT_TRUE(m->card_summary_loaded[1]);
    EXPECT_FALSE(m->card_valid[1]);
    card_summary_refresh(m.get(), 2);  // no such slot
}
