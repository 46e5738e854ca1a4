// What the plan's packages contribute to the boot, and the checks that no two
// contributions fight over one byte or one plug-in.
#include "mods/mod_resolve.h"

#include "mods/mod_version.h"
#include "mods/mod_zip.h"
#include "mods/plugin_registry.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>

namespace {

// Looks the feature up by id first. An id with no entry in the manifest counts as disabled, so
// whatever names it contributes nothing and raises no error.
bool feature_enabled(const ModManifest& m, const PackageState& state, const std::string& feature_id) {
    const ManifestFeature* f = find_feature(m, feature_id);
    return f && mod_feature_enabled(m, state, *f);
}

// Entries that go in sort by their `order`; equal orders keep manifest order.
template <typename T>
void sort_by_order(std::vector<const T*>& list) {
    // The list holds pointers to manifest entries, so sorting rearranges the selection and leaves
    // the manifest itself untouched.
    std::stable_sort(list.begin(), list.end(), [](const T* a, const T* b) { return a->order < b->order; });
}

// End of [start, start + length), saturated so that ranges near the top of
// the address space still compare sensibly.
uint64_t range_end(uint64_t start, uint64_t length) {
    // The test is made by subtraction because start + length could itself wrap. With start
    // 0xFFFFFFFFFFFFFFF0 and length 0x20 only 0xF is left, so the result is the maximum value
    // instead of 0x10.
    return length > std::numeric_limits<uint64_t>::max() - start ? std::numeric_limits<uint64_t>::max()
                                                                 : start + length;
}

// The two immediates of a LUI/ORI pair: bits 16..31 into bytes 0-1, bits
// 0..15 into bytes 4-5.
void lui_ori_bytes(int64_t v, uint8_t hi[2], uint8_t lo[2]) {
    // For 0x80123456 this gives hi = 12 80 and lo = 56 34. ORI zero-extends its immediate, so the
    // high half needs no carry correction when bit 15 of the value is set. Callers check fits_u32
    // first, since this cast drops the upper bits.
    const auto u = static_cast<uint32_t>(v);
    hi[0] = uint8_t(u >> 16);
    hi[1] = uint8_t(u >> 24);
    lo[0] = uint8_t(u);
    lo[1] = uint8_t(u >> 8);
}

// Both bounds matter: narrowed to 32 bits, -1 would pass as 0xFFFFFFFF and 0x100000000 as 0.
bool fits_u32(int64_t v) { return v >= 0 && v <= 0xFFFFFFFFll; }

// Works in two phases over one plan. It first appends what each package contributes, in package
// order, then compares the contributions with each other and keeps only those that are accepted.
// Problems go into the plan's errors and the work continues, so one run can report several of
// them. The plan, enabled set and states are held by reference and must outlive the object.
class Collector {
public:
    Collector(ModPlan& plan, const ModEnabledSet& enabled, const ModStateMap& states)
        : plan_(plan), enabled_(enabled), states_(states) {}

    // Needs plan_.packages to be filled already. The checks run after the whole package loop
    // because two contributions from different packages can only be compared once both are in the
    // plan.
    void collect() {
        for (const auto& manifest : plan_.packages) {
            const ModManifest& m = *manifest;
            const PackageState& state = mod_state_or_default(states_, m.id);
            // Derived discs and patches are taken from the manifest only under this resolver.
            // Overlays, plug-ins and resources are gathered whatever the resolver is.
            if (m.resolver == "declarative") {
                derived_discs(m, state);
                patches(m, state);
            }
            overlays(m, state);
            plugins(m, state);
            resources(m, state);
        }
        // Counted across all packages, and also when a single package supplies two; its id then
        // appears twice in the message.
        if (plan_.derived_discs.size() > 1) {
            std::string ids;
            for (const ModDerivedDisc& d : plan_.derived_discs) ids += (ids.empty() ? "" : ", ") + d.package_id;
            error("more than one derived-disc provider is active: " + ids);
        }
        // check_patches must come before check_overlays: the overlay check reads patch bytes
        // through written_at, which indexes without bounds tests and relies on the shapes
        // check_patches has let through.
        check_plugins();
        check_patches();
        check_overlays();
    }

private:
    void error(std::string text) { plan_.errors.push_back(std::move(text)); }

