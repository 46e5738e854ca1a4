// The decoder's ports, commands and run-length decoding.
#include "devices/mdec.h"

#include "core/clock.h"
#include "devices/mdec_internal.h"
#include "host/services/crash.h"
#include "host/services/diag.h"

#include <algorithm>
#include <cstring>

namespace mdec_detail {

// Both the register ports and the DMA entry points work on this one state. Bytes from read_pos up
// to limit are decoded output still waiting, and both go back to 0 once drained. Between calls,
// collecting is 1 just while a command still lacks parameters, with received and expected counting
// halfwords.
State g_mdec;

uint64_t clock_now() { return cpu_cycles_now(); }

}  // namespace mdec_detail

using namespace mdec_detail;

namespace {

// Zig-zag position k to coefficient index r*8+c, with rows and columns of
// the usual order exchanged.
constexpr uint8_t kZigZag[64] = {0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40,
                                 33, 26, 19, 12, 5,  6,  13, 20, 27, 34, 41, 48, 56, 49, 42, 35,
                                 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30,
                                 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};
// As a coefficient word this is a run of 63 with level -512, so it can serve both as filler before
// a block and as the mark that ends one.
constexpr uint16_t kPadding = 0xFE00;

// Sign-extends the low ten bits by moving bit 9 up to the sign bit and shifting back: 0x3FF gives
// -1 and 0x200 gives -512.
inline int32_t sext10(uint32_t w) { return int32_t((w & 0x3FFu) << 22) >> 22; }
// Pulls a scaled coefficient 8 toward zero and leaves zero alone, so an empty coefficient stays
// empty.
inline int32_t round_bias(int32_t v) { return v > 0 ? -8 : (v < 0 ? 8 : 0); }

bool output_pending() { return g_mdec.read_pos < g_mdec.limit; }

// The event trace the debug commands read: one record per command, decode,
// control write and output event (never per data word).
enum TraceKind : uint32_t {
    kTraceReset = 1,
    kTraceCtrlWrite = 2,
    kTraceCmdBegin = 3,
    kTraceCmdDone = 4,
    kTraceDecodeDone = 5,
    kTraceDmaInEnd = 7,
    kTraceOutputDrained = 10,
    kTraceReadUnderflow = 11,
};
MdecTraceEntry g_trace[kMdecTraceEntries];
uint64_t g_trace_count = 0;

// Writes a snapshot of the state into a ring, using the running count both as sequence number and,
// modulo the ring size, as slot. Callers trace before clearing counters they want recorded.
void trace(uint32_t kind, uint32_t value) {
    const State& m = g_mdec;
    MdecTraceEntry& e = g_trace[g_trace_count % kMdecTraceEntries];
    e = MdecTraceEntry{g_trace_count,   uint32_t(host_frame_count), kind,          value,
                       m.command,       m.received,                 m.expected,    m.limit,
                       m.read_pos,      m.macroblocks,              m.blocks_started, m.result,
                       m.empty_reads};
    ++g_trace_count;
}

// One block from the input at `pos`: false when no input was left for it.
// The coefficients land transposed in inT; rows and cols collect where
// non-zero values may be.
bool decode_block(const uint8_t q[64], uint32_t& pos, int16_t inT[64], uint8_t& rows, uint8_t& cols) {
    State& m = g_mdec;
    std::memset(inT, 0, 64 * sizeof(int16_t));
    rows = cols = 0;
    ++m.blocks_started;
    const uint32_t end = m.total;
    const uint16_t* in = m.input.data();
    // The block has already been counted, so blocks_started includes the attempt that found no
    // input.
    if (pos >= end) return false;
    // Padding before the first word; the last word of the input is taken
    // whatever it holds.
    while (in[pos] == kPadding && pos + 1 < end) ++pos;
    const uint32_t dc_word = in[pos++];
    const int32_t qs = int32_t(dc_word >> 10);
    int32_t v = sext10(dc_word);
    // The first word uses its table entry without the block's quantiser: level 10 with entry 2
    // gives 10 * 2 * 16 - 8 = 312. A zero entry selects plain scaling by 32 instead.
    int32_t c = q[0] ? v * q[0] * 16 + round_bias(v) : v * 32;
    inT[0] = int16_t(std::clamp(c, -16384, 16383));
    if (inT[0]) rows = cols = 1;
    uint32_t k = 0;
    // A block that fills position 63 ends without reading its end mark; the next block then skips
    // that mark as leading padding.
    while (pos < end && k < 63) {
        const uint32_t w = in[pos++];
        if (w == kPadding) break;
        // The top six bits count the zeros skipped before this level. From k = 0, word 0x0805 has
        // run 2 and level 5, so it lands at k = 3.
        k += 1 + (w >> 10);
        // A run past the last position ends the block but does not reject it: the word is used up
        // and the earlier coefficients stand.
        if (k > 63) break;
        v = sext10(w);
        const int32_t e = int32_t(q[k]) * qs;
        // With level 5 and a table entry times quantiser of 5, 25 is cut to 24, doubled to 48 and
        // biased to 40. A zero product selects the unquantised scaling by 32.
        c = e ? ((v * e) & ~7) * 2 + round_bias(v) : v * 32;
        c = std::clamp(c, -16384, 16383);
        const uint32_t idx = kZigZag[k], r = idx >> 3, col = idx & 7;
        // For k = 3 the zig-zag index is 2, so r = 0 and col = 2, and the value goes to inT[16].
        // The rows and cols masks keep the untransposed r and col.
        inT[col * 8 + r] = int16_t(c);
        if (c) {
            rows |= uint8_t(1u << r);
            cols |= uint8_t(1u << col);
        }
    }
    return true;
}

// Decodes the whole collected input in one call, replacing whatever output was there. Depths 0 and
// 1 give 64 bytes per block from the luma table; depths 2 and 3 build macroblocks of six blocks.
// The position advances through decode_block, so both loops end even when the output cannot grow
// and a result is dropped.
void decode() {
    State& m = g_mdec;
    ++m.decode_count;
    m.limit = m.read_pos = 0;
    m.macroblocks = m.blocks_started = 0;
    m.result = MDEC_RESULT_NONE;
    m.consumed = 0;
    m.words_read = m.empty_reads = 0;
    m.total = m.received;
    uint32_t pos = 0;
    alignas(16) int16_t coef[64];
    uint8_t rows, cols;
    if (m.depth < 2) {
        alignas(16) int16_t px[64];
        while (decode_block(m.luma, pos, coef, rows, cols)) {
            idct_run(m.plan, coef, rows, cols, px);
            if (!grow(m.output, size_t(m.limit) + 64, kOutputFirst)) continue;
            uint8_t* o = m.output.data() + m.limit;
            // Adding 128 moves signed samples into the unsigned range: -128 becomes 0 and 127
            // becomes 255.
            for (int i = 0; i < 64; ++i) o[i] = uint8_t(px[i] + (m.out_signed ? 0 : 128));
            m.limit += 64;
        }
        m.result = MDEC_RESULT_OK;
    } else {
        alignas(16) int16_t blocks[6][64];
        // A macroblock is 16 by 16 pixels: 256 pixels take 512 bytes at two bytes each, or 768 at
        // three.
        const uint32_t bytes = m.depth == 3 ? 512 : 768;
        m.result = MDEC_RESULT_OK;
        while (pos < m.total) {
            bool whole = true;
            for (int b = 0; b < 6 && whole; ++b) {
                // The two chroma blocks come first in the stream, then four luma blocks, each
                // group with its own quantiser table.
                if (!decode_block(b < 2 ? m.chroma : m.luma, pos, coef, rows, cols)) {
                    // The result names the block for which input ran out. Trailing padding can
                    // cause this: its last word is taken as a first block, the second finds
                    // nothing, and the partial macroblock is not output.
                    m.result = MDEC_RESULT_CR + uint32_t(b);
                    whole = false;
                } else {
                    idct_run(m.plan, coef, rows, cols, blocks[b]);
                }
            }
            if (!whole) break;
            if (!grow(m.output, size_t(m.limit) + bytes, kOutputFirst)) continue;
            if (m.depth == 3)
                convert_macroblock15(blocks, m.out_signed, m.bit15, m.output.data() + m.limit);
            else
                convert_macroblock24(blocks, m.out_signed, m.output.data() + m.limit);
            m.limit += bytes;
            ++m.macroblocks;
        }
        // Set by colour decodes alone, so mdec_used_within does not notice a run at depth 0 or 1.
        m.last_decode = clock_now();
    }
    m.consumed = pos;
    trace(kTraceDecodeDone, m.limit);
}

void run_command() {
    State& m = g_mdec;
    const uint16_t* in = m.input.data();
    switch (m.command >> 29) {
        case 1:
            decode();
            break;
        case 2:
            // Each halfword carries two table bytes, low byte first, so 32 halfwords fill 64
            // entries. They are stored in the order received, which is the zig-zag order
            // decode_block indexes by.
            for (int i = 0; i < 32; ++i) {
                m.luma[2 * i] = uint8_t(in[i]);
                m.luma[2 * i + 1] = uint8_t(in[i] >> 8);
            }
            // This bit also made start_command ask for 64 halfwords rather than 32, so the second
            // half is present exactly when it is read here.
            if (m.command & 1) {
                for (int i = 0; i < 32; ++i) {
                    m.chroma[2 * i] = uint8_t(in[32 + i]);
                    m.chroma[2 * i + 1] = uint8_t(in[32 + i] >> 8);
                }
            } else {
                std::memcpy(m.chroma, m.luma, 64);
            }
            break;
        case 3: {
            MdecScale s;
            // The matrix is stored transposed and each signed entry loses its low three bits:
            // 23170 becomes 2896. The plan must be rebuilt here because decode uses the plan and
            // not the raw matrix.
            for (int r = 0; r < 8; ++r)
                for (int c = 0; c < 8; ++c) s.s[r][c] = int16_t(int16_t(in[c * 8 + r]) >> 3);
            idct_plan(&m.plan, s);
            break;
        }
        default:
            break;
    }
}

// Takes the halfwords of one parameter word while the command needs them;
// runs the command when it has all of them.
void take_param(uint32_t word) {
    State& m = g_mdec;
    m.input[m.received++] = uint16_t(word);
    // The upper halfword is dropped if the lower one completed the command, which keeps received
    // from passing expected and the end of the input.
    if (m.received < m.expected) m.input[m.received++] = uint16_t(word >> 16);
    if (m.received >= m.expected) {
        run_command();
        trace(kTraceCmdDone, m.command);
        m.expected = m.received = 0;
        m.collecting = 0;
    }
}

// Latches the output format from any command word, table uploads included, and works out how many
// halfwords must follow. A decode count is in 32-bit words, hence the doubling.
void start_command(uint32_t word) {
    State& m = g_mdec;
    m.command = word;
    m.current_block = 4;
    m.collecting = 1;
    m.bit15 = uint8_t((word >> 25) & 1);
    m.received = 0;
    m.out_signed = uint8_t((word >> 26) & 1);
    m.reserved = 0;
    m.depth = uint8_t((word >> 27) & 3);
    switch (word >> 29) {
        case 1: m.expected = (word & 0xFFFFu) * 2; break;
        case 2: m.expected = (word & 1) ? 64 : 32; break;
        case 3: m.expected = 64; break;
        default: m.expected = 0; break;
    }
    // A command without parameters ends here and run_command is not called. The same happens when
    // the input buffer cannot grow, and the next word written is then read as a new command.
    if (m.expected == 0 || !grow(m.input, m.expected, kInputFirst)) {
        m.expected = m.received = 0;
        m.collecting = 0;
    }
    trace(kTraceCmdBegin, word);
}

uint32_t status_word() {
    State& m = g_mdec;
    const bool pending = output_pending();
    const bool idle = !pending && !(m.collecting && m.received >= m.expected);
    uint32_t s = 0xFFFF;
    // The low half holds the parameter words still needed, minus one: 64 halfwords outstanding
    // read as 31. With no command being collected it reads 0xFFFF.
    if (m.collecting) s = ((((m.expected - m.received + 1) >> 1) - 1) & 0xFFFFu);
    s |= uint32_t(m.current_block & 7) << 16;
    s |= uint32_t(m.bit15 & 1) << 23;
    s |= uint32_t(m.out_signed & 1) << 24;
    s |= uint32_t(m.depth & 3) << 25;
    // The two DMA request bits need both the enable from the control port and a matching state:
    // waiting output for reads, and no waiting output for writes.
    if (m.dma_out_enable && pending) s |= 1u << 27;
    if (m.dma_in_enable && idle) s |= 1u << 28;
    if (m.collecting) s |= 1u << 29;
    if (!idle) s |= 1u << 30;
    if (!pending) s |= 1u << 31;
    m.last_status = s;
    return s;
}

void clear_results() {
    State& m = g_mdec;
    m.macroblocks = m.blocks_started = m.result = m.consumed = m.total = 0;
    m.dma_in_words = m.words_read = m.empty_reads = 0;
}

void control(uint32_t value) {
    State& m = g_mdec;
    // Bit 31 drops the current command and any unread output, but keeps the quantiser tables, the
    // transform plan, the decode count and the trace.
    if (value & 0x80000000u) {
        m.command = m.expected = m.received = 0;
        m.limit = m.read_pos = 0;
        m.collecting = 0;
        m.last_status = 0;
        clear_results();
        m.bit15 = m.out_signed = 0;
        m.depth = 3;
        m.current_block = 4;
    }
    // The enables are taken from the same word after a reset, so 0x80000000 resets and turns both
    // off, while 0xE0000000 resets and turns both on.
    m.dma_in_enable = uint8_t((value >> 30) & 1);
    m.dma_out_enable = uint8_t((value >> 29) & 1);
    trace(kTraceCtrlWrite, value);
}

}  // namespace

