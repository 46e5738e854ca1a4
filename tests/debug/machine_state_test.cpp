// Machine-state and memory commands through the test transport: guest
// memory read and written through the memory map, the clamps, the error
// replies, and one JSON object with its id from every command for a bare
// request and for hostile arguments.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/memory.h"
#include "debug/dbg_core.h"
#include "debug/services/dbg.h"
#include "json_check.h"
#include "json_reply.h"
#include "psx_runtime.h"
#include "test_transport.h"

namespace {

// Gives two lower-case digits for each byte in memory order, so bytes 0x0A, 0xFF become "0aff" and
// n = 0 gives an empty string. The tests compare this text with the hex field of a reply exactly,
// so the case of the digits matters.
std::string hex_of(const uint8_t* bytes, size_t n) {
    std::string s;
    // Two digits and the terminator; a uint8_t never needs more than two hex digits.
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        s += two;
    }
    return s;
}

// Used by the last test of this file, which sends each name with six argument sets. That test
// handles the write_ram entry by name, so another command that stores to guest memory would need
// the same care there.
const char* const kPartCommands[] = {"ping",         "frame",       "get_registers", "read_ram",
                                     "dump_ram",     "write_ram",   "mem_words",     "irq_state",
                                     "timers_state", "cycles_to_next_event", "vblank_rate", "bios_info",
                                     "game_options"};

TEST(DebugMachine, GuestMemoryIsReadAndWrittenThroughTheMemoryMap) {
    TestTransport transport;
    uint8_t* ram = mem_ram();
    // The step of 7 shares no factor with 256, so the 64 values are all different (A0, A7, AE, ...
    // and past FF on to 02) and a read from a shifted address cannot match by chance.
    for (int i = 0; i < 64; ++i) ram[0x2000 + i] = uint8_t(0xA0 + i * 7);

    // The quoted address is hex; both names read the same bytes, lower-case.
    for (const char* name : {"read_ram", "dump_ram"}) {
        const json::Value v = parse_reply(transport.request(std::string("{\"cmd\":\"") + name +
                                                            "\",\"id\":5,\"addr\":\"80002000\",\"len\":64}"));
        EXPECT_EQ(v.get("id")->integer(), 5);
        EXPECT_TRUE(v.get("ok")->boolean);
        // The reply repeats the address with a 0x prefix although the request left it out.
        EXPECT_EQ(v.get("addr")->text, "0x80002000");
        EXPECT_EQ(v.get("len")->integer(), 64);
        EXPECT_EQ(v.get("hex")->text, hex_of(ram + 0x2000, 64)) << name;
    }
    // The physical address and the uncached mirror read the same RAM.
    const json::Value mirror =
        parse_reply(transport.request(R"({"cmd":"read_ram","id":6,"addr":"0xA0002004","len":4})"));
    // Offset 0x2004 is four bytes into the pattern, so the expected text is "bcc3cad1".
    EXPECT_EQ(mirror.get("hex")->text, hex_of(ram + 0x2004, 4));

    // Words, little-endian, at addr, addr + 4, ...
    const json::Value words = parse_reply(transport.request(R"({"cmd":"mem_words","id":7,"addr":"00002000","count":3})"));
    // Asserted rather than expected, since the loop below indexes three items.
    ASSERT_EQ(words.get("words")->items.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        uint32_t w;
        // The copy takes the host's byte order, so it matches the guest's words on a little-endian
        // host. The first word, from bytes A0 A7 AE B5, is expected as "0xB5AEA7A0", with
        // upper-case digits unlike the hex field.
        std::memcpy(&w, ram + 0x2000 + 4 * i, 4);
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", w);
        EXPECT_EQ(words.get("words")->items[i].text, text);
    }

    // The low byte of val is stored; the reply is ok only.
    EXPECT_EQ(transport.request(R"({"cmd":"write_ram","id":8,"addr":"80003001","val":"0x1234"})"),
              "{\"id\":8,\"ok\":true}\n");
    EXPECT_EQ(ram[0x3001], 0x34);
    // With no len the read covers one byte, which is why the whole hex text is just "34".
    const json::Value back = parse_reply(transport.request(R"({"cmd":"read_ram","id":9,"addr":"80003001"})"));
    EXPECT_EQ(back.get("hex")->text, "34");

    // The last byte of RAM, then on past its end: the map answers.
    ram[0x1FFFFF] = 0x5A;
    const json::Value end = parse_reply(transport.request(R"({"cmd":"read_ram","id":10,"addr":"801FFFFF","len":4})"));
    // Only the first byte is compared by value. The three addresses past 0x801FFFFF must still
    // yield digits, eight characters for four bytes, but their content is left open.
    EXPECT_EQ(end.get("hex")->text.substr(0, 2), "5a");
    EXPECT_EQ(end.get("hex")->text.size(), 8u);
}

