// The rollback determinism self-check (PSX_RB_SELFCHECK): in windows it
// snapshots the machine at a safe point, records the pads and digests of
// the machine over `span` frames, reloads and replays them several times and
// prints one PASS or FAIL line per window.
#pragma once

#include <cstdint>

#include "psx_runtime.h"

constexpr int kSelfcheckDigests = 16;
enum SelfcheckDigest {
    kDigCpu, kDigClk, kDigTim, kDigRam, kDigDirty, kDigCore, kDigAv, kDigAux,
    kDigCd, kDigSpad, kDigDma, kDigSioR, kDigSioP, kDigSioM, kDigSioT, kDigSioRest
};

struct SelfcheckPadRecord {
    uint16_t buttons;
    uint8_t axes[4];
    uint8_t analog;
    uint8_t present;
};

struct SelfcheckFrame {
    SelfcheckPadRecord pads[8];
    uint32_t digest[kSelfcheckDigests];
};
static_assert(sizeof(SelfcheckFrame) == 128, "128-byte record");

// What the check needs of the host's frame step.
struct SelfcheckHostHooks {
    uint64_t (*frame_count)();
    void (*set_frame_count)(uint64_t value);
    void (*after_replay_load)();
};
void selfcheck_set_host_hooks(const SelfcheckHostHooks* hooks);

void selfcheck_init(CpuContext* ctx, uint32_t bios_word, uint32_t entry_word);
void selfcheck_frame();
void selfcheck_on_present();
void selfcheck_bb_edge_run(CpuContext* ctx, uint32_t hint);
int selfcheck_state();
int selfcheck_in_window();
int selfcheck_replaying();
void selfcheck_record_pad(int port, uint16_t buttons, uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3, uint8_t analog);
int selfcheck_mash_input(uint16_t* word);
// The PASS and FAIL windows so far.
void selfcheck_totals(uint32_t* passes, uint32_t* fails);
// Back to off, releasing everything (tests).
void selfcheck_reset();

// The digests of the machine now.
void selfcheck_digest(const CpuContext* ctx, uint32_t out[kSelfcheckDigests]);
// Names of the compared digests that differ, joined by ','; their number.
int selfcheck_diff_parts(const uint32_t* a, const uint32_t* b, char* text, size_t capacity);
// One masher draw from `seed` (updated): the pad word and the hold count.
uint16_t selfcheck_mash_draw(uint32_t* seed, uint32_t rate, uint32_t* hold);
