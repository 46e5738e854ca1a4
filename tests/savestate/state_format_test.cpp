// The blob as written: header words, section order, the compression rule
// and the memory and file sinks.
#include <zlib.h>

#include <cstdio>

#include "state_fixture.h"

#include "platform/file_read.h"

using namespace ssfix;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> read_all(const fs::path& p) {
    std::vector<uint8_t> out;
    std::string err;
    EXPECT_TRUE(platform_read_file(p, kStateMaxBytes, &out, &err)) << err;
    return out;
}

class StateFormat : public MachineTest {};

TEST_F(StateFormat, FileHeaderWordsAndSectionOrder) {
    const fs::path dir = scratch_dir("format");
    const fs::path file = dir / "a.pst";
    ASSERT_EQ(savestate_write_file(&ctx, kBios, kEntry, file.c_str()), 1);
    const std::vector<uint8_t> blob = read_all(file);
    ASSERT_GE(blob.size(), kStateHeaderBytes);
    const uint32_t want[9] = {0x50535842, 5, kBios, kEntry, savestate_codegen_hash(), 21, 10, 16, 0};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(le32(&blob[4 * i]), want[i]) << "header word " << i;

    std::vector<uint32_t> order;
    std::vector<SectionView> secs = sections_of(blob);
    for (const SectionView& s : secs) order.push_back(s.type);
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 14}));
    // Framing covers the file exactly.
    const SectionView& last = secs.back();
    EXPECT_EQ(last.offset + last.length, blob.size());
    // Small blocks stay raw in files; blocks from 256 bytes up are compressed.
    for (const SectionView& s : secs) {
        const bool small = s.type == 4 || s.type == 5 || s.type == 6 || s.type == 12 || s.type == 14;
        EXPECT_EQ(s.encoding, small ? 0u : 1u) << "section " << s.type;
    }
    // No temporary file is left beside the state.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(StateFormat, MemoryBlobIsNeverCompressedAndHoldsTheMachine) {
    const std::vector<uint8_t> blob = snapshot(ctx);
    for (const SectionView& s : sections_of(blob)) {
        EXPECT_EQ(s.encoding, 0u) << "section " << s.type;
        switch (s.type) {
        case 1:
            EXPECT_EQ(s.length, 524u);
            EXPECT_EQ(0, std::memcmp(&blob[s.offset], &ctx, 524));
            break;
        case 2: EXPECT_EQ(0, std::memcmp(&blob[s.offset], mem_ram(), kRamSize)); break;
        case 8: {
            EXPECT_EQ(s.length, 1024u * 512 * 2);
            uint16_t px;
            std::memcpy(&px, &blob[s.offset + 2 * (7 * 1024 + 5)], 2);
            EXPECT_EQ(px, gpu_peek_vram(5, 7));
            break;
        }
        case 12: EXPECT_EQ(s.length, 209u); break;
        case 14: EXPECT_EQ(s.length, 64u); break;
        case 16: EXPECT_EQ(s.length, 4096u); break;
        }
    }
}

// Root counters go field-major: three counts, modes, targets, extra states
// and remainders.
TEST_F(StateFormat, RootCountersFieldMajor) {
    for (uint32_t i = 0; i < 3; ++i) {
        timer_write(0x1F801108 + 0x10 * i, 0x1000 + i);  // target
        timer_write(0x1F801104 + 0x10 * i, 0x10 | (i << 8));  // mode
        timer_write(0x1F801100 + 0x10 * i, 0x20 + i);  // count
    }
    const std::vector<uint8_t> blob = snapshot(ctx);  // steps the counters to the clock first
    uint16_t counts[3], targets[3];
    uint32_t modes[3], extra[3], rem[3];
    timer_save(counts, modes, targets, extra, rem);
    for (const SectionView& s : sections_of(blob)) {
        if (s.type != 5) continue;
        ASSERT_EQ(s.length, 48u);
        const uint8_t* p = &blob[s.offset];
        for (int i = 0; i < 3; ++i) {
            uint16_t c, t;
            std::memcpy(&c, p + 2 * i, 2);
            std::memcpy(&t, p + 18 + 2 * i, 2);
            EXPECT_EQ(c, counts[i]);
            EXPECT_EQ(t, 0x1000 + i);
            EXPECT_EQ(le32(p + 6 + 4 * i), modes[i]);
            EXPECT_EQ(le32(p + 24 + 4 * i), extra[i]);
            EXPECT_EQ(le32(p + 36 + 4 * i), rem[i]);
        }
    }
}

