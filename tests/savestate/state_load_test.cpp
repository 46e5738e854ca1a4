// Loading: a state comes back whole, and every refusal leaves the running
// machine exactly as it was.
#include <zlib.h>

#include <sys/stat.h>

#include <fstream>

#include "core/codepage.h"
#include "core/dispatch.h"
#include "host/services/hash.h"
#include "state_fixture.h"

using namespace ssfix;
namespace fs = std::filesystem;

namespace {

// Refusal tests take a good snapshot, break one thing in it and frame it again, so a failure
// points at that one change. The usual path is split, edit the sections, join, apply. BIOS and
// entry stay those of the fixture, so a header mismatch comes from the blob itself.
class StateLoad : public MachineTest {
protected:
    // A blob edited section by section and framed again.
    struct Section {
        // Encoding 0 is a raw payload. Encoding 1 is a 4-byte uncompressed size followed by a zlib
        // stream, which is how the helpers below build it.
        uint32_t type, encoding;
        std::vector<uint8_t> payload;
    };
    // Copies the payloads out, so editing a section leaves the source blob intact and one good
    // snapshot can serve many cases.
    static std::vector<Section> split(const std::vector<uint8_t>& blob) {
        std::vector<Section> out;
        for (const SectionView& s : sections_of(blob))
            out.push_back({s.type, s.encoding,
                           std::vector<uint8_t>(blob.begin() + s.offset, blob.begin() + s.offset + s.length)});
        return out;
    }
    // The header comes from the blob, so its magic, BIOS and entry words survive an edit. The
    // count is a separate argument so that a test can make the header disagree with the sections
    // that follow it.
    static std::vector<uint8_t> join(const std::vector<uint8_t>& blob, const std::vector<Section>& secs,
                                     uint32_t count) {
        std::vector<uint8_t> out(blob.begin(), blob.begin() + kStateHeaderBytes);
        // The section count is the 32-bit word at byte 28 of the header.
        std::memcpy(&out[28], &count, 4);
        for (const Section& s : secs) {
            // The length is taken from the payload as it is now. A grown or shortened payload is
            // therefore framed consistently, and the loader has to object to its size, not to
            // broken framing.
            const SaveStateSection h{s.type, s.encoding, s.payload.size()};
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&h);
            out.insert(out.end(), p, p + sizeof h);
            out.insert(out.end(), s.payload.begin(), s.payload.end());
        }
        return out;
    }
    static std::vector<uint8_t> join(const std::vector<uint8_t>& blob, const std::vector<Section>& secs) {
        return join(blob, secs, uint32_t(secs.size()));
    }
    int apply(const std::vector<uint8_t>& blob) {
        return savestate_apply_blob(blob.data(), blob.size(), kBios, kEntry, &ctx);
    }
};

TEST_F(StateLoad, RoundTripRestoresEveryBlock) {
    const std::vector<uint8_t> saved = snapshot(ctx);
    const CpuContext saved_ctx = ctx;
    fill(9);
    timer_write(0x1F801104, 0x58);
    // Without this check the test would pass on a loader that does nothing, because the machine
    // would already equal the saved state.
    ASSERT_NE(snapshot(ctx), saved);
    ASSERT_EQ(apply(saved), 1);
    // Compares just the leading PSX_CPU_SAVE_BYTES of the context; what lies behind them is not
    // covered by this check.
    EXPECT_EQ(0, std::memcmp(&ctx, &saved_ctx, PSX_CPU_SAVE_BYTES));
    EXPECT_EQ(differing_sections(snapshot(ctx), saved), "");
}

TEST_F(StateLoad, CompressedFileRoundTrip) {
    const fs::path file = scratch_dir("load_file") / "s.pst";
    ASSERT_EQ(savestate_write_file(&ctx, kBios, kEntry, file.c_str()), 1);
    const std::vector<uint8_t> saved = snapshot(ctx);
    // Changes the machine after the file is written, so the match below has to come from the
    // file's contents.
    fill(4);
    ASSERT_EQ(boot_state(file.c_str(), kBios, kEntry, &ctx), 1);
    EXPECT_EQ(differing_sections(snapshot(ctx), saved), "");
}

