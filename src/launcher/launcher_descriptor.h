// The record start-up fills for the launcher before it runs. Only the slots
// the code-generation glue fills are here so far; the launcher grows the
// record with its general fields.
#pragma once

#include <cstddef>
#include <cstdint>

// Progress of a long code-generation step: fraction 0..1, or -1 for text
// only; a null text keeps the current one.
using CodegenProgressFn = void (*)(void* user, float fraction, const char* text);

// One disc of a multi-disc game (disc numbers count from 1; label is null
// when the code-generation glue fills the list).
struct DiscSetEntry {
    uint64_t number;
    const char* label;
    const char* path;
};

using LauncherMediaSelectedFn = int (*)(void* user, const char* disc, const char* bios);
using LauncherSelectDiscSetFn = int (*)(void* user, const char* const* paths, int count, const char* bios);
// generate(disc, out, out_size, err, err_size, progress, user) -> 1 / 0.
using LauncherGenerateFn = int (*)(const char* disc, char* out, size_t out_size, char* err, size_t err_size,
                                   CodegenProgressFn progress, void* user);
// Long operations without a disc (schedule a rebuild, FMV optimise, ensure
// the toolchain): (out, out_size, err, err_size, progress, user) -> 1 / 0.
using LauncherCodegenOpFn = int (*)(char* out, size_t out_size, char* err, size_t err_size,
                                    CodegenProgressFn progress, void* user);
// Short queries (toolchain status, update check, notice): (out, size) -> 1 / 0.
using LauncherCodegenQueryFn = int (*)(char* out, size_t size);

struct LauncherDescriptor {
    int bios_required;
    int force_wizard;
    LauncherMediaSelectedFn on_media_selected;
    void* media_user_data;

    // Code generation, in the order the launcher reads them.
    const char* action_label;
    const char* action_help;
    int generate_offered;
    const char* generate_label;
    const char* generate_progress_text;
    const char* generate_done_text;
    LauncherGenerateFn generate;
    LauncherCodegenOpFn schedule_rebuild;
    int build_after_generate;
    int restart_after_build;
    const char* rebuild_progress_text;
    const char* rebuild_done_text;
    LauncherCodegenOpFn fmv_optimize;
    const char* pgo_progress_text;
    const char* pgo_done_text;
    int setup_forced;
    int toolchain_managed;
    LauncherCodegenQueryFn toolchain_status;
    LauncherCodegenOpFn toolchain_ensure;
    int codegen_present;
    LauncherCodegenQueryFn update_check;
    LauncherCodegenQueryFn toolchain_notice;

    const DiscSetEntry* disc_set;
    int disc_set_count;
    LauncherSelectDiscSetFn select_disc_set;
};
