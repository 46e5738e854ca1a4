// Fuzz target for the mod plan resolver: a small store built from the input
// (state.toml, then up to four manifest.toml texts, each part after a line
// "%%") is resolved, and the plan must keep its own rules: valid exactly
// without errors, an invalid plan holds nothing but errors and conflicts, the
// id hashes the canonical text, packages follow their dependencies, and no
// two kept patches, overlays or plug-ins fight over one byte or id. Crashers
// go to tests/fuzz/corpus/mod_plan/.
#include "mods/mod_manifest_load.h"
#include "mods/mod_resolve.h"

#include "fuzz_util.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

namespace {

const std::string kDisc(64, 'd');

void check(bool ok) {
    if (!ok) __builtin_trap();
}

uint64_t end_of(uint64_t start, size_t length) { return start + length; }

// The byte a kept patch writes at `pos`, if it writes one there.
bool written(const ModPatch& p, uint64_t pos, uint8_t* v) {
    if (pos < p.address || pos >= end_of(p.address, p.expected.size())) return false;
    const uint64_t rel = pos - p.address;
    if (p.pieces.empty()) {
        *v = p.replace[rel];
        return true;
    }
    for (const ModPatchPiece& piece : p.pieces) {
        if (rel >= piece.offset && rel - piece.offset < piece.bytes.size()) {
            *v = piece.bytes[rel - piece.offset];
            return true;
        }
    }
    return false;
}

void check_valid_plan(const ModPlan& plan, const ModManager& m) {
    const std::string text = plan_canonical_text(plan.packages, m.states, plan.patches, plan.overlays,
                                                 plan.derived_discs, plan.plugins, plan.resources, kDisc);
    check(plan.plan_id == sha256_hex(std::vector<uint8_t>(text.begin(), text.end())));
    check(plan.plan_id.size() == 64 && plan.conflicts.empty() && plan.derived_discs.size() <= 1);
    std::set<std::string> seen;
    for (const auto& p : plan.packages) {
        for (const ManifestDependency& d : p->dependencies) check(seen.count(d.id) == 1);
        check(seen.insert(p->id).second);
    }
    std::set<std::string> plugin_ids;
    for (const ModPluginRef& r : plan.plugins) check(plugin_ids.insert(r.plugin_id).second);
    for (size_t i = 0; i < plan.patches.size(); ++i) {
        const ModPatch& a = plan.patches[i];
        for (size_t j = i + 1; j < plan.patches.size(); ++j) {
            const ModPatch& b = plan.patches[j];
            if (a.target != b.target) continue;
            const uint64_t lo = std::max(a.address, b.address);
            const uint64_t hi = std::min(end_of(a.address, a.expected.size()), end_of(b.address, b.expected.size()));
            for (uint64_t pos = lo; pos < hi; ++pos) {
                check(a.expected[pos - a.address] == b.expected[pos - b.address]);
                uint8_t va = 0, vb = 0;
                if (written(a, pos, &va) && written(b, pos, &vb)) check(va == vb);
            }
        }
    }
    for (size_t i = 0; i < plan.overlays.size(); ++i) {
        const ModDiscOverlay& o = plan.overlays[i];
        for (const ModPatch& p : plan.patches) {
            if (p.target != o.target) continue;
            for (uint64_t pos = o.offset; pos < end_of(o.offset, o.payload.size()); ++pos) {
                uint8_t v = 0;
                if (written(p, pos, &v)) check(v == o.payload[pos - o.offset]);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    for (size_t from = 0;;) {
        const size_t at = input.find("\n%%\n", from);
        parts.push_back(input.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos || parts.size() == 5) break;
        from = at + 4;
    }
    ModManager m;
    if (!mod_state_parse(parts[0], "state.toml", &m.states, nullptr)) m.states.clear();
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string dir = "plan" + std::to_string(i);
        std::error_code ec;
        std::filesystem::create_directories(fuzz::scratch() / dir, ec);
        ModManifest manifest;
        std::string error;
        if (!load_mod_manifest(fuzz::put_file(dir + "/manifest.toml", parts[i]), &manifest, &error)) continue;
        m.installed[manifest.id][manifest.version] = manifest;
    }
    ModPlan plan;
    resolve_mod_plan(m, plan, "demo", "", kDisc);
    check(plan.valid == plan.errors.empty());
    if (plan.valid) {
        check_valid_plan(plan, m);
    } else {
        check(plan.plan_id.empty() && plan.packages.empty() && plan.patches.empty() && plan.overlays.empty() &&
              plan.derived_discs.empty() && plan.plugins.empty() && plan.resources.empty());
        for (const ModConflict& c : plan.conflicts)
            check(std::find(plan.errors.begin(), plan.errors.end(), c.message) != plan.errors.end());
    }
    // One store, one answer.
    ModPlan again;
    resolve_mod_plan(m, again, "demo", "", kDisc);
    check(again.plan_id == plan.plan_id && again.errors == plan.errors);
    return 0;
}
