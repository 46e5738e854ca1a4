// Disc images and their ISO 9660 file system: the input is the image from
// sector 16 on (the volume descriptor first), as 2,048-byte sectors, or as
// raw 2,352-byte frames when the first byte is odd. Then the disc probe.
#include "devices/disc_image.h"
#include "devices/disc_probe.h"

#include "fuzz_util.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const bool raw = size > 0 && (data[0] & 1);
    std::vector<uint8_t> user(16 * kDiscUserSectorBytes, 0);
    user.insert(user.end(), data + (size > 0 ? 1 : 0), data + size);
    std::vector<uint8_t> bytes;
    if (raw) {
        const size_t sectors = (user.size() + kDiscUserSectorBytes - 1) / kDiscUserSectorBytes;
        bytes.assign(sectors * kDiscRawSectorBytes, 0);
        for (size_t s = 0; s < sectors; ++s) {
            const size_t n = std::min<size_t>(kDiscUserSectorBytes, user.size() - s * kDiscUserSectorBytes);
            std::memcpy(bytes.data() + s * kDiscRawSectorBytes + 24, user.data() + s * kDiscUserSectorBytes, n);
        }
    } else {
        bytes = std::move(user);
    }
    const auto path = fuzz::put_file(raw ? "fuzz.bin" : "fuzz.iso", bytes.data(), bytes.size());

    DiscImage image;
    disc_image_init(&image);
    if (disc_open(&image, path.string())) {
        for (const IsoDirEntry& e : disc_iso_list_path(&image, "")) {
            if (e.directory) (void)disc_iso_list_path(&image, e.name);
        }
        std::vector<uint8_t> file(64 * 1024);
        (void)disc_iso_read_file(&image, "SYSTEM.CNF", file.data(), file.size());
        IsoDirEntry found;
        (void)disc_iso_find(&image, "MOVIE/INTRO.STR", &found);
        (void)disc_iso_read_file(&image, "MOVIE\\INTRO.STR", file.data(), file.size());
    }
    disc_image_destroy(&image);

    DiscProbeResult probe;
    disc_probe_image(&probe, path, "SLES-99999", 0x12345678u, true, true, nullptr);
    return 0;
}
