// A mods table the mod-page tests hand to the launcher: packages and
// features held in memory, changers that can be told to fail at a given
// call, and a log of every change.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mods/mod_api.h"

namespace {

// Serves a ModsApi table from lists held in memory, so a test can set up mods and then see what
// the launcher changed. Features belong to a package only through the package id string, so the
// two lists are filled separately and their ids must match. table() makes its object the current
// one, and the entries it returns read and change that object's lists. They ignore their context
// argument and go through one static pointer, so the object must outlive the table's use, and a
// later table() call on another object redirects earlier tables too.
struct FakeFeature {
    std::string package, id, name, group, description;
    bool enabled = false, hidden = false;
    std::vector<ModOptionInfo> options;
};

// Holds no enabled flag: package_info works it out from the features whose package equals id, so a
// package without features reports as off.
struct FakePackage {
    std::string id, name, version;
    std::vector<std::string> versions;
};

struct FakeMods {
    std::vector<FakePackage> packages;
    std::vector<FakeFeature> features;
    // The default -1 matches no call, because enable_calls counts up from 0. With 1 the first call
    // succeeds, the second fails and the third succeeds again.
    int fail_enable_at = -1;  // the n-th enable_feature call (from 0) fails
    int enable_calls = 0;
    bool fail_remove = false;
    std::string error;
    // Changers add their line before they decide on failure, so a refused call shows up here too.
    // install_archive and set_feature_resource add no line and leave their path in the fields
    // below.
    std::vector<std::string> log;
    std::string installed_path;
    std::vector<ModResourceInfo> resources;  // every feature's
    std::string resource_path;               // the last one set

    // The table's lambdas capture nothing, so this pointer is their way to the object.
    static FakeMods* self;

    // The result points into features, so adding to or erasing from that list can invalidate it.
    static FakeFeature* find(const char* p, const char* f) {
        for (FakeFeature& x : self->features)
            if (x.package == p && x.id == f) return &x;
        return nullptr;
    }