TEST(DebugMachine, CountsAreClampedAndAddressesWrap) {
    TestTransport transport;
    // Each row pairs a request with the length the reply must report. Zero, negative and absent
    // lengths become 1, and anything above 2 MiB (2097152) becomes 2 MiB.
    const struct {
        const char* line;
        long long len;
    } reads[] = {
        {R"({"cmd":"read_ram","id":1,"addr":"80000000","len":0})", 1},
        {R"({"cmd":"read_ram","id":1,"addr":"80000000","len":-5})", 1},
        {R"({"cmd":"read_ram","id":1,"addr":"80000000","len":-2147483648})", 1},
        {R"({"cmd":"read_ram","id":1,"addr":"80000000","len":3000000})", 2097152},
        {R"({"cmd":"read_ram","id":1,"addr":"80000000","len":99999999999})", 2097152},
        {R"({"cmd":"dump_ram","id":1,"addr":"80000000"})", 1},
    };
    for (const auto& c : reads) {
        const json::Value v = parse_reply(transport.request(c.line));
        EXPECT_EQ(v.get("len")->integer(), c.len) << c.line;
        // Checks that the clamp reached the data and not just the len field: 2097152 bytes must
        // come back as 4194304 digits.
        EXPECT_EQ(v.get("hex")->text.size(), size_t(2 * c.len)) << c.line;
    }
    // For mem_words an absent count means 16 words, while a given one is held between 1 and 256.
    const struct {
        const char* line;
        size_t count;
    } words[] = {
        {R"({"cmd":"mem_words","id":1,"addr":"0"})", 16},
        {R"({"cmd":"mem_words","id":1,"addr":"0","count":1000})", 256},
        {R"({"cmd":"mem_words","id":1,"addr":"0","count":0})", 1},
        {R"({"cmd":"mem_words","id":1,"addr":"0","count":-7})", 1},
    };
    for (const auto& c : words)
        EXPECT_EQ(parse_reply(transport.request(c.line)).get("words")->items.size(), c.count) << c.line;

    // 32-bit wrap-around: the third word is read at 0x00000004.
    uint8_t* ram = mem_ram();
    // Four different bytes, so both the word order and the byte order of the two reads below show.
    const uint32_t marker = 0x11223344u;
    std::memcpy(ram + 4, &marker, 4);
    // The words come from 0xFFFFFFF8, 0xFFFFFFFC, 0x00000000 and 0x00000004, which puts the marker
    // at index 3.
    const json::Value wrap =
        parse_reply(transport.request(R"({"cmd":"mem_words","id":2,"addr":"FFFFFFF8","count":4})"));
    ASSERT_EQ(wrap.get("words")->items.size(), 4u);
    EXPECT_EQ(wrap.get("addr")->text, "0xFFFFFFF8");
    EXPECT_EQ(wrap.get("words")->items[3].text, "0x11223344");
    const json::Value bytes = parse_reply(transport.request(R"({"cmd":"read_ram","id":3,"addr":"FFFFFFFE","len":10})"));
    // Starting at 0xFFFFFFFE, address 4 is byte number 6 and so begins at digit 12. Byte by byte
    // the marker appears lowest byte first.
    EXPECT_EQ(bytes.get("hex")->text.substr(12, 8), "44332211");
}