// Every refusal, before or after staging: the machine is unchanged.
TEST_F(StateLoad, RefusalsLeaveTheMachineUntouched) {
    // The blob is taken from one fill and the running machine holds another. If a refused load had
    // already copied a section over, that section would differ from the second snapshot.
    fill(3);
    const std::vector<uint8_t> good = snapshot(ctx);
    fill(5);
    const std::vector<uint8_t> before = snapshot(ctx);
    ASSERT_NE(good, before);

    // The index counts 32-bit words, so index 2, the BIOS word, lands at byte 8 and index 4 at
    // byte 16.
    auto with_word = [&](int index, uint32_t value) {
        std::vector<uint8_t> b = good;
        std::memcpy(&b[4 * index], &value, 4);
        return b;
    };
    // join writes the reduced count, so the blob is well framed and what remains to refuse is the
    // absent type.
    auto without = [&](uint32_t type) {
        std::vector<Section> secs = split(good);
        for (auto it = secs.begin(); it != secs.end(); ++it)
            if (it->type == type) {
                secs.erase(it);
                break;
            }
        return join(good, secs);
    };
    auto edit = [&](uint32_t type, auto fn) {
        std::vector<Section> secs = split(good);
        for (Section& s : secs)
            if (s.type == type) fn(s);
        return join(good, secs);
    };
    // The size prefix is whatever the caller claims, while the stream holds the whole payload.
    // Claiming 1000 for the scratchpad block thus gives a valid stream whose real length
    // contradicts its prefix.
    auto deflate = [](Section& s, uint32_t claimed) {
        // compressBound is an upper limit used to size the buffer. compress2 then overwrites n
        // with the true length, so the final resize has to come after it or the section would end
        // in unused bytes.
        uLongf n = compressBound(uLong(s.payload.size()));
        std::vector<uint8_t> z(4 + n);
        compress2(z.data() + 4, &n, s.payload.data(), uLong(s.payload.size()), 1);
        std::memcpy(z.data(), &claimed, 4);
        z.resize(4 + n);
        s.payload = z;
        s.encoding = 1;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> blob;
    };
    std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
    // This list holds the full set of sections; the 15 is given to join as the count, so the last
    // section is present in the bytes but not announced by the header.
    std::vector<Section> fifteen = split(good);
    const std::vector<Case> cases = {
        {"wrong magic", with_word(0, 0x12345678)},
        {"wrong version", with_word(1, 4)},
        {"another BIOS", with_word(2, kBios + 1)},
        {"another game", with_word(3, kEntry + 4)},
        {"other generated code", with_word(4, savestate_codegen_hash() ^ 1)},
        {"35 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 35)},
        {"truncated", truncated},
        {"missing CPU", without(1)},
        {"missing MDEC", without(15)},
        {"count 15 leaves the bitmap out", join(good, fifteen, 15)},
        {"bad inflate", edit(2, [](Section& s) {
             // Raw RAM bytes are relabelled as compressed and cut to 64, so the size prefix and
             // the stream are both read from plain memory contents.
             s.encoding = 1;
             s.payload.resize(64);
         })},
        {"inflated size differs", edit(3, [&](Section& s) { deflate(s, 1000); })},
        {"unknown encoding", edit(5, [](Section& s) { s.encoding = 2; })},
        {"RAM one byte short", edit(2, [](Section& s) { s.payload.pop_back(); })},
        {"MDEC refuses its block (after staging)", edit(15, [](Section& s) { s.payload[0] ^= 0xFF; })},
        {"GPU refuses its block", edit(7, [](Section& s) { s.payload.push_back(0); })},
        {"a clock at the top of its range", edit(6, [](Section& s) {
             // With each byte at 0xFF, a 64-bit count read from this block lies in the upper half
             // of its range.
             std::fill(s.payload.begin(), s.payload.end(), 0xFF);
         })},
        {"no page written (after staging)", edit(14, [](Section& s) {
             // A clear bit means an unwritten page, so this bitmap denies even the page holding
             // the resume pc.
             std::fill(s.payload.begin(), s.payload.end(), 0);
         })},
    };
    // The cases share one machine that is not reset between them. After a case that does change
    // it, later cases report a change too, so the first failure is the one to look into.
    for (const Case& c : cases) {
        EXPECT_EQ(apply(c.blob), 0) << c.name;
        EXPECT_EQ(differing_sections(snapshot(ctx), before), "") << c.name << ": the machine changed";
    }
}

// Hostile files: nothing is inflated beyond what the device can take back,
// a type comes once, and every refusal says why.
TEST_F(StateLoad, EveryRefusalSaysWhy) {
    const std::vector<uint8_t> good = snapshot(ctx);
    // Builds an honest section, with a prefix that matches the stream. Zeros compress so well that
    // a small blob can announce 64 MiB, which is what the GPU case needs.
    auto compressed = [](uint32_t type, size_t raw_bytes) {
        const std::vector<uint8_t> zeros(raw_bytes, 0);
        uLongf n = compressBound(uLong(raw_bytes));
        Section s{type, 1, std::vector<uint8_t>(4 + n)};
        compress2(s.payload.data() + 4, &n, zeros.data(), uLong(raw_bytes), 1);
        const uint32_t raw = uint32_t(raw_bytes);
        std::memcpy(s.payload.data(), &raw, 4);
        s.payload.resize(4 + n);
        return s;
    };
    // Hands over the whole list, not one section, so a case can also duplicate or remove sections.
    auto edit = [&](auto fn) {
        std::vector<Section> secs = split(good);
        fn(secs);
        return join(good, secs);
    };
    // Returns a reference into the list, so assigning to it edits the section in place. A type
    // that is absent yields the first section.
    auto of = [](std::vector<Section>& secs, uint32_t type) -> Section& {
        for (Section& s : secs)
            if (s.type == type) return s;
        return secs.front();
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> blob;
        const char* reason;
    };
    // Reasons are matched as substrings, so those about size stop before the device's own limit.
    // Numbers the case controls are spelled out: 64 << 20 is 67108864 and 17 << 20 is 17825792.
    // Cutting the blob in half ends inside RAM, while the 40-byte cut ends inside the first
    // section header.
    const std::vector<Case> cases = {
        {"a 64 MiB GPU block", edit([&](auto& secs) { of(secs, 7) = compressed(7, 64u << 20); }),
         "section 7 (GPU) inflates to 67108864 bytes, more than the "},
        {"a second GPU block", edit([&](auto& secs) { secs.insert(secs.begin() + 7, of(secs, 7)); }),
         "section 7 (GPU) appears twice"},
        {"a raw MDEC block beyond what the decoder holds",
         edit([&](auto& secs) { of(secs, 15).payload.resize(17u << 20); }),
         "section 15 (MDEC): 17825792 bytes, more than the "},
        {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2), "truncated: section 2 (RAM)"},
        {"cut inside a section header", std::vector<uint8_t>(good.begin(), good.begin() + 40),
         "truncated: section 1 of 16"},
        {"damaged stream", edit([&](auto& secs) {
             // The prefix stays correct at 1024 and the last two bytes go, which cuts into the
             // checksum that closes a zlib stream. The damage is therefore in the stream, not in
             // the claimed size.
             Section& s = of(secs, 3);
             s = compressed(3, 1024);
             s.payload.resize(s.payload.size() - 2);
         }),
         "section 3 (scratchpad): compressed data is damaged"},
        {"unknown encoding", edit([&](auto& secs) { of(secs, 5).encoding = 2; }),
         "section 5 (root counters) has an unknown encoding 2"},
        {"RAM one byte short", edit([&](auto& secs) { of(secs, 2).payload.pop_back(); }),
         "section 2 (RAM): 2097151 bytes is not a size it takes"},
        {"missing CPU and MDEC", edit([&](auto& secs) {
             // Two required types go at once, to show that the reason lists both and does not stop
             // at the first.
             secs.erase(std::remove_if(secs.begin(), secs.end(),
                                       [](const Section& s) { return s.type == 1 || s.type == 15; }),
                        secs.end());
         }),
         "missing sections 1 (CPU), 15 (MDEC)"},
        {"MDEC refuses its block", edit([&](auto& secs) { of(secs, 15).payload[0] ^= 0xFF; }),
         "section 15 (MDEC): the device refused its block"},
        {"a clock in the upper half of its range", edit([&](auto& secs) { of(secs, 6).payload[7] = 0x80; }),
         "section 6 (clock): a cycle count in the upper half of the clock's range"},
        {"a clock at the first count of the upper half", edit([&](auto& secs) {
             // 1 << 63 is the lowest refused value. The case before it sets just byte 7, the top
             // byte of the little-endian count, and keeps the other bytes of the snapshot.
             const uint64_t half = 1ull << 63;
             std::memcpy(of(secs, 6).payload.data(), &half, 8);
         }),
         "section 6 (clock): a cycle count in the upper half of the clock's range"},
        // The machine has no compiled code: on a page the bitmap marks
        // unwritten, nothing can run at the resume pc.
        {"the resume pc's page marked unwritten", edit([&](auto& secs) {
             std::vector<uint8_t>& bits = of(secs, 14).payload;
             // One bit stands for a 4 KiB page. 0x10040 >> 12 is page 16, which is byte 2, bit 0,
             // so the mask clears that bit and leaves the other pages as they were.
             bits[(0x10040 >> 12) / 8] &= uint8_t(~(1u << ((0x10040 >> 12) % 8)));
         }),
         "section 14 (code-page bitmap): it marks page 16 of resume pc=0x80010040 unwritten, and no compiled code "
         "starts there"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        const int loaded = apply(c.blob);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(loaded, 0) << c.name;
        // A state taken by mistake is not left to the next case (a clock at
        // the top of its range steps nothing again).
        if (loaded) SetUp();
        EXPECT_NE(std::string(savestate_load_error()).find(c.reason), std::string::npos)
            << c.name << ": " << savestate_load_error();
    }
    // A type the machine does not have is stepped over, not inflated, however
    // much it claims.
    std::vector<Section> secs = split(good);
    secs.push_back(compressed(999, 1024));
    // Overwrites the size prefix with 0xFFFFFFFF, a claim of almost 4 GiB. The load can succeed
    // because an unknown type's prefix is not acted on.
    std::memset(secs.back().payload.data(), 0xFF, 4);
    testing::internal::CaptureStderr();
    EXPECT_EQ(apply(join(good, secs)), 1);
    testing::internal::GetCapturedStderr();
    // The cases above left a reason behind, so an empty string here shows that a successful load
    // clears it.
    EXPECT_STREQ(savestate_load_error(), "");
}

// A compiled game function at the resume pc runs only while the loaded RAM
// holds the bytes it was compiled from: the check judges the state's RAM,
// not what was verified of the running machine's.
int g_game_runs = 0;
void game_body(CpuContext* c) {
    ++g_game_runs;
    c->pc = 0;
}

TEST_F(StateLoad, AGameRowIsJudgedByTheRamTheStateHolds) {
    const uint32_t text[4] = {0x24000001u, 0x03E00008u, 0, 0};  // the fixture's word at its resume pc first
    // The image is a 2048-byte header followed by the code, so the first code word sits at file
    // offset 2048.
    std::vector<uint8_t> exe(2048 + sizeof text, 0);
    std::memcpy(exe.data(), "PS-X EXE", 8);
    std::memcpy(exe.data() + 2048, text, sizeof text);
    // Static, because tables stores the addresses of region and row, and tables is itself static
    // and outlives this function's locals.
    static const CodeRegion region{0x80010040u, sizeof text};
    static const GameDispatchEntry row{0x80010040u, 0, 0, 1, game_body};
    static PsxGeneratedTables tables{};
    tables.game_dispatch = &row;
    tables.game_dispatch_count = 1;
    tables.code_regions = &region;
    tables.code_region_count = 1;
    // Text bounds are written without the 0x80000000 segment that the row and region addresses
    // carry. The range is 0x10040 up to 0x10050, sixteen bytes.
    tables.game_text_start = 0x10040u;
    tables.game_text_end = 0x10040u + sizeof text;
    // Checksum and size cover the whole image, header included, and are taken after its last edit
    // so that they describe the file written below.
    tables.game_exe_crc32 = hash_crc32(exe.data(), exe.size());
    tables.game_exe_size = uint32_t(exe.size());
    dispatch_install_tables(&tables);
    const fs::path file = scratch_dir("game_row") / "game.exe";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(exe.data()), std::streamsize(exe.size()));
    // RAM must hold the same words as the image, or the verification of the running machine below
    // would fail.
    std::memcpy(mem_ram() + 0x10040, text, sizeof text);
    testing::internal::CaptureStdout();
    mem_arm_text_guard(file.c_str(), 0x80010040u, nullptr);
    testing::internal::GetCapturedStdout();
    // Both preconditions are asserted so that the refusal further down cannot be put down to a
    // guard that was not armed or a row that did not match to begin with.
    ASSERT_EQ(mem_text_image_armed(), 1);
    ASSERT_EQ(dispatch_game_verify(0x80010040u), 1);  // the running machine's RAM, verified

    const std::vector<uint8_t> good = snapshot(ctx);
    std::vector<Section> secs = split(good);
    for (Section& s : secs) {
        if (s.type != 2) continue;
        // RAM is edited by plain offset, which works on a raw payload only; in a compressed one,
        // byte 0x10040 would not be that address.
        ASSERT_EQ(s.encoding, 0u);
        const uint32_t reserved = 0xFC000000u;
        std::memcpy(s.payload.data() + 0x10040, &reserved, 4);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(apply(join(good, secs)), 0);
    EXPECT_EQ(std::string(savestate_load_error()),
              "section 2 (RAM): the interpreter cannot run the word 0xFC000000 at 0x80010040, the first it meets at "
              "resume pc=0x80010040");
    // The state as compiled loads, and its row runs.
    EXPECT_EQ(apply(good), 1) << savestate_load_error();
    testing::internal::GetCapturedStderr();
    // Zeroed right before the run, so the count of 1 belongs to this dispatch and shows that the
    // compiled body served the address.
    g_game_runs = 0;
    dispatch_run(&ctx, ctx.pc, 0);
    EXPECT_EQ(g_game_runs, 1);
    dispatch_install_tables(nullptr);
    mem_text_image_reset();
}

// A kernel row at the resume pc serves only while the kernel's RAM copy in
// the loaded state matches the BIOS ROM: a state whose kernel code changed
// on a page nothing interprets is refused with that reason.
void kernel_body(CpuContext* c) { c->pc = 0; }

TEST_F(StateLoad, AKernelRowIsJudgedByTheKernelRamTheStateHolds) {
    static const BiosDispatchEntry rows[] = {{0x540u, 0, kernel_body}};
    static const KernelLabel labels[] = {{0x540u, 0x540u, 0x560u}};
    ASSERT_EQ(ssfix::install_rom_rows(rows, 1, labels, 1), 1);
    // Fills the ROM's kernel image with a varying pattern. ROM offset 0x1E4D4 corresponds to RAM
    // 0x500, so the row at 0x540 has its ROM bytes at 0x1E514.
    for (uint32_t i = 0; i < 0x4BA0 - 0x500; ++i) g_mem.rom[0x1E4D4 + i] = uint8_t(i * 5 + 1);
    std::memcpy(g_mem.ram + 0x500, g_mem.rom + 0x1E4D4, 0x4BA0 - 0x500);
    // Set before the snapshot, so the state itself resumes at the kernel row.
    ctx.pc = 0x80000540u;
    const std::vector<uint8_t> good = snapshot(ctx);
    std::vector<Section> secs = split(good);
    for (Section& s : secs) {
        // Page 0 covers 0x0000 to 0x0FFF and so includes 0x540. With its bit clear, the compiled
        // row is all that can serve the resume pc.
        if (s.type == 14) s.payload[0] &= uint8_t(~1u);  // page 0 unwritten: nothing interprets it
        if (s.type == 2) {
            ASSERT_EQ(s.encoding, 0u);
        }
    }
    // With the kernel copy as the ROM holds it, the state loads.
    testing::internal::CaptureStderr();
    EXPECT_EQ(apply(join(good, secs)), 1) << savestate_load_error();
    // Changes a byte at 0x544, one word past the entry. The word at the resume pc still matches,
    // so comparing that word alone would miss the change.
    for (Section& s : secs)
        if (s.type == 2) s.payload[0x544] ^= 0xFF;
    EXPECT_EQ(apply(join(good, secs)), 0);
    EXPECT_EQ(std::string(savestate_load_error()),
              "section 2 (RAM): the kernel code at resume pc=0x80000540 no longer matches the BIOS ROM, and nothing "
              "else runs there");
    testing::internal::GetCapturedStderr();
    dispatch_install_tables(nullptr);
}

// What is in the slot's place decides the reason: a folder, a pipe or a
// device is not "missing".
TEST_F(StateLoad, BootStateNamesWhatIsInThePlace) {
    const fs::path dir = scratch_dir("boot_state_kinds");
    // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test.
    // Its kind has to be found out without waiting on it.
    ASSERT_EQ(::mkfifo((dir / "fifo.pst").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        const char* line;
        const char* reason;
    };
    const Case cases[] = {
        {dir / "none.pst", "boot_state: reject — missing ", "missing"},
        {dir, "a directory", "not a regular file: a directory"},
        {dir / "fifo.pst", "a pipe", "not a regular file: a pipe"},
        {"/dev/null", "a character device", "not a regular file: a character device"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(boot_state(c.path.c_str(), kBios, kEntry, &ctx), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_NE(std::string(savestate_load_error()).find(c.reason), std::string::npos) << savestate_load_error();
    }
}

TEST_F(StateLoad, HeaderReasonsListEveryMismatchInOrder) {
    std::vector<uint8_t> b = snapshot(ctx);
    // The version word between these two is left correct, so the expected list skips it and keeps
    // header order.
    const uint32_t magic = 0xDEADBEEF, bios = 7;
    std::memcpy(&b[0], &magic, 4);
    std::memcpy(&b[8], &bios, 4);
    char reasons[256];
    EXPECT_EQ(savestate_check_header(b.data(), b.size(), kBios, kEntry, reasons, sizeof reasons), 0);
    EXPECT_STREQ(reasons, "magic=DEADBEEF(want 50535842),bios=00000007(want 1234ABCD)");
    // The buffer still has the wrong magic and BIOS, yet just the length is reported: it is judged
    // before the words are compared.
    EXPECT_EQ(savestate_check_header(b.data(), 35, kBios, kEntry, reasons, sizeof reasons), 0);
    EXPECT_STREQ(reasons, "missing_or_truncated");
    // A small buffer keeps what fits and stays terminated.
    char small[20];
    // The full text is longer than 20 bytes, so 19 characters and the terminator remain, and the
    // verdict is still a refusal.
    EXPECT_EQ(savestate_check_header(b.data(), b.size(), kBios, kEntry, small, sizeof small), 0);
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
}

TEST_F(StateLoad, OptionalAndUnknownSections) {
    const std::vector<uint8_t> good = snapshot(ctx);
    std::vector<Section> secs = split(good);
    // No instruction-cache tags; unknown types 0, 17 and 999; an 8-byte
    // interrupt block (accumulator 0).
    secs.erase(std::remove_if(secs.begin(), secs.end(), [](const Section& s) { return s.type == 16; }), secs.end());
    for (uint32_t t : {0u, 17u, 999u}) secs.push_back({t, 0, std::vector<uint8_t>(5, 1)});
    for (Section& s : secs)
        if (s.type == 4) s.payload.resize(8);
    // A nonzero value in the running machine, set after the snapshot, tells a loader that resets
    // the accumulator from one that leaves the old value standing.
    irq_set_vblank_accum(1234);
    ASSERT_EQ(apply(join(good, secs)), 1);
    EXPECT_EQ(irq_vblank_accum(), 0u);
}

TEST_F(StateLoad, BootStateRefusesMissingAndShortFiles) {
    const fs::path dir = scratch_dir("boot_state");
    const std::vector<uint8_t> before = snapshot(ctx);
    EXPECT_EQ(boot_state((dir / "none.pst").c_str(), kBios, kEntry, &ctx), 0);
    EXPECT_EQ(boot_state(nullptr, kBios, kEntry, &ctx), 0);
    // The first 35 bytes of a real state, so the header's opening words are valid and the size is
    // what gets refused.
    std::ofstream(dir / "short.pst", std::ios::binary).write(reinterpret_cast<const char*>(before.data()), 35);
    testing::internal::CaptureStderr();
    EXPECT_EQ(boot_state((dir / "short.pst").c_str(), kBios, kEntry, &ctx), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("boot_state: reject — bad size 35 for"), std::string::npos);
    EXPECT_EQ(boot_state(dir.c_str(), kBios, kEntry, &ctx), 0);  // a folder
    EXPECT_EQ(differing_sections(snapshot(ctx), before), "");
}

}  // namespace
