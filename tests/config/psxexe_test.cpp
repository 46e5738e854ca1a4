/*
 * Tests the PS-X EXE parser, its file reader and the separate validator against images built in
 * memory. An ExeSpec describes header fields and text length, make_exe turns it into bytes, and
 * the parser returns an image with a valid flag plus a message. The message matters on both
 * outcomes: it explains a refusal, carries a warning for an accepted image, or is left alone.
 * Messages are compared word for word, so changing a text or the order of the checks shows up
 * here.
 */
#include "config/psxexe.h"

#include "exe_builder.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <functional>

TEST(PsxExe, SmallestValidProgram) {
    ExeSpec s;
    // text_size is what the header claims and text_bytes is how much really follows it. With 4 for
    // both, the file is 2048 + 4 = 2052 bytes, the minimum named in the size errors.
    s.text_size = 4;
    s.text_bytes = 4;
    // Starts non-empty to show that a clean parse does not even clear the message.
    std::string msg = "untouched";
    PsxExeImage img = psxexe_parse(make_exe(s), msg);
    EXPECT_TRUE(img.valid);
    EXPECT_EQ(msg, "untouched");
    EXPECT_EQ(img.text.size(), 4u);
}

TEST(PsxExe, PhysicalAddressesBecomeKseg0) {
    ExeSpec s;
    // Physical addresses are moved up by 0x80000000, so 0x00010000 reads back as 0x80010000. The
    // header accessors return the moved values, reserved0 included.
    s.load = 0x00010000;
    s.pc = 0x00010100;
    s.stack_base = 0x001FFF00;
    s.reserved0 = 0x00123456;
    std::string msg;
    PsxExeImage img = psxexe_parse(make_exe(s), msg);
    ASSERT_TRUE(img.valid) << msg;
    EXPECT_EQ(img.header.load_address(), 0x80010000u);
    EXPECT_EQ(img.header.initial_pc(), 0x80010100u);
    EXPECT_EQ(img.header.stack_base(), 0x801FFF00u);
    EXPECT_EQ(img.header.reserved0(), 0x80123456u);
    EXPECT_EQ(img.header.text_size(), 0x1000u);  // sizes are never touched
}

// One mutation of a valid image per row, with the message it must produce.
TEST(PsxExe, MutationTable) {
    // Rows that set neither load nor sizes rely on the ExeSpec defaults: load 0x80010000 and
    // 0x1000 bytes of text. Ranges are half-open, so an entry point of 0x80011000 is already
    // outside. The whole-RAM row ends exactly at 0x80200000 and passes; the same size loaded at
    // 0x80010000 ends at 0x80210000 and fails.
    struct Case {
        const char* what;
        std::function<void(ExeSpec&)> mutate;
        std::function<void(std::vector<uint8_t>&)> patch;  // after building
        // Independent of the message: an entry point outside the text leaves the image valid but
        // still produces a warning.
        bool valid;
        std::string message;
    } cases[] = {
        {"kseg1 load", [](ExeSpec& s) { s.load = 0xA0010000; }, nullptr, false,
         "Invalid load address 0xA0010000. Must be in KSEG0 (0x80000000-0x9FFFFFFF)"},
        {"zero size", [](ExeSpec& s) { s.text_size = 0; s.text_bytes = 4; }, nullptr, false,
         "Invalid file size: 0 bytes"},
        {"oversized", [](ExeSpec& s) { s.text_size = 0x200004; s.text_bytes = 4; }, nullptr, false,
         "Suspicious file size: 2097156 bytes (> 2MB). PS1 only has 2MB RAM"},
        {"whole RAM", [](ExeSpec& s) { s.load = 0x80000000; s.pc = 0x80000000; s.text_size = 0x200000; s.text_bytes = 0x200000; },
         nullptr, true, ""},
        {"overflow", [](ExeSpec& s) { s.text_size = 0x200000; s.text_bytes = 0x200000; }, nullptr, false,
         "Load region overflows RAM: 0x80010000-0x80210000 (beyond 0x80200000)"},
        {"zero entry", [](ExeSpec& s) { s.pc = 0; }, nullptr, false, "Invalid entry point 0x00000000. Must be in KSEG0"},
        {"entry outside text", [](ExeSpec& s) { s.pc = 0x80011000; }, nullptr, true,
         "Warning: Entry point 0x80011000 is outside loaded range [0x80010000, 0x80011000). This may indicate "
         "overlay-based loading."},
        {"one byte long", [](ExeSpec& s) { s.text_bytes = 0x1001; }, nullptr, false,
         "File size mismatch: header specifies 6144 bytes total (2048 + 4096), got 6145"},
        {"one byte short", [](ExeSpec& s) { s.text_bytes = 0xFFF; }, nullptr, false,
         "File size mismatch: header specifies 6144 bytes total (2048 + 4096), got 6143"},
        {"bad magic", nullptr, [](std::vector<uint8_t>& b) { std::memcpy(b.data(), "CPE\0XXXX", 8); }, false,
         "Invalid magic identifier. Expected 'PS-X EXE', got 'CPE'"},
        {"bss after text", [](ExeSpec& s) { s.bss_addr = 0x80011000; s.bss_size = 0x100; }, nullptr, true, ""},
        {"bss before text", [](ExeSpec& s) { s.bss_addr = 0x80000000; s.bss_size = 0x100; }, nullptr, false,
         "BSS section [0x80000000, 0x80000100) begins before code [0x80010000, 0x80011000)"},
        {"bss over zeros", [](ExeSpec& s) { s.bss_addr = 0x80010800; s.bss_size = 0x1000; },
         [](std::vector<uint8_t>& b) { std::fill(b.begin() + 2048 + 0x800, b.end(), 0); }, true, ""},
        {"bss over code", [](ExeSpec& s) { s.bss_addr = 0x80010800; s.bss_size = 0x1000; },
         [](std::vector<uint8_t>& b) {
             // BSS may overlap text that is all zero. Here it starts at 0x80010800, halfway into
             // the text, so that half is cleared and then one non-zero byte at 0x80010FFF is
             // enough to have the image refused.
             std::fill(b.begin() + 2048 + 0x800, b.end(), 0);
             b.back() = 1;
         },
         false, "BSS section [0x80010800, 0x80011800) overlaps non-zero code/data [0x80010000, 0x80011000)"},
    };
    for (const Case& c : cases) {
        ExeSpec s;
        // A row with nullptr for mutate or patch holds an empty std::function, and calling one
        // would throw.
        if (c.mutate) c.mutate(s);
        std::vector<uint8_t> bytes = make_exe(s);
        if (c.patch) c.patch(bytes);
        std::string msg;
        PsxExeImage img = psxexe_parse(bytes, msg);
        EXPECT_EQ(img.valid, c.valid) << c.what;
        EXPECT_EQ(msg, c.message) << c.what;
    }
}

