// Cue sheets: parsing, the choice of what to mount, and opening the sheet as
// a disc. The sheet sits beside two small images it may name.
#include "devices/disc_cue.h"
#include "devices/disc_image.h"

#include "fuzz_util.h"

#include <vector>

// Feeds arbitrary bytes through the cue parser, the mount choice and the disc reader. Two
// zero-filled images of 20 sectors are written once, one raw and one with user data only; the
// sheet is rewritten for each input. The disc is opened from the path the mount choice returns,
// not from the parsed sheet.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool images = [] {
        std::vector<uint8_t> raw(kDiscRawSectorBytes * 20, 0);
        fuzz::put_file("a.bin", raw.data(), raw.size());
        fuzz::put_file("b.iso", raw.data(), kDiscUserSectorBytes * 20);
        return true;
    }();
    (void)images;
    const auto cue = fuzz::put_file("fuzz.cue", data, size);
    const CueSheet sheet = disc_parse_cue(cue);
    (void)disc_cue_usable(sheet);
    (void)disc_cue_first_data_file(sheet);
    const DiscMountChoice choice = disc_resolve_mount(cue);
    DiscImage image;
    disc_image_init(&image);
    if (disc_open(&image, choice.mount_path.string())) {
        uint8_t sector[kDiscRawSectorBytes];
        const uint32_t total = disc_total_sectors(&image);
        // An empty disc falls back to sector 0, since total - 1 would wrap around.
        for (uint32_t lba : {0u, 16u, total ? total - 1 : 0u}) {
            (void)disc_read_raw_sector(&image, lba, sector);
            (void)disc_read_user_sector(&image, lba, sector);
            bool valid = false;
            (void)disc_subchannel_q(&image, lba, sector, &valid);
        }
        // Track 0 and the number after the last track are queried on purpose, to exercise the
        // range handling.
        for (int t = 0; t <= disc_track_count(&image) + 1; ++t) {
            (void)disc_track_start_lba(&image, t);
            (void)disc_track_pregap_lba(&image, t);
        }
    }
    disc_image_destroy(&image);
    return 0;
}
