// The blank memory card "New" writes, and the model's slot operations
// around it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "config/setup_launcher.h"
#include "devices/memcard.h"
#include "launcher/launcher_card_file.h"
#include "launcher/launcher_model.h"

namespace fs = std::filesystem;

namespace {

fs::path temp_dir(const char* name) {
    const char* base = std::getenv("KELVANE_TEST_TMP");
    fs::path p = fs::path(base ? base : fs::temp_directory_path().string()) / name;
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

std::vector<uint8_t> read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::unique_ptr<LauncherModel> psx_model() {
    LauncherDescriptor d{};
    d.console_name = "PLAYSTATION";
    d.system_id = "psx";
    d.card_summary = setup_card_summary;
    auto m = std::make_unique<LauncherModel>();
    model_init(m.get(), nullptr, &d, nullptr);
    return m;
}

}  // namespace

TEST(BlankCard, TheFileHoldsTheDevicesFormattedCardAndTheDeviceLoadsIt) {
    const fs::path dir = temp_dir("launcher_card_blank");
    const fs::path card = dir / "new.mcd";
    ASSERT_EQ(card_file_create_blank(card.string().c_str()), 0);

    std::vector<uint8_t> expected(kCardBytes);
    card_format_blank(expected.data());
    const std::vector<uint8_t> bytes = read_all(card);
    ASSERT_EQ(bytes.size(), 131072u);
    EXPECT_TRUE(bytes == expected);

    // The card summary and the device both take it as a card with 15 free blocks.
    LauncherCardInfo info{};
    ASSERT_EQ(setup_card_summary(card.string().c_str(), &info), 1);
    EXPECT_EQ(info.valid, 1);
    EXPECT_EQ(info.used_blocks, 0);
    const std::string path = card.string();
    MemcardPaths paths{path.c_str(), 1, "", 0};
    memcard_open(dir.string().c_str(), &paths);
    ASSERT_EQ(card_slot_loaded(0), 1);
    uint8_t sector[128];
    ASSERT_EQ(card_read_sector(0, 0, sector), 0);
    EXPECT_EQ(sector[0], 'M');
    EXPECT_EQ(sector[1], 'C');
    ASSERT_EQ(card_read_sector(0, 1, sector), 0);
    EXPECT_EQ(sector[0], 0xA0);  // a free directory frame
    memcard_close();
    EXPECT_TRUE(read_all(card) == expected);  // loading wrote nothing back
}

TEST(BlankCard, AnExistingFileIsReplacedWholeAndFailuresWriteNothing) {
    const fs::path dir = temp_dir("launcher_card_replace");
    const fs::path card = dir / "old.mcd";
    write_text(card, std::string(5000, 'S'));
    ASSERT_EQ(card_file_create_blank(card.string().c_str()), 0);
    EXPECT_EQ(fs::file_size(card), 131072u);
    EXPECT_EQ(read_all(card)[0], 'M');

    EXPECT_EQ(card_file_create_blank(nullptr), -1);
    EXPECT_EQ(card_file_create_blank(""), -1);
    // A folder that does not exist, a file standing where a folder should be,
    // a folder at the path itself: -1 and nothing written anywhere.
    EXPECT_EQ(card_file_create_blank((dir / "no" / "such" / "c.mcd").string().c_str()), -1);
    EXPECT_FALSE(fs::exists(dir / "no"));
    write_text(dir / "plain", "keep");
    EXPECT_EQ(card_file_create_blank((dir / "plain" / "c.mcd").string().c_str()), -1);
    fs::create_directories(dir / "folder.mcd" / "inside");
    EXPECT_EQ(card_file_create_blank((dir / "folder.mcd").string().c_str()), -1);
    EXPECT_TRUE(fs::is_directory(dir / "folder.mcd" / "inside"));
    // No temporary is left beside the cards.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 3);  // old.mcd, plain, folder.mcd
}

TEST(BlankCard, NewMakesTheCardTheSlotsAndAsksBeforeReplacingAFile) {
    const fs::path dir = temp_dir("launcher_card_model");
    auto m = psx_model();

    // A fresh path: written at once, the slot takes it, the summary reads it.
    const fs::path fresh = dir / "fresh.mcd";
    model_request_create_card(m.get(), 1, fresh.string().c_str());
    EXPECT_FALSE(m->card_overwrite_prompt);
    EXPECT_EQ(fs::file_size(fresh), 131072u);
    EXPECT_STREQ(m->settings.card_path[1], fresh.string().c_str());
    EXPECT_TRUE(m->card_created[1]);
    EXPECT_TRUE(m->card_summary_loaded[1]);
    EXPECT_TRUE(m->card_valid[1]);
    EXPECT_EQ(m->card_used_mask[1], 0);

    // An existing file: the prompt opens, nothing is written until yes.
    const fs::path old = dir / "old.mcd";
    write_text(old, "my saves");
    model_request_create_card(m.get(), 0, old.string().c_str());
    EXPECT_TRUE(m->card_overwrite_prompt);
    EXPECT_EQ(m->card_overwrite_slot, 0);
    EXPECT_EQ(fs::file_size(old), 8u);
    EXPECT_STREQ(m->settings.card_path[0], "");
    model_cancel_create_card(m.get());
    EXPECT_FALSE(m->card_overwrite_prompt);
    EXPECT_EQ(fs::file_size(old), 8u);
    EXPECT_STREQ(m->settings.card_path[0], "");
    model_confirm_create_card(m.get());  // no prompt open: nothing
    EXPECT_EQ(fs::file_size(old), 8u);

    model_request_create_card(m.get(), 0, old.string().c_str());
    model_confirm_create_card(m.get());
    EXPECT_FALSE(m->card_overwrite_prompt);
    EXPECT_EQ(fs::file_size(old), 131072u);
    EXPECT_STREQ(m->settings.card_path[0], old.string().c_str());
    EXPECT_TRUE(m->card_created[0]);
    EXPECT_TRUE(m->card_valid[0]);

    // A failed write changes nothing but says so, with the writer's reason
    // (the name once); choosing another card clears "created".
    const fs::path unmade = dir / "missing" / "c.mcd";
    EXPECT_FALSE(m->card_failure_open);
    testing::internal::CaptureStderr();
    model_create_card(m.get(), 0, unmade.string().c_str());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(m->settings.card_path[0], old.string().c_str());
    EXPECT_TRUE(m->card_created[0]);
    EXPECT_TRUE(m->card_failure_open);
    const std::string text = m->card_failure_text;
    const std::string lead = "No new memory card was made at " + unmade.string() + ": ";
    const std::string tail = ". The slot keeps the card it had.";
    ASSERT_EQ(text.rfind(lead, 0), 0u) << text;
    ASSERT_GT(text.size(), lead.size() + tail.size()) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    const std::string why = text.substr(lead.size(), text.size() - lead.size() - tail.size());
    EXPECT_NE(why.find("No such file or directory"), std::string::npos) << text;
    EXPECT_EQ(why.find(unmade.string()), std::string::npos) << text;
    EXPECT_EQ(said, "kelvane: memory card " + unmade.string() + " not made: " + why + "\n");
    model_set_card_path(m.get(), 0, fresh.string().c_str());
    EXPECT_FALSE(m->card_created[0]);
    EXPECT_TRUE(m->card_valid[0]);
    model_set_card_path(m.get(), 0, nullptr);
    EXPECT_STREQ(m->settings.card_path[0], "");
    EXPECT_FALSE(m->card_summary_loaded[0]);
    // Slots other than 0 and 1 are refused.
    model_request_create_card(m.get(), 2, (dir / "x.mcd").string().c_str());
    EXPECT_FALSE(fs::exists(dir / "x.mcd"));
}

// A slot whose file the run leaves out (not a card's size, or no regular
// file) is summarised as no card: loaded, nothing used, left out. A card
// and a name with nothing there (a blank card is made at the start) are not.
TEST(BlankCard, AFileTheRunLeavesOutIsNoCardInTheSlot) {
    const fs::path dir = temp_dir("launcher_card_left_out");
    auto m = psx_model();
    std::string head_mc(kCardBytes + 1, '\0');
    head_mc[0] = 'M';
    head_mc[1] = 'C';
    const struct {
        const char* name;
        std::string bytes;
        bool left_out;
    } cases[] = {
        {"short.mcd", std::string(18, 'M'), true},
        {"long.mcd", head_mc, true},
        {"card.mcd", head_mc.substr(0, kCardBytes), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(dir / c.name, c.bytes);
        model_set_card_path(m.get(), 1, (dir / c.name).string().c_str());
        EXPECT_TRUE(m->card_summary_loaded[1]);
        EXPECT_EQ(m->card_left_out[1], c.left_out);
        EXPECT_EQ(m->card_valid[1], !c.left_out);
    }
    model_set_card_path(m.get(), 1, (dir / "none.mcd").string().c_str());
    EXPECT_TRUE(m->card_summary_loaded[1]);
    EXPECT_FALSE(m->card_left_out[1]);
}
