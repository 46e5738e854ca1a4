// The decoder's save-state block: fixed fields, then the collected input
// halfwords and the undrained output. Loading checks every count and
// position against the block and the decoder's limits before anything
// changes.
#include "devices/mdec_internal.h"
#include "savestate/services/state_cursor.h"

#include <algorithm>
#include <cstring>

using namespace mdec_detail;

namespace {

// Cycles since the last decode are capped here; a block that carries the
// cap (or more) means "no decode since reset".
constexpr uint64_t kLongAgo = uint64_t(1) << 40;

void write_block(StateCursor* c) {
    const State& m = g_mdec;
    const uint64_t now = clock_now();
    state_put_u32(c, kMdecStateVersion);
    const uint32_t words[14] = {m.command,      m.expected,      m.last_status, m.macroblocks, m.blocks_started,
                                m.result,       m.consumed,      m.total,       m.dma_in_words, m.words_read,
                                m.empty_reads,  m.read_pos,      0,             0};
    for (uint32_t w : words) state_put_u32(c, w);
    for (uint8_t b : {m.bit15, m.out_signed, m.depth, m.current_block, m.collecting, m.reserved, m.dma_in_enable,
                      m.dma_out_enable})
        state_put_u8(c, b);
    for (uint8_t b : m.luma) state_put_u8(c, b);
    for (uint8_t b : m.chroma) state_put_u8(c, b);
    for (int i = 0; i < 64; ++i) state_put_u16(c, uint16_t(m.plan.scale.s[i / 8][i % 8]));
    state_put_u32(c, m.received);
    state_put_u32(c, m.limit);
    state_put_u64(c, now >= m.last_decode ? std::min(now - m.last_decode, kLongAgo) : kLongAgo);
    for (uint32_t i = 0; i < m.received; ++i) state_put_u16(c, m.input[i]);
    for (uint32_t i = 0; i < m.limit; ++i) state_put_u8(c, m.output[i]);
}

}  // namespace

uint32_t mdec_state_size() {
    const uint64_t n = uint64_t(kMdecStateFixedBytes) + 2 * uint64_t(g_mdec.received) + g_mdec.limit;
    return n > 0xFFFFFFFFu ? 0 : uint32_t(n);
}

void mdec_save_state(uint8_t* buffer) {
    if (!buffer) return;
    StateCursor c{buffer, buffer + mdec_state_size(), 0};
    write_block(&c);
}

int mdec_load_state(const uint8_t* block, uint32_t size) {
    if (!block || size < kMdecStateFixedBytes) return 0;
    StateReadCursor c{block, block + size};
    uint32_t version = 0;
    state_get_u32(&c, &version);
    if (version != kMdecStateVersion) return 0;

    // Everything goes into a copy first; the live decoder changes only when
    // the whole block has passed.
    State s = g_mdec;
    uint32_t unused[2];
    uint32_t* words[14] = {&s.command, &s.expected, &s.last_status, &s.macroblocks, &s.blocks_started,
                           &s.result,  &s.consumed, &s.total,       &s.dma_in_words, &s.words_read,
                           &s.empty_reads, &s.read_pos, &unused[0], &unused[1]};
    for (uint32_t* w : words) state_get_u32(&c, w);
    for (uint8_t* b : {&s.bit15, &s.out_signed, &s.depth, &s.current_block, &s.collecting, &s.reserved,
                       &s.dma_in_enable, &s.dma_out_enable})
        state_get_u8(&c, b);
    for (uint8_t& b : s.luma) state_get_u8(&c, &b);
    for (uint8_t& b : s.chroma) state_get_u8(&c, &b);
    MdecScale scale;
    for (int i = 0; i < 64; ++i) {
        uint16_t v = 0;
        state_get_u16(&c, &v);
        scale.s[i / 8][i % 8] = int16_t(v);
    }
    uint32_t received = 0, limit = 0;
    uint64_t since = 0;
    state_get_u32(&c, &received);
    state_get_u32(&c, &limit);
    state_get_u64(&c, &since);

    // Counts the block itself must hold, and positions inside them.
    if (received > kMdecMaxStateInput || limit > kMdecMaxStateOutput || s.read_pos > limit) return 0;
    if (uint64_t(c.end - c.cur) < 2 * uint64_t(received) + limit) return 0;
    // A command collects at most 0xFFFF words; what it has got never passes
    // what it needs.
    if (s.expected > 0x1FFFEu || received > s.expected) return 0;
    if (s.read_pos == limit && limit != 0) return 0;

    s.bit15 &= 1;
    s.out_signed &= 1;
    s.depth &= 3;
    s.current_block &= 7;
    s.collecting = s.collecting ? 1 : 0;
    s.dma_in_enable &= 1;
    s.dma_out_enable &= 1;
    if (!grow(s.input, std::max<size_t>(s.expected, received), kInputFirst) ||
        !grow(s.output, limit, kOutputFirst))
        return 0;
    s.received = received;
    s.limit = limit;
    for (uint32_t i = 0; i < received; ++i) state_get_u16(&c, &s.input[i]);
    if (limit) std::memcpy(s.output.data(), c.cur, limit);
    idct_plan(&s.plan, scale);

    const uint64_t now = clock_now();
    if (since >= kLongAgo)
        s.last_decode = uint64_t(-1000);
    else
        s.last_decode = now >= since ? now - since : 0;
    g_mdec = std::move(s);
    return 1;
}
