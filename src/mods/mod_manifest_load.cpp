/*
 * Turns a manifest.toml into a ModManifest and refuses it at the first rule it breaks.
 * load_mod_manifest reads and parses the text, then runs the section readers in a fixed order,
 * because each checks its references against what earlier ones stored: options and resources need
 * the features, constraints need the options, and several sections need format_version. The
 * readers share the manifest and, through ManifestLoad, the note whether the package declares
 * features itself. A refusal leaves a reader as an exception, which load_mod_manifest turns into a
 * false return and one message.
 */
#include "mods/mod_manifest_load.h"

#include "mods/manifest_reader.h"
#include "mods/mod_state.h"
#include "mods/mod_toml.h"
#include "mods/mod_version.h"
#include "platform/file_read.h"

#include <algorithm>
#include <set>

namespace {

// Values are read first and mostly judged at the end, so a missing required key is reported before
// a bad version or id. This must run before the other readers, which use the format version, and
// the name, author and description kept here.
void read_package_keys(const toml::value& root, const std::filesystem::path& path, ModManifest* m) {
    const int64_t format_version = req_int(root, "format_version");
    m->id = req_string(root, "id");
    m->version = req_string(root, "version");
    m->name = req_string(root, "name");

    m->author = opt_string(root, "author");
    if (const toml::value* links = toml_entry(root, "author_link")) {
        std::set<std::string> seen;
        for (const toml::value* e : table_array(*links)) {
            ManifestAuthorLink link;
            link.name = req_string(*e, "name");
            link.url = req_string(*e, "url");
            // The insert is also the duplicate test: its `second` is false when the name was there
            // already. Only names must differ; two links may share a URL.
            if (link.name.empty() || !seen.insert(link.name).second)
                manifest_fail("empty or duplicate author link name");
            if (!is_http_url(link.url)) manifest_fail("author link URL must use http or https");
            m->author_links.push_back(link);
        }
    }

    m->description = opt_string(root, "description");
    m->license = opt_string(root, "license");
    m->source_name = opt_string(root, "source_name");
    m->source_url = opt_string(root, "source_url");
    if (!m->source_url.empty() && !is_http_url(m->source_url)) manifest_fail("source URL must use http or https");
    // A URL without a name gets a stock label, so a stored source URL has a text to show with it.
    if (!m->source_url.empty() && m->source_name.empty()) m->source_name = "Project page";

    m->resolver = opt_string(root, "resolver", "declarative");
    m->save_compatibility = opt_string(root, "save_compatibility", "shared");
    m->package_dir = path.parent_path();

    // The range is checked on the 64-bit value before it is narrowed; a negative number or one
    // above 32 bits could otherwise turn into another version.
    if (format_version < 1 || format_version > 5) manifest_fail("unsupported format_version");
    m->format_version = static_cast<uint32_t>(format_version);
    if (!is_valid_package_id(m->id)) manifest_fail("invalid package id");
    if (!parse_semver(m->version).valid) manifest_fail("invalid semantic version");
    if (m->name.empty()) manifest_fail("package name is empty");
    // 8 is the length of "builtin:", so only the prefix is compared here and the id behind it is
    // not looked at. A shorter text compares unequal and is refused.
    if (m->resolver != "declarative" && m->resolver.compare(0, 8, "builtin:") != 0)
        manifest_fail("resolver must be declarative or builtin:<id>");
    if (m->save_compatibility != "shared" && m->save_compatibility != "isolated")
        manifest_fail("save_compatibility must be shared or isolated");
}

// Reads whom the package is for, what it needs and what it cannot run beside. Ids of other
// packages are checked for their spelling only; whether such a package is installed plays no part
// in loading.
void read_relations(const toml::value& root, ModManifest* m) {
    if (const toml::value* targets = toml_entry(root, "target")) {
        for (const toml::value* e : table_array(*targets)) {
            ManifestTarget t;
            t.game_id = req_string(*e, "game_id");
            t.exe_sha256 = opt_string(*e, "exe_sha256");
            t.disc_sha256 = opt_string(*e, "disc_sha256");
            if (t.game_id.empty()) manifest_fail("target game_id is empty");
            m->targets.push_back(t);
        }
    }
    // A missing key and an empty array both end here. manifest_matches_target answers false for an
    // empty list, so such a package could not match a game.
    if (m->targets.empty()) manifest_fail("package has no [[target]] entries");

    if (const toml::value* deps = toml_entry(root, "dependency")) {
        for (const toml::value* e : table_array(*deps)) {
            ManifestDependency d;
            d.id = req_string(*e, "id");
            d.version = opt_string(*e, "version", "*");
            if (!is_valid_package_id(d.id)) manifest_fail("invalid dependency id");
            m->dependencies.push_back(d);
        }
    }

    if (const toml::value* conflicts = toml_entry(root, "conflicts")) {
        // The conversion throws when the value is not an array of strings, and the load then fails
        // with the library's message.
        m->conflicts = toml::get<std::vector<std::string>>(*conflicts);
        for (const std::string& id : m->conflicts) {
            if (!is_valid_package_id(id)) manifest_fail("invalid conflict id");
        }
    }
}

// Fills the feature list that the later readers look names up in, and records whether the package
// declared the list itself. On success the list holds at least one feature.
void read_features(const toml::value& root, ManifestLoad* load) {
    ModManifest* m = load->m;
    const toml::value* features = toml_entry(root, "feature");
    load->has_feature_key = features != nullptr;
    // A package without the key gets one feature made from its own name, author and description.
    // Its id must stay "legacy", because entry_feature gives that same id to the package's options
    // and resources.
    if (!features) {
        ManifestFeature legacy;
        legacy.id = "legacy";
        legacy.name = m->name;
        legacy.author = m->author;
        legacy.description = m->description;
        legacy.is_legacy = true;
        m->features.push_back(legacy);
        return;
    }
    for (const toml::value* e : table_array(*features)) {
        ManifestFeature f;
        f.id = req_string(*e, "id");
        f.name = req_string(*e, "name");
        f.author = opt_string(*e, "author");
        f.description = opt_string(*e, "description");
        f.group = opt_string(*e, "group", "General");
        f.default_enabled = lenient_bool(*e, "default_enabled", false);
        f.hidden = lenient_bool(*e, "hidden", false);
        // The new feature is not in the list yet, so a hit in find_feature means that an earlier
        // entry has the same id.
        if (!is_valid_package_id(f.id) || find_feature(*m, f.id)) manifest_fail("invalid or duplicate feature id");
        if (f.name.empty()) manifest_fail("feature name is empty");
        m->features.push_back(f);
    }
    // Reached with an empty list only when the key is present but has no entries; a missing key
    // has returned above.
    if (m->features.empty()) manifest_fail("package has no [[feature]] entries");
}

// The owning feature of an option, resource or patch entry.
std::string entry_feature(const toml::value& e, const ManifestLoad& load) {
    // Without declared features, a "feature" key in the entry is not read at all. With them the
    // key is required, and the caller still has to check that it names a known feature.
    return load.has_feature_key ? req_string(e, "feature") : std::string("legacy");
}

// Reads every option with its default kept as text whatever its kind, the form
// option_accepts_value takes. Links between options wait for a second pass over the finished list.
void read_options(const toml::value& root, ManifestLoad* load) {
    ModManifest* m = load->m;
    const toml::value* options = toml_entry(root, "option");
    if (!options) return;
    for (const toml::value* e : table_array(*options)) {
        ManifestOption o;
        o.feature = entry_feature(*e, *load);
        o.id = req_string(*e, "id");
        o.label = req_string(*e, "label");
        o.description = opt_string(*e, "description");
        o.group = opt_string(*e, "group", "General");
        o.disabled_by = opt_string(*e, "disabled_by");
        const std::string type = req_string(*e, "type");
        if (!find_feature(*m, o.feature)) manifest_fail("option references unknown feature");
        // Ids are unique within a feature, not within the package, so two features may each have
        // an option of the same id.
        if (!is_valid_package_id(o.id) || find_option(*m, o.feature, o.id))
            manifest_fail("invalid or duplicate option id");
        if (type == "boolean") {
            o.kind = OPTION_KIND_BOOLEAN;
            o.default_value = lenient_string(*e, "default", "false");
            if (o.default_value != "true" && o.default_value != "false")
                manifest_fail("boolean default must be true or false");
        } else if (type == "choice") {
            o.kind = OPTION_KIND_CHOICE;
            o.default_value = req_string(*e, "default");
            for (const toml::value* c : table_array(toml::find(*e, "choice"))) {
                ManifestChoice choice;
                choice.value = req_string(*c, "value");
                choice.label = req_string(*c, "label");
                o.choices.push_back(choice);
            }
            // This also refuses an empty choice list, since no default can match one. The choices
            // have to be stored in `o` before the call, which searches them.
            if (!option_accepts_value(o, o.default_value)) manifest_fail("choice default is not declared");
        } else if (type == "integer") {
            o.kind = OPTION_KIND_INTEGER;
            o.min = req_int(*e, "min");
            o.max = req_int(*e, "max");
            o.step = lenient_int(*e, "step", 1);
            const int64_t def = req_int(*e, "default");
            // Max itself need not lie on a step. With min 0, max 10 and step 4, a default of 8 is
            // accepted and 10 is refused, although 10 is within the bounds.
            if (o.max < o.min || o.step < 1 || def < o.min || def > o.max || !integer_on_step(def, o.min, o.step))
                manifest_fail("invalid integer bounds/default");
            o.default_value = std::to_string(def);
        } else {
            manifest_fail("unknown option type");
        }
        m->options.push_back(o);
    }
    // A separate pass, because an option may name a boolean that is declared after it. Looking it
    // up inside the loop above would make the order of entries matter.
    for (const ManifestOption& o : m->options) {
        if (o.disabled_by.empty()) continue;
        if (o.disabled_by == o.id) manifest_fail("option disabled_by references itself");
        if (!manifest_option_of_kind(*m, o.feature, o.disabled_by, OPTION_KIND_BOOLEAN))
            manifest_fail("option disabled_by must name a boolean option in the same feature");
    }
}

// Needs the features read before it, since each resource must belong to one of them. A package of
// an older format is refused as soon as the key is present, even with an empty list.
void read_resources(const toml::value& root, ManifestLoad* load) {
    ModManifest* m = load->m;
    const toml::value* resources = toml_entry(root, "resource");
    if (!resources) return;
    if (m->format_version < 5) manifest_fail("resources require format_version 5");
    for (const toml::value* e : table_array(*resources)) {
        ManifestResource r;
        r.feature = entry_feature(*e, *load);
        r.id = req_string(*e, "id");
        r.label = req_string(*e, "label");
        r.description = lenient_string(*e, "description");
        r.file_patterns = lenient_string(*e, "file_patterns");
        r.file_description = lenient_string(*e, "file_description");
        r.format = lenient_string(*e, "format", "file");
        r.required = lenient_bool(*e, "required", false);
        if (!find_feature(*m, r.feature)) manifest_fail("resource references unknown feature");
        // The pair of feature and id must be unique; the same id under another feature is
        // accepted.
        const bool duplicate = std::any_of(m->resources.begin(), m->resources.end(), [&](const ManifestResource& x) {
            return x.feature == r.feature && x.id == r.id;
        });
        if (!is_valid_package_id(r.id) || duplicate) manifest_fail("invalid or duplicate resource id");
        if (r.label.empty()) manifest_fail("resource label is empty");
        // "folder" is accepted besides the two spellings in the message and is stored as written,
        // so code that compares `format` has to expect both words for a directory.
        if (r.format != "file" && r.format != "directory" && r.format != "folder")
            manifest_fail("resource format must be file or directory");
        m->resources.push_back(r);
    }
}

// The caller must have set `c->feature` already, as each option is looked up in that feature. The
// order of `options` is kept from the manifest, because it is the order the constraint speaks of.
void read_ordered_integer(const toml::value& e, const ModManifest& m, ManifestConstraint* c) {
    c->kind = CONSTRAINT_ORDERED_INTEGER;
    const std::string direction = req_string(e, "direction");
    c->options = toml::find<std::vector<std::string>>(e, "options");
    if (direction == "nondecreasing") {
        c->direction = ORDER_NONDECREASING;
    } else if (direction == "nonincreasing") {
        c->direction = ORDER_NONINCREASING;
    } else {
        manifest_fail("ordered_integer direction must be nondecreasing or nonincreasing");
    }
    if (c->options.size() < 2) manifest_fail("ordered_integer requires at least two options");
    for (size_t i = 0; i < c->options.size(); ++i) {
        if (!manifest_option_of_kind(m, c->feature, c->options[i], OPTION_KIND_INTEGER))
            manifest_fail("ordered_integer must reference same-feature integer options");
        // Searches only the entries before position i, so an option does not find itself. For i =
        // 0 the range is empty and nothing is found.
        if (std::find(c->options.begin(), c->options.begin() + static_cast<std::ptrdiff_t>(i), c->options[i]) !=
            c->options.begin() + static_cast<std::ptrdiff_t>(i))
            manifest_fail("ordered_integer contains a duplicate option");
    }
    // Answers with the declared defaults in place of a player's values. The loop above has found
    // each listed option, so the empty text does not arise for them.
    const OptionValueSource defaults = [&](const std::string& id) {
        const ManifestOption* o = find_option(m, c->feature, id);
        return o ? o->default_value : std::string();
    };
    std::string message;
    // The constraint is tried on the package's own defaults, so a package whose starting values
    // break its rule does not load.
    if (!check_ordered_integer(m, *c, defaults, &message)) manifest_fail("constraint defaults are invalid: " + message);
}

// Reads a rule that ties one feature to another, and optionally to one option value there. The
// feature may stand anywhere in the manifest, since the whole list is complete by now.
void read_requires_feature(const toml::value& e, const ModManifest& m, ManifestConstraint* c) {
    c->kind = CONSTRAINT_REQUIRES_FEATURE;
    if (m.format_version < 4) manifest_fail("requires_feature constraints require format_version 4");
    c->requires_feature = req_string(e, "requires_feature");
    if (!find_feature(m, c->requires_feature)) manifest_fail("requires_feature references unknown feature");
    c->requires_option = lenient_string(e, "requires_option");
    c->requires_value = lenient_string(e, "requires_value");
    // Comparing the two empty() results catches exactly the case where one key is given without
    // the other. Both absent is valid and means that the feature alone is required.
    if (c->requires_option.empty() != c->requires_value.empty())
        manifest_fail("requires_feature option constraint requires both requires_option and requires_value");
    if (c->requires_option.empty()) return;
    // The option is looked up in the required feature, not in the one that owns the constraint.
    const ManifestOption* o = find_option(m, c->requires_feature, c->requires_option);
    // manifest_fail must not return here, because the next line dereferences `o`.
    if (!o) manifest_fail("requires_feature references unknown option");
    if (!option_accepts_value(*o, c->requires_value)) manifest_fail("requires_feature references invalid option value");
}

// Must run after read_options, as both kinds of constraint look options up and the ordered kind
// also reads their defaults.
void read_constraints(const toml::value& root, ModManifest* m) {
    const toml::value* constraints = toml_entry(root, "constraint");
    if (!constraints) return;
    if (m->format_version < 3) manifest_fail("constraints require format_version 3");
    for (const toml::value* e : table_array(*constraints)) {
        ManifestConstraint c;
        // The key is required even when the package declares no features; there only "legacy"
        // names a known one.
        c.feature = req_string(*e, "feature");
        const std::string kind = req_string(*e, "kind");
        if (!find_feature(*m, c.feature)) manifest_fail("constraint references unknown feature");
        if (kind == "ordered_integer") {
            read_ordered_integer(*e, *m, &c);
        } else if (kind == "requires_feature") {
            read_requires_feature(*e, *m, &c);
        } else {
            manifest_fail("unknown constraint kind");
        }
        m->constraints.push_back(c);
    }
}

}  // namespace

