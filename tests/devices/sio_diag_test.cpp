// The SIO port's diagnostic logs: nothing is kept while they are disarmed;
// armed, every exchanged byte is traced, every ACK interrupt is logged with
// the byte it acknowledged, closed card transactions go into their ring,
// and card traffic shows in the hand-off log.
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "devices/sio_diag.h"
#include "sio_fixture.h"

using namespace sio_test;
namespace fs = std::filesystem;

namespace {

class SioDiag : public SioFixture {
protected:
    void SetUp() override {
        SioFixture::SetUp();
        sio_set_pad_connected(0, 1);
    }
    void TearDown() override {
        sio_diag_arm(0);
        SioFixture::TearDown();
        if (!dir.empty()) fs::remove_all(dir);
    }
    void open_blank_cards() {
        dir = fs::path(testing::TempDir()) / ("kelvane_sio_diag_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        memcard_open(dir.string().c_str(), nullptr);
    }
    fs::path dir;
};

TEST_F(SioDiag, DisarmedLogsHoldNothing) {
    run(kSelectPort1 | 0x1000, {0x01, 0x42, 0x00, 0x00, 0x00});
    const SioTraceEntry* ring = nullptr;
    EXPECT_EQ(sio_get_trace(&ring, nullptr), 0u);
    EXPECT_EQ(ring, nullptr);
    const SioIrqEntry* irq = nullptr;
    EXPECT_EQ(sio_get_irq_log(&irq, nullptr), 0u);
    EXPECT_EQ(card_get_txn_log(nullptr, nullptr, nullptr), 0u);
}

TEST_F(SioDiag, PadPollIsTracedByteByByteAndEachAckInterruptNamesItsByte) {
    sio_diag_arm(1);
    irq_set_mask(0x80);
    // Interrupt 7 is acknowledged between bytes, as the guest's handler does.
    ctrl(kSelectPort1 | 0x1000);
    const uint8_t bytes[] = {0x01, 0x42, 0x00, 0x00, 0x00};
    for (uint8_t b : bytes) {
        xchg(b);
        irq_set_stat(0);
    }
    const SioTraceEntry* ring = nullptr;
    ASSERT_EQ(sio_get_trace(&ring, nullptr), 5u);
    EXPECT_EQ(ring[0].tx, 0x01);
    EXPECT_EQ(ring[0].dev_before, 0);
    EXPECT_EQ(ring[0].dev_after, 1) << "the pad is selected by the first byte";
    EXPECT_EQ(ring[1].tx, 0x42);
    EXPECT_EQ(ring[1].rx, 0x41) << "a digital pad's ID";
    EXPECT_EQ(ring[4].seq, 4u);
    EXPECT_EQ(ring[1].ctrl & 0x1003, kSelectPort1 | 0x1000);
    // The pad acknowledges every byte but the last.
    const SioIrqEntry* irq = nullptr;
    ASSERT_EQ(sio_get_irq_log(&irq, nullptr), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(irq[i].seq, i);
        EXPECT_EQ(irq[i].source, 2) << "pad";
        EXPECT_EQ(irq[i].byte_seq, i + 1) << "the byte the ACK follows";
        EXPECT_EQ(irq[i].istat_before & 0x80, 0u);
        EXPECT_EQ(irq[i].istat_after & 0x80, 0x80u);
    }
    EXPECT_EQ(card_traffic_seen(), 0);
}

TEST_F(SioDiag, CardReadIsOneClosedTransactionAndShowsInTheHandOffLog) {
    open_blank_cards();
    sio_diag_arm(1);
    std::vector<uint8_t> read(140, 0x00);
    read[0] = 0x81;
    read[1] = 'R';
    read[5] = 0x01;  // sector 1
    const std::vector<Answer> a = run(kSelectPort1, read);
    ASSERT_EQ(a.back().rx, 0x47) << "the read ended well";
    ctrl(0);  // deselect
    const CardTxnEntry* ring = nullptr;
    int open = 1;
    ASSERT_EQ(card_get_txn_log(&ring, nullptr, &open), 1u);
    EXPECT_EQ(open, 0);
    EXPECT_EQ(ring[0].command, 'R');
    EXPECT_EQ(ring[0].sector, 1);
    EXPECT_EQ(ring[0].end_kind, kCardTxnSuccess);
    EXPECT_EQ(ring[0].sent[0], 0x81);
    // The select marked card traffic; 0x81 and 'R' are logged as sent.
    EXPECT_EQ(card_traffic_seen(), 1);
    uint32_t index = 0;
    uint64_t total = 0;
    const CardHandoffEntry* h = card_get_handoff_log(&index, &total);
    ASSERT_GE(total, 2u);
    EXPECT_EQ(h[0].kind, kHandoffTx);
    EXPECT_EQ(h[0].byte, 0x81);
    EXPECT_EQ(h[1].kind, kHandoffTx);
    EXPECT_EQ(h[1].byte, 'R');
    const SioTraceEntry* trace = nullptr;
    ASSERT_EQ(sio_get_trace(&trace, nullptr), 140u);
    EXPECT_EQ(trace[0].dev_after, 2) << "the card is selected";
    EXPECT_EQ(trace[139].card_after, 0) << "back to idle after the end byte";
    // Disarming frees the logs; arming again starts them empty.
    sio_diag_arm(0);
    sio_diag_arm(1);
    EXPECT_EQ(sio_get_trace(&trace, nullptr), 0u);
    EXPECT_EQ(card_get_txn_log(nullptr, nullptr, nullptr), 0u);
}

}  // namespace
