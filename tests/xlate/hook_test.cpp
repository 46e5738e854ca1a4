// The guest-call hook: which registers it recognises, the copy it writes
// below the stack pointer, and the capture table.
#include "host/services/diag.h"
#include "psx_runtime.h"
#include "xlate/services/xlate_hooks.h"
#include "xlate_fixture.h"

namespace {

constexpr uint32_t kSp = 0x801FFF00;
constexpr uint32_t kCopy = (kSp - 0x900) & ~7u;

class XlateHook : public XlateTest {
protected:
    // Runs the hook once with a0..a3 and sp; returns the registers after it.
    std::vector<uint32_t> call(std::vector<uint32_t> args, uint32_t sp = kSp, uint32_t pc = 0x80011000) {
        CpuContext ctx{};
        for (size_t i = 0; i < args.size(); ++i) ctx.gpr[4 + i] = args[i];
        ctx.gpr[29] = sp;
        ctx.gpr[31] = 0x80012345;
        xlate_guest_call(&ctx, pc);
        return {ctx.gpr[4], ctx.gpr[5], ctx.gpr[6], ctx.gpr[7]};
    }
    // A source text with a 00 before it (so it starts a text).
    static void text(uint32_t address, const std::string& hex) {
        poke(address - 1, {0});
        poke(address, hx(hex));
    }
};

TEST_F(XlateHook, RewriteTerminatorsAndControlPairs) {
    table("a.toml", R"(
[[entry]]
src_hex = "82a082a2"
en = "Hi"
[[entry]]
src_hex = "82a482a6"
en = "A\nB\r"
[[entry]]
src_hex = "82a882aa"
en = "A\nB"
term = "ffff"
[[entry]]
src_hex = "82ac82ae"
en = "A\nB"
term = "none"
)");
    load("en");
    struct Case {
        const char* source;  // bytes at the address, terminator included
        const char* copy;    // expected at the copy, terminator included
    } cases[] = {
        {"82a082a2 00", "8267 8289 00"},
        {"82a082a2 ffff", "8267 8289 ffff"},            // "nul" follows the source
        {"82a482a6 00", "8260 8261 10fc 00"},            // line feed dropped before 00
        {"82a482a6 ffff", "8260 feff 8261 10fc ffff"},   // and FE FF before FF FF
        {"82a882aa 00", "8260 feff 8261 ffff"},          // "ffff" always ends in FF FF
        {"82ac82ae ffff", "8260 8261 00"},               // "none" acts as 00 here
    };
    uint32_t at = 0x80010001;
    for (const Case& c : cases) {
        text(at, c.source);
        std::memset(ram() + (kCopy & 0x1FFFFF), 0xEE, 64);
        for (uint32_t& r : xlate_state().recent) r = 0;
        const uint64_t hits = xlate_state().hits.load();
        const std::vector<uint32_t> regs = call({at});
        EXPECT_EQ(regs[0], kCopy) << c.source;
        EXPECT_EQ(xlate_state().hits.load(), hits + 1);
        const std::vector<uint8_t> want = hx(c.copy);
        EXPECT_EQ(peek(kCopy, want.size()), want) << c.source;
        EXPECT_EQ(peek(at, 4), hx(std::string(c.source).substr(0, 8))) << "the source stays";
        at += 0x100;
    }
}

TEST_F(XlateHook, RecognitionTable) {
    table("a.toml", "[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"Hi\"\n"
                    "[[entry]]\nsrc_hex = \"82a082a407\"\nen = \"Bell\"\n"
                    "[[entry]]\nsrc_hex = \"82a00a82a610\"\nen = \"Lf\"\n"
                    "[[entry]]\nsrc_hex = \"82a482a6\"\nen = \"Hey\"\n");
    load("en");
    text(0x80010001, "82a082a2 00");
    text(0x80010101, "82a082a407 00");
    text(0x80010201, "82a082a407 ffff");
    text(0x80010301, "82a00a82a610 00");
    text(0x80010401, "82a482a6 00");
    struct Case {
        uint32_t address, sp;
        bool rewritten;
    } cases[] = {
        {0x80010001, kSp, true},
        {0xA0010001, kSp, true},         // uncached mirror of the same text
        {0x00010001, kSp, true},
        {0x80010002, kSp, false},         // A0 is not a text byte
        {0x1F800000, kSp, false},         // outside the window
        {0x80010001, 0x80000FFF, false},  // sp below the limit
        {0x80010001, 0x80001000, true},   // the limit itself
        {0x80010001, 0x80800900, false},  // the copy would start outside the window
        {0x80010001, 0x808008F8, true},   // 4 bytes and 00 just fit below 0x80800000
        {0x80010401, 0x808008F8, false},  // 6 bytes do not
        {0x80010101, kSp, false},         // a bell code in a 00-ended text
        {0x80010201, kSp, true},          // is fine before FF FF
        {0x80010301, kSp, true},          // 0A and 10 are fine anywhere
    };
    for (const Case& c : cases) {
        for (uint32_t& r : xlate_state().recent) r = 0;
        const std::vector<uint32_t> regs = call({c.address}, c.sp);
        EXPECT_EQ(regs[0] != c.address, c.rewritten) << std::hex << c.address << " sp " << c.sp;
        if (c.rewritten) {
            EXPECT_EQ(regs[0], (c.sp - 0x900) & ~7u);
        }
    }
    // The switch lets the bell through.
    xlate_state().allow_nul = 1;
    for (uint32_t& r : xlate_state().recent) r = 0;
    EXPECT_EQ(call({0x80010101})[0], kCopy);
}

TEST_F(XlateHook, CopyOfExactly512BytesFitsAndOneMoreCharacterDoesNot) {
    const std::string fits(256, 'a'), too_long(257, 'a');
    table("a.toml", "[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"" + fits + "\"\n[[entry]]\nsrc_hex = \"82a482a6\"\nen = \"" +
                        too_long + "\"\n");
    load("en");
    text(0x80010001, "82a082a2 00");
    text(0x80010101, "82a482a6 00");
    EXPECT_EQ(call({0x80010001})[0], kCopy);
    EXPECT_EQ(peek(kCopy + 510, 3), hx("8281 00"));
    for (uint32_t& r : xlate_state().recent) r = 0;
    EXPECT_EQ(call({0x80010101})[0], 0x80010101u);
}

TEST_F(XlateHook, RecentCopiesAreLeftAloneAndRegistersGoInOrder) {
    table("a.toml", "[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"Hi\"\n");
    load("en");
    xlate_state().capture.store(1);
    text(0x80010001, "82a082a2 00");
    // The same text in a0 and a2: counted twice, both pointed at the copy.
    const std::vector<uint32_t> regs = call({0x80010001, 0, 0x80010001, 0});
    EXPECT_EQ(regs[0], kCopy);
    EXPECT_EQ(regs[2], kCopy);
    const std::vector<uint8_t> b = hx("82a082a2");
    const uint64_t key = xlate_key_hash(b.data(), b.size());
    ASSERT_EQ(xlate_state().captures.count(key), 1u);
    EXPECT_EQ(xlate_state().captures.at(key).count, 2u);

    // Texts inside a recent copy (up to 515 bytes past its start) are
    // neither captured nor translated again; one byte further they are.
    text(kCopy + 515 - 0, "82a082a2 00");
    EXPECT_EQ(call({kCopy, kCopy + 515})[1], kCopy + 515);
    EXPECT_EQ(xlate_state().captures.at(key).count, 2u);
    text(kCopy + 516, "82a082a2 00");
    const std::vector<uint32_t> again = call({kCopy + 516}, kSp - 0x400);
    EXPECT_EQ(again[0], (kSp - 0x400 - 0x900) & ~7u);
    EXPECT_EQ(xlate_state().captures.at(key).count, 3u);
}

// The ring keeps the last 32 copies: one rewrite more and the oldest copy
// is a plain text again, while an address between or beside the copies never
// was part of one. With only the capture switch on, the hook shows what it
// looks at without adding to the ring.
TEST_F(XlateHook, RingForgetsTheOldestCopy) {
    table("a.toml", "[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"Hi\"\n");
    load("en");
    XlateState& s = xlate_state();
    text(0x80010001, "82a082a2 00");
    // Copies 0x1000 apart, the first the highest.
    auto sp_of = [](int i) { return kSp - 0x1000u * uint32_t(i); };
    auto copy_of = [&](int i) { return (sp_of(i) - 0x900) & ~7u; };
    for (int i = 0; i < 32; ++i) ASSERT_EQ(call({0x80010001}, sp_of(i))[0], copy_of(i));
    const std::vector<uint8_t> b = hx("82a082a2");
    const uint64_t key = xlate_key_hash(b.data(), b.size());
    s.apply.store(0);
    s.capture.store(1);
    const uint32_t oldest = copy_of(0), second = copy_of(1), lowest = copy_of(31);
    struct Case {
        uint32_t address;
        bool in_ring;
    } cases[] = {
        {oldest, true},        {oldest + 515, true}, {oldest + 516, false}, {second + 515, true},
        {second + 516, false},  // between two copies
        {lowest - 8, false},   {lowest, true},
    };
    auto sightings = [&] { return s.captures.count(key) ? s.captures.at(key).count : 0; };
    for (const Case& c : cases) {
        text(c.address, "82a082a2 00");
        const uint64_t seen = sightings();
        call({c.address}, 0x80100000);
        EXPECT_EQ(sightings() == seen, c.in_ring) << std::hex << c.address;
    }
    s.capture.store(0);
    s.apply.store(1);
    // The 33rd rewrite takes the oldest copy's slot.
    ASSERT_EQ(call({0x80010001}, 0x80100000)[0], (0x80100000u - 0x900) & ~7u);
    text(oldest, "82a082a2 00");
    text(second, "82a082a2 00");
    EXPECT_EQ(call({second}, 0x80180000)[0], second);
    EXPECT_EQ(call({oldest}, 0x80180000)[0], (0x80180000u - 0x900) & ~7u);
}

// Only values in the window are looked at; a value outside it whose low bits
// name RAM holding a text is left alone. Its mirrors are the same text.
TEST_F(XlateHook, WindowEdges) {
    table("a.toml", "[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"Hi\"\n"
                    "[[entry]]\nsrc_hex = \"616263\"\nen = \"Abc\"\n");
    load("en");
    poke(0x80000000, hx("82a082a2 00"));
    poke(0x807FFFFD, hx("616263"));  // ended by the window's end
    poke(0x807FFFFC, hx("00"));
    struct Case {
        uint32_t address;
        bool rewritten;
    } cases[] = {
        {0x80000000, true},  {0x00600000, true},  {0xA0200000, true},  {0x00800000, false},
        {0x80800000, false}, {0x1F800000, false}, {0x1FE00000, false}, {0x807FFFFD, true},
        {0x20000000, true},  // the top three bits do not count
        {0x007FFFFD, true},  {0x807FFFFE, false},  // "bc": two letters are no text
    };
    for (const Case& c : cases) {
        for (uint32_t& r : xlate_state().recent) r = 0;
        EXPECT_EQ(call({0, 0, 0, c.address})[3] != c.address, c.rewritten) << std::hex << c.address;
    }
}

TEST_F(XlateHook, CaptureRecordsWhatItSees) {
    XlateState& s = xlate_state();
    s.capture.store(1);
    host_frame_count = 0x100000007ull;
    // Start-of-text rules and the plausibility filter.
    poke(0x80010000, hx("00 82a082a2 00"));           // after 00: a start
    poke(0x80010100, hx("ffff 8351835b ffff"));       // after FF FF: a start
    poke(0x80010200, hx("41 82a482a6 00"));           // after a letter: not a start
    poke(0x80010300, hx("00 616263646566 00"));       // no kana: not plausible
    poke(0x00000000, hx("82a882aa 00"));              // the window's first byte: a start
    call({0x80010001, 0x80010102, 0x80010201, 0x80010301}, kSp, 0x80011000);
    call({0x00000000}, kSp, 0x80011100);
    ASSERT_EQ(s.captures.size(), 3u);
    const std::vector<uint8_t> b = hx("8351835b");
    const XlateCapture& c = s.captures.at(xlate_key_hash(b.data(), b.size()));
    EXPECT_EQ(c.length, 4u);
    EXPECT_EQ(c.stored, 4u);
    EXPECT_EQ(std::vector<uint8_t>(c.bytes, c.bytes + 4), b);
    EXPECT_EQ(c.address, 0x80010102u);
    EXPECT_EQ(c.pc, 0x80011000u);
    EXPECT_EQ(c.ra, 0x80012345u);
    EXPECT_EQ(c.frame, 7u);
    EXPECT_EQ(c.term, XLATE_TERM_FFFF);
    EXPECT_EQ(c.count, 1u);
    EXPECT_FALSE(c.translated);
    host_frame_count = 0;
}

TEST_F(XlateHook, CaptureTableHoldsAtMost60000Texts) {
    XlateState& s = xlate_state();
    const uint8_t b[4] = {0x82, 0xA0, 0x82, 0xA2};
    std::lock_guard<std::mutex> lock(s.mutex);
    for (uint64_t k = 1; k <= kXlateCaptureMax; ++k) xlate_capture_string(k, b, 4, 0x80010000, 0, 0, 1);
    xlate_capture_string(kXlateCaptureMax + 1, b, 4, 0x80010000, 0, 0, 1);
    EXPECT_EQ(s.captures.size(), kXlateCaptureMax);
    EXPECT_EQ(s.captures.count(kXlateCaptureMax + 1), 0u);
    xlate_capture_string(5, b, 4, 0x80020000, 0x1234, 0x5678, 1);
    EXPECT_EQ(s.captures.at(5).count, 2u);
    EXPECT_EQ(s.captures.at(5).address, 0x80020000u);
    // Long texts keep their first 96 bytes and their full length.
    std::vector<uint8_t> longer(300, 0x41);
    s.captures.clear();
    xlate_capture_string(9, longer.data(), 300, 0x80010000, 0, 0, 1);
    EXPECT_EQ(s.captures.at(9).stored, 96u);
    EXPECT_EQ(s.captures.at(9).length, 300u);
}

TEST_F(XlateHook, NoApplyLanguageCapturesButRewritesNothing) {
    table("a.toml", "[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"Hi\"\n");
    load("jp");
    XlateState& s = xlate_state();
    text(0x80010001, "82a082a2 00");
    const uint64_t calls = s.calls.load();
    call({0x80010001});
    EXPECT_EQ(s.calls.load(), calls);  // both switches off: returns at once
    s.capture.store(1);
    EXPECT_EQ(call({0x80010001})[0], 0x80010001u);
    EXPECT_EQ(s.calls.load(), calls + 1);
    ASSERT_EQ(s.captures.size(), 1u);
    EXPECT_TRUE(s.captures.begin()->second.translated);
}

// Without capture the hook looks only at texts that begin as a source of
// the table does (its first two bytes); every source must still be found,
// and the test follows the table through a reload.
TEST_F(XlateHook, OnlyTextsBeginningLikeASourceAreLookedUp) {
    table("a.toml", "[[entry]]\nsrc_hex = \"414243\"\nen = \"Abc\"\n"
                    "[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"Hi\"\n");
    load("en");
    struct Case {
        const char* source;  // bytes at the address, terminator included
        bool rewritten;
    } first[] = {
        {"414243 00", true},
        {"414243 ffff", true},
        {"41424344 00", false},     // begins like it, longer
        {"82a082a2 00", true},
        {"82a082a4 00", false},     // the same first two bytes, another text
        {"82a182a2 00", false},     // another second byte
        {"81418142 00", false},     // not in this table
    };
    auto run = [&](const Case& c) {
        const uint32_t at = 0x80010001;
        std::memset(ram() + (at & 0x1FFFFF) - 1, 0, 16);
        text(at, c.source);
        for (uint32_t& r : xlate_state().recent) r = 0;
        EXPECT_EQ(call({0x1F801070, at})[1], c.rewritten ? kCopy : at) << c.source;
    };
    for (const Case& c : first) run(c);

    // A source text that ends with the window.
    poke(0x807FFFFC, hx("00414243"));
    EXPECT_EQ(call({0x807FFFFD})[0], kCopy);

    table("a.toml", "[[entry]]\nsrc_hex = \"81418142\"\nen = \"Yes\"\n");
    load("en");
    const Case second[] = {{"81418142 00", true}, {"414243 00", false}, {"82a082a2 00", false}};
    for (const Case& c : second) run(c);
}

// Installed by start-up: the dispatcher's service call reaches the hook.
TEST_F(XlateHook, InitInstallsTheHooks) {
    table("a.toml", "[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"Hi\"\n");
    xlate_init(root_.c_str(), "en");
    text(0x80010001, "82a082a2 00");
    CpuContext ctx{};
    ctx.gpr[4] = 0x80010001;
    ctx.gpr[29] = kSp;
    xlate_on_guest_call(&ctx, 0x80011000);
    EXPECT_EQ(ctx.gpr[4], kCopy);
}

}  // namespace

namespace {

// PSX_XLATE_CAPTURE at start-up: "1" sets the capture switch, "0" clears
// it, anything else leaves it as it was.
TEST_F(XlateHook, CaptureSwitchFromTheEnvironment) {
    XlateState& s = xlate_state();
    struct Case {
        const char* value;
        uint8_t before, after;
    } cases[] = {{"1", 0, 1}, {"0", 1, 0}, {"yes", 1, 1}, {"yes", 0, 0}, {"", 1, 1}};
    for (const Case& c : cases) {
        s.capture.store(c.before);
        setenv("PSX_XLATE_CAPTURE", c.value, 1);
        xlate_init(root_.c_str(), "en");
        EXPECT_EQ(s.capture.load(), c.after) << "'" << c.value << "' from " << int(c.before);
    }
    unsetenv("PSX_XLATE_CAPTURE");
}

}  // namespace
