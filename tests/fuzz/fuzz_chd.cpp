// Fuzz target: the CHD header and hunk-map decoders on arbitrary bytes, and
// the hunk codecs. Input that holds a valid header is decoded as a whole
// file (the map where the header says); any other input is taken as a
// compressed map behind a fixed header, so the fuzzer reaches the bit stream
// without first finding a header, and as a hunk blob.
#include "devices/chd_internal.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string reason;
    std::vector<ChdMapEntry> map;
    ChdHeader h;
    if (chd_parse_header(data, size, size, &h, &reason) == kChdErrNone) {
        chd_decode_map(h, data + h.map_offset, size_t(size - h.map_offset), size, &map, &reason);
        return 0;
    }
    if (size < 2) return 0;
    ChdHeader fixed;
    fixed.hunk_bytes = 8 * kChdFrameBytes;
    fixed.unit_bytes = kChdFrameBytes;
    fixed.compressors[0] = kChdCodecCdLzma;
    fixed.compressors[1] = kChdCodecCdZlib;
    fixed.hunk_count = uint32_t(data[0]) | uint32_t(data[1]) << 8;
    chd_decode_map(fixed, data + 2, size - 2, uint64_t(1) << 32, &map, &reason);

    // The same bytes as one hunk's blob for the codec the third byte picks
    // (the blob is file content too).
    static const uint32_t kCodecs[] = {kChdCodecZlib,   kChdCodecLzma,   kChdCodecHuff,
                                       kChdCodecFlac,   kChdCodecZstd,   kChdCodecCdZlib,
                                       kChdCodecCdLzma, kChdCodecCdFlac, kChdCodecCdZstd};
    static ChdCodecsPtr codecs = chd_codecs_create(fixed.hunk_bytes);
    static std::vector<uint8_t> hunk(fixed.hunk_bytes);
    if (size >= 3)
        chd_codec_decode(codecs.get(), kCodecs[data[2] % 9], data + 3, uint32_t(size - 3), hunk.data(),
                         fixed.hunk_bytes);
    return 0;
}
