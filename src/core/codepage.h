// Code-page tracking and the executable-image guard: which RAM pages were
// written behind the compiled code's back, a pristine copy of the boot
// executable's text to compare against, and per-function verdicts for the
// kernel code the BIOS copies from ROM into low RAM.
#pragma once

#include <cstdint>

#include "psx_runtime.h"

constexpr uint32_t kPageCount = 512;
constexpr uint32_t kPageWords = 16;

// Checks used by the dispatchers.
int mem_needs_interp(uint32_t physical);
int mem_static_code_intact(uint32_t physical);
int mem_verify_regions(const CodeRegion* regions, uint32_t count, uint32_t from);
int mem_verify_regions_all(const CodeRegion* regions, uint32_t count);
// A value that stays the same exactly as long as every positive answer of
// mem_verify_regions given under it stands (no store unlike the image, no
// new image, restore or reset since); 0 when answers cannot be kept, and
// then no two calls may be taken to agree.
uint64_t mem_verify_stamp();
int mem_kernel_blessed(uint32_t key);
// What mem_kernel_blessed(key) would answer without comparing or counting:
// 1 or 0 when the verdict is settled (or none applies), -1 when a call
// would still compare. mem_kernel_bless_count_positive counts one positive
// answer given from elsewhere (the dispatcher's memo of a blessed row).
int mem_kernel_bless_settled(uint32_t key);
void mem_kernel_bless_count_positive();

// Store-side hooks.
void mem_mark_code_written(uint32_t address, uint32_t length);
void mem_mark_kernel_store(uint32_t offset);
void mem_note_text_store(uint32_t offset, uint32_t value, uint32_t width);
void mem_note_store_page(uint32_t offset, uint32_t width);

// Disc access for finding the boot executable; filled by the disc layer.
// find_file answers 1 with the file's directory size when it exists;
// read_file reads at most cap bytes of it and returns how many it read
// (negative on failure).
struct MemDiscReader {
    void* (*open)(const char* path);
    int (*find_file)(void* disc, const char* name, uint64_t* size);
    int64_t (*read_file)(void* disc, const char* name, uint8_t* buffer, uint64_t cap);
    void (*close)(void* disc);
};
void mem_set_disc_reader(const MemDiscReader* reader);

// Largest executable or SYSTEM.CNF read whole: the 2 MiB of RAM plus the
// 2 KiB header.
constexpr uint64_t kMaxExeBytes = 0x200000 + 0x800;

// Set-up and restore.
void mem_arm_text_guard(const char* local_path, uint32_t load_address, const char* disc_path);
void mem_set_text_image(uint32_t start, uint8_t* bytes, uint32_t size); // takes ownership (new[])
int mem_text_image_armed();
// Drops the registered image (a new boot with another executable).
void mem_text_image_reset();
void mem_text_image_patch(uint32_t address, const uint8_t* bytes, uint32_t length);
void mem_clear_text_dirty();
uint32_t mem_dirty_bitmap_word(uint32_t index);
uint32_t mem_dirty_bitmap_word0();
uint32_t mem_dirty_bitmap_words();
void mem_dirty_bitmap_load(const uint32_t* words, uint32_t count);
void mem_after_ram_restore();
void mem_bless_invalidate_range(uint32_t address, uint32_t size);
void mem_watch_range(uint32_t address, uint32_t length);
uint32_t mem_watched_write_count(uint32_t address, uint32_t length);

void mem_set_overlay_floor(uint32_t floor);
uint32_t mem_overlay_floor();
// Takes the game's text load address; kept only between 0x10000 and the floor.
void mem_set_image_low_bound(uint32_t load_address);
uint32_t mem_code_page_generation();

// Statistics.
uint32_t mem_text_mismatch_word(uint32_t index);
uint32_t mem_text_written_word(uint32_t index);
uint32_t mem_text_mismatch_pages();
uint64_t mem_text_verify_refusals();
struct MemMismatchRecord {
    uint32_t start;
    uint32_t length;
    uint32_t first_diff;
    uint8_t ram_byte;
    uint8_t image_byte;
};
void mem_text_last_mismatch(uint64_t* count, MemMismatchRecord* record);
void mem_bless_stats(uint64_t out[6]);

// Called by the BIOS load: forgets every mark (not the image or the floor).
void mem_codepage_reset();
