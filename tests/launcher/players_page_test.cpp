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

#include <imgui_internal.h>

#include "config/setup_launcher.h"
#include "launcher/launcher_bindings.h"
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
        d.bios_required = 1;  // as the program's code-generation hooks set it
        m = std::make_unique<LauncherModel>();
        model_init(m.get(), nullptr, &d, nullptr);
        launcher_set_page(m.get(), page);
        ui.frame(m.get());
        ui.frame(m.get());
    }
    // The set-up wizard, as start-up opens it when a check failed, for a
    // game of `discs.size()` discs (one: no disc set).
    void open_wizard(const std::vector<const char*>& discs) {
        d = LauncherDescriptor{};
        setup_fill_launcher_config(&d, "Page Test", nullptr, 2, nullptr, nullptr, 0, 0, 0, 0, 0, 1, kLanguages, 2, 0);
        set.clear();
        for (size_t i = 0; i < discs.size(); ++i) {
            DiscSetEntry e{};
            e.number = i + 1;
            e.path = discs[i];
            set.push_back(e);
        }
        if (set.size() >= 2) {
            d.disc_set = set.data();
            d.disc_set_count = static_cast<int>(set.size());
        }
        d.bios_required = 1;
        d.codegen_present = 1;
        d.force_wizard = 1;
        m = std::make_unique<LauncherModel>();
        model_init(m.get(), nullptr, &d, nullptr);
        for (int i = 0; i < 3; ++i) ui.frame(m.get());
    }
    std::vector<DiscSetEntry> set;
};

// "`.a`, `.b` and `.c`": the extensions of a picker's patterns as the page
// lists them.
std::string listed(const std::vector<std::string>& patterns) {
    std::string out;
    for (size_t i = 0; i < patterns.size(); ++i) {
        if (i) out += i + 1 == patterns.size() ? " and " : ", ";
        out += '`';
        out += patterns[i].substr(patterns[i].find('.'));
        out += '`';
    }
    return out;
}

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

// The page says the dashboard greys Analog for a player on the keyboard and
// says why: held over, the greyed choice shows its tooltip; a gamepad
// player's Analog is a choice like any other, with none.
TEST_F(PlayersPage, AKeyboardPlayersGreyedAnalogSaysWhy) {
    EXPECT_TRUE(has(read_prose(KELVANE_PLAYERS_PAGE), "the dashboard greys its `Analog` and, held over, says why"))
        << "the page no longer says where Analog is greyed";
    auto tooltip_after_hover = [&](int kind) {
        open(2, 0);
        for (int p = 0; p < 2; ++p) m->settings.pad_device_kind[p] = kind;
        for (int i = 0; i < 3; ++i) ui.frame(m.get());  // the panels' heights settle
        if (!ui.has("Analog")) return std::string("no Analog choice\n") + ui.labels();
        const Rect r = ui.rect("Analog");
        ImGui::GetIO().MousePos = ImVec2((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2);
        for (int i = 0; i < 60; ++i) ui.frame(m.get());
        ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
        const bool shown = tip && tip->Active;
        ImGui::GetIO().MousePos = ImVec2(-1, -1);
        return std::string(shown ? "tooltip" : "none");
    };
    EXPECT_EQ(tooltip_after_hover(DEVICE_KEYBOARD), "tooltip");
    EXPECT_EQ(tooltip_after_hover(DEVICE_GAMEPAD), "none");
}

// Each file picker the page names lists the files it says: the picker's
// own patterns, read from the file browser it opens (no dialog program
// here), make the page's sentence "<picker> lists <extensions> files".
TEST_F(PlayersPage, EachPickerListsTheFilesThePageSays) {
    const std::string page = read_prose(KELVANE_PLAYERS_PAGE);
    ASSERT_FALSE(page.empty()) << KELVANE_PLAYERS_PAGE;
    const struct {
        const char* named;   // the picker as the page names it
        const char* button;  // the launcher's button
        int where;           // 0 dashboard, 1 settings, -1 the wizard, -2 the wizard of a disc set
    } cases[] = {
        {"Settings \xE2\x86\x92 SYSTEM's `Browse` (beside `BIOS`)", "Browse##bios", 1},
        {"the set-up wizard's `Browse BIOS`", "Browse BIOS##setup", -1},
        {"The dashboard's `Browse For Disc`", "Browse For Disc", 0},
        {"the set-up wizard's `Browse Disc`", "Browse Disc##setup", -1},
        {"the wizard's `Browse` beside each disc", "Browse", -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        if (c.where >= 0) open(2, c.where);
        else open_wizard(c.where == -1 ? std::vector<const char*>{} : std::vector<const char*>{"/a.cue", "/b.cue"});
        browser_state() = BrowserState{};
        ASSERT_TRUE(ui.click(m.get(), c.button)) << ui.labels();
        const BrowserState& b = browser_state();
        ASSERT_TRUE(b.open);
        const std::string sentence = std::string(c.named) + " lists " + listed(b.patterns) + " files";
        EXPECT_TRUE(has(page, sentence)) << "the page has no \"" << sentence << "\"";
        browser_state() = BrowserState{};
    }
}