    // The first package and feature are those of the refused contribution; the other pair names
    // the one accepted earlier, which stays in the plan.
    void conflict(const std::string& message, const std::string& location, const std::string& pkg,
                  const std::string& feature, const std::string& other_pkg, const std::string& other_feature) {
        plan_.conflicts.push_back(ModConflict{message, location, pkg, feature, other_pkg, other_feature});
        error(message);
    }

    void derived_discs(const ModManifest& m, const PackageState& state) {
        // Derived discs carry no feature of their own here, so they hang on the manifest's first
        // feature, which must be the legacy one and enabled. Their conditions are then read under
        // the feature id "legacy".
        if (m.features.empty() || !m.features[0].is_legacy || !mod_feature_enabled(m, state, m.features[0])) return;
        for (const ManifestDerivedDisc& d : m.derived_discs) {
            if (!conditions_hold(m, state, "legacy", d.conditions)) continue;
            plan_.derived_discs.push_back(
                ModDerivedDisc{d.kind, d.patch, d.patch_sha256, d.output_size, d.output_sha256, m.id});
        }
    }

    void patches(const ModManifest& m, const PackageState& state) {
        std::vector<const ManifestPatch*> selected;
        for (const ManifestPatch& p : m.patches) {
            if (feature_enabled(m, state, p.feature) && conditions_hold(m, state, p.feature, p.conditions) &&
                mod_integer_condition_holds(m, state, p.feature, p))
                selected.push_back(&p);
        }
        // The order value ranks patches within this package only. Between packages, the sequence
        // of plan_.packages decides.
        sort_by_order(selected);
        for (const ManifestPatch* p : selected) {
            ModPatch out;
            out.target = p->target;
            out.address = p->address;
            out.expected = p->expected;
            out.package_id = m.id;
            out.feature_id = p->feature;
            // A false result from either helper drops the patch. That can be a failure, which has
            // added an error, or a patch with nothing to write, which is dropped silently.
            bool keep = true;
            // Fields take precedence over a value option, and a value option over literal
            // replacement bytes. Each patch therefore fills either replace or pieces, as shape_ok
            // requires.
            if (!p->fields.empty()) {
                keep = sparse_pieces(m, state, *p, out);
            } else if (!p->value_option.empty()) {
                keep = replace_from(m, state, *p, out);
            } else {
                out.replace = p->replace;
            }
            if (keep) plan_.patches.push_back(std::move(out));
        }
    }

    // Builds the replacement for a patch whose value comes from a user option: the option text is
    // parsed as an integer, the addend is applied, and the result is encoded over a copy of the
    // guard bytes.
    bool replace_from(const ModManifest& m, const PackageState& state, const ManifestPatch& p, ModPatch& out) {
        const std::string text = current_option_value(m, state, p.feature, p.value_option);
        const ManifestOption* option = find_option(m, p.feature, p.value_option);
        // Compared as text and before parsing, so an option left at its default yields no patch
        // even if that default is not a number.
        if (p.omit_when_default && option && text == option->default_value) return false;
        const std::string fail = m.id + "/" + p.feature + ": could not encode replace_from option " + p.value_option;
        int64_t v = 0;
        // The comma expression records the error and yields false, so a value that does not parse
        // or overflows with its addend drops the patch.
        if (!parse_int64_exact(text, &v) || !safe_add_int64(v, p.value_addend, &v)) return error(fail), false;
        // Starting from the guard bytes leaves all bytes outside the encoded value as the guard
        // expects them, and makes replace the same length as expected.
        out.replace = out.expected;
        if (p.value_encoding == VALUE_ENCODING_MIPS_LUI_ORI_U32) {
            // The pair writes bytes 0, 1, 4 and 5, so the guard must cover at least six bytes.
            // value_offset plays no part in this encoding.
            if (!fits_u32(v) || out.replace.size() < 6) return error(fail), false;
            lui_ori_bytes(v, &out.replace[0], &out.replace[4]);
        } else {
            std::vector<uint8_t> bytes;
            // The offset is tested first so that the subtraction cannot wrap. With a 4-byte guard
            // and offset 3, a two-byte value is refused because only one byte is left.
            if (!encode_value_bytes(p.value_encoding, v, &bytes) || p.value_offset > out.replace.size() ||
                bytes.size() > out.replace.size() - p.value_offset)
                return error(fail), false;
            std::copy(bytes.begin(), bytes.end(), out.replace.begin() + long(p.value_offset));
        }
        // A patch that changes nothing is normally dropped. With omit_when_default it is kept,
        // because the option is known to differ from its default here; its guard then still takes
        // part in the collision checks.
        return out.replace != out.expected || p.omit_when_default;
    }