// Does not wait for unread output, unlike mdec_dma_in_block; a decode completed through this path
// discards what was left.
void mdec_write_command(uint32_t word) {
    State& m = g_mdec;
    if (m.collecting && m.received < m.expected) {
        take_param(word);
        return;
    }
    start_command(word);
}

void mdec_write(uint32_t address, uint32_t value) {
    if ((address & 7) == 0)
        mdec_write_command(value);
    else
        control(value);
}

// Reading the data port consumes output, while reading the status port leaves the output where it
// is.
uint32_t mdec_read(uint32_t address) { return (address & 7) == 0 ? mdec_dma_out_word() : status_word(); }

int mdec_dma_out_ready() { return output_pending() ? 1 : 0; }

uint32_t mdec_dma_out_word() {
    State& m = g_mdec;
    ++m.words_read;
    if (!output_pending()) {
        ++m.empty_reads;
        trace(kTraceReadUnderflow, m.empty_reads);
        return 0;
    }
    const uint32_t n = std::min<uint32_t>(4, m.limit - m.read_pos);
    const uint8_t* p = m.output.data() + m.read_pos;
    uint32_t w = 0;
    if (n == 4)
        w = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    else
        for (uint32_t i = 0; i < n; ++i) w |= uint32_t(p[i]) << (8 * i);
    m.read_pos += n;
    if (m.read_pos >= m.limit) {
        // Returning both to 0 ends the pending state, which lets DMA input resume.
        m.read_pos = m.limit = 0;
        trace(kTraceOutputDrained, m.words_read);
    }
    return w;
}

