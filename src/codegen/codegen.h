// Regenerating the program from the player's own disc: the project tree the
// executable runs in, the code generator run as a child process with its
// JSON-lines progress, and the BIOS and disc chosen for it.
//
// Operations return 1 on success and 0 on failure with a message in the
// caller's err buffer; log lines go to standard error with the prefix
// "kelvane-codegen: "; paths are joined with '/'.
#pragma once

#include "launcher/launcher_descriptor.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What a project tree looks like; every field may be null or empty, then
// its default is used (cmake_target and exe_basename are required).
struct CodegenProject {
    const char* game_name;
    const char* root_env;
    const char* build_dir_env;
    const char* force_setup_env;
    const char* cli_path;
    const char* root_marker;
    const char* config_name;
    const char* game_dispatch;
    const char* build_dir_name;
    const char* cmake_target;
    const char* exe_basename;
    const char* help_build;
    const char* help_rebuild;
    const char* help_manual;
};

constexpr int kCodegenMaxDiscs = 8;

// Process-wide state; text fields hold at most the capacity named beside
// them (a path that does not fit makes the operation building it fail).
struct CodegenState {
    const CodegenProject* project = nullptr;
    int tools_available = 0;
    int rebuild_scheduled = 0;
    std::string project_root;   // 1023
    std::string cli;            // 1099
    std::string config;         // 1099
    std::string python;         // 511
    std::string cmake;          // 511
    std::string build_dir;      // 1099
    std::string exe_path;       // 1099
    std::string script_path;    // 1099
    std::string toolchain_bin;  // 1399
    std::string activated_bin;  // 1399
    std::string toolchain_notice;  // 319
    std::string staged_bios;    // 1099
    int bios_chosen = 0;
    std::string game_name;      // 127
    std::string cmake_target;   // 255
    std::string exe_basename;   // 255
    std::string config_discs[kCodegenMaxDiscs];  // 1023 each
    int config_disc_count = 0;
    DiscSetEntry disc_set[kCodegenMaxDiscs] = {};
    int disc_set_count = 0;
    std::string selected_discs[kCodegenMaxDiscs];  // 1023 each
    int selected_disc_count = 0;
};

CodegenState& codegen_state();
// Back to the state at process start (tests).
void codegen_state_reset();
// The descriptor of this build.
const CodegenProject& codegen_builtin_project();

// ---- entry points called by start-up --------------------------------------
void codegen_startup_hook(int argc, char** argv);
void codegen_install_hooks(LauncherDescriptor* d);
void codegen_install_project_hooks(LauncherDescriptor* d, const CodegenProject* p);

// ---- paths -----------------------------------------------------------------
std::string path_join(const std::string& a, const std::string& b);
std::string path_parent(const std::string& p);
bool path_is_absolute(const std::string& p);
bool path_is_file(const std::string& p);
bool path_is_dir(const std::string& p);
bool dir_create_all(const std::string& p);

bool project_root_check(const std::string& dir);
bool project_root_from_releases(const std::string& start, std::string* out);
bool project_root_discover(char* out, size_t size);
bool build_dir_resolve();
bool codegen_setup_needed(const CodegenProject* p);
// Where the running executable lives; tests point it elsewhere (empty
// restores the system's answer).
void codegen_set_exe_path_for_test(const std::string& exe);
std::string codegen_running_exe();

// ---- child processes -------------------------------------------------------
// Runs argv with the caller's standard handles; false when it cannot start.
bool run_and_wait(const std::vector<std::string>& argv, int* exit_code);
// First non-empty line argv writes to standard output (8 s at most).
bool capture_first_line(const std::vector<std::string>& argv, char* out, size_t size);
// The bare name when `name` is found on PATH.
bool where_find(const char* name, char* out, size_t size);
// Runs the generator, feeding each output line to progress_line_parse and to
// the output tracker; false with a message in err.
bool run_generator(const std::vector<std::string>& argv, CodegenProgressFn progress, void* user, char* err,
                   size_t err_size, const char* label);
// The two texts a generator run leaves for its failure message.
struct ChildOutputTrack {
    std::string last_output;  // 479
    std::string last_error;   // 479
};
void child_output_track_reset(ChildOutputTrack* t);
void child_output_track_error(ChildOutputTrack* t, const std::string& line);
// Ends the generator run in progress (and everything it started); its run
// then fails with "kelvane generate cancelled.". Safe from any thread.
void codegen_cancel();

void codegen_refresh_child_env();
// The folder was put on PATH by codegen_refresh_child_env (a pack's, not
// the machine's own).
bool codegen_path_entry_added(const std::string& dir);
bool python_find(char* out, size_t size);
bool python_find_in_dir(const std::string& dir, std::string* out);
bool python_is_store_alias(const std::string& path);