    // Turns each field into one or two pieces, then drops those that would write what the guard
    // already holds. The result is false when no piece is left or a field cannot be encoded; one
    // failing field discards the whole patch.
    bool sparse_pieces(const ModManifest& m, const PackageState& state, const ManifestPatch& p, ModPatch& out) {
        std::vector<ModPatchPiece> pieces;
        for (const ManifestPatchField& f : p.fields) {
            // Literal bytes win over an option; only a field without them is encoded from its
            // option value.
            if (!f.replace.empty()) {
                pieces.push_back(ModPatchPiece{f.offset, f.replace});
                continue;
            }
            const std::string fail = m.id + "/" + p.feature + ": could not encode sparse field option " + f.option;
            int64_t v = 0;
            if (!parse_int64_exact(current_option_value(m, state, p.feature, f.option), &v) ||
                !safe_add_int64(v, f.addend, &v))
                return error(fail), false;
            if (f.encoding == VALUE_ENCODING_MIPS_LUI_ORI_U32) {
                if (!fits_u32(v)) return error(fail), false;
                uint8_t hi[2], lo[2];
                lui_ori_bytes(v, hi, lo);
                pieces.push_back(ModPatchPiece{f.offset, {hi[0], hi[1]}});
                // The saturating add keeps an offset near the top of the range from wrapping round
                // to a small one that would look valid.
                pieces.push_back(ModPatchPiece{range_end(f.offset, 4), {lo[0], lo[1]}});
            } else {
                std::vector<uint8_t> bytes;
                if (!encode_value_bytes(f.encoding, v, &bytes)) return error(fail), false;
                pieces.push_back(ModPatchPiece{f.offset, std::move(bytes)});
            }
        }
        for (ModPatchPiece& piece : pieces) {
            // The halves of a LUI/ORI pair are judged separately. If the guard holds 0x80100000
            // and the value is 0x80100010, the high piece is dropped and only the low one stays.
            // Dropped bytes are not claimed as written, so another patch may change them without a
            // collision.
            if (!differs_from_guard(out.expected, piece)) continue;
            out.pieces.push_back(std::move(piece));
        }
        // shape_ok finds overlaps by looking only at the end of the previous piece, which works
        // only on pieces sorted by offset.
        std::stable_sort(out.pieces.begin(), out.pieces.end(),
                         [](const ModPatchPiece& a, const ModPatchPiece& b) { return a.offset < b.offset; });
        return !out.pieces.empty();
    }

    // A piece outside the guard counts as a change; the shape check refuses it.
    static bool differs_from_guard(const std::vector<uint8_t>& guard, const ModPatchPiece& piece) {
        // Tested before the comparison below, which would otherwise read past the end of the
        // guard.
        if (piece.offset > guard.size() || piece.bytes.size() > guard.size() - piece.offset) return true;
        return !std::equal(piece.bytes.begin(), piece.bytes.end(), guard.begin() + long(piece.offset));
    }

    void overlays(const ModManifest& m, const PackageState& state) {
        std::vector<const ManifestOverlay*> selected;
        for (const ManifestOverlay& o : m.overlays) {
            if (feature_enabled(m, state, o.feature) && conditions_hold(m, state, o.feature, o.conditions) &&
                mod_when_feature_holds(o, enabled_, states_))
                selected.push_back(&o);
        }
        sort_by_order(selected);
        for (const ManifestOverlay* o : selected) {
            const std::string who = m.id + "/" + o->feature + ": ";
            std::vector<uint8_t> payload;
            std::string read_error;
            if (!mod_read_file_bytes(o->file, &payload, &read_error)) {
                error(who + read_error);
                continue;
            }
            // The file is read again for each plan and must still match the size and hash in the
            // manifest. The size is compared first, so a file of the wrong length is not hashed. A
            // mismatch drops this overlay and the loop goes on to the next.
            if (payload.size() != o->size || sha256_hex(payload) != o->sha256) {
                error(who + "overlay payload changed after installation");
                continue;
            }
            plan_.overlays.push_back(
                ModDiscOverlay{o->target, o->offset, std::move(payload), o->sha256, o->expected_sha256, m.id, o->feature});
        }
    }