int mdec_dma_in_ready() {
    const State& m = g_mdec;
    if (output_pending()) return 0;
    return (!m.collecting || m.received < m.expected) ? 1 : 0;
}

void mdec_dma_in_word(uint32_t word) { mdec_write_command(word); }

// Takes as many words as it can and returns the count, which may be below n. It stops as soon as a
// decode leaves output waiting, so the caller must keep the rest and offer it again after
// draining.
uint32_t mdec_dma_in_block(const uint32_t* words, uint32_t n) {
    State& m = g_mdec;
    uint32_t taken = 0;
    while (taken < n) {
        if (output_pending()) break;
        if (!m.collecting) {
            start_command(words[taken++]);
            continue;
        }
        if (m.received >= m.expected) break;
        // Whole words the command still needs, copied in one go.
        const uint32_t need = (m.expected - m.received + 1) / 2;
        const uint32_t count = std::min(need, n - taken);
        uint16_t* in = m.input.data();
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t w = words[taken + i];
            in[m.received++] = uint16_t(w);
            if (m.received < m.expected) in[m.received++] = uint16_t(w >> 16);
        }
        taken += count;
        if (m.received >= m.expected) {
            run_command();
            trace(kTraceCmdDone, m.command);
            m.expected = m.received = 0;
            m.collecting = 0;
        }
    }
    return taken;
}

