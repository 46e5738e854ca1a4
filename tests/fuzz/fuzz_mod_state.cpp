// Fuzz target for the mod store's state.toml reader: any text it takes is
// written back and read again to the same choices, so a saved file always
// reads back as it was. Crashers go to tests/fuzz/corpus/mod_state/.
#include "config/toml_file.h"
#include "mods/mod_manager.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

bool same(const ModStateMap& a, const ModStateMap& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        const PackageState &p = i->second, &q = j->second;
        if (i->first != j->first || p.version != q.version || p.features.size() != q.features.size()) return false;
        for (auto f = p.features.begin(), g = q.features.begin(); f != p.features.end(); ++f, ++g) {
            if (f->first != g->first || f->second.enabled != g->second.enabled ||
                f->second.values != g->second.values || f->second.resources != g->second.resources)
                return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ModManager m;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!mod_state_parse(text, "state.toml", &m.states, nullptr)) return 0;
    // Without installed manifests only ids, versions and feature entries are
    // kept; those must come back unchanged.
    const std::string written = mod_state_text(m);
    if (written.size() > kCfgTomlMaxBytes) return 0;  // refused by the save, the old file kept
    ModStateMap again;
    std::string error;
    if (!mod_state_parse(written, "again", &again, &error) || !same(m.states, again)) __builtin_trap();
    return 0;
}
