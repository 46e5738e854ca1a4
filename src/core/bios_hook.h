// BIOS call hook and the high-level BIOS modes: the kernel-call tier that
// serves the BIOS event functions in the runtime, boot skip of the BIOS
// shell, and the ring of logged A0/B0/C0 kernel calls.
#pragma once

#include <cstdint>

#include "psx_runtime.h"

struct BiosOptions {
    uint32_t bios_hle;
    uint32_t bios_hle_keep_intro;
    uint32_t fast_boot;
    uint32_t deliver_event_anchor_present;
    uint32_t shell_anchor_present;
    uint32_t game_entry_known;
};

struct HlePlan {
    uint32_t tier_on;
    uint32_t boot_skip_on;
    uint32_t tier_unavailable;
    uint32_t boot_skip_unavailable;
};

#pragma pack(push, 1)
struct HleCallEntry {
    uint64_t sequence;
    uint64_t first_cycle;
    uint64_t last_cycle;
    uint32_t key;
    uint32_t function;
    uint32_t a0, a1, a2, a3, ra;
    uint32_t result;
    uint32_t repeat;
    uint32_t tcb;
    uint8_t kind;  // 0 logged, 1 served by the tier, 2 boot skip
    uint8_t in_exception;
    uint8_t pad[6];
};
#pragma pack(pop)
static_assert(sizeof(HleCallEntry) == 72, "ring entry layout");

constexpr uint32_t kHleRingSize = 16384;

void kernel_plan_hle_modes(HlePlan* result, const BiosOptions* options);
void kernel_set_hle_modes(int tier, int boot_skip);
const char* kernel_hle_mode_name();
int kernel_boot_skip_enabled();
int kernel_boot_skip_pending();
int kernel_bios_call_hook(CpuContext* ctx, uint32_t addr);
int kernel_hle_b0(CpuContext* ctx, uint32_t fn);
const HleCallEntry* kernel_call_ring_get(uint64_t seq);
uint64_t kernel_call_ring_total();
