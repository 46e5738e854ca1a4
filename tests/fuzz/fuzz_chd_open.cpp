// Opening a whole CHD file as a disc: header, map, the metadata chain and
// the track text, then reads of its first and last sectors through the
// hunk codecs.
#include "devices/chd.h"
#include "devices/disc_image.h"

#include "fuzz_util.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        chd_install_disc_reader();
        return true;
    }();
    (void)ready;
    const auto path = fuzz::put_file("fuzz.chd", data, size);
    DiscImage image;
    disc_image_init(&image);
    if (disc_open(&image, path.string())) {
        uint8_t sector[kDiscRawSectorBytes];
        const uint32_t total = disc_total_sectors(&image);
        for (uint32_t lba : {0u, 16u, total ? total - 1 : 0u}) (void)disc_read_raw_sector(&image, lba, sector);
        for (int t = 0; t <= disc_track_count(&image); ++t) (void)disc_track_start_lba(&image, t);
    }
    disc_image_destroy(&image);
    return 0;
}