    // Without features the table stops after the package entries, and the feature, option and
    // resource entries stay empty from the value initialisation.
    ModsApi table(bool with_features = true) {
        self = this;
        ModsApi a{};
        a.package_count = [](void*) { return static_cast<uint32_t>(self->packages.size()); };
        a.package_info = [](void*, int i, ModPackageInfo* out) {
            if (i < 0 || i >= static_cast<int>(self->packages.size())) return 0;
            *out = ModPackageInfo{};
            const FakePackage& p = self->packages[i];
            std::snprintf(out->id, sizeof out->id, "%s", p.id.c_str());
            std::snprintf(out->name, sizeof out->name, "%s", p.name.c_str());
            std::snprintf(out->version, sizeof out->version, "%s", p.version.c_str());
            // One enabled feature is enough: with one of two on, the package reports enabled 1 and
            // removable 0.
            for (const FakeFeature& f : self->features)
                if (f.package == p.id && f.enabled) out->enabled = 1;
            out->removable = out->enabled ? 0 : 1;
            return 1;
        };
        a.remove_version = [](void*, const char* p, const char* v) {
            self->log.push_back(std::string("remove ") + p + " " + v);
            // Fails after logging but before the erase, so the package stays listed.
            if (self->fail_remove) {
                self->error = "in use";
                return 0;
            }
            for (size_t i = 0; i < self->packages.size(); ++i)
                if (self->packages[i].id == p) self->packages.erase(self->packages.begin() + static_cast<long>(i));
            return 1;
        };
        a.enable_package = [](void*, const char* p, int on) {
            self->log.push_back(std::string(on ? "on " : "off ") + p);
            // Switches the package's features directly, without touching enable_calls, so
            // fail_enable_at has no effect on this path.
            for (FakeFeature& f : self->features)
                if (f.package == p) f.enabled = on != 0;
            return 1;
        };
        a.install_archive = [](void*, const char* path) {
            self->installed_path = path;
            return 1;
        };
        // The pointer refers to the error string itself and holds only until that string next
        // changes.
        a.get_last_error = [](void*) { return self->error.c_str(); };
        if (!with_features) return a;
        a.feature_count = [](void*) { return static_cast<uint32_t>(self->features.size()); };
        a.feature_info = [](void*, int i, ModFeatureInfo* out) {
            if (i < 0 || i >= static_cast<int>(self->features.size())) return 0;
            *out = ModFeatureInfo{};
            const FakeFeature& f = self->features[i];
            std::snprintf(out->package_id, sizeof out->package_id, "%s", f.package.c_str());
            std::snprintf(out->feature_id, sizeof out->feature_id, "%s", f.id.c_str());
            std::snprintf(out->name, sizeof out->name, "%s", f.name.c_str());
            std::snprintf(out->group, sizeof out->group, "%s", f.group.c_str());
            std::snprintf(out->description, sizeof out->description, "%s", f.description.c_str());
            std::snprintf(out->package_version, sizeof out->package_version, "1.0.0");
            out->enabled = f.enabled;
            out->hidden = f.hidden;
            out->option_count = static_cast<uint32_t>(f.options.size());
            return 1;
        };
        a.feature_option_info = [](void*, const char* p, const char* f, int i, ModOptionInfo* out) {
            FakeFeature* x = find(p, f);
            if (!x || i < 0 || i >= static_cast<int>(x->options.size())) return 0;
            *out = x->options[i];
            return 1;
        };
        a.enable_feature = [](void*, const char* p, const char* f, int on) {
            // Counted before the failure check, so a failed call uses up its number as well.
            const int call = self->enable_calls++;
            self->log.push_back(std::string(on ? "on " : "off ") + p + "/" + f);
            if (call == self->fail_enable_at) {
                self->error = std::string("cannot switch ") + f;
                return 0;
            }
            self->error.clear();  // a later call replaces the error, as the real table does
            // An unknown feature is logged and still answers 1; only fail_enable_at makes this
            // call fail.
            if (FakeFeature* x = find(p, f)) x->enabled = on != 0;
            return 1;
        };
        a.resource_count = [](void*, const char*, const char*) { return static_cast<uint32_t>(self->resources.size()); };
        a.resource_info = [](void*, const char*, const char*, int i, ModResourceInfo* out) {
            if (i < 0 || i >= static_cast<int>(self->resources.size())) return 0;
            *out = self->resources[size_t(i)];
            return 1;
        };
        a.set_feature_resource = [](void*, const char*, const char*, const char*, const char* path) {
            self->resource_path = path;
            return 1;
        };
        a.set_feature_option = [](void*, const char* p, const char* f, const char* o, const char* v) {
            self->log.push_back(std::string("set ") + p + "/" + f + "/" + o + "=" + v);
            // The new value is kept as text, cut to the size of the field and not checked against
            // min or max. feature_option_info hands it back on the next read.
            if (FakeFeature* x = find(p, f))
                for (ModOptionInfo& opt : x->options)
                    if (std::strcmp(opt.id, o) == 0) std::snprintf(opt.value, sizeof opt.value, "%s", v);
            return 1;
        };
        return a;
    }
};
// The unnamed namespace gives each source file that includes this header its own copy, so the
// definition here does not clash at link time.
FakeMods* FakeMods::self = nullptr;

inline FakeFeature feature(const char* package, const char* id, const char* name, const char* group,
                           const char* description = "", bool enabled = false, bool hidden = false) {
    FakeFeature f;
    f.package = package;
    f.id = id;
    f.name = name;
    f.group = group;
    f.description = description;
    f.enabled = enabled;
    f.hidden = hidden;
    return f;
}

// The current value is passed as text while the bounds are numbers, and nothing here compares
// them, so a test can also build an option that starts outside its range.
inline ModOptionInfo integer_option(const char* id, const char* label, int64_t min, int64_t max, int64_t step,
                                    const char* value) {
    ModOptionInfo o{};
    std::snprintf(o.id, sizeof o.id, "%s", id);
    std::snprintf(o.label, sizeof o.label, "%s", label);
    std::snprintf(o.value, sizeof o.value, "%s", value);
    o.kind = 2;
    o.min = min;
    o.max = max;
    o.step = step;
    return o;
}

}  // namespace