    void plugins(const ModManifest& m, const PackageState& state) {
        std::vector<const ManifestPlugin*> selected;
        for (const ManifestPlugin& p : m.plugins) {
            if (feature_enabled(m, state, p.feature) && conditions_hold(m, state, p.feature, p.conditions))
                selected.push_back(&p);
        }
        sort_by_order(selected);
        for (const ManifestPlugin* p : selected) {
            // An enabled plug-in that is not in the registry is an error, not a silent skip, so
            // the plan cannot go ahead without it unnoticed.
            if (plugin_is_registered(p->id.c_str())) {
                plan_.plugins.push_back(ModPluginRef{p->id, m.id, p->feature});
            } else {
                error(m.id + "/" + p->feature + ": trusted plugin is unavailable: " + p->id);
            }
        }
    }

    void resources(const ModManifest& m, const PackageState& state) {
        // Resources have no order and no conditions here; the enabled feature and the selected
        // path decide. An empty path means nothing is selected, which is an error only for a
        // required resource.
        for (const ManifestResource& r : m.resources) {
            if (!feature_enabled(m, state, r.feature)) continue;
            std::filesystem::path path = selected_resource_path(m, state, r.feature, r.id);
            if (!path.empty()) {
                plan_.resources.push_back(ModResourceRef{m.id, r.feature, r.id, std::move(path)});
            } else if (r.required) {
                error(m.id + "/" + r.feature + ": required resource not selected: " + r.id);
            }
        }
    }

    // Keeps the first reference to each plug-in id. A repeat from the same package and feature is
    // dropped silently, while one from a different feature or package is a conflict.
    void check_plugins() {
        std::vector<ModPluginRef> accepted;
        for (ModPluginRef& p : plan_.plugins) {
            auto earlier = std::find_if(accepted.begin(), accepted.end(),
                                        [&](const ModPluginRef& a) { return a.plugin_id == p.plugin_id; });
            if (earlier == accepted.end()) {
                accepted.push_back(std::move(p));
            } else if (earlier->package_id != p.package_id || earlier->feature_id != p.feature_id) {
                conflict(p.package_id + "/" + p.feature_id + " collides at plugin:" + p.plugin_id + " with " +
                             earlier->package_id + "/" + earlier->feature_id,
                         "plugin:" + p.plugin_id, p.package_id, p.feature_id, earlier->package_id,
                         earlier->feature_id);
            }
        }
        plan_.plugins = std::move(accepted);
    }

    // Establishes what the later checks rely on: a non-empty guard, and either a replacement of
    // exactly its length or non-empty pieces that lie inside it, sorted and without overlap.
    static bool shape_ok(const ModPatch& p) {
        if (p.expected.empty()) return false;
        if (p.pieces.empty()) return p.replace.size() == p.expected.size();
        if (!p.replace.empty()) return false;
        // End of the previous piece. Two-byte pieces at 0 and 4 in an 8-byte guard move it to 2
        // and then 6; a second piece at 1 would be refused because 1 < 2.
        uint64_t end = 0;
        for (const ModPatchPiece& piece : p.pieces) {
            if (piece.bytes.empty() || piece.offset < end || piece.offset > p.expected.size() ||
                piece.bytes.size() > p.expected.size() - piece.offset)
                return false;
            end = piece.offset + piece.bytes.size();
        }
        return true;
    }

    // The byte a patch writes at `pos` inside its guard range, if any.
    static bool written_at(const ModPatch& p, uint64_t pos, uint8_t* value) {
        // The caller must pass a position inside the guard range of a patch that shape_ok has
        // passed; below the address this subtraction would wrap. A false result means the byte is
        // guarded but left alone.
        const uint64_t rel = pos - p.address;
        if (p.pieces.empty()) {
            *value = p.replace[rel];
            return true;
        }
        for (const ModPatchPiece& piece : p.pieces) {
            if (rel >= piece.offset && rel - piece.offset < piece.bytes.size()) {
                *value = piece.bytes[rel - piece.offset];
                return true;
            }
        }
        return false;
    }

