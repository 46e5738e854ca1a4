// The motion-picture decoder at 0x1F801820 (command/data) and 0x1F801824
// (status/control). The guest writes a command word and its run-length
// coded halfwords (normally by DMA channel 0); a decode runs whole when its
// last halfword arrives: run-length decoding with quantisation, a two-pass
// fixed-point inverse DCT with the uploaded scale table, and colour
// conversion to 15- or 24-bit pixels (or monochrome bytes) into an output
// buffer that the guest drains word by word (normally by DMA channel 1).
// Process-wide state, main thread only.
#pragma once

#include "devices/dma_host.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t kMdecStateVersion = 1;
constexpr uint32_t kMdecStateFixedBytes = 340;
// Largest counts a save-state block may carry.
constexpr uint32_t kMdecMaxStateInput = 0x400000u;   // halfwords
constexpr uint32_t kMdecMaxStateOutput = 0x800000u;  // bytes
// Guest cycles per unit of mdec_used_within, and the slack added to it.
constexpr uint64_t kMdecUsedUnit = 338688;
constexpr uint64_t kMdecUsedSlack = 169344;

// Decode results (the block that ran out of input in a colour macroblock).
enum MdecResult : uint32_t {
    MDEC_RESULT_NONE = 0,
    MDEC_RESULT_OK = 1,
    MDEC_RESULT_CR = 2,
    MDEC_RESULT_CB = 3,
    MDEC_RESULT_Y1 = 4,
    MDEC_RESULT_Y2 = 5,
    MDEC_RESULT_Y3 = 6,
    MDEC_RESULT_Y4 = 7,
};

// The mdec_state snapshot, 21 words in this order.
struct MdecSnapshot {
    uint32_t command;
    uint32_t expected;
    uint32_t received;
    uint32_t output_limit;
    uint32_t read_pos;
    uint32_t depth;
    uint32_t output_signed;
    uint32_t bit15;
    uint32_t collecting;
    uint32_t reserved;
    uint32_t dma_in_enable;
    uint32_t dma_out_enable;
    uint32_t last_status;
    uint32_t macroblocks;
    uint32_t blocks_started;
    uint32_t result;
    uint32_t input_consumed;
    uint32_t input_total;
    uint32_t dma_in_words;
    uint32_t words_read;
    uint32_t empty_reads;
};
static_assert(sizeof(MdecSnapshot) == 21 * 4);

// Bus ports.
void mdec_write(uint32_t address, uint32_t value);
uint32_t mdec_read(uint32_t address);
void mdec_write_command(uint32_t word);
void mdec_reset();

// DMA ports (channel 0 in, channel 1 out).
int mdec_dma_out_ready();
uint32_t mdec_dma_out_word();
int mdec_dma_in_ready();
void mdec_dma_in_word(uint32_t word);
uint32_t mdec_dma_in_block(const uint32_t* words, uint32_t n);
void mdec_count_dma_in(uint32_t words);
// Fills the MDEC members of the DMA controller's host table.
void mdec_fill_dma_host(DmaHost* host);

// 1 when a colour decode ended at most n * 338,688 + 169,344 guest cycles ago.
int mdec_used_within(uint32_t n);
uint32_t mdec_decode_count();
void mdec_get_state(MdecSnapshot* out);

// The event trace the debug commands read (kinds 1 reset .. 11 read
// underflow).
struct MdecTraceEntry {
    uint64_t seq;
    uint32_t frame, kind, value, command, input_count, expected, output_size, output_pos, macroblocks, blocks,
        stop_reason, underruns;
};
static_assert(sizeof(MdecTraceEntry) == 56);
constexpr uint32_t kMdecTraceEntries = 4096;
uint64_t mdec_trace_count();
uint32_t mdec_get_trace(uint64_t from, uint64_t to, MdecTraceEntry* entries, uint32_t max);
void mdec_clear_trace();

// Save-state block: 340 + 2 * received + output limit bytes, little-endian.
uint32_t mdec_state_size();
void mdec_save_state(uint8_t* buffer);
int mdec_load_state(const uint8_t* block, uint32_t size);

// ---- the arithmetic, exposed for tests and benchmarks ---------------------
// Scale table S[r][c] (r, c = 0..7) as the decoder stores it.
struct MdecScale {
    int16_t s[8][8];
};
// The straightforward IDCT: in[r][c] = coefficient r*8+c; out is row-major
// pixels in -128..127.
void mdec_idct_reference(const MdecScale& scale, const int16_t in[64], int16_t out[64]);
// The fast IDCT; takes the coefficients transposed (inT[c*8+r] = in[r][c])
// and gives the same pixels bit for bit.
void mdec_idct_fast(const MdecScale& scale, const int16_t inT[64], int16_t out[64]);
// One pixel through the colour formula: R, G, B as signed values -128..127.
void mdec_yuv_pixel(int y, int cb, int cr, int* r, int* g, int* b);
// Eight pixels of 24-bit output (R, G, B bytes each), the fast path.
void mdec_yuv_row8(const int16_t y[8], const int16_t cb[8], const int16_t cr[8], int signed_out, uint8_t out[24]);
// The reset's self-tests; each returns an empty string or what differed.
const char* mdec_idct_selftest();
const char* mdec_colour_selftest();
