// The dispatcher's road to a compiled game function, with the real bus,
// code-page guard, fallback and interrupt unit: a call made again under the
// same verify stamp keeps every step of the first, and a store unlike the
// translated image sends the next call to the interpreter.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/codepage.h"
#include "core/dispatch.h"
#include "core/entry_hook.h"
#include "core/fallback.h"
#include "core/interp.h"
#include "core/memory.h"
#include "host/services/hash.h"
#include "whole_core.h"

namespace {

constexpr uint32_t kEntry = 0x80010000u;
constexpr uint32_t kNop = 0, kJrRa = 0x03E00008u, kLiV0Seven = 0x24020007u;

// What the compiled body saw of the fallback's state while it ran.
struct BodySeen {
    uint32_t active, origin, mixed_depth, unwinding;
    bool operator==(const BodySeen& o) const {
        return active == o.active && origin == o.origin && mixed_depth == o.mixed_depth && unwinding == o.unwinding;
    }
};
std::vector<BodySeen> g_seen;

void body(CpuContext* ctx) {
    g_seen.push_back({g_interp.active, dispatch_origin_get(), g_interp.mixed_depth, g_interp.unwinding});
    ctx->pc = ctx->gpr[31];
}

// The road armed over a four-word text at kEntry whose one compiled row is
// fn: the tables installed, the executable written where the text guard
// reads it, and the guard armed. Returns the executable's path.
std::filesystem::path arm_road(CpuContext* ctx, const char* name, PsxGuestFn fn) {
    const uint32_t text[4] = {kNop, kJrRa, kNop, kNop};
    std::vector<uint8_t> exe(2048 + sizeof text, 0);
    std::memcpy(exe.data(), "PS-X EXE", 8);
    std::memcpy(exe.data() + 2048, text, sizeof text);

    static const CodeRegion region{kEntry, sizeof text};
    static GameDispatchEntry row{};
    row = GameDispatchEntry{kEntry, 0, 0, 1, fn};
    static PsxGeneratedTables tables{};
    tables.game_dispatch = &row;
    tables.game_dispatch_count = 1;
    tables.code_regions = &region;
    tables.code_region_count = 1;
    tables.game_text_start = kEntry & 0x1FFFFFFFu;
    tables.game_text_end = (kEntry & 0x1FFFFFFFu) + sizeof text;
    tables.game_exe_crc32 = hash_crc32(exe.data(), exe.size());
    tables.game_exe_size = uint32_t(exe.size());

    reset_whole_core(ctx);
    dispatch_entry_hook_reset();
    dispatch_install_tables(&tables);
    std::memcpy(g_mem.ram + (kEntry & 0x1FFFFFu), text, sizeof text);
    const char* base = std::getenv("KELVANE_TEST_TMP");
    const std::filesystem::path path = std::filesystem::path(base ? base : "/tmp") / name;
    // The first test of a fresh build tree may come before the folder exists.
    std::filesystem::create_directories(path.parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!f) return path;
    std::fwrite(exe.data(), 1, exe.size(), f);
    std::fclose(f);
    testing::internal::CaptureStdout();
    mem_arm_text_guard(path.c_str(), kEntry, nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(mem_text_image_armed(), 1);
    return path;
}

TEST(GameCallRoad, RepeatedCallsKeepTheFallbacksStepsAndAStoreEndsTheRememberedRow) {
    CpuContext ctx;
    const std::filesystem::path path = arm_road(&ctx, "game_call_road.exe", body);
    ASSERT_EQ(mem_text_image_armed(), 1);

    g_seen.clear();
    const uint64_t stamp = mem_verify_stamp();
    ASSERT_NE(stamp, 0u);
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        ctx.gpr[31] = 0;
        dispatch_origin_set(0);
        dispatch_run(&ctx, kEntry, 0);
        EXPECT_EQ(g_interp.active, 0u);
        EXPECT_EQ(dispatch_origin_get(), 0u);
        EXPECT_EQ(g_interp.mixed_depth, 0u);
        EXPECT_EQ(g_interp.zero_next_pc_returns, uint64_t(call) + 1);
    }
    EXPECT_EQ(mem_verify_stamp(), stamp);
    ASSERT_EQ(g_seen.size(), 3u);
    const BodySeen inside{1, 3, 1, 0};
    for (const BodySeen& s : g_seen) EXPECT_TRUE(s == inside);

    // Code the guest changed is its own: interpreted, never the compiled row.
    mem_write32(kEntry, kLiV0Seven);
    EXPECT_NE(mem_verify_stamp(), stamp);
    ctx.gpr[2] = 0;
    ctx.gpr[31] = 0;
    dispatch_run(&ctx, kEntry, 0);
    EXPECT_EQ(g_seen.size(), 3u);
    EXPECT_EQ(ctx.gpr[2], 7u);
    std::filesystem::remove(path);
}

// A body that rewrites its own first instruction on its first run: the row
// it ran from verified before the store, so it must not be remembered past
// it; the next call interprets the new code.
int g_self_writer_runs = 0;
void self_writer(CpuContext* ctx) {
    if (g_self_writer_runs++ == 0) mem_write32(kEntry, kLiV0Seven);
    ctx->pc = ctx->gpr[31];
}

TEST(GameCallRoad, ARunThatRewritesItsOwnCodeLeavesNoRememberedRow) {
    CpuContext ctx;
    const std::filesystem::path path = arm_road(&ctx, "game_call_road_self.exe", self_writer);
    ASSERT_EQ(mem_text_image_armed(), 1);
    g_self_writer_runs = 0;
    const uint64_t stamp = mem_verify_stamp();
    ctx.gpr[31] = 0;
    dispatch_origin_set(0);
    dispatch_run(&ctx, kEntry, 0);
    ASSERT_EQ(g_self_writer_runs, 1);
    EXPECT_NE(mem_verify_stamp(), stamp);
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        ctx.gpr[2] = 0;
        ctx.gpr[31] = 0;
        dispatch_run(&ctx, kEntry, 0);
        EXPECT_EQ(g_self_writer_runs, 1) << "the compiled row ran over code the guest changed";
        EXPECT_EQ(ctx.gpr[2], 7u);
    }
    std::filesystem::remove(path);
}

}  // namespace
