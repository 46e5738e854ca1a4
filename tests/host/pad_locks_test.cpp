// The game build's controller locks: lock_mode keeps the game's pad modes
// whatever settings.toml says, and both pads locked to digital take the
// multitap's analog sticks away; legacy_pad_config and multitap_analog
// reach the port when the cards are opened.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/runtime_config.h"
#include "config/settings.h"
#include "devices/sio.h"
#include "host/input.h"

namespace {

struct PadLocks : testing::Test {
    void TearDown() override { host_input_note_game_config(GameRuntimeConfig{}); }
};

}  // namespace

TEST_F(PadLocks, LockModeKeepsTheGamesModes) {
    const struct {
        bool lock;
        int game_mode, player_mode;
        int want_mode;
        bool want_analog;
    } cases[] = {
        {false, 2, 1, 1, true},  // the player's choice wins
        {true, 2, 1, 2, false},  // locked to digital: no analog sticks either
        {true, 1, 2, 1, true},   // locked to analog
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lock << " " << c.game_mode << " " << c.player_mode);
        GameRuntimeConfig game;
        game.lock_mode = c.lock;
        game.has_pad_config = true;
        game.p1_mode = game.p2_mode = c.game_mode;
        host_input_note_game_config(game);
        UserSettings us;
        cfg_settings_defaults(us);
        for (int i = 0; i < 2; ++i) {
            us.has_mode[size_t(i)] = true;
            us.mode[size_t(i)] = c.player_mode;
        }
        const HostInputConfig cfg = host_input_config_from_settings(us);
        EXPECT_EQ(cfg.pad_mode[0], c.want_mode);
        EXPECT_EQ(cfg.pad_mode[1], c.want_mode);
        EXPECT_EQ(cfg.multitap_analog, c.want_analog);
    }
}

TEST_F(PadLocks, MultitapAnalogAndLegacyPadConfigReachThePort) {
    GameRuntimeConfig game;
    game.has_multitap_analog = true;
    game.multitap_analog = false;
    game.legacy_pad_config = true;
    host_input_note_game_config(game);
    UserSettings us;
    cfg_settings_defaults(us);
    HostInputConfig cfg = host_input_config_from_settings(us);
    EXPECT_FALSE(cfg.multitap_analog) << "game.toml's value when settings.toml has none";
    EXPECT_TRUE(cfg.pad_config_ignored);
    const std::string dir = (std::filesystem::path(testing::TempDir()) / "pad_locks_cards").string();
    std::filesystem::create_directories(dir);
    cfg.card_enabled[0] = cfg.card_enabled[1] = false;
    host_cards_startup(cfg, dir);
    EXPECT_EQ(sio_netplay_analog_allowed(), 0);

    us.multitap_analog.has = true;
    us.multitap_analog.value = true;
    cfg = host_input_config_from_settings(us);
    EXPECT_TRUE(cfg.multitap_analog) << "the player's value wins";
    cfg.card_enabled[0] = cfg.card_enabled[1] = false;
    host_cards_startup(cfg, dir);
    EXPECT_EQ(sio_netplay_analog_allowed(), 1);
    std::filesystem::remove_all(dir);
}
