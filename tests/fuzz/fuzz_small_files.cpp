// The small text files the program keeps beside itself and in the project:
// the game-options values file, the one-line BIOS and disc choice files,
// toolchain-pins.txt and the toolchain marker, and the code generator's
// disc list in game.toml and its executable-name file.
#include "codegen/codegen.h"
#include "config/game_options.h"
#include "config/setup_paths.h"

#include "fuzz_util.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto values = fuzz::put_file("game.options", data, size);
    static const uint32_t addrs[3] = {0x80010000, 0x80010004, 0x80010008};
    static const int32_t sizes[3] = {1, 2, 1};
    static const char* const names[3] = {"difficulty", "volume", "language"};
    static const int32_t mins[3] = {0, 0, -5}, maxs[3] = {3, 100, 5};
    cfg_options_register(values.c_str(), addrs, sizes, names, mins, maxs, 3);

    const auto choice = fuzz::put_file("bios.cfg", data, size);
    (void)setup_read_cfg_line(nullptr, choice.c_str());

    CodegenState& s = codegen_state();
    s.project_root = fuzz::scratch().string();
    fuzz::put_file("toolchain-pins.txt", data, size);
    std::string version;
    (void)toolchain_pinned_version(std::string(64, 'a'), &version);
    std::filesystem::create_directories(fuzz::scratch() / "toolchain");
    fuzz::put_file(std::filesystem::relative(toolchain_marker_path(), fuzz::scratch()).string(), data, size);
    std::string bin;
    (void)toolchain_marker_read(&bin);
    s.config = fuzz::put_file("game.toml", data, size).string();
    disc_set_load();
    return 0;
}