// Devices step lazily behind the clock; a state holds them stepped up to
// the clock it stores, since a load takes them to be there.
TEST_F(StateFormat, DevicesAreStoredAtTheStoredClock) {
    cpu_sync_devices();
    timer_write(0x1F801104, 0);  // counter 0 on the system clock, from 0
    cpu_clock_set_now(cpu_cycle_now() + (500));     // the clock moves, the counters lag
    const std::vector<uint8_t> blob = snapshot(ctx);
    for (const SectionView& s : sections_of(blob)) {
        if (s.type != 5) continue;
        uint16_t count0;
        std::memcpy(&count0, &blob[s.offset], 2);
        EXPECT_EQ(count0, 500);
    }
}

// The threshold: 255 bytes raw, 256 compressed (even when the stream is
// larger than the payload); a memory sink keeps both raw.
TEST(StateWriterSection, CompressionThreshold) {
    struct Case {
        uint64_t len;
        uint32_t no_compress;
        uint32_t encoding;
    };
    const Case cases[] = {{255, 0, 0}, {256, 0, 1}, {256, 1, 0}, {4000, 0, 1}, {0, 0, 0}};
    for (const Case& c : cases) {
        std::vector<uint8_t> payload(c.len);
        // Noise: the zlib stream is longer than the bytes it holds.
        uint32_t x = 0x12345678;
        for (uint8_t& b : payload) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
        StateWriter w{nullptr, nullptr, 0, 0, c.no_compress};
        ASSERT_EQ(state_writer_section(&w, 9, payload.data(), c.len), 1);
        EXPECT_EQ(le32(w.buffer), 9u);
        EXPECT_EQ(le32(w.buffer + 4), c.encoding) << c.len;
        const uint64_t length = le64(w.buffer + 8);
        EXPECT_EQ(w.size, 16 + length);
        if (c.encoding == 1) {
            EXPECT_EQ(le32(w.buffer + 16), c.len);
            EXPECT_GT(length, c.len + 4) << "noise does not compress";
            std::vector<uint8_t> back(c.len);
            uLongf got = uLongf(c.len);
            EXPECT_EQ(uncompress(back.data(), &got, w.buffer + 20, uLong(length - 4)), Z_OK);
            EXPECT_EQ(back, payload);
        } else {
            EXPECT_EQ(length, c.len);
        }
        std::free(w.buffer);
    }
}

TEST(StateWriterSection, NullDataAndMemoryGrowth) {
    StateWriter w{nullptr, nullptr, 0, 0, 1};
    EXPECT_EQ(state_writer_section(&w, 3, nullptr, 4), 0);
    EXPECT_EQ(state_writer_append(&w, nullptr, 0), 1);
    // Growth doubles from 256 KiB until the bytes fit.
    std::vector<uint8_t> big(700 * 1024, 0xAB);
    ASSERT_EQ(state_writer_append(&w, big.data(), big.size()), 1);
    EXPECT_EQ(w.capacity, 1024u * 1024);
    EXPECT_EQ(w.size, big.size());
    EXPECT_EQ(w.buffer[big.size() - 1], 0xAB);
    std::free(w.buffer);
    uint8_t* blob = reinterpret_cast<uint8_t*>(1);
    size_t size = 5;
    EXPECT_EQ(savestate_write_memory(nullptr, 0, 0, &blob, nullptr), 0);
    EXPECT_EQ(savestate_write_memory(nullptr, 0, 0, &blob, &size), 0);  // no CPU to store
    EXPECT_EQ(blob, nullptr);
    EXPECT_EQ(size, 0u);
}

// Cycles still in the batch belong to the stored clock.
TEST_F(StateFormat, BatchedCyclesAreCommittedIntoTheClock) {
    const uint64_t before = cpu_cycle_now();
    cpu_batch_pending = 77;
    cpu_batch_limit = 1000;
    const std::vector<uint8_t> blob = snapshot(ctx);
    EXPECT_EQ(cpu_batch_pending, 0u);
    for (const SectionView& s : sections_of(blob)) {
        if (s.type == 6) {
            EXPECT_EQ(le64(&blob[s.offset]), before + 77);
        }
    }
}

}  // namespace