void mdec_count_dma_in(uint32_t words) {
    g_mdec.dma_in_words += words;
    trace(kTraceDmaInEnd, words);
}

// Fills in just the MDEC members and leaves the rest of the table as it was, so other devices can
// add theirs before it goes to dma_set_host.
void mdec_fill_dma_host(DmaHost* host) {
    if (!host) return;
    host->mdec_dma_in_ready = mdec_dma_in_ready;
    host->mdec_dma_out_ready = mdec_dma_out_ready;
    host->mdec_dma_in_block = mdec_dma_in_block;
    host->mdec_dma_in_word = mdec_dma_in_word;
    host->mdec_dma_out_word = mdec_dma_out_word;
    host->mdec_count_dma_in = mdec_count_dma_in;
}


uint64_t mdec_trace_count() { return g_trace_count; }

// Copies records with sequence numbers from `from` up to but not including `to`, oldest first.
// Numbers already overwritten in the ring are skipped, so the first record may be later than asked
// for.
uint32_t mdec_get_trace(uint64_t from, uint64_t to, MdecTraceEntry* entries, uint32_t max) {
    if (!entries) return 0;
    const uint64_t oldest = g_trace_count > kMdecTraceEntries ? g_trace_count - kMdecTraceEntries : 0;
    uint32_t n = 0;
    for (uint64_t seq = std::max(from, oldest); seq < std::min(to, g_trace_count) && n < max; ++seq)
        entries[n++] = g_trace[seq % kMdecTraceEntries];
    return n;
}

