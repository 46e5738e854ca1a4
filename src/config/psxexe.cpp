/*
 * Checks PS-X EXE images and builds them from memory or from a file. Both entry points end in
 * parse_prefix, which copies the header, rewrites physical addresses, validates the header,
 * matches the file size and only then takes the text and runs the full validation. Failures come
 * back as a message together with a false result or an image whose valid flag was not set by that
 * last step.
 */
#include "config/psxexe.h"

#include "platform/file_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kRamEnd = 0x80200000u;

bool in_kseg0(uint32_t a) { return a >= 0x80000000u && a <= 0x9FFFFFFFu; }

}  // namespace

bool psxexe_validate_header(const PsxExeHeader& h, std::string& message) {
    if (std::memcmp(h.bytes, "PS-X EXE", 8) != 0) {
        // The magic need not be terminated, so the text shown stops at the first zero or after
        // eight bytes.
        size_t n = 0;
        while (n < 8 && h.bytes[n] != 0) ++n;
        message = fmt::format("Invalid magic identifier. Expected 'PS-X EXE', got '{}'",
                              std::string(reinterpret_cast<const char*>(h.bytes), n));
        return false;
    }
    const uint32_t load = h.load_address();
    if (!in_kseg0(load)) {
        message = fmt::format("Invalid load address 0x{:08X}. Must be in KSEG0 (0x80000000-0x9FFFFFFF)", load);
        return false;
    }
    const uint32_t size = h.text_size();
    if (size == 0) {
        message = "Invalid file size: 0 bytes";
        return false;
    }
    // This limit also keeps the sum below from wrapping: the highest load address that gets here,
    // 0x9FFFFFFF, plus 0x200000 still fits in 32 bits.
    if (size > 0x200000u) {
        message = fmt::format("Suspicious file size: {} bytes (> 2MB). PS1 only has 2MB RAM", size);
        return false;
    }
    const uint32_t end = load + size;
    // The end is exclusive, so a program may fill RAM to its last byte: load 0x80010000 with size
    // 0x1F0000 ends at exactly 0x80200000 and passes.
    if (end > kRamEnd) {
        message = fmt::format("Load region overflows RAM: 0x{:08X}-0x{:08X} (beyond 0x80200000)", load, end);
        return false;
    }
    const uint32_t entry = h.initial_pc();
    if (!in_kseg0(entry)) {
        message = fmt::format("Invalid entry point 0x{:08X}. Must be in KSEG0", entry);
        return false;
    }
    // This is only a warning: the message is set but the result stays true, so callers must judge
    // by the result and not by whether the message is empty.
    if (entry < load || entry >= end) {
        message = fmt::format(
            "Warning: Entry point 0x{:08X} is outside loaded range [0x{:08X}, 0x{:08X}). "
            "This may indicate overlay-based loading.",
            entry, load, end);
    }
    return true;
}

// The header is checked again here because callers may pass an image that did not come from the
// parser.
bool psxexe_validate(const PsxExeImage& image, std::string& message) {
    const PsxExeHeader& h = image.header;
    if (!psxexe_validate_header(h, message)) return false;
    const uint32_t size = h.text_size();
    if (image.text.size() != size) {
        message = fmt::format("Code data size mismatch: header specifies {} bytes, got {}", size,
                              image.text.size());
        return false;
    }
    const uint32_t bss = h.bss_address();
    const uint32_t bss_size = h.bss_size();
    if (bss_size == 0) return true;
    const uint32_t bss_end = bss + bss_size;
    const uint32_t load = h.load_address();
    const uint32_t text_end = load + size;
    // A BSS that starts at or after the end of the text cannot overlap it.
    if (bss >= text_end) return true;
    // Refusing a lower start also keeps bss - load from wrapping when it is used as an index into
    // the text.
    if (bss < load) {
        message = fmt::format("BSS section [0x{:08X}, 0x{:08X}) begins before code [0x{:08X}, 0x{:08X})", bss,
                              bss_end, load, text_end);
        return false;
    }
    // The BIOS zero-fills the BSS, so text under it must already be zero.
    for (size_t i = bss - load; i < image.text.size(); ++i) {
        if (image.text[i] != 0) {
            message = fmt::format("BSS section [0x{:08X}, 0x{:08X}) overlaps non-zero code/data [0x{:08X}, 0x{:08X})",
                                  bss, bss_end, load, text_end);
            return false;
        }
    }
    return true;
}

