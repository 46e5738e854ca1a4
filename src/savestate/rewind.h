// Rewind: the keyed ring of in-memory snapshots, the capture every few
// frames at a safe point with its thumbnail, and the strip the player steps
// through to take back the last seconds. The view calls the host uses are in
// savestate/savestate_api.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "psx_runtime.h"

// ---- ring ------------------------------------------------------------------

struct RewindEntry {
    uint32_t occupied;
    uint32_t key;
    uint8_t* blob;  // malloc'd, owned
    uint64_t size;
};

struct RewindRing {
    RewindEntry* slots;
    uint32_t count;
    uint32_t used;
    uint32_t cursor;
};

// 0 slots means 40; more than 512 are taken as 512. Null when memory is short.
RewindRing* rewind_ring_new(uint32_t count);
void rewind_ring_free(RewindRing* ring);
// Takes ownership of a malloc'd blob unless the ring, blob or size is
// missing (then 0 and the blob stays the caller's). Same key replaces; free
// slots fill round-robin; a full ring evicts the smallest key.
int rewind_ring_put(RewindRing* ring, uint32_t key, uint8_t* blob, uint64_t size);
const uint8_t* rewind_ring_find(const RewindRing* ring, uint32_t key, uint64_t* size);
// Releases every entry with a key above `key`; returns how many.
uint32_t rewind_ring_drop_after(RewindRing* ring, uint32_t key);
// Bytes of blobs held.
uint64_t rewind_ring_bytes(const RewindRing* ring);

// ---- settings --------------------------------------------------------------

int rewind_snap_interval(int n);
int rewind_snap_depth(int n);
int rewind_set_enabled(int on);
int rewind_set_interval(int n);
int rewind_set_depth(int n);
int rewind_enabled();
uint32_t rewind_interval();
uint32_t rewind_fmv_interval();
uint32_t rewind_depth();
// Forget the resolved settings (tests).
void rewind_reset_settings();

// ---- run time --------------------------------------------------------------

void rewind_init(uint32_t bios_word, uint32_t entry_word);
void rewind_shutdown();
int rewind_active();
void rewind_frame_tick();
void rewind_service_run(CpuContext* ctx, uint32_t hint);
int rewind_capture(CpuContext* ctx, uint32_t hint);
int rewind_capture_due();
// Installs rewind_service_run as the interrupt check's rewind service.
void rewind_install_service();
void rewind_view_step(int step);
// Thumbnails held, the selection and its key; the ring (tests, bench).
int rewind_thumb_count();
int rewind_selection();
uint32_t rewind_thumb_key(int index);
uint32_t* rewind_thumb_pixels(int index);
const RewindRing* rewind_ring();
// Adds a snapshot without a machine (tests of the view): the thumbnail is
// filled with `colour`.
void rewind_add_thumb_for_test(uint32_t key, uint32_t colour);
// A load the view selected (key), or -1.
int64_t rewind_pending_load();

constexpr int kRewindThumbW = 128, kRewindThumbH = 96;
constexpr int kRewindStripW = 640, kRewindStripH = 176;
// Draws the strip now (tests); rewind_strip_image draws it when dirty.
const uint32_t* rewind_draw_strip();