    // Each patch is compared only with those accepted before it, so the earlier of two rivals
    // stays and a refused one cannot cause further conflicts. The accepted list keeps the order in
    // which patches are applied.
    void check_patches() {
        std::vector<ModPatch> accepted;
        for (ModPatch& p : plan_.patches) {
            if (!shape_ok(p)) {
                error(p.package_id + "/" + p.feature_id + ": resolver emitted invalid write");
                continue;
            }
            if (patch_refused(p, accepted)) continue;
            accepted.push_back(std::move(p));
        }
        plan_.patches = std::move(accepted);
    }

    bool patch_refused(const ModPatch& p, const std::vector<ModPatch>& accepted) {
        const std::string who = p.package_id + "/" + p.feature_id;
        for (const ModPatch& a : accepted) {
            // An exact duplicate is dropped without an error, even when it comes from another
            // package, since patches_identical ignores who supplied it.
            if (patches_identical(a, p)) return true;
            if (a.target != p.target) continue;
            // The overlap is [lo, hi), and it is empty when lo >= hi. Eight-byte guards at 0x100
            // and 0x104 overlap over 0x104 to 0x107, where bytes 4 to 7 of the first guard are
            // compared with bytes 0 to 3 of the second.
            const uint64_t lo = std::max(a.address, p.address);
            const uint64_t hi = std::min(range_end(a.address, a.expected.size()), range_end(p.address, p.expected.size()));
            const std::string other = a.package_id + "/" + a.feature_id;
            for (uint64_t pos = lo; pos < hi; ++pos) {
                // Both guards describe the same unpatched bytes, so if they disagree at one
                // position they cannot both match. This is a conflict even where neither patch
                // writes that byte.
                if (a.expected[pos - a.address] != p.expected[pos - p.address]) {
                    const std::string where = collision_location(p.target, pos);
                    conflict(who + " has an incompatible guard at " + where + " with " + other, where, p.package_id,
                             p.feature_id, a.package_id, a.feature_id);
                    return true;
                }
            }
            // The guards agree over the overlap; only the written bytes can differ.
            for (uint64_t pos = lo; pos < hi; ++pos) {
                uint8_t va = 0, vp = 0;
                // Two patches may write the same byte as long as they write the same value. A byte
                // that only one of them writes is no collision.
                if (written_at(a, pos, &va) && written_at(p, pos, &vp) && va != vp) {
                    const std::string where = collision_location(p.target, pos);
                    conflict(who + " collides at " + where + " with " + other, where, p.package_id, p.feature_id,
                             a.package_id, a.feature_id);
                    return true;
                }
            }
        }
        return false;
    }

    void check_overlays() {
        std::vector<ModDiscOverlay> accepted;
        for (ModDiscOverlay& o : plan_.overlays) {
            if (overlay_refused(o, accepted)) continue;
            accepted.push_back(std::move(o));
        }
        plan_.overlays = std::move(accepted);
    }

