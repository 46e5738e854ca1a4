// The player's .ini files: keybinds.ini (keyboard bindings), config.ini
// (host hotkeys) and input.ini (pad sources), each read from the input.
#include "host/input.h"

#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto keys = fuzz::put_file("keybinds.ini", data, size);
    keybind_load(keys.c_str());
    const auto hotkeys = fuzz::put_file("config.ini", data, size);
    host_hotkeys_load(hotkeys.c_str());
    const auto input = fuzz::put_file("input.ini", data, size);
    input_load_ini_file(input.string());
    keybind_reset_defaults();
    return 0;
}