// ---- toolchain location and probes ------------------------------------------
// A pack is a folder holding "bin/cmake"; a usable one also holds the
// compiler driver "bin/cc" and may hold "tovrin-toolchain.json" with its
// "version" and a "python" folder.
int toolchain_cache_candidates(std::vector<std::string>* out, int capacity);
bool toolchain_cache_root(std::string* out);
bool toolchain_cache_latest(std::string* out);
bool toolchain_is_pack(const std::string& dir);
bool toolchain_bin_under(const std::string& dir, std::string* bin_out);
bool toolchain_pack_root(const std::string& dir, std::string* out);
// The machine's own tools: the first PATH folder with cmake, when it also
// holds cc (the last place looked).
bool toolchain_system_bin(std::string* out);
bool toolchain_is_system_bin(const std::string& bin);
// The current toolchain's bin folder; false when none is known yet.
bool toolchain_find_bin(std::string* out);
std::string toolchain_marker_path();
bool toolchain_marker_read(std::string* bin_out);
bool cmake_find(std::string* out);
bool toolchain_smoke_test(const std::string& bin);
bool toolchain_clang_probe(const std::string& bin);
bool toolchain_ready();
// Empty: no minimum.
const char* toolchain_min_version();
bool toolchain_read_version(const std::string& pack_root, std::string* out, size_t max_chars);
bool toolchain_read_version_head(const std::string& path, size_t head, std::string* out, size_t max_chars);
bool toolchain_version_from_json(const std::string& text, std::string* out, size_t max_chars);
int version_compare(const char* a, const char* b);
bool toolchain_is_latest_entry(const std::string& path);

// ---- toolchain installation, health and update check -----------------------
int codegen_toolchain_ensure(int mode, const char* zip_or_null, char* err, size_t err_size,
                             CodegenProgressFn progress, void* user);
bool toolchain_ensure_for_build(CodegenProgressFn progress, void* user, char* err, size_t err_size);
// The SHA-256 (lowercase hex) of every pack zip this project accepts, with
// the version each must hold: "<sha256> <version>" lines in the project
// root's "toolchain-pins.txt".
bool toolchain_pinned_version(const std::string& sha256, std::string* version);
bool toolchain_install_zip(const char* zip, CodegenProgressFn progress, void* user, char* err, size_t err_size);
bool toolchain_extract_zip(const char* zip, const char* dest, char* err, size_t err_size);
bool toolchain_extract_zip_bytes(const std::vector<uint8_t>& bytes, const std::string& dest, char* err,
                                 size_t err_size);
bool toolchain_activate(const std::string& dir);
bool toolchain_link_project(const std::string& dir);
bool dir_junction(const std::string& link, const std::string& target);
bool toolchain_marker_write(const std::string& bin);
void toolchain_marker_delete();
void toolchain_prune_installs(const std::string& keep);
void toolchain_repair_cache();
void toolchain_quarantine_current();
int codegen_toolchain_status();
const char* codegen_toolchain_notice();
int codegen_update_check(char* local_version, size_t local_size, char* latest_tag, size_t latest_size);

// ---- deferred rebuild and relaunch ------------------------------------------
// The value as one word for /bin/sh: single-quoted, so that quotes, blanks,
// '$' or '`' in it run nothing.
std::string shell_single_quote(const std::string& value);
// The script "recomp_deferred_rebuild.sh" waiting for parent_pid to end.
std::string rebuild_script_text(bool pgo, const char* disc, long parent_pid);
bool rebuild_script_write(bool pgo, const char* disc, char* err, size_t err_size);
int codegen_schedule_build(const char* disc, bool pgo, char* out, size_t out_size, char* err, size_t err_size,
                           CodegenProgressFn progress, void* user);
int codegen_schedule_rebuild(const char* disc, char* out, size_t out_size, char* err, size_t err_size,
                             CodegenProgressFn progress, void* user);
int codegen_fmv_optimize(const char* disc, char* out, size_t out_size, char* err, size_t err_size,
                         CodegenProgressFn progress, void* user);
// The successor's argument vector: the script in a session of its own after
// a scheduled build, else the program with "--launcher".
std::vector<std::string> codegen_successor_argv(const std::string& relaunch_path);
// Never return: the process ends with 0 once the successor has started, else 1.
[[noreturn]] void codegen_start_successor(const char* disc_path);
[[noreturn]] void codegen_relaunch(const char* disc_path);

// ---- generate --------------------------------------------------------------
int codegen_generate(const char* disc, char* out, size_t out_size, char* err, size_t err_size,
                     CodegenProgressFn progress, void* user);
void progress_line_parse(const char* line, CodegenProgressFn progress, void* user);
void disc_set_record(CodegenProgressFn progress, void* user);
// The string value of "key" in a progress line, unescaped, at most max_chars
// bytes (cut at a character boundary); false when the key is absent.
bool progress_json_string(const char* line, const char* key, size_t max_chars, std::string* out);
// The number after "key": ; false when the key is absent or no number follows.
bool progress_json_number(const char* line, const char* key, double* out);
// The argument vector of a generate run.
std::vector<std::string> codegen_generate_argv(const std::string& disc, const std::string& bios);

// ---- media selection ------------------------------------------------------
int codegen_on_media_selected(void* user, const char* disc, const char* bios);
int codegen_select_disc_set(void* user, const char* const* paths, int count, const char* bios);
void disc_set_load();
bool resolve_media_path(char* out, size_t size, const char* name);
bool bios_adopt_for_generate(char* out, size_t size);
bool retail_bios_search(std::string* out);
bool retail_bios_check(const std::string& path);
void relaunch_persist_media(const char* successor_path, const char* disc);