std::string first_unknown_key(const toml::value& table, const std::vector<std::string>& allowed) {
    std::vector<std::string> keys;
    for (const auto& kv : table.as_table()) keys.push_back(kv.first);
    // Sorting makes the answer independent of the table's own iteration order. With "zeta" and
    // "alpha" both unknown, "alpha" is reported on each run. Empty text means that no unknown key
    // was found.
    std::sort(keys.begin(), keys.end());
    for (const std::string& k : keys) {
        if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) return k;
    }
    return {};
}

// Null stands both for an option that does not exist and for one of another kind, so callers give
// one message for the two cases.
const ManifestOption* manifest_option_of_kind(const ModManifest& m, const std::string& feature, const std::string& id,
                                              uint32_t kind) {
    const ManifestOption* o = find_option(m, feature, id);
    return o && o->kind == kind ? o : nullptr;
}

// The manifest is cleared first and then filled in place, so after a false return it may hold the
// sections read before the failure and must not be used. `error` may be null; the result then
// tells only that the load failed.
bool load_mod_manifest(const std::filesystem::path& manifest_path, ModManifest* manifest, std::string* error) {
    *manifest = ModManifest();
    const std::string name = manifest_path.string();
    try {
        std::string text;
        std::string read_error;
        if (!platform_read_text_file(manifest_path, MOD_MANIFEST_MAX_BYTES, &text, &read_error)) {
            // The reader's text is passed on as it is, without the path that the handler below
            // puts in front of its messages.
            if (error) *error = read_error;
            return false;
        }
        const toml::value root = mods_parse_toml(text, name);
        (void)root.as_table();
        ManifestLoad load{manifest};
        // The order of these calls is part of the rules: each reader relies on the lists and the
        // format version stored before it. A new section belongs after those it refers to.
        read_package_keys(root, manifest_path, manifest);
        read_relations(root, manifest);
        read_features(root, &load);
        read_options(root, &load);
        read_resources(root, &load);
        read_constraints(root, manifest);
        read_manifest_payload(root, &load);
        return true;
    } catch (const std::exception& e) {
        // Parse errors, wrong value types and broken manifest rules all arrive here, and the path
        // in front tells which package's manifest failed.
        if (error) *error = name + ": " + e.what();
        return false;
    }
}