namespace {

// The parse steps on the first `bytes.size()` bytes of a file of
// `total_size` bytes. Only the header is needed to reject a file whose size
// cannot match, so oversized files are never read whole.
PsxExeImage parse_prefix(const std::vector<uint8_t>& bytes, uint64_t total_size, std::string& message) {
    PsxExeImage image;
    if (total_size < kPsxExeMinSize) {
        message = fmt::format("Buffer too small: {} bytes (minimum 2052 bytes)", total_size);
        return image;
    }
    // The minimum size test above has to come first. It relies on bytes holding at least the
    // header whenever total_size reaches the minimum.
    std::memcpy(image.header.bytes, bytes.data(), kPsxExeHeaderSize);
    // Physical RAM addresses become their KSEG0 (cached) form.
    for (size_t off : {0x10, 0x14, 0x18, 0x28, 0x30, 0x34, 0x38}) {
        uint32_t w = image.header.word(off);
        // Zero is left alone, as are words that already carry segment bits: 0x00010000 becomes
        // 0x80010000. The returned header therefore holds the rewritten words, and the KSEG0
        // checks that follow depend on them.
        if (w >= 1 && w <= 0x1FFFFF) image.header.set_word(off, w | 0x80000000u);
    }
    if (!psxexe_validate_header(image.header, message)) return image;
    const uint32_t size = image.header.text_size();
    const uint32_t total = size + uint32_t(kPsxExeHeaderSize);
    // The size must match exactly, with no trailing bytes: a text size of 2048 needs a file of
    // 4096. The header check has already limited size, so the sum cannot wrap. The second test
    // refuses a buffer that holds only part of the file.
    if (total_size != total || bytes.size() != total_size) {
        message = fmt::format("File size mismatch: header specifies {} bytes total (2048 + {}), got {}", total, size,
                              total_size);
        return image;
    }
    image.text.assign(bytes.begin() + kPsxExeHeaderSize, bytes.end());
    image.valid = psxexe_validate(image, message);
    return image;
}

// Largest file that can hold a valid program: the header plus all of RAM.
constexpr uint64_t kPsxExeMaxSize = kPsxExeHeaderSize + 0x200000;

}  // namespace

PsxExeImage psxexe_parse(const std::vector<uint8_t>& bytes, std::string& message) {
    return parse_prefix(bytes, bytes.size(), message);
}

PsxExeImage psxexe_read_file(const std::filesystem::path& path, std::string& message) {
    // Only a regular file is read: a pipe would block start-up, a device
    // never end. Bytes past the largest valid program are never read.
    uint64_t size = 0;
    const PlatformFd fd(platform_open_regular(path, UINT64_MAX, &size, nullptr));
    if (!fd) {
        message = fmt::format("Failed to open file: {}", path.string());
        return {};
    }
    if (size < kPsxExeMinSize) {
        message = fmt::format("File too small: {} bytes (minimum 2052 bytes)", size);
        return {};
    }
    // At most 2099201 bytes are read, one more than the largest valid program, which bounds the
    // allocation whatever size the file reports.
    const uint64_t want = std::min<uint64_t>(size, kPsxExeMaxSize + 1);
    std::vector<uint8_t> bytes(static_cast<size_t>(want));
    // A short read counts as a failure, so a file that shrinks after it was opened is not parsed
    // with zero bytes at its end.
    if (platform_pread_all(fd.get(), bytes.data(), want, 0) != int64_t(want)) {
        message = "Failed to read file";
        return {};
    }
    // The file's real size is passed, not the number of bytes read, so an oversized file fails the
    // size match and the message shows its true length.
    return parse_prefix(bytes, size, message);
}
