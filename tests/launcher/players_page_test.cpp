// The players' page (docs/PLAYING.md) against the launcher the program
// builds: every launcher row the page names (written in code after
// "Settings →") is drawn on the Settings page from the descriptor start-up
// fills, the multitap rows only for a game of more than two players, the
// HOTKEYS rows it names for the program's keys are there, and the gamepad
// chords are on the Controls page where the page sends the player.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/setup_launcher.h"
#include "launcher/launcher_jobs.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_picker.h"
#include "ui_harness.h"
#include "test_files.h"

namespace {

std::vector<std::string> page_lines() { return read_lines(KELVANE_PLAYERS_PAGE); }

// The cells of a table row ("| a | b |"), trimmed; empty for other lines.
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    if (line.rfind("|---", 0) == 0) return {"---"};
    if (line.rfind("| ", 0) != 0) return out;
    size_t at = 1;
    for (size_t bar; (bar = line.find(" |", at)) != std::string::npos; at = bar + 2) {
        std::string c = line.substr(at, bar - at);
        while (!c.empty() && c.front() == ' ') c.erase(c.begin());
        out.push_back(c);
    }
    return out;
}

// The texts written in code (`text`) in a cell.
std::vector<std::string> code_spans(const std::string& cell) {
    std::vector<std::string> out;
    for (size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at)) {
        const size_t end = cell.find('`', at + 1);
        if (end == std::string::npos) break;
        out.push_back(cell.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return out;
}

// The rows of the table whose header's cells begin with `first`.
std::vector<std::vector<std::string>> table(const std::vector<std::string>& lines, const std::string& first) {
    std::vector<std::vector<std::string>> rows;
    bool in = false;
    for (const std::string& line : lines) {
        const std::vector<std::string> c = cells(line);
        if (c.empty()) {
            if (in) break;
            continue;
        }
        if (!in) {
            in = c[0] == first;
            continue;
        }
        if (c[0].rfind("---", 0) != 0) rows.push_back(c);
    }
    return rows;
}

const char* const kLanguages[] = {"English", "Japanese"};

struct PlayersPage : ::testing::Test {
    LauncherDescriptor d{};
    std::unique_ptr<LauncherModel> m = std::make_unique<LauncherModel>();
    Ui ui{launcher_theme_for_system("psx")};
    void SetUp() override {
        pick_set_dialog_program_for_test("/nonexistent/zenity");
        // Tall enough that every panel's rows are drawn on screen.
        ImGui::GetIO().DisplaySize = ImVec2(820, 1600);
    }
    void TearDown() override {
        pick_set_dialog_program_for_test(nullptr);
        browser_state() = BrowserState{};
        launcher_jobs_finish();
    }
    // The launcher as start-up describes it for a game of `players`, on
    // `page`; the labels of what it drew.
    void open(int players, int page) {
        d = LauncherDescriptor{};
        setup_fill_launcher_config(&d, "Page Test", nullptr, players, nullptr, nullptr, 0, 0, 0, 0, 0, 1, kLanguages,
                                   2, 0);
        m = std::make_unique<LauncherModel>();
        model_init(m.get(), nullptr, &d, nullptr);
        launcher_set_page(m.get(), page);
        ui.frame(m.get());
        ui.frame(m.get());
    }
};

}  // namespace

TEST_F(PlayersPage, TheSettingsRowsItNamesAreOnTheSettingsPage) {
    const std::vector<std::string> lines = page_lines();
    ASSERT_FALSE(lines.empty()) << KELVANE_PLAYERS_PAGE;
    const auto rows = table(lines, "key");
    ASSERT_GT(rows.size(), 10u);
    open(4, 1);
    size_t named = 0;
    for (const auto& row : rows) {
        ASSERT_GE(row.size(), 3u) << row[0];
        const std::string& where = row[1];
        if (where.rfind("Settings \xE2\x86\x92 ", 0) != 0) continue;
        for (const std::string& label : code_spans(where)) {
            ++named;
            EXPECT_TRUE(ui.has(label)) << row[0] << ": no row \"" << label << "\" on the Settings page\n"
                                       << ui.labels();
        }
    }
    EXPECT_GT(named, 15u);
    // The rows the page says are shown only for games of more than two
    // players.
    bool multitap_row = false;
    for (const auto& row : rows) {
        if (row[1].find("shown only for games of more than two players") == std::string::npos) continue;
        multitap_row = true;
        open(2, 1);
        for (const std::string& label : code_spans(row[1])) EXPECT_FALSE(ui.has(label)) << label;
        open(3, 1);
        for (const std::string& label : code_spans(row[1])) EXPECT_TRUE(ui.has(label)) << label;
    }
    EXPECT_TRUE(multitap_row);
}

TEST_F(PlayersPage, TheProgramsKeysAreSetWhereThePageSays) {
    const std::vector<std::string> lines = page_lines();
    ASSERT_FALSE(lines.empty()) << KELVANE_PLAYERS_PAGE;
    const auto rows = table(lines, "action");
    ASSERT_GT(rows.size(), 6u);
    open(2, 1);
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 4u) << row[0];
        for (const std::string& label : code_spans(row[3]))
            EXPECT_TRUE(ui.has("hotkey:" + label)) << row[0] << ": no HOTKEYS row " << label << "\n" << ui.labels();
    }
    // The gamepad chords: the Controls page's HOST SHORTCUTS, one button
    // for each of the two.
    bool chords = false;
    for (const auto& row : table(lines, "key")) {
        if (row[0].find("rewind_pad") == std::string::npos) continue;
        chords = true;
        EXPECT_NE(row[1].find("Controls page's HOST SHORTCUTS"), std::string::npos) << row[1];
    }
    EXPECT_TRUE(chords);
    open(2, 2);
    for (const char* action : {"Rewind", "Save states"})
        EXPECT_TRUE(ui.has(std::string(action) + "/Compact")) << action << "\n" << ui.labels();
    // No page of the launcher goes by the name the page once gave.
    for (const std::string& line : lines) EXPECT_EQ(line.find("Assist page"), std::string::npos) << line;
}