TEST(DebugMachine, ArgumentErrorsAndMissingState) {
    TestTransport transport;
    // Whole reply lines are compared, so the order of the keys and the closing newline are part of
    // what is checked. A write_ram without addr reports the address even when val is present.
    const struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {R"({"cmd":"read_ram","id":1})", "{\"id\":1,\"ok\":false,\"error\":\"missing addr\"}\n"},
        {R"({"cmd":"dump_ram","id":2,"len":4})", "{\"id\":2,\"ok\":false,\"error\":\"missing addr\"}\n"},
        {R"({"cmd":"mem_words","id":3,"count":4})", "{\"id\":3,\"ok\":false,\"error\":\"missing addr\"}\n"},
        {R"({"cmd":"write_ram","id":4,"val":1})", "{\"id\":4,\"ok\":false,\"error\":\"missing addr\"}\n"},
        {R"({"cmd":"write_ram","id":5,"addr":"80000000"})", "{\"id\":5,\"ok\":false,\"error\":\"missing val\"}\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(transport.request(c.line), c.reply) << c.line;

    // The context pointer is shared by the whole process. The current one is kept so that it can
    // be put back after the steps that use null and then a local context.
    CpuContext* saved = dbg_cpu_context();
    dbg_set_cpu_context(nullptr);
    EXPECT_EQ(transport.request(R"({"cmd":"get_registers","id":6})"),
              "{\"id\":6,\"ok\":false,\"error\":\"no cpu\"}\n");
    // Unlike get_registers, irq_state still succeeds without a context and reports the status
    // register and its flags as zero.
    const json::Value irq = parse_reply(transport.request(R"({"cmd":"irq_state","id":7})"));
    EXPECT_EQ(irq.get("cop0_sr")->text, "0x00000000");
    EXPECT_EQ(irq.get("IEc")->integer(), 0);
    EXPECT_EQ(irq.get("BEV")->integer(), 0);

    // With a context: its registers, SR bits 0, 10 and 22 as the flags.
    CpuContext context{};
    // Each register holds its own index in the low bits, so a list printed in the wrong order
    // would show: register 31 must read 0x8000001F.
    for (int i = 0; i < 32; ++i) context.gpr[i] = 0x80000000u + uint32_t(i);
    context.pc = 0x80010ABCu;
    context.hi = 0xDEADBEEFu;
    // SR becomes 0x00400400. Bit 0 stays clear while bits 10 and 22 are set, so the flags are not
    // all alike and one taken from bit 0 by mistake would be noticed.
    context.cop0[PSX_COP0_SR] = (1u << 22) | (1u << 10);
    dbg_set_cpu_context(&context);
    const json::Value regs = parse_reply(transport.request(R"({"cmd":"get_registers","id":8})"));
    ASSERT_EQ(regs.get("gpr")->items.size(), 32u);
    EXPECT_EQ(regs.get("gpr")->items[31].text, "0x8000001F");
    EXPECT_EQ(regs.get("pc")->text, "0x80010ABC");
    EXPECT_EQ(regs.get("hi")->text, "0xDEADBEEF");
    const json::Value flags = parse_reply(transport.request(R"({"cmd":"irq_state","id":9})"));
    EXPECT_EQ(flags.get("IEc")->integer(), 0);
    EXPECT_EQ(flags.get("IM2")->integer(), 1);
    EXPECT_EQ(flags.get("BEV")->integer(), 1);
    dbg_set_cpu_context(saved);

    // bios_info's reply ends with an empty line.
    const std::string bios = transport.request(R"({"cmd":"bios_info","id":10})");
    // Guards the substr below, where size() - 3 would wrap around for a shorter reply.
    ASSERT_GE(bios.size(), 3u);
    EXPECT_EQ(bios.substr(bios.size() - 3), "}\n\n");
    parse_reply(bios);
}

TEST(DebugMachine, EveryCommandAnswersOneJsonObjectForBareAndHostileArguments) {
    TestTransport transport;
    // Each set is pasted in after the id, hence the leading comma; the empty one is the bare
    // request. The fifth is not even valid JSON, with nothing after "count": and "val":, and the
    // last carries a 200-digit address. The reply must be well formed all the same.
    const std::string args[] = {
        "",
        R"(,"addr":"FFFFFFFF","len":2147483647,"count":99999999999,"val":-1)",
        R"(,"addr":-1,"len":-2147483648,"count":-5,"val":"zz")",
        R"(,"addr":"801FFFFC","len":8,"count":256,"val":"0x100")",
        R"(,"addr":"0x","len":"x","count":,"val":)",
        R"(,"addr":")" + std::string(200, 'F') + R"(","len":1e9)",
    };
    // Every request gets a new id, 101 to 178 for 13 commands with six sets each, so a reply
    // belonging to an earlier request would be caught.
    int id = 100;
    for (const char* name : kPartCommands) {
        for (const std::string& a : args) {
            ++id;
            // A hostile write lands at a harmless RAM address instead of
            // the end of the address space.
            std::string extra = a;
            // Two sets match this test: the plain FFFFFFFF address and the one of 200 F digits,
            // which contains it.
            if (std::strcmp(name, "write_ram") == 0 && extra.find("FFFFFFFF") != std::string::npos)
                extra = R"(,"addr":"80007FFF","val":-1)";
            const std::string line = std::string("{\"cmd\":\"") + name + "\",\"id\":" + std::to_string(id) + extra + "}";
            const std::string reply = transport.request(line);
            const json::Value v = parse_reply(reply);
            // Stops the test here, because the next line dereferences the result.
            ASSERT_NE(v.get("id"), nullptr) << line;
            EXPECT_EQ(v.get("id")->integer(), id) << line;
            ASSERT_NE(v.get("ok"), nullptr) << line;
            // A refusal is as good as a success for this test, as long as it carries an error
            // field.
            if (!v.get("ok")->boolean) {
                EXPECT_NE(v.get("error"), nullptr) << line;
            }
        }
    }
}

}  // namespace
