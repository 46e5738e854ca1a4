// The payload sections of manifest.toml: patches, overlays, plug-ins and
// derived discs, each with its conditions on option values.
#include "mods/manifest_reader.h"
#include "mods/mod_state.h"
#include "mods/mod_zip.h"

#include <sys/stat.h>

namespace {

// A byte offset on the disc names a different sector depending on whether headers are counted, so
// check_patch_range divides by the size that belongs to the patch's target.
constexpr uint64_t kRawSectorBytes = 2352;
constexpr uint64_t kUserSectorBytes = 2048;

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Tests the sign before the cast, because -1 would otherwise become 0xFFFFFFFFFFFFFFFF and look
// like a huge offset. Like the rest of these readers, it relies on manifest_fail not returning.
uint64_t non_negative(int64_t value, const char* message) {
    if (value < 0) manifest_fail(message);
    return static_cast<uint64_t>(value);
}

// Reads the form of patch whose bytes come from an integer option. The caller must already have
// set the feature, target, address and expected bytes of `p`: the option lookup uses the feature,
// and the width and alignment checks use the others.
void read_replace_from(const toml::value& rf, const ModManifest& m, ManifestPatch* p) {
    if (m.format_version < 2) manifest_fail("replace_from requires format_version 2");
    const std::string unknown = first_unknown_key(rf, {"option", "encoding", "offset", "addend", "omit_when_default"});
    if (!unknown.empty()) manifest_fail("replace_from has unknown field: " + unknown);
    p->value_option = req_string(rf, "option");
    const std::string encoding = req_string(rf, "encoding");
    p->value_offset = non_negative(lenient_int(rf, "offset", 0), "replace_from offset must not be negative");
    p->value_addend = lenient_int(rf, "addend", 0);
    p->omit_when_default = lenient_bool(rf, "omit_when_default", false);
    if (!parse_value_encoding(encoding, &p->value_encoding)) manifest_fail("replace_from encoding is unsupported");
    const bool mips = p->value_encoding == VALUE_ENCODING_MIPS_LUI_ORI_U32;
    if ((mips || p->omit_when_default) && m.format_version < 3)
        manifest_fail("typed MIPS encodings and omit_when_default require format_version 3");
    const ManifestOption* o = manifest_option_of_kind(m, p->feature, p->value_option, OPTION_KIND_INTEGER);
    if (!o) manifest_fail("replace_from must reference a same-feature integer option");
    const uint64_t len = p->expected.size();
    // Comparing the offset first keeps `len - value_offset` from wrapping below zero. With 4
    // expected bytes, a 2-byte encoding at offset 2 fits exactly (2 > 2 is false), while at offset
    // 3 it is refused (2 > 1).
    if (p->value_offset > len || encoding_width(p->value_encoding) > len - p->value_offset)
        manifest_fail("replace_from value exceeds expected byte range");
    // The test takes the option itself rather than a chosen value, so a patch that could not hold
    // the option's range is refused at load and not when the player picks a value.
    if (!option_fits_encoding(*o, p->value_encoding, p->value_addend))
        manifest_fail("replace_from option range/addend does not fit encoding");
    if (mips) {
        // LUI and ORI are two 4-byte MIPS instructions that together build one 32-bit constant.
        // That is why the guard must be 8 bytes long, start on a multiple of 4 and be covered from
        // offset zero; the length is settled before the pair itself is inspected below.
        if (p->target != PATCH_TARGET_MAIN_EXE || len != 8 || p->value_offset != 0 || p->value_addend != 0 ||
            p->address % 4 != 0)
            manifest_fail(
                "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at "
                "offset zero without an addend");
        if (!is_linked_lui_ori(p->expected, 0))
            manifest_fail("typed MIPS encoding guard is not a linked LUI/ORI register pair");
    }
}

// Reads one field of a sparse patch, either fixed bytes or an encoded option value, placed
// relative to the patch address. `ranges` is shared by the fields of one patch and grows with each
// call, which is how a later field is tested against the earlier ones.
void read_field(const toml::value& f, const ModManifest& m, ManifestPatch* p, Ranges* ranges) {
    const std::string unknown = first_unknown_key(f, {"offset", "replace", "option", "encoding", "addend"});
    if (!unknown.empty()) manifest_fail("sparse patch field has unknown field: " + unknown);
    ManifestPatchField field;
    field.offset = non_negative(lenient_int(f, "offset", 0), "sparse patch field offset must not be negative");
    const bool literal = toml_has(f, "replace");
    const bool has_option = toml_has(f, "option");
    const bool has_encoding = toml_has(f, "encoding");
    const bool dynamic = has_option || has_encoding || toml_has(f, "addend");
    // Equal flags mean both forms or neither. `replace` together with `addend` gives true and
    // true, an entry with nothing but `offset` gives false and false, and both are refused.
    if (literal == dynamic)
        manifest_fail("sparse patch field requires exactly one of literal replace or option encoding");
    uint64_t length = 0;
    if (literal) {
        if (!parse_hex_bytes(opt_string(f, "replace"), &field.replace) || field.replace.empty())
            manifest_fail("sparse patch literal field must be non-empty hex");
        length = field.replace.size();
    } else {
        // A lone `addend` is enough to count as dynamic, so the two keys that form really needs
        // are still checked here.
        if (!has_option || !has_encoding) manifest_fail("sparse dynamic field requires option and encoding");
        field.option = req_string(f, "option");
        if (!parse_value_encoding(req_string(f, "encoding"), &field.encoding))
            manifest_fail("sparse dynamic field encoding is unsupported");
        field.addend = lenient_int(f, "addend", 0);
        const ManifestOption* o = manifest_option_of_kind(m, p->feature, field.option, OPTION_KIND_INTEGER);
        if (!o) manifest_fail("sparse dynamic field must reference a same-feature integer option");
        if (!option_fits_encoding(*o, field.encoding, field.addend))
            manifest_fail("sparse dynamic field option range/addend does not fit encoding");
        // Alignment is judged on the final guest address, not on the field offset alone: a patch
        // at 0x80010002 with a field at offset 2 lands on 0x80010004 and passes the modulo test.
        if (field.encoding == VALUE_ENCODING_MIPS_LUI_ORI_U32 &&
            (p->target != PATCH_TARGET_MAIN_EXE || field.addend != 0 || (p->address + field.offset) % 4 != 0 ||
             !is_linked_lui_ori(p->expected, field.offset)))
            manifest_fail(
                "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend");
        length = encoding_width(field.encoding);
    }
    const uint64_t len = p->expected.size();
    // The same wrap-proof order as in read_replace_from: the offset is bounded before it is
    // subtracted from the guard length.
    if (field.offset > len || length > len - field.offset) manifest_fail("sparse patch field exceeds expected guard");
    // Ranges are pairs of start and length, compared as half-open spans. (0, 2) and (2, 2) merely
    // touch and pass, since 2 < 2 is false; (0, 2) and (1, 2) overlap because 1 < 2 and 0 < 3.
    // Ranges are added one by one, so those of the same field are also tested against each other.
    for (const auto& r : sparse_field_ranges(field)) {
        for (const auto& seen : *ranges) {
            if (r.first < seen.first + seen.second && seen.first < r.first + r.second)
                manifest_fail("sparse patch fields overlap");
        }
        ranges->push_back(r);
    }
    p->fields.push_back(field);
}

// Keeps a patch inside what the runtime can address: 32-bit guest memory for the executable, or a
// single sector for the disc.
void check_patch_range(const ManifestPatch& p) {
    const uint64_t len = p.expected.size();
    if (p.target == PATCH_TARGET_MAIN_EXE) {
        // The end may reach 2^32 but not pass it. At address 0xFFFFFFFE two bytes are accepted and
        // three are refused. The first test also keeps the subtraction from wrapping.
        if (p.address > 0xFFFFFFFFull || len > 0x100000000ull - p.address)
            manifest_fail("main_exe patch exceeds 32-bit guest address space");
        return;
    }
    const uint64_t sector = p.target == PATCH_TARGET_DISC_RAW ? kRawSectorBytes : kUserSectorBytes;
    // mod_build_lba_indexes files a disc patch under one sector, so it has to fit in one. Eight
    // bytes at offset 4090 are refused in the user view (4090 % 2048 = 2042, and 2042 + 8 = 2050),
    // yet fit in the raw view (1738 + 8 = 1746).
    if (p.address % sector + len > sector) manifest_fail("disc patch may not cross a sector boundary");
    // The sector index is keyed by a 32-bit LBA, so a larger sector number could not be looked up.
    if (p.address / sector > 0xFFFFFFFFull) manifest_fail("disc patch LBA exceeds runtime index range");
}

// Adds a numeric comparison to the patch's conditions. The option must belong to the patch's own
// feature, so `p->feature` has to be set first.
void read_when_integer(const toml::value& w, const ModManifest& m, ManifestPatch* p) {
    if (m.format_version < 4) manifest_fail("when_integer requires format_version 4");
    const std::string unknown = first_unknown_key(w, {"option", "op", "value"});
    if (!unknown.empty()) manifest_fail("when_integer has unknown field: " + unknown);
    p->when_integer_option = req_string(w, "option");
    if (!parse_integer_op(req_string(w, "op"), &p->when_integer_op))
        manifest_fail("when_integer op must be eq, ne, lt, le, gt, or ge");
    p->when_integer_value = req_int(w, "value");
    const ManifestOption* o = manifest_option_of_kind(m, p->feature, p->when_integer_option, OPTION_KIND_INTEGER);
    if (!o) manifest_fail("when_integer must reference a same-feature integer option");
    if (p->when_integer_value < o->min || p->when_integer_value > o->max)
        manifest_fail("when_integer value is outside option bounds");
    // Equality against a value the option cannot take would be a constant answer, so eq and ne
    // must name a selectable step. The ordering operators need no such rule: with min 0, max 20
    // and step 5, `lt 7` is meaningful while `eq 7` is refused.
    if ((p->when_integer_op == INTEGER_OP_EQ || p->when_integer_op == INTEGER_OP_NE) &&
        !integer_on_step(p->when_integer_value, o->min, o->step))
        manifest_fail("when_integer equality value is not selectable");
    p->has_when_integer = true;
}

// Mirrors one condition into the single option and value fields; the full map stays in
// `conditions`. The first entry in key order is taken, so with conditions on `b` and `a` it is the
// one on `a`, whatever the order in the file.
void copy_first_condition(const ManifestConditions& conditions, std::string* option, std::string* value) {
    if (conditions.empty()) return;
    *option = conditions.begin()->first;
    *value = conditions.begin()->second;
}

// Builds each patch in a fixed order: feature, target, address and guard first, then the
// replacement, which is checked against them, then range, order and conditions. A patch joins the
// manifest once all its rules have passed.
void read_patches(const toml::value& list, ManifestLoad* load) {
    ModManifest* m = load->m;
    int64_t position = 0;
    for (const toml::value* e : table_array(list)) {
        ManifestPatch p;
        // Without [[feature]] sections, patches belong to a feature named "legacy", which must
        // still be found among the manifest's features by the next line.
        p.feature = load->has_feature_key ? req_string(*e, "feature") : std::string("legacy");
        if (!find_feature(*m, p.feature)) manifest_fail("patch references unknown feature");
        const std::string target = req_string(*e, "target");
        if (target == "main_exe") {
            p.target = PATCH_TARGET_MAIN_EXE;
            p.address = non_negative(req_int(*e, "address"), "patch address is negative");
        } else if (target == "disc_raw" || target == "disc" || target == "disc_user") {
            // "disc" is accepted as another spelling of "disc_raw". Disc patches give their place
            // under `offset`, whereas main_exe uses `address`.
            p.target = target == "disc_user" ? PATCH_TARGET_DISC_USER : PATCH_TARGET_DISC_RAW;
            p.address = non_negative(req_int(*e, "offset"), "patch offset is negative");
        } else {
            manifest_fail("patch target must be main_exe, disc_raw, or disc_user");
        }
        if (!parse_hex_bytes(req_string(*e, "expected"), &p.expected) || p.expected.empty())
            manifest_fail("patch expected must be non-empty hex");
        const toml::value* replace = toml_entry(*e, "replace");
        const toml::value* replace_from = toml_entry(*e, "replace_from");
        const toml::value* fields = toml_entry(*e, "fields");
        // Adding the three comparisons counts the forms present; zero is refused as firmly as two.
        if ((replace != nullptr) + (replace_from != nullptr) + (fields != nullptr) != 1)
            manifest_fail("patch requires exactly one of replace, replace_from, or fields");
        if (replace) {
            if (!parse_hex_bytes(toml::get<std::string>(*replace), &p.replace) || p.replace.empty() ||
                p.replace.size() != p.expected.size())
                manifest_fail("patch expected/replace must be equal-length non-empty hex");
        } else if (replace_from) {
            read_replace_from(*replace_from, *m, &p);
        } else {
            if (m->format_version < 4) manifest_fail("sparse patch fields require format_version 4");
            const std::vector<const toml::value*> list_of_fields = table_array(*fields);
            if (list_of_fields.empty()) manifest_fail("sparse patch fields must not be empty");
            // Starts empty for each patch, so overlap is refused between fields of one patch and
            // not between separate patches.
            Ranges ranges;
            for (const toml::value* f : list_of_fields) read_field(*f, *m, &p, &ranges);
        }
        check_patch_range(p);
        // An entry without `order` takes its place in the list, counted from 0. The count also
        // advances past entries with an explicit order, so the third entry defaults to 2 either
        // way.
        p.order = lenient_int(*e, "order", position);
        read_manifest_conditions(*e, m->options, p.feature, "patch", &p.conditions);
        copy_first_condition(p.conditions, &p.when_option, &p.when_value);
        if (const toml::value* w = toml_entry(*e, "when_integer")) read_when_integer(*w, *m, &p);
        m->patches.push_back(p);
        ++position;
    }
}

// Reads whole-file replacements laid over the disc image. Their payloads are verified at load, so
// a missing, empty or altered file refuses the manifest before any of it is used.
void read_overlays(const toml::value& list, ManifestLoad* load) {
    ModManifest* m = load->m;
    if (!load->has_feature_key) manifest_fail("disc overlays require explicit [[feature]] ownership");
    int64_t position = 0;
    for (const toml::value* e : table_array(list)) {
        ManifestOverlay o;
        o.feature = req_string(*e, "feature");
        if (!find_feature(*m, o.feature)) manifest_fail("overlay references unknown feature");
        const std::string target = req_string(*e, "target");
        if (target == "disc_raw") {
            o.target = PATCH_TARGET_DISC_RAW;
        } else if (target == "disc_user") {
            o.target = PATCH_TARGET_DISC_USER;
        } else {
            manifest_fail("overlay target must be disc_raw or disc_user");
        }
        o.offset = non_negative(req_int(*e, "offset"), "overlay offset is negative");
        std::string relative;
        // The normalised path, not the text from the manifest, is what gets joined to the package
        // directory and opened.
        if (!mod_normalise_relative_path(req_string(*e, "file"), &relative))
            manifest_fail("overlay file path is unsafe");
        o.file = m->package_dir / relative;
        o.sha256 = req_string(*e, "sha256");
        o.expected_sha256 = opt_string(*e, "expected_sha256");
        if (!is_lowercase_sha256(o.sha256) || (!o.expected_sha256.empty() && !is_lowercase_sha256(o.expected_sha256)))
            manifest_fail("overlay hashes must be lowercase SHA-256");
        // The bytes are loaded to be hashed and measured and then dropped at the end of the
        // iteration; the entry records the path, the hash and the size.
        std::vector<uint8_t> payload;
        std::string read_error;
        if (!mod_read_file_bytes(o.file, &payload, &read_error)) manifest_fail(read_error);
        if (payload.empty()) manifest_fail("overlay payload is empty");
        if (sha256_hex(payload) != o.sha256) manifest_fail("overlay payload checksum failed");
        o.size = payload.size();
        // Guarantees that `offset + size` can be formed in 64 bits, as the code computing sector
        // ranges does.
        if (o.offset > UINT64_MAX - o.size) manifest_fail("overlay range overflows");
        o.order = lenient_int(*e, "order", position);
        read_manifest_conditions(*e, m->options, o.feature, "overlay", &o.conditions);
        if (const toml::value* w = toml_entry(*e, "when_feature")) {
            if (m->format_version < 4) manifest_fail("overlay when_feature requires format_version 4");
            const std::string unknown = first_unknown_key(*w, {"package", "feature", "enabled"});
            if (!unknown.empty()) manifest_fail("overlay when_feature has unknown field: " + unknown);
            o.when_feature_package = req_string(*w, "package");
            o.when_feature_feature = req_string(*w, "feature");
            o.when_feature_enabled = req_bool(*w, "enabled");
            // These ids are checked for form alone; whether such a package or feature exists is
            // not decided while one manifest is read.
            if (!is_valid_package_id(o.when_feature_package) || !is_valid_package_id(o.when_feature_feature))
                manifest_fail("overlay when_feature references an invalid id");
            o.has_when_feature = true;
        }
        m->overlays.push_back(o);
        ++position;
    }
    // An overlay depends on the exact disc contents, so once there is at least one, each target
    // must pin its disc by hash. The targets have to be in the manifest before this section is
    // read.
    if (m->overlays.empty()) return;
    for (const ManifestTarget& t : m->targets) {
        if (!is_lowercase_sha256(t.disc_sha256))
            manifest_fail("feature disc overlays require an exact disc_sha256 on every [[target]]");
    }
}

// Records which plug-ins a feature asks for, by id, order and conditions. Nothing is loaded or
// started here.
void read_plugins(const toml::value& list, ManifestLoad* load) {
    ModManifest* m = load->m;
    if (!load->has_feature_key) manifest_fail("plugins require explicit [[feature]] ownership");
    if (m->format_version < 5) manifest_fail("plugins require format_version 5");
    int64_t position = 0;
    for (const toml::value* e : table_array(list)) {
        ManifestPlugin p;
        p.feature = req_string(*e, "feature");
        if (!find_feature(*m, p.feature)) manifest_fail("plugin references unknown feature");
        p.id = req_string(*e, "id");
        if (!is_valid_package_id(p.id)) manifest_fail("invalid plugin id");
        p.order = lenient_int(*e, "order", position);
        read_manifest_conditions(*e, m->options, p.feature, "plugin", &p.conditions);
        m->plugins.push_back(p);
        ++position;
    }
}

// stat follows symbolic links, so a link to a regular file counts; a directory, a dangling link or
// a failed call does not.
bool is_existing_regular_file(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The reverse of the ownership rule for overlays and plug-ins: these entries are refused as soon
// as the manifest has feature sections, and their conditions are looked up under "legacy".
void read_derived_discs(const toml::value& list, ManifestLoad* load) {
    ModManifest* m = load->m;
    if (load->has_feature_key)
        manifest_fail("derived_disc is a legacy conversion artifact and may not be used by feature-style packages");
    for (const toml::value* e : table_array(list)) {
        ManifestDerivedDisc d;
        d.kind = lenient_string(*e, "kind", "vcdiff");
        const std::string patch = req_string(*e, "patch");
        d.patch_sha256 = req_string(*e, "patch_sha256");
        d.output_size = req_int(*e, "output_size");
        d.output_sha256 = req_string(*e, "output_sha256");
        // Tested after the required keys are read, so an entry with both a missing key and a wrong
        // kind reports the missing key.
        if (d.kind != "vcdiff") manifest_fail("derived_disc kind must be vcdiff");
        std::string relative;
        if (!mod_normalise_relative_path(patch, &relative)) manifest_fail("derived_disc patch path is unsafe");
        if (!is_lowercase_sha256(d.patch_sha256) || !is_lowercase_sha256(d.output_sha256))
            manifest_fail("derived_disc hashes must be lowercase SHA-256");
        if (d.output_size < 1) manifest_fail("derived_disc output_size must be positive");
        read_manifest_conditions(*e, m->options, "legacy", "derived_disc", &d.conditions);
        copy_first_condition(d.conditions, &d.when_option, &d.when_value);
        d.patch = m->package_dir / relative;
        // Presence is all that is tested on disk at this point; `patch_sha256` was checked for its
        // form and is kept for later use.
        if (!is_existing_regular_file(d.patch)) manifest_fail("derived_disc patch asset is missing: " + patch);
        m->derived_discs.push_back(d);
    }
}

}  // namespace

// Merges the two spellings of a condition, the when_option/when_value pair and the `when` table,
// into one map, then validates the result against the options of the given feature. `context`
// names the kind of entry in the messages.
void read_manifest_conditions(const toml::value& entry, const std::vector<ManifestOption>& options,
                              const std::string& feature, const char* context, ManifestConditions* out) {
    const std::string ctx = context;
    const std::string when_option = opt_string(entry, "when_option");
    const std::string when_value = opt_string(entry, "when_value");
    if (when_option.empty() != when_value.empty())
        manifest_fail(ctx + " condition requires both when_option and when_value");
    if (!when_option.empty()) (*out)[when_option] = when_value;
    if (const toml::value* when = toml_entry(entry, "when")) {
        // In byte order of the keys, the library's tables being unordered.
        ManifestConditions sorted;
        for (const auto& kv : when->as_table()) sorted[kv.first] = toml::get<std::string>(kv.second);
        for (const auto& kv : sorted) {
            // Repeating a condition is allowed if both spellings agree. The pair `mode`/`fast`
            // beside `when = { mode = "fast" }` passes, while `mode = "slow"` in the table is a
            // conflict.
            auto it = out->find(kv.first);
            if (it != out->end() && it->second != kv.second)
                manifest_fail(ctx + " has conflicting conditions for " + kv.first);
            (*out)[kv.first] = kv.second;
        }
    }
    // Runs over the merged map, so conditions from either spelling meet the same rules. An option
    // of another feature counts as unknown even if its id matches.
    for (const auto& kv : *out) {
        const ManifestOption* o = nullptr;
        for (const ManifestOption& x : options) {
            if (x.feature == feature && x.id == kv.first) {
                o = &x;
                break;
            }
        }
        if (!o) manifest_fail(ctx + " references unknown option");
        if (!option_accepts_value(*o, kv.second)) manifest_fail(ctx + " condition has invalid option value");
    }
}

// Sections are read in this order wherever they stand in the file, which decides whose error is
// reported first. Format version, package directory, features, options and targets must already be
// in `load->m`, since the readers check against them.
void read_manifest_payload(const toml::value& root, ManifestLoad* load) {
    if (const toml::value* v = toml_entry(root, "patch")) read_patches(*v, load);
    if (const toml::value* v = toml_entry(root, "overlay")) read_overlays(*v, load);
    if (const toml::value* v = toml_entry(root, "plugin")) read_plugins(*v, load);
    if (const toml::value* v = toml_entry(root, "derived_disc")) read_derived_discs(*v, load);
}
