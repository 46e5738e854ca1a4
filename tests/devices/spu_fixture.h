// A freshly reset SPU with an interrupt counter, and helpers that lay
// ADPCM blocks into sound RAM and drive voices.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "devices/spu.h"
#include "devices/spu_internal.h"

namespace spu_test {

inline int g_irqs = 0;

constexpr uint32_t kBase = 0x1F801C00u;

inline void w(uint32_t off, uint16_t value) { spu_write(kBase + off, value); }
inline uint16_t r(uint32_t off) { return spu_read(kBase + off); }

// A block at `addr`: header byte (filter << 4 | shift), flags, 28 nibbles
// (missing ones are 0).
inline void put_block(uint32_t addr, uint8_t header, uint8_t flags, std::initializer_list<int> nibbles) {
    uint8_t* ram = spu_ram_data();
    ram[addr] = header;
    ram[addr + 1] = flags;
    for (int i = 0; i < 14; ++i) ram[addr + 2 + i] = 0;
    int i = 0;
    for (int n : nibbles) {
        ram[addr + 2 + i / 2] |= uint8_t((n & 0xF) << ((i & 1) ? 4 : 0));
        ++i;
    }
}

// Voice v starts at `addr`, plays at `pitch`, with the given ADSR words.
inline void setup_voice(int v, uint32_t addr, uint16_t pitch, uint16_t adsr1 = 0x00FF, uint16_t adsr2 = 0x1FC0) {
    w(v * 16 + 0x4, pitch);
    w(v * 16 + 0x6, uint16_t(addr / 8));
    w(v * 16 + 0x8, adsr1);
    w(v * 16 + 0xA, adsr2);
}

inline void key_on(int v) {
    if (v < 16) w(0x188, uint16_t(1u << v));
    else w(0x18A, uint16_t(1u << (v - 16)));
}

inline void steps(int v, int n) {
    for (int i = 0; i < n; ++i) spu_voice_step(v);
}

inline std::vector<SpuEvent> events() {
    std::vector<SpuEvent> e(64);
    e.resize(spu_get_events(e.data(), e.size()));
    return e;
}

class SpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        spu_reset();
        g_irqs = 0;
        spu_set_irq_line([] { ++g_irqs; });
    }
    void TearDown() override { spu_set_irq_line(nullptr); }
    spu_detail::SpuState& state() { return spu_detail::g_spu; }
    spu_detail::SpuVoice& voice(int v) { return spu_detail::g_spu.voices[v]; }
};

}  // namespace spu_test
