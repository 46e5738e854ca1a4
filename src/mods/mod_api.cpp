/*
 * Offers the mod manager to callers as a table of plain functions with C strings, integers and
 * fixed-size records. Getters look up a package's current manifest, pick an entry by index and
 * copy it into a record the caller owns; setters pass their arguments on to the mod_txn_
 * functions. The slots return 0 for null arguments, bad indices and failures, and their first
 * parameter is unused. State lives in the one ModManager behind mgr(), including last_error and
 * the plan whose conflicts are reported. Indices are positions in the present lists, so callers
 * must count again after a change.
 */
#include "mods/mod_api.h"

#include "mods/mod_boot.h"
#include "mods/mod_manager.h"
#include "mods/mod_transactions.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace fs = std::filesystem;

namespace {

// snprintf semantics: at most N - 1 bytes of the source, cut at a byte, NUL.
template <size_t N>
void put(char (&field)[N], const std::string& text) {
    // N comes from the field's own array type, so a size cannot be mismatched. The "%s" keeps
    // percent signs in manifest text from being read as a format.
    std::snprintf(field, N, "%s", text.c_str());
}

template <typename Record>
Record* zeroed(Record* out) {
    // Fields that a getter does not set are thus 0 or empty. Getters call this only once their
    // lookups have succeeded, so a call that returns 0 leaves the caller's record as it was.
    std::memset(out, 0, sizeof(Record));
    return out;
}

ModManager& mgr() { return mod_manager(); }

void put_links(ModAuthorLink (&links)[8], int32_t* count, const ModManifest& m) {
    int32_t n = 0;
    // The record has room for eight links; further ones are dropped, and the count covers only
    // those copied.
    for (const ManifestAuthorLink& l : m.author_links) {
        if (n == 8) break;
        put(links[n].name, l.name);
        put(links[n].url, l.url);
        ++n;
    }
    *count = n;
}

// The package's enabled flag is derived from its features: one enabled feature is enough, and a
// package without features counts as disabled.
bool any_feature_enabled(const ModManifest& m) {
    for (const ManifestFeature& f : m.features)
        if (mod_package_feature_enabled(mgr(), m.id, f.id)) return true;
    return false;
}

// Installed order is the index's own (byte-wise by id).
const std::string* package_at(int index) {
    // Walks the index from its start, as it is reached by id and not by position. The result
    // points at the key in the index itself, so it must be used before the index changes.
    if (index < 0) return nullptr;
    int i = 0;
    for (const auto& [id, versions] : mgr().installed) {
        (void)versions;
        if (i++ == index) return &id;
    }
    return nullptr;
}

// The options of `m` a getter lists: every option (feature null) or those of
// one feature, in manifest order.
std::vector<const ManifestOption*> options_of(const ModManifest& m, const char* feature) {
    // The pointers lead into the manifest, which must outlive the list.
    std::vector<const ManifestOption*> out;
    for (const ManifestOption& o : m.options)
        if (!feature || o.feature == feature) out.push_back(&o);
    return out;
}

// Fills an option record; `value_of` gives the current value of an option of
// the same manifest (package-level or the feature's).
template <typename ValueOf>
void fill_option(ModOptionInfo* out, const ModManifest& m, const ManifestOption& o, ValueOf value_of) {
    zeroed(out);
    put(out->id, o.id);
    put(out->label, o.label);
    put(out->description, o.description);
    put(out->group, o.group);
    put(out->value, value_of(o));
    put(out->default_value, o.default_value);
    // A kind above OPTION_KIND_INTEGER is reported as OPTION_KIND_INTEGER, so callers see no kind
    // beyond it.
    out->kind = o.kind <= OPTION_KIND_INTEGER ? o.kind : OPTION_KIND_INTEGER;
    out->min = o.min;
    out->max = o.max;
    out->step = o.step;
    out->choice_count = static_cast<uint32_t>(o.choices.size());
    // disabled_by names another option of the same feature, and this one is disabled while that
    // one's current value is "true". If "scale" is disabled by "auto", setting "auto" to "true"
    // sets the flag of "scale". A name that matches no option leaves the flag at 0.
    if (!o.disabled_by.empty()) {
        for (const ManifestOption& other : m.options) {
            if (other.feature == o.feature && other.id == o.disabled_by) {
                out->disabled = value_of(other) == "true" ? 1 : 0;
                break;
            }
        }
    }
}

std::string package_level_value(const std::string& package_id, const ManifestOption& o) {
    const PackageState& st = mod_state_or_default(mgr().states, package_id);
    auto it = st.values.find(o.id);
    // The state need not hold every option; one without an entry has the manifest's default.
    return it != st.values.end() ? it->second : o.default_value;
}

int fill_choice(ModChoiceInfo* out, const ManifestOption* o, int index) {
    // Takes a null option or record and an index past the last choice as "no such choice", so
    // callers may pass these on unchecked.
    if (!o || !out || index < 0 || static_cast<size_t>(index) >= o->choices.size()) return 0;
    zeroed(out);
    put(out->value, o->choices[index].value);
    put(out->label, o->choices[index].label);
    return 1;
}

// A conflict has two sides and belongs to both features. Package and feature must match on the
// same side: a conflict of a/x with b/y does not involve a/y.
bool involves(const ModConflict& c, const char* package, const char* feature) {
    return (c.package_id == package && c.feature_id == feature) ||
           (c.other_package_id == package && c.other_feature_id == feature);
}

std::vector<const ManifestResource*> resources_of(const ModManifest& m, const char* feature) {
    std::vector<const ManifestResource*> out;
    for (const ManifestResource& r : m.resources)
        if (r.feature == feature) out.push_back(&r);
    return out;
}

// ---- the slots ----

uint32_t package_count(void*) { return static_cast<uint32_t>(mgr().installed.size()); }

// package_count counts every installed id, but an id without a current manifest returns 0 here. A
// caller listing packages should skip such an index and not take it for the end.
int package_info(void*, int index, ModPackageInfo* out) {
    if (!out) return 0;
    const std::string* id = package_at(index);
    const ModManifest* m = id ? mod_current_manifest(mgr(), *id) : nullptr;
    if (!m) return 0;
    zeroed(out);
    put(out->id, m->id);
    put(out->version, m->version);
    put(out->name, m->name);
    put(out->author, m->author);
    put_links(out->author_links, &out->author_link_count, *m);
    put(out->description, m->description);
    put(out->license, m->license);
    put(out->source_name, m->source_name);
    put(out->source_url, m->source_url);
    out->enabled = any_feature_enabled(*m) ? 1 : 0;
    // Counts the options of all features too, the same list that package_option_info indexes.
    out->option_count = static_cast<uint32_t>(m->options.size());
    // A package can be removed only while none of its features is enabled.
    out->removable = 1 - out->enabled;
    return 1;
}

int package_option_info(void*, const char* package, int index, ModOptionInfo* out) {
    if (!package || !out || index < 0) return 0;
    const ModManifest* m = mod_current_manifest(mgr(), package);
    if (!m || static_cast<size_t>(index) >= m->options.size()) return 0;
    // The value shown is the one stored for the package, or the default. feature_option_info asks
    // for the feature's value instead, so the two can differ for one option.
    fill_option(out, *m, m->options[index],
                [&](const ManifestOption& o) { return package_level_value(package, o); });
    return 1;
}

int package_option_choice(void*, const char* package, const char* option, int index, ModChoiceInfo* out) {
    if (!package || !option) return 0;
    const ModManifest* m = mod_current_manifest(mgr(), package);
    if (!m) return 0;
    // Only the option's id is compared, so the first match in manifest order answers.
    // feature_option_choice tells options of the same id in different features apart.
    for (const ManifestOption& o : m->options)
        if (o.id == option) return fill_choice(out, &o, index);
    return 0;
}

uint32_t package_version_count(void*, const char* package) {
    if (!package) return 0;
    const ModVersionMap* v = mod_find_installed(mgr(), package);
    return v ? static_cast<uint32_t>(v->size()) : 0;
}

int package_version_info(void*, const char* package, int index, ModVersionInfo* out) {
    if (!package || !out || index < 0) return 0;
    const ModVersionMap* versions = mod_find_installed(mgr(), package);
    if (!versions || static_cast<size_t>(index) >= versions->size()) return 0;
    // The index is a position in the version map's own order; the bound was tested above, as
    // std::next must not pass the end.
    auto it = std::next(versions->begin(), index);
    const ModManifest* current = mod_current_manifest(mgr(), package);
    const bool is_current = current && current->version == it->first;
    zeroed(out);
    put(out->version, it->first);
    out->current = is_current ? 1 : 0;
    // Only the current version is held, and only while a feature is enabled. With versions 1.0 and
    // 2.0 installed and 2.0 current and enabled, 1.0 is removable and 2.0 is not.
    out->removable = is_current && any_feature_enabled(*current) ? 0 : 1;
    return 1;
}

// The null test comes first in this and the other setters, so the transaction function is not
// called with a null string.
int install_archive(void*, const char* path) { return path && mod_txn_install_archive(mgr(), path) ? 1 : 0; }

int remove_version(void*, const char* package, const char* version) {
    return package && version && mod_txn_remove_version(mgr(), package, version) ? 1 : 0;
}

int enable_package(void*, const char* package, int enabled) {
    return package && mod_txn_enable_package(mgr(), package, enabled) ? 1 : 0;
}

int select_version(void*, const char* package, const char* version) {
    return package && version && mod_txn_select_version(mgr(), package, version) ? 1 : 0;
}

int set_package_option(void*, const char* package, const char* option, const char* value) {
    return package && option && value && mod_txn_set_package_option(mgr(), package, option, value) ? 1 : 0;
}

int rebuild_plan(void*, const char* disc_path) {
    std::string error;
    // A null disc path is passed on as an empty path.
    if (!mod_build_boot_plan(disc_path ? fs::path(disc_path) : fs::path(), &error)) {
        mgr().last_error = error;
        return 0;
    }
    // Success clears the text, so get_last_error does not return the reason of an earlier failure.
    mgr().last_error.clear();
    return 1;
}

// The pointer leads into the manager's own string and may become invalid as soon as the text
// changes; callers that keep the message must copy it.
const char* get_last_error(void*) { return mgr().last_error.c_str(); }

uint32_t feature_count(void*) {
    uint32_t n = 0;
    for (const auto& [id, versions] : mgr().installed) {
        (void)versions;
        // Skips packages without a current manifest just as feature_info does, which keeps the
        // count and the indices in step.
        if (const ModManifest* m = mod_current_manifest(mgr(), id)) n += static_cast<uint32_t>(m->features.size());
    }
    return n;
}

int feature_info(void*, int index, ModFeatureInfo* out) {
    if (!out || index < 0) return 0;
    for (const auto& [id, versions] : mgr().installed) {
        (void)versions;
        const ModManifest* m = mod_current_manifest(mgr(), id);
        if (!m) continue;
        // The index runs through the features of all packages in one sequence. With packages of 3
        // and 2 features, index 4 passes the first package, becomes 1 and picks the second feature
        // of the second.
        if (static_cast<size_t>(index) >= m->features.size()) {
            index -= static_cast<int>(m->features.size());
            continue;
        }
        const ManifestFeature& f = m->features[index];
        zeroed(out);
        put(out->feature_id, f.id);
        put(out->package_id, m->id);
        put(out->package_version, m->version);
        put(out->package_name, m->name);
        put(out->name, f.name);
        // A feature without an author of its own shows the package's; the links and the source are
        // the package's in any case.
        put(out->author, f.author.empty() ? m->author : f.author);
        put_links(out->author_links, &out->author_link_count, *m);
        put(out->description, f.description);
        put(out->source_name, m->source_name);
        put(out->source_url, m->source_url);
        put(out->group, f.group);
        // Conflicts are read from the stored plan and not worked out here. The record takes the
        // message of the first one; feature_conflict_count and feature_conflict_info give the
        // rest.
        for (const ModConflict& c : mgr().last_plan.conflicts) {
            if (involves(c, m->id.c_str(), f.id.c_str())) {
                out->has_conflict = 1;
                put(out->conflict_message, c.message);
                break;
            }
        }
        out->enabled = mod_package_feature_enabled(mgr(), m->id, f.id) ? 1 : 0;
        // Counted with the same filter that feature_option_info uses, so its valid indices are 0
        // up to this count less one.
        out->option_count = static_cast<uint32_t>(options_of(*m, f.id.c_str()).size());
        out->hidden = f.hidden ? 1 : 0;
        return 1;
    }
    return 0;
}

int feature_option_info(void*, const char* package, const char* feature, int index, ModOptionInfo* out) {
    if (!package || !feature || !out || index < 0) return 0;
    const ModManifest* m = mod_current_manifest(mgr(), package);
    if (!m) return 0;
    // The index counts within the feature: if the manifest lists options for x, y and x, index 1
    // of x is the third option.
    const std::vector<const ManifestOption*> list = options_of(*m, feature);
    if (static_cast<size_t>(index) >= list.size()) return 0;
    // fill_option also calls this for the option named in disabled_by, so the disabled flag
    // follows the feature's current values.
    fill_option(out, *m, *list[index], [&](const ManifestOption& o) {
        return mod_package_option_value(mgr(), package, feature, o.id);
    });
    return 1;
}

int feature_option_choice(void*, const char* package, const char* feature, const char* option, int index,
                          ModChoiceInfo* out) {
    if (!package || !feature || !option) return 0;
    const ModManifest* m = mod_current_manifest(mgr(), package);
    if (!m) return 0;
    for (const ManifestOption& o : m->options)
        if (o.feature == feature && o.id == option) return fill_choice(out, &o, index);
    return 0;
}

int enable_feature(void*, const char* package, const char* feature, int enabled) {
    return package && feature && mod_txn_enable_feature(mgr(), package, feature, enabled) ? 1 : 0;
}

int set_feature_option(void*, const char* package, const char* feature, const char* option, const char* value) {
    return package && feature && option && value && mod_txn_set_feature_option(mgr(), package, feature, option, value)
               ? 1
               : 0;
}

uint32_t feature_conflict_count(void*, const char* package, const char* feature) {
    if (!package || !feature) return 0;
    uint32_t n = 0;
    for (const ModConflict& c : mgr().last_plan.conflicts) n += involves(c, package, feature) ? 1 : 0;
    return n;
}

int feature_conflict_info(void*, const char* package, const char* feature, int index, ModConflictInfo* out) {
    if (!package || !feature || !out || index < 0) return 0;
    for (const ModConflict& c : mgr().last_plan.conflicts) {
        // Only conflicts that involve the feature use up the index, because the decrement is not
        // reached for others. With index 1, the first match is passed and lowers it to 0, and the
        // second match is reported.
        if (!involves(c, package, feature) || index-- > 0) continue;
        // The feature asked about may stand on either side of the conflict; the record's other_
        // fields get the opposite side.
        const bool asked_first = c.package_id == package && c.feature_id == feature;
        zeroed(out);
        out->kind = 2;
        put(out->location, c.location);
        put(out->message, c.message);
        put(out->other_package, asked_first ? c.other_package_id : c.package_id);
        put(out->other_feature, asked_first ? c.other_feature_id : c.feature_id);
        return 1;
    }
    return 0;
}

// Reports through last_error in the same way as rebuild_plan: the text is set on failure and
// emptied on success.
int clear_for_netplay(void*) {
    std::string error;
    if (!mod_clear_for_netplay(&error)) {
        mgr().last_error = error;
        return 0;
    }
    mgr().last_error.clear();
    return 1;
}

uint32_t resource_count(void*, const char* package, const char* feature) {
    if (!package || !feature) return 0;
    const ModManifest* m = mod_current_manifest(mgr(), package);
    return m ? static_cast<uint32_t>(resources_of(*m, feature).size()) : 0;
}

int resource_info(void*, const char* package, const char* feature, int index, ModResourceInfo* out) {
    if (!package || !feature || !out || index < 0) return 0;
    const ModManifest* m = mod_current_manifest(mgr(), package);
    if (!m) return 0;
    const std::vector<const ManifestResource*> list = resources_of(*m, feature);
    if (static_cast<size_t>(index) >= list.size()) return 0;
    const ManifestResource& r = *list[index];
    // An empty path means that no file or directory has been chosen for the resource.
    const std::string path = mod_package_resource_path(mgr(), package, feature, r.id).string();
    bool valid = false;
    struct stat st {};
    // stat follows links, as the status asks.
    if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
        // The format decides what the path must lead to. A regular file chosen where a directory
        // is wanted is not valid and gets the same status text as a missing path.
        const bool wants_dir = r.format == "directory" || r.format == "folder";
        valid = wants_dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    }
    zeroed(out);
    put(out->id, r.id);
    put(out->label, r.label);
    put(out->description, r.description);
    put(out->path, path);
    put(out->status, path.empty() ? "Not selected" : valid ? "Selected" : "Selected path is missing");
    put(out->file_patterns, r.file_patterns);
    put(out->file_description, r.file_description);
    out->required = r.required ? 1 : 0;
    out->valid = valid ? 1 : 0;
    put(out->format, r.format);
    return 1;
}

int set_feature_resource(void*, const char* package, const char* feature, const char* resource, const char* path) {
    // Refuses only null; an empty path goes on to the transaction function.
    return package && feature && resource && path &&
                   mod_txn_set_feature_resource(mgr(), package, feature, resource, path)
               ? 1
               : 0;
}

// The entries are matched to the members of ModsApi by position, so their order must follow that
// struct. The compiler would not notice a swap of remove_version and select_version, which have
// the same signature. Some entries are null, and a caller must not call through those.
const ModsApi kTable = {
    nullptr,           package_count,         package_info,          package_option_info,
    package_option_choice, package_version_count, package_version_info, install_archive,
    remove_version,    enable_package,        select_version,        set_package_option,
    rebuild_plan,      get_last_error,        feature_count,         feature_info,
    feature_option_info, feature_option_choice, enable_feature,      set_feature_option,
    feature_conflict_count, feature_conflict_info, nullptr,          nullptr,
    clear_for_netplay, resource_count,        resource_info,         set_feature_resource,
};

}  // namespace

// The table is constant and lives as long as the program, so callers may keep the pointer and must
// not free it.
const ModsApi* mod_api_table() { return &kTable; }