TEST(PsxExe, ShortBufferAndFiles) {
    std::string msg;
    // The buffer is all zeros, so it has no magic either; the length must be reported first.
    EXPECT_FALSE(psxexe_parse(std::vector<uint8_t>(2051), msg).valid);
    EXPECT_EQ(msg, "Buffer too small: 2051 bytes (minimum 2052 bytes)");

    TempDir dir;
    auto small = dir.write("small.exe", std::string(100, 'x'));
    EXPECT_FALSE(psxexe_read_file(small, msg).valid);
    EXPECT_EQ(msg, "File too small: 100 bytes (minimum 2052 bytes)");

    EXPECT_FALSE(psxexe_read_file(dir.path() / "missing.exe", msg).valid);
    EXPECT_EQ(msg, "Failed to open file: " + (dir.path() / "missing.exe").string());

    // A directory gets the same message as a missing file.
    EXPECT_FALSE(psxexe_read_file(dir.path(), msg).valid);
    EXPECT_EQ(msg, "Failed to open file: " + dir.path().string());

    // A huge file is judged by its header without being read whole.
    std::vector<uint8_t> head = make_exe(ExeSpec{});
    auto huge = dir.write("huge.bin", std::string(head.begin(), head.end()));
    // Grows the file to 64 MiB, or 67108864 bytes, while its header still promises 2048 + 4096 =
    // 6144.
    std::filesystem::resize_file(huge, 64ull << 20);
    EXPECT_FALSE(psxexe_read_file(huge, msg).valid);
    EXPECT_EQ(msg, "File size mismatch: header specifies 6144 bytes total (2048 + 4096), got 67108864");

    std::vector<uint8_t> exe = make_exe(ExeSpec{});
    auto good = dir.write("good.exe", std::string(exe.begin(), exe.end()));
    // Drops the text of the previous failure, which would otherwise be printed if the next check
    // failed.
    msg.clear();
    PsxExeImage img = psxexe_read_file(good, msg);
    EXPECT_TRUE(img.valid) << msg;
    EXPECT_EQ(img.text.size(), 0x1000u);
}

TEST(PsxExe, ValidateChecksTextLength) {
    std::string msg;
    PsxExeImage img = psxexe_parse(make_exe(ExeSpec{}), msg);
    // Must stop the test on failure, since pop_back on an empty vector is undefined.
    ASSERT_TRUE(img.valid);
    // The header still says 4096, so the validator has to compare it with the vector itself.
    img.text.pop_back();
    EXPECT_FALSE(psxexe_validate(img, msg));
    EXPECT_EQ(msg, "Code data size mismatch: header specifies 4096 bytes, got 4095");
}
