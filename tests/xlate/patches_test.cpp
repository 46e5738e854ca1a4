// Fixed patches: glyph labels, in-place messages and separators in guest RAM
// (each only over its expected source bytes, once), and VRAM patches after
// a CPU-to-VRAM upload through the GPU port.
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/vram.h"
#include "psx_runtime.h"
#include "xlate/services/xlate_vram_hooks.h"
#include "xlate_fixture.h"

namespace {

class XlatePatch : public XlateTest {
protected:
    void run_passes() {
        XlateState& s = xlate_state();
        std::lock_guard<std::mutex> lock(s.mutex);
        xlate_apply_glyph_labels(ram());
        xlate_apply_inplace_messages(ram());
        xlate_apply_separators(ram());
    }
};

TEST_F(XlatePatch, GlyphLabelsWaitForTheirSourceBytes) {
    table("a.toml", R"(
[[glyph_label]]
addr = 0x80010000
src_hex = "41424344"
en = "OK"
width = 7
[[glyph_label]]
addr = 0x801FFFFE
src_hex = "4142"
en = "AB"
width = 4
[[glyph_label]]
addr = 0x807FFFFE
src_hex = "4142"
en = "AB"
width = 4
)");
    load("en");
    XlateState& s = xlate_state();
    run_passes();
    EXPECT_EQ(s.glyph_pending, 3);
    poke(0x80010000, hx("41424344 5A5A5A"));
    poke(0x801FFFFE, hx("4142"));
    poke(0x807FFFFE, hx("4142"));
    run_passes();
    // OK in 7 bytes: two codes and a full-width space; the 7th byte stays.
    EXPECT_EQ(peek(0x80010000, 7), hx("6E82 6A82 4081 5A"));
    EXPECT_TRUE(s.glyph_labels[0].patched);
    // Across the end of RAM the label wraps with the mirror, inside RAM.
    EXPECT_EQ(peek(0x801FFFFE, 2), hx("6082"));
    EXPECT_EQ(peek(0x80000000, 2), hx("6182"));
    // Its last byte would lie past the window: it waits for ever.
    EXPECT_FALSE(s.glyph_labels[2].patched);
    EXPECT_EQ(s.glyph_pending, 1);
    // Once patched, never again, even over fresh source bytes.
    poke(0x80010000, hx("41424344"));
    run_passes();
    EXPECT_EQ(peek(0x80010000, 4), hx("41424344"));
}

TEST_F(XlatePatch, InplaceMessagesCutPadAndTerminate) {
    table("a.toml", R"(
[[entry]]
src_hex = "82a082a282a482a682a8"
en = "Hello!"
ram_addr = 0x80020000
term = "ffff"
[[entry]]
src_hex = "82aa82ac82ae82b0"
en = "Yo"
ram_addr = 0x80020100
[[entry]]
src_hex = "82b282b482b6"
en = "A"
ram_addr = 0x80020200
term = "none"
[[entry]]
src_hex = "41"
en = "Nothing fits"
ram_addr = 0x80020300
[[entry]]
src_hex = "82b882ba"
en = "Late"
ram_addr = 0x80020400
)");
    load("en");
    XlateState& s = xlate_state();
    poke(0x80020000, hx("82a082a282a482a682a8 00 7777"));
    poke(0x80020100, hx("82aa82ac82ae82b0 00 77"));
    poke(0x80020200, hx("82b282b482b6 00"));
    poke(0x80020300, hx("41 00"));
    run_passes();
    // Cut to the 10-byte source, FF FF right behind it.
    EXPECT_EQ(peek(0x80020000, 13), hx("6782 8582 8C82 8C82 8F82 FFFF 77"));
    // Padded with full-width spaces to the source length, then 00.
    EXPECT_EQ(peek(0x80020100, 10), hx("7882 8F82 4081 4081 00 77"));
    // "none": no padding, no terminator.
    EXPECT_EQ(peek(0x80020200, 7), hx("6082 82b4 82b6 00"));
    // A one-byte source takes nothing and counts as done.
    EXPECT_EQ(peek(0x80020300, 2), hx("41 00"));
    EXPECT_TRUE(s.inplace[3].patched);
    EXPECT_FALSE(s.inplace[4].patched);
    EXPECT_EQ(s.inplace_pending, 1);
}

TEST_F(XlatePatch, InplaceTerminatorNearTheWindowEnd) {
    table("a.toml", R"(
[[entry]]
src_hex = "82a082a2"
en = "Hi"
ram_addr = 0x807FFFFC
term = "ffff"
)");
    load("en");
    poke(0x807FFFFC, hx("82a082a2"));
    run_passes();
    // Written in place; the FF FF would lie outside the window, so it is left
    // out rather than landing at the start of RAM.
    EXPECT_EQ(peek(0x807FFFFC, 4), hx("6782 8982"));
    EXPECT_EQ(peek(0x80000000, 2), hx("0000"));
}

TEST_F(XlatePatch, SeparatorsOnlyOverAFullWidthSpace) {
    table("a.toml", "[[msg_sep]]\naddr = 0x80030000\n[[msg_sep]]\naddr = 0x80030010\n[[msg_sep]]\naddr = 0x807FFFFF\n");
    load("en");
    poke(0x80030000, hx("4081"));
    poke(0x80030010, hx("8140"));  // high byte first: not ours
    poke(0x807FFFFF, hx("40"));
    run_passes();
    EXPECT_EQ(peek(0x80030000, 2), hx("FFFF"));
    EXPECT_EQ(peek(0x80030010, 2), hx("8140"));
    EXPECT_EQ(xlate_state().separator_pending, 2);
}

// The hook runs the passes on its 1st, 513th, ... call: a label whose
// bytes arrive later (an overlay load) is patched at the next such call.
TEST_F(XlatePatch, HookRetriesEvery512Calls) {
    table("a.toml", "[[glyph_label]]\naddr = 0x80010000\nsrc_hex = \"41424344\"\nen = \"OK\"\n");
    load("en");
    XlateState& s = xlate_state();
    CpuContext ctx{};
    ctx.gpr[29] = 0x801FFF00;
    while (s.calls.load() % 512 != 0) xlate_guest_call(&ctx, 0x80011000);
    xlate_guest_call(&ctx, 0x80011000);
    poke(0x80010000, hx("41424344"));
    for (int i = 0; i < 511; ++i) xlate_guest_call(&ctx, 0x80011000);
    EXPECT_EQ(peek(0x80010000, 4), hx("41424344"));
    xlate_guest_call(&ctx, 0x80011000);
    EXPECT_EQ(peek(0x80010000, 4), hx("6E82 6A82"));
    EXPECT_EQ(s.glyph_pending, 0);
}

TEST_F(XlatePatch, NoApplyLanguagePatchesNothing) {
    table("a.toml", "[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"Hi\"\nram_addr = 0x80020000\n");
    load("off");
    poke(0x80020000, hx("82a082a2"));
    XlateState& s = xlate_state();
    s.capture.store(1);
    CpuContext ctx{};
    for (int i = 0; i < 1030; ++i) xlate_guest_call(&ctx, 0x80011000);
    EXPECT_EQ(peek(0x80020000, 4), hx("82a082a2"));
}

class XlateVram : public XlateTest {
protected:
    void SetUp() override {
        XlateTest::SetUp();
        gpu_set_links(nullptr);
        render_select_backend(RENDERER_SOFTWARE);
        gpu_reset(1);
        xlate_set_vram_upload_hook(xlate_vram_upload);
    }
    void TearDown() override {
        gpu_reset(1);
        XlateTest::TearDown();
    }
    // Uploads a w x h rectangle at (x, y) from 16-bit pixels through GP0.
    static void upload(int x, int y, int w, int h, const std::vector<uint16_t>& pixels) {
        gpu_write_gp0(0xA0000000u);
        gpu_write_gp0(uint32_t(y) << 16 | uint32_t(x));
        gpu_write_gp0(uint32_t(h) << 16 | uint32_t(w));
        for (size_t i = 0; i < pixels.size(); i += 2)
            gpu_write_gp0(pixels[i] | uint32_t(i + 1 < pixels.size() ? pixels[i + 1] : 0) << 16);
    }
    static uint16_t px(int x, int y) { return gpu_vram()[y * VRAM_WIDTH + x]; }
};

TEST_F(XlateVram, PatchAppliedAfterAMatchingUpload) {
    // A 2x2 patch at (10, 20): 1 2 / 3 4 becomes 9 8 / 7 6.
    table("a.toml", vram_patch_toml(10, 20, 2, 2, "0100020003000400", "0900080007000600"));
    load("en");
    XlateState& s = xlate_state();
    // The 4x2 upload at (9, 20) contains the patch.
    upload(9, 20, 4, 2, {0, 1, 2, 0, 0, 3, 4, 0});
    EXPECT_EQ(px(10, 20), 9);
    EXPECT_EQ(px(11, 20), 8);
    EXPECT_EQ(px(10, 21), 7);
    EXPECT_EQ(px(11, 21), 6);
    EXPECT_EQ(px(9, 20), 0);
    EXPECT_EQ(s.vram_patches[0].applied, 1u);

    // One pixel different: left untouched.
    upload(10, 20, 2, 2, {1, 2, 3, 5});
    EXPECT_EQ(px(10, 20), 1);
    EXPECT_EQ(px(11, 21), 5);
    EXPECT_EQ(s.vram_patches[0].applied, 1u);

    // An upload that covers only part of the patch does not consider it,
    // even though the pixels now match.
    upload(10, 21, 2, 1, {3, 4});
    EXPECT_EQ(px(10, 20), 1);
    EXPECT_EQ(s.vram_patches[0].applied, 1u);

    // The forced pass (the "vpatch" command) does.
    char out[4096];
    xlate_command("vpatch", out, sizeof out);
    EXPECT_EQ(px(10, 20), 9);
    EXPECT_EQ(s.vram_patches[0].applied, 2u);
}

TEST_F(XlateVram, NothingHappensWithApplyOff) {
    table("a.toml", vram_patch_toml(0, 0, 1, 1, "0100", "0900"));
    load("en");
    xlate_state().apply.store(0);
    upload(0, 0, 2, 1, {1, 0});
    EXPECT_EQ(px(0, 0), 1);
    EXPECT_EQ(xlate_state().vram_patches[0].applied, 0u);
}

}  // namespace
