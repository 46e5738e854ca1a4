// The canonical text of a plan, from which its id is hashed. Every byte of it
// is part of the interface: a change here changes every plan id, and with it
// the names of the derived-disc cache files.
#include "mods/mod_resolve.h"

#include <cinttypes>
#include <cstdio>

namespace {

std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%" PRIx64, v);
    return buf;
}

// The state a line shows: without any stored state each feature has its
// default; otherwise the player's choices as the rest of the store reads them.
bool shown_enabled(const ModManifest& m, const PackageState* state, const ManifestFeature& f) {
    return state ? mod_feature_enabled(m, *state, f) : f.default_enabled;
}

void package_lines(std::string& out, const ModManifest& m, const PackageState* state) {
    const PackageState& values = state ? *state : mod_state_or_default({}, m.id);
    out += m.id + "@" + m.version + "\n";
    for (const ManifestFeature& f : m.features) {
        out += "feature:" + f.id + "=" + (shown_enabled(m, state, f) ? "enabled" : "disabled") + "\n";
        for (const ManifestOption& o : m.options) {
            if (o.feature != f.id) continue;
            out += "feature:" + f.id + ":" + o.id + "=" + current_option_value(m, values, f.id, o.id) +
                   "\n";
        }
    }
}

void patch_line(std::string& out, const ModPatch& p) {
    const std::string target = patch_target_name(p.target);
    if (p.pieces.empty()) {
        out += target + "@" + hex(p.address) + ":" + hex_lower(p.expected) + ">" + hex_lower(p.replace);
    } else {
        out += "sparse_" + target + "@" + hex(p.address) + ":guard=" + hex_lower(p.expected) + ":owned=";
        for (const ModPatchPiece& piece : p.pieces) out += hex(piece.offset) + "=" + hex_lower(piece.bytes) + ",";
    }
    out += ":" + p.package_id + ":" + p.feature_id + "\n";
}

}  // namespace

std::string plan_canonical_text(const std::vector<std::shared_ptr<const ModManifest>>& packages,
                                const ModStateMap& states, const std::vector<ModPatch>& patches,
                                const std::vector<ModDiscOverlay>& overlays,
                                const std::vector<ModDerivedDisc>& derived_discs,
                                const std::vector<ModPluginRef>& plugins, const std::vector<ModResourceRef>& resources,
                                const std::string& disc_fingerprint) {
    std::string out = "source_disc=" + disc_fingerprint + "\n";
    for (const auto& m : packages) {
        auto st = states.find(m->id);
        package_lines(out, *m, st == states.end() ? nullptr : &st->second);
    }
    for (const ModPatch& p : patches) patch_line(out, p);
    for (const ModDiscOverlay& o : overlays) {
        out += std::string(o.target == PATCH_TARGET_DISC_RAW ? "disc_raw_overlay" : "disc_user_overlay") + "@" +
               hex(o.offset) + ":" + o.sha256 + ":" + o.expected_sha256 + ":" + o.package_id + ":" + o.feature_id +
               "\n";
    }
    for (const ModDerivedDisc& d : derived_discs) {
        out += "derived_disc:" + d.kind + ":" + d.patch_sha256 + ":" + std::to_string(uint64_t(d.output_size)) + ":" +
               d.output_sha256 + ":" + d.package_id + "\n";
    }
    for (const ModPluginRef& p : plugins) out += "plugin:" + p.plugin_id + ":" + p.package_id + ":" + p.feature_id + "\n";
    // Paths are kept as the bytes the file system names them with; that text
    // is stable for one machine and one path.
    for (const ModResourceRef& r : resources) {
        out += "resource:" + r.package_id + ":" + r.feature_id + ":" + r.resource_id + "=" + r.path.string() + "\n";
    }
    return out;
}
