// The launcher's one road into the mod store: a table of plain functions
// over the process-wide ModManager that fill fixed-size records of character
// arrays. The layouts are an interface between two programs' worth of code
// (the launcher is built apart from the mod system), so every size and offset
// is pinned below. Main thread only; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct ModAuthorLink {
    char name[64];
    char url[256];
};

struct ModPackageInfo {
    char id[96];
    char version[32];
    char name[128];
    char author[96];
    ModAuthorLink author_links[8];  // the first 8 author links, manifest order
    int32_t author_link_count;      // 0 to 8
    char description[512];
    char license[64];
    char source_name[128];
    char source_url[256];
    char note[256];        // carries nothing; shown only when has_note is set
    uint32_t enabled;      // a feature of the current manifest is enabled
    uint32_t option_count; // options of every feature
    uint32_t removable;    // 1 - enabled
    uint32_t has_note;
};

struct ModOptionInfo {
    char id[96];
    char label[128];
    char description[512];
    char group[96];
    char value[128];  // the current value text
    char default_value[128];
    uint32_t kind;  // 0 boolean, 1 choice, 2 integer
    uint32_t reserved;
    int64_t min;
    int64_t max;
    int64_t step;
    uint32_t choice_count;
    uint32_t disabled;  // the option named by disabled_by holds "true"
};

struct ModChoiceInfo {
    char value[128];
    char label[128];
};

struct ModVersionInfo {
    char version[32];
    uint32_t current;    // the current manifest's version
    uint32_t removable;  // 0 when current and a feature of it is enabled
};

struct ModFeatureInfo {
    char feature_id[96];
    char package_id[96];
    char package_version[32];
    char package_name[128];
    char name[128];
    char author[96];  // the feature's, else the package's
    ModAuthorLink author_links[8];
    int32_t author_link_count;
    char description[512];
    char source_name[128];
    char source_url[256];
    char group[96];
    char conflict_message[256];  // the first conflict of the last plan naming this feature
    uint32_t enabled;
    uint32_t option_count;
    uint32_t has_conflict;
    uint32_t reserved;
    uint32_t hidden;
};

struct ModConflictInfo {
    int32_t kind;  // always 2
    char location[192];
    char message[512];
    char other_package[96];
    char other_feature[96];
};

struct ModResourceInfo {
    char id[96];
    char label[128];
    char description[512];
    char path[1024];
    char status[256];  // "Not selected", "Selected" or "Selected path is missing"
    char file_patterns[128];
    char file_description[128];
    uint32_t required;
    uint32_t valid;  // status is "Selected"
    char format[64];
};

// 28 pointer-sized slots. Every function takes user_data first and ignores
// it. Slots 22 and 23 hold nothing; callers test every slot before calling.
// Getters return 1 when they filled the record (zeroed first), 0 leaving it
// untouched; changers return 1, or 0 with their message in get_last_error.
struct ModsApi {
    void* user_data;
    uint32_t (*package_count)(void* user);
    int (*package_info)(void* user, int index, ModPackageInfo* out);
    int (*package_option_info)(void* user, const char* package_id, int index, ModOptionInfo* out);
    int (*package_option_choice)(void* user, const char* package_id, const char* option_id, int index,
                                 ModChoiceInfo* out);
    uint32_t (*package_version_count)(void* user, const char* package_id);
    int (*package_version_info)(void* user, const char* package_id, int index, ModVersionInfo* out);
    int (*install_archive)(void* user, const char* archive_path);
    int (*remove_version)(void* user, const char* package_id, const char* version);
    int (*enable_package)(void* user, const char* package_id, int enabled);
    int (*select_version)(void* user, const char* package_id, const char* version);
    int (*set_package_option)(void* user, const char* package_id, const char* option_id, const char* value);
    int (*rebuild_plan)(void* user, const char* disc_path);  // a null path is allowed
    const char* (*get_last_error)(void* user);
    uint32_t (*feature_count)(void* user);
    int (*feature_info)(void* user, int index, ModFeatureInfo* out);
    int (*feature_option_info)(void* user, const char* package_id, const char* feature_id, int index,
                               ModOptionInfo* out);
    int (*feature_option_choice)(void* user, const char* package_id, const char* feature_id, const char* option_id,
                                 int index, ModChoiceInfo* out);
    int (*enable_feature)(void* user, const char* package_id, const char* feature_id, int enabled);
    int (*set_feature_option)(void* user, const char* package_id, const char* feature_id, const char* option_id,
                              const char* value);
    uint32_t (*feature_conflict_count)(void* user, const char* package_id, const char* feature_id);
    int (*feature_conflict_info)(void* user, const char* package_id, const char* feature_id, int index,
                                 ModConflictInfo* out);
    void* reserved22;
    void* reserved23;
    int (*clear_for_netplay)(void* user);
    uint32_t (*resource_count)(void* user, const char* package_id, const char* feature_id);
    int (*resource_info)(void* user, const char* package_id, const char* feature_id, int index,
                         ModResourceInfo* out);
    int (*set_feature_resource)(void* user, const char* package_id, const char* feature_id, const char* resource_id,
                                const char* path);
};

}  // extern "C"

static_assert(sizeof(ModAuthorLink) == 320);
static_assert(sizeof(ModPackageInfo) == 4148);
static_assert(offsetof(ModPackageInfo, author_link_count) == 2912 && offsetof(ModPackageInfo, note) == 3876 &&
              offsetof(ModPackageInfo, enabled) == 4132 && offsetof(ModPackageInfo, has_note) == 4144);
static_assert(sizeof(ModOptionInfo) == 1128);
static_assert(offsetof(ModOptionInfo, kind) == 1088 && offsetof(ModOptionInfo, min) == 1096 &&
              offsetof(ModOptionInfo, choice_count) == 1120 && offsetof(ModOptionInfo, disabled) == 1124);
static_assert(sizeof(ModChoiceInfo) == 256);
static_assert(sizeof(ModVersionInfo) == 40 && offsetof(ModVersionInfo, removable) == 36);
static_assert(sizeof(ModFeatureInfo) == 4408);
static_assert(offsetof(ModFeatureInfo, author_link_count) == 3136 && offsetof(ModFeatureInfo, group) == 4036 &&
              offsetof(ModFeatureInfo, conflict_message) == 4132 && offsetof(ModFeatureInfo, enabled) == 4388 &&
              offsetof(ModFeatureInfo, hidden) == 4404);
static_assert(sizeof(ModConflictInfo) == 900 && offsetof(ModConflictInfo, location) == 4 &&
              offsetof(ModConflictInfo, other_feature) == 804);
static_assert(sizeof(ModResourceInfo) == 2344);
static_assert(offsetof(ModResourceInfo, status) == 1760 && offsetof(ModResourceInfo, required) == 2272 &&
              offsetof(ModResourceInfo, format) == 2280);
static_assert(sizeof(ModsApi) == 28 * sizeof(void*));
static_assert(offsetof(ModsApi, reserved22) == 22 * sizeof(void*) &&
              offsetof(ModsApi, set_feature_resource) == 27 * sizeof(void*));

// The table, constant data with process lifetime.
const ModsApi* mod_api_table();
