// TOML configuration files: the front door and parser, then every reader on
// top of it (settings.toml, game.toml, game option definitions).
#include "config/game_config.h"
#include "config/game_options.h"
#include "config/settings.h"

#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)cfg_load_settings(fuzz::put_file("settings.toml", text));
    try {
        (void)cfg_load_game_config(fuzz::put_file("game.toml", text));
    } catch (const std::exception&) {
    }
    try {
        (void)cfg_load_game_option_defs(fuzz::put_file("options.toml", text));
    } catch (const std::exception&) {
    }
    return 0;
}
