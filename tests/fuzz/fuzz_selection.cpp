// The choice files as start-up and the launcher read them: disc.cfg of one
// line or of a whole multi-disc set (line ends, NULs, over-long lines, more
// lines than discs), the paths of a set put through the launcher's disc-set
// operations (current disc, renumbering discovery, the choice-file writer)
// and disc names renumbered from hostile text.
#include "config/setup_disc.h"
#include "config/setup_paths.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_selection.h"

#include "fuzz_util.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string exe_file() { return (fuzz::scratch() / "prog" / "psx-runtime").string(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        std::filesystem::create_directories(fuzz::scratch() / "prog");
        setup_set_module_file_query(exe_file);
        return true;
    }();
    (void)ready;
    // The choice-file writer also writes into the working folder.
    const fuzz::InScratch in_scratch;
    fuzz::put_file("prog/disc.cfg", data, size);
    (void)setup_read_cfg_line(nullptr, "disc.cfg");
    std::vector<std::filesystem::path> discs = {"/p/Game (Disc 1).bin", "/p/Game (Disc 2).bin", "/p/Game (Disc 3).bin"};
    std::filesystem::path current = discs[0];
    (void)setup_apply_disc_set_cfg(discs, current, nullptr);
    const std::vector<std::filesystem::path> lines = setup_read_disc_set_cfg(nullptr);

    // The lines as a launcher disc set: numbers and labels from the bytes.
    std::vector<std::string> paths, labels;
    for (const auto& l : lines) paths.push_back(l.string());
    for (const std::string& p : paths) labels.push_back(p.substr(0, p.size() / 2));
    std::vector<DiscSetEntry> set;
    for (size_t i = 0; i < paths.size(); ++i) {
        set.push_back({i < size ? uint64_t(data[i]) * 0x01000001ull : 0, labels[i].empty() ? nullptr : labels[i].c_str(),
                       paths[i].c_str()});
    }
    LauncherDescriptor d{};
    d.console_name = "PLAYSTATION";
    d.bios_required = 1;
    d.disc_set = set.data();
    d.disc_set_count = static_cast<int>(set.size());
    auto m = std::make_unique<LauncherModel>();
    model_init(m.get(), nullptr, &d, paths.empty() ? nullptr : paths.back().c_str());
    for (int i = 0; i < disc_set_count(m.get()); ++i) {
        (void)disc_set_label(m.get(), i);
        (void)disc_set_file_name(m.get(), i);
    }
    (void)disc_set_discover(m.get());
    if (disc_set_count(m.get()) > 1) disc_set_select(m.get(), 1);
    text_copy(m->relaunch_path, sizeof m->relaunch_path, paths.empty() ? "" : paths.front().c_str());
    selection_files_write(m.get());

    // Disc names renumbered from the raw text, into a buffer that may be
    // too small.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string source = text.substr(0, text.find('\0'));
    char out[96];
    const int from = size ? data[0] % 12 : 1, to = size > 1 ? data[1] : 2;
    for (const char* token : {"disc", "cd", ""})
        for (bool space : {true, false}) (void)disc_name_renumber(source.c_str(), token, space, from, to, out, sizeof out);
    char stem[128];
    (void)media_stem_lower(source.c_str(), stem, sizeof stem);
    return 0;
}