void mdec_clear_trace() {
    g_trace_count = 0;
    std::memset(g_trace, 0, sizeof g_trace);
}

void mdec_reset() {
    State& m = g_mdec;
    const uint32_t decodes = m.decode_count;
    m = State{};
    // The decode count survives the reset, so a caller comparing counts does not see it fall back.
    m.decode_count = decodes;
    mdec_clear_trace();
    trace(kTraceReset, 0);
    std::memset(m.luma, 1, sizeof m.luma);
    std::memset(m.chroma, 1, sizeof m.chroma);
    // The fast paths must equal the formulas bit for bit; the inputs are
    // fixed, so only a broken build can fail here.
    const char* idct = mdec_idct_selftest();
    if (*idct) crash_fatal_halt(idct);
    const char* colour = mdec_colour_selftest();
    if (*colour) crash_fatal_halt(colour);
    // Clearing the state also cleared the plan, so one is built from the default scale for decodes
    // that come before any matrix upload.
    idct_plan(&m.plan, MdecScale{});
    m.out_signed = 0;
    m.depth = 3;
}

int mdec_used_within(uint32_t n) {
    const uint64_t now = clock_now(), last = g_mdec.last_decode;
    // The first test keeps the unsigned subtraction from wrapping if the clock now reads earlier
    // than the last decode. Widening n first keeps the product out of 32-bit overflow.
    return now >= last && now - last <= uint64_t(n) * kMdecUsedUnit + kMdecUsedSlack ? 1 : 0;
}

uint32_t mdec_decode_count() { return g_mdec.decode_count; }

void mdec_get_state(MdecSnapshot* out) {
    if (!out) return;
    const State& m = g_mdec;
    *out = MdecSnapshot{m.command,       m.expected,    m.received,       m.limit,          m.read_pos,
                        m.depth,         m.out_signed,  m.bit15,          m.collecting,     m.reserved,
                        m.dma_in_enable, m.dma_out_enable, m.last_status, m.macroblocks,    m.blocks_started,
                        m.result,        m.consumed,    m.total,          m.dma_in_words,   m.words_read,
                        m.empty_reads};
}