    // Compares the overlay first with the accepted patches and then with the overlays accepted so
    // far, always within the same target. The first differing byte records a conflict and refuses
    // it.
    bool overlay_refused(const ModDiscOverlay& o, const std::vector<ModDiscOverlay>& accepted) {
        const std::string who = o.package_id + "/" + o.feature_id;
        const uint64_t o_end = range_end(o.offset, o.payload.size());
        for (const ModPatch& p : plan_.patches) {
            if (p.target != o.target) continue;
            const uint64_t lo = std::max(p.address, o.offset);
            const uint64_t hi = std::min(range_end(p.address, p.expected.size()), o_end);
            for (uint64_t pos = lo; pos < hi; ++pos) {
                uint8_t v = 0;
                // Only bytes the patch really writes count; those it merely guards are not
                // compared with the payload.
                if (written_at(p, pos, &v) && v != o.payload[pos - o.offset]) {
                    const std::string where = collision_location(o.target, pos);
                    conflict(who + " collides at " + where + " with " + p.package_id + "/" + p.feature_id, where,
                             o.package_id, o.feature_id, p.package_id, p.feature_id);
                    return true;
                }
            }
        }
        for (const ModDiscOverlay& b : accepted) {
            if (b.target != o.target) continue;
            const uint64_t lo = std::max(b.offset, o.offset);
            const uint64_t hi = std::min(range_end(b.offset, b.payload.size()), o_end);
            if (lo >= hi) continue;
            // An exact repeat is dropped silently. If only expected_sha256 differs, the byte loop
            // below finds no difference and both overlays are kept, each with its own expected
            // hash.
            if (b.offset == o.offset && b.payload == o.payload && b.expected_sha256 == o.expected_sha256) return true;
            for (uint64_t pos = lo; pos < hi; ++pos) {
                if (b.payload[pos - b.offset] != o.payload[pos - o.offset]) {
                    const std::string where = collision_location(o.target, pos);
                    conflict(who + " collides at " + where + " with " + b.package_id + "/" + b.feature_id, where,
                             o.package_id, o.feature_id, b.package_id, b.feature_id);
                    return true;
                }
            }
        }
        return false;
    }

    ModPlan& plan_;
    const ModEnabledSet& enabled_;
    const ModStateMap& states_;
};

}  // namespace

// Appends to the plan passed in, whose packages must already be chosen and ordered. Failures show
// up only in its errors and conflicts; nothing is returned.
void collect_plan_payload(ModPlan& plan, const ModEnabledSet& enabled, const ModStateMap& states) {
    Collector(plan, enabled, states).collect();
}

// All conditions must hold, and an empty set holds trivially. Values are compared as exact text,
// so "1" does not satisfy a required "01".
bool conditions_hold(const ModManifest& manifest, const PackageState& state, const std::string& feature_id,
                     const ManifestConditions& conditions) {
    for (const auto& [option, required] : conditions) {
        if (current_option_value(manifest, state, feature_id, option) != required) return false;
    }
    return true;
}

bool encode_value_bytes(uint32_t encoding, int64_t value, std::vector<uint8_t>* out) {
    out->clear();
    size_t width = 0;
    switch (encoding) {
    case VALUE_ENCODING_U8: width = 1; break;
    case VALUE_ENCODING_U16LE: width = 2; break;
    case VALUE_ENCODING_U32LE: width = 4; break;
    // The LUI/ORI encoding ends up here as well, because its bytes are not contiguous; callers
    // handle it before calling this.
    default: return false;
    }
    // Refuses values that do not fit rather than truncating them: 256 as U8 leaves 1 after the
    // shift and fails. 0x1234 as U16LE passes and becomes 34 12. On failure the output stays
    // empty.
    if (value < 0 || (static_cast<uint64_t>(value) >> (8 * width)) != 0) return false;
    for (size_t i = 0; i < width; ++i) out->push_back(uint8_t(static_cast<uint64_t>(value) >> (8 * i)));
    return true;
}

// Compares what is guarded and written, not the package or feature, so that the same patch
// supplied by two packages counts as one.
bool patches_identical(const ModPatch& a, const ModPatch& b) {
    if (a.target != b.target || a.address != b.address || a.expected != b.expected || a.replace != b.replace ||
        a.pieces.size() != b.pieces.size())
        return false;
    for (size_t i = 0; i < a.pieces.size(); ++i) {
        if (a.pieces[i].offset != b.pieces[i].offset || a.pieces[i].bytes != b.pieces[i].bytes) return false;
    }
    return true;
}

// Any value other than the two disc targets is named main_exe.
const char* patch_target_name(uint32_t target) {
    switch (target) {
    case PATCH_TARGET_DISC_RAW: return "disc_raw";
    case PATCH_TARGET_DISC_USER: return "disc_user";
    default: return "main_exe";
    }
}

std::string collision_location(uint32_t target, uint64_t position) {
    char buf[80];
    // Names a single byte as a half-open range, for example disc_raw:0x930-0x931. The longest
    // result has 47 characters, so it fits the buffer.
    std::snprintf(buf, sizeof buf, "%s:0x%" PRIx64 "-0x%" PRIx64, patch_target_name(target), position, position + 1);
    return buf;
}
