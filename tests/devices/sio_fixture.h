// Drives the SIO port the way guest code does: CTRL writes, data bytes, and
// guest time advanced to each transfer's end and its acknowledge.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "core/irq.h"
#include "devices/memcard.h"
#include "devices/sio.h"

namespace sio_test {

constexpr uint32_t kData = 0x1F801040, kStat = 0x1F801044, kCtrl = 0x1F80104A;
constexpr uint16_t kSelectPort1 = 0x0003, kSelectPort2 = 0x2003;

struct Answer {
    uint8_t rx;
    bool ack;
};

class SioFixture : public testing::Test {
protected:
    void SetUp() override {
        memcard_close();
        sio_reset();
        irq_set_stat(0);
        irq_set_mask(0);
    }
    void TearDown() override { memcard_close(); }

    static void ctrl(uint16_t v) { sio_write(kCtrl, v); }
    static uint16_t stat() { return uint16_t(sio_read(kStat)); }
    // One byte: the transfer, then the acknowledge window. STAT bit 7 is
    // looked at without a STAT read so the ACK level stays as it was.
    static Answer xchg(uint8_t b) {
        sio_write(kData, b);
        sio_advance(kSioByteCycles);
        const uint8_t rx = uint8_t(sio_read(kData));
        sio_advance(kSioAckCycles);
        const bool ack = (sio_get_stat() & 0x80) != 0;
        ctrl(uint16_t(sio_get_ctrl() | 0x10));  // acknowledge: drop the level for the next byte
        return {rx, ack};
    }
    static std::vector<Answer> run(uint16_t select, std::initializer_list<uint8_t> bytes) {
        ctrl(select);
        std::vector<Answer> out;
        for (uint8_t b : bytes) out.push_back(xchg(b));
        return out;
    }
    static std::vector<Answer> run(uint16_t select, const std::vector<uint8_t>& bytes) {
        ctrl(select);
        std::vector<Answer> out;
        for (uint8_t b : bytes) out.push_back(xchg(b));
        return out;
    }
    static std::vector<uint8_t> rx_of(const std::vector<Answer>& a) {
        std::vector<uint8_t> v;
        for (const Answer& x : a) v.push_back(x.rx);
        return v;
    }
    static std::vector<bool> ack_of(const std::vector<Answer>& a) {
        std::vector<bool> v;
        for (const Answer& x : a) v.push_back(x.ack);
        return v;
    }
};

}  // namespace sio_test
