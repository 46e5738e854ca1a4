// Hunk codecs: raw Deflate (zlib), raw LZMA1 (liblzma), the format's static
// Huffman coder, FLAC (libFLAC, frames without a stream header) and
// Zstandard, and the CD forms that code the sector and subchannel areas of a
// hunk's frames as two streams and drop the sync and parity of intact data
// sectors. Each hunk is an independent stream; only decoder objects and one
// hunk's scratch are kept between calls.
#include "devices/chd_internal.h"

#include <FLAC/stream_decoder.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kSectorBytes = 2352;
constexpr uint32_t kSubBytes = 96;
// 2,352 / 4 = 588 pairs, since a pair takes two bytes for each of two channels.
constexpr uint32_t kSamplesPerFrame = kSectorBytes / 4;  // stereo 16-bit pairs
constexpr uint8_t kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
// 4 bytes of signature, 4 of metadata block header and 34 of STREAMINFO.
constexpr size_t kFlacHeaderBytes = 42;

}  // namespace

// Decoder objects are created or initialised at first use and kept for later hunks. The buffers
// and the flac_ fields belong to the decode in progress, so one object serves one call at a time.
struct ChdCodecs {
    uint32_t hunk_bytes = 0;
    z_stream z{};
    // inflateReset and inflateEnd need a stream that inflateInit2 has set up; this records that it
    // was.
    bool z_ready = false;
    // The initialiser makes lzma_end valid in the destructor even if no LZMA hunk was ever read.
    lzma_stream lz = LZMA_STREAM_INIT;
    FLAC__StreamDecoder* flac = nullptr;
    ZSTD_DCtx* zstd = nullptr;
    ChdHuffman huff{256, 16};
    std::vector<uint8_t> base;  // sector areas of a CD hunk
    std::vector<uint8_t> sub;   // subchannel areas of a CD hunk

    // The stream libFLAC reads: a made-up signature and STREAMINFO, then the
    // blob's frames.
    uint8_t flac_header[kFlacHeaderBytes] = {};
    // Borrowed from the caller of flac_frames and meaningful only during that call.
    const uint8_t* flac_src = nullptr;
    size_t flac_len = 0;
    size_t flac_pos = 0;  // in the combined stream
    uint8_t* flac_out = nullptr;
    uint32_t flac_wanted = 0;  // sample pairs
    uint32_t flac_done = 0;
    bool flac_big_endian = false;
    // Set inside the callbacks, which cannot return an error to flac_frames directly; it tests the
    // flag after each libFLAC step.
    bool flac_error = false;

    ~ChdCodecs() {
        if (z_ready) inflateEnd(&z);
        lzma_end(&lz);
        if (flac) FLAC__stream_decoder_delete(flac);
        if (zstd) ZSTD_freeDCtx(zstd);
    }
};

// Defined here because this is where ChdCodecs is a complete type that can be deleted.
void ChdCodecsDeleter::operator()(ChdCodecs* c) const { delete c; }

ChdCodecsPtr chd_codecs_create(uint32_t hunk_bytes) {
    ChdCodecsPtr c(new ChdCodecs);
    c->hunk_bytes = hunk_bytes;
    // Rounds down, so hunks that are not whole CD frames get scratch that is too small;
    // chd_codec_decode refuses the CD codecs for them. A hunk of 19,584 bytes has 8 frames: 18,816
    // bytes of sectors and 768 of subchannel.
    const uint32_t frames = hunk_bytes / kChdFrameBytes;
    c->base.assign(size_t(frames) * kSectorBytes, 0);
    c->sub.assign(size_t(frames) * kSubBytes, 0);
    return c;
}

// Must stay in step with the switch in chd_codec_decode. A tag accepted only here would let a file
// open and then fail at its first hunk with that codec.
bool chd_codec_known(uint32_t tag) {
    switch (tag) {
        case kChdCodecZlib: case kChdCodecLzma: case kChdCodecHuff: case kChdCodecFlac:
        case kChdCodecZstd: case kChdCodecCdZlib: case kChdCodecCdLzma: case kChdCodecCdFlac:
        case kChdCodecCdZstd:
            return true;
        default:
            return false;
    }
}

namespace {

bool inflate_raw(ChdCodecs* c, const uint8_t* src, size_t len, uint8_t* dst, size_t want) {
    if (!c->z_ready) {
        // Negative window bits select raw Deflate, with no zlib header or trailer, and a 32 KB
        // window.
        if (inflateInit2(&c->z, -15) != Z_OK) return false;
        c->z_ready = true;
    } else if (inflateReset(&c->z) != Z_OK) {
        return false;
    }
    c->z.next_in = const_cast<Bytef*>(src);
    c->z.avail_in = uInt(len);
    c->z.next_out = dst;
    c->z.avail_out = uInt(want);
    const int r = inflate(&c->z, Z_FINISH);
    // Z_BUF_ERROR may only mean that the output filled up before the end of the stream was seen. A
    // full output buffer therefore decides success, and a stream that yields too little fails.
    if (r != Z_STREAM_END && r != Z_OK && r != Z_BUF_ERROR) return false;
    return c->z.avail_out == 0;
}

// The encoder's dictionary: the block size (at least 4096) rounded up to the
// next 2^n or 3 * 2^n.
uint32_t lzma_dict_size(uint32_t block) {
    const uint32_t want = block < 4096 ? 4096 : block;
    for (int bit = 12; bit < 31; ++bit) {
        if ((uint32_t(1) << bit) >= want) return uint32_t(1) << bit;
        if ((uint32_t(3) << bit) >= want) return uint32_t(3) << bit;
    }
    return want;
}

// The blob has no LZMA header, so the decoder must be told the settings the data was coded with;
// with another lc, lp or pb the same bytes decode to something else.
bool lzma_raw(ChdCodecs* c, const uint8_t* src, size_t len, uint8_t* dst, size_t want) {
    lzma_options_lzma opt;
    // This call returns true on failure.
    if (lzma_lzma_preset(&opt, 0)) return false;
    // The result is never smaller than the output, and no match can reach back past the start of
    // the hunk.
    opt.dict_size = lzma_dict_size(uint32_t(want));
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    // The LZMA_VLI_UNKNOWN entry ends the filter list; liblzma reads on until it finds one.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_raw_decoder(&c->lz, filters) != LZMA_OK) return false;
    c->lz.next_in = src;
    c->lz.avail_in = len;
    c->lz.next_out = dst;
    c->lz.avail_out = want;
    const lzma_ret r = lzma_code(&c->lz, LZMA_RUN);
    // No end marker: success is a full output buffer.
    if (r != LZMA_OK && r != LZMA_STREAM_END) return false;
    return c->lz.avail_out == 0;
}

bool zstd_frame(ChdCodecs* c, const uint8_t* src, size_t len, uint8_t* dst, size_t want) {
    if (!c->zstd) c->zstd = ZSTD_createDCtx();
    if (!c->zstd) return false;
    const size_t r = ZSTD_decompressDCtx(c->zstd, dst, want, src, len);
    // A valid frame that holds less than the wanted size is a failure too, since the rest of dst
    // would keep old bytes.
    return !ZSTD_isError(r) && r == want;
}

// The blob starts with its own code table, which replaces that of the previous hunk, followed by
// one symbol for each output byte. The loop is bounded by the output size, so one overrun test at
// the end is enough.
bool huffman_bytes(ChdCodecs* c, const uint8_t* src, size_t len, uint8_t* dst, size_t want) {
    ChdBitReader bits(src, len);
    if (!c->huff.import_huffman(bits)) return false;
    for (size_t i = 0; i < want; ++i) {
        const int sym = c->huff.decode(bits);
        if (sym < 0) return false;
        dst[i] = uint8_t(sym);
    }
    return !bits.overrun();
}

// ---- FLAC --------------------------------------------------------------------

FLAC__StreamDecoderReadStatus flac_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                        void* data) {
    // Shows libFLAC one continuous stream: the made-up header byte by byte, then the blob in
    // larger copies. One call may cross from one to the other, and flac_pos counts through both.
    auto* c = static_cast<ChdCodecs*>(data);
    const size_t total = kFlacHeaderBytes + c->flac_len;
    size_t n = 0;
    while (n < *bytes && c->flac_pos < total) {
        if (c->flac_pos < kFlacHeaderBytes) {
            buffer[n++] = c->flac_header[c->flac_pos++];
            continue;
        }
        const size_t take = std::min(*bytes - n, total - c->flac_pos);
        std::memcpy(buffer + n, c->flac_src + (c->flac_pos - kFlacHeaderBytes), take);
        n += take;
        c->flac_pos += take;
    }
    *bytes = n;
    // Zero bytes must be reported as the end of the stream, not as a normal read.
    return n ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
}

// libFLAC needs this to answer FLAC__stream_decoder_get_decode_position, on which flac_frames
// relies to find where the frames end.
FLAC__StreamDecoderTellStatus flac_tell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* data) {
    *offset = static_cast<ChdCodecs*>(data)->flac_pos;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__bool flac_eof(const FLAC__StreamDecoder*, void* data) {
    auto* c = static_cast<ChdCodecs*>(data);
    return c->flac_pos >= kFlacHeaderBytes + c->flac_len;
}

FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[], void* data) {
    auto* c = static_cast<ChdCodecs*>(data);
    // The output layout of 4 bytes a pair holds only for 16-bit stereo, and buffer[1] exists only
    // with a second channel.
    if (frame->header.channels != 2 || frame->header.bits_per_sample != 16) {
        c->flac_error = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // Stops at the wanted count, so a last block that is longer than the hunk cannot write past
    // the output.
    for (uint32_t i = 0; i < frame->header.blocksize && c->flac_done < c->flac_wanted; ++i) {
        uint8_t* p = c->flac_out + size_t(c->flac_done) * 4;
        for (int ch = 0; ch < 2; ++ch) {
            const uint16_t v = uint16_t(int16_t(buffer[ch][i]));
            // Sample 0x1234 is written as 12 34 in big-endian order and as 34 12 otherwise; the
            // left channel takes the first two bytes of the pair.
            if (c->flac_big_endian) {
                p[ch * 2] = uint8_t(v >> 8);
                p[ch * 2 + 1] = uint8_t(v);
            } else {
                p[ch * 2] = uint8_t(v);
                p[ch * 2 + 1] = uint8_t(v >> 8);
            }
        }
        ++c->flac_done;
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void flac_error_cb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
    // libFLAC may carry on after damage by searching for the next frame, which would leave a gap
    // in the data; the flag makes the whole hunk fail instead.
    static_cast<ChdCodecs*>(data)->flac_error = true;
}

// Decodes `pairs` stereo sample pairs from the FLAC frames in src into dst;
// *consumed gets the bytes of src the frames took.
bool flac_frames(ChdCodecs* c, const uint8_t* src, size_t len, uint8_t* dst, uint32_t pairs, uint32_t block,
                 bool big_endian, size_t* consumed) {
    if (!c->flac) c->flac = FLAC__stream_decoder_new();
    if (!c->flac) return false;
    // The blob holds bare frames, so the signature and STREAMINFO that libFLAC expects first are
    // made up here.
    uint8_t* h = c->flac_header;
    std::memset(h, 0, kFlacHeaderBytes);
    std::memcpy(h, "fLaC", 4);
    h[4] = 0x80;  // last metadata block, STREAMINFO
    h[7] = 34;
    // The smallest and the largest block size are both set to block.
    h[8] = h[10] = uint8_t(block >> 8);
    h[9] = h[11] = uint8_t(block);
    // 44100 Hz, 2 channels, 16 bits, total samples unknown.
    h[18] = 0x0A;
    // The rate takes 20 bits: 44,100 is 0x0AC44, giving 0A, C4 and the high half of the next byte.
    // Channels less one (001) and bits less one (01111) follow, making 0x42 and 0xF0.
    h[19] = 0xC4;
    h[20] = 0x42;
    h[21] = 0xF0;
    c->flac_src = src;
    c->flac_len = len;
    // All callback state is set before the init call, as libFLAC reads through the callbacks from
    // then on.
    c->flac_pos = 0;
    c->flac_out = dst;
    c->flac_wanted = pairs;
    c->flac_done = 0;
    c->flac_big_endian = big_endian;
    c->flac_error = false;
    if (FLAC__stream_decoder_init_stream(c->flac, flac_read, nullptr, flac_tell, nullptr, flac_eof, flac_write,
                                         nullptr, flac_error_cb, c) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return false;
    bool ok = FLAC__stream_decoder_process_until_end_of_metadata(c->flac) && !c->flac_error;
    // Every call decodes one frame or reads at least one byte, so the input
    // length bounds the loop.
    for (size_t guard = 0; ok && c->flac_done < pairs; ++guard) {
        if (guard > len + 16 || !FLAC__stream_decoder_process_single(c->flac) || c->flac_error ||
            FLAC__stream_decoder_get_state(c->flac) == FLAC__STREAM_DECODER_END_OF_STREAM)
            ok = false;
    }
    if (ok && consumed) {
        FLAC__uint64 pos = 0;
        // The position counts from the start of the combined stream, so the 42 header bytes come
        // off: 5,042 means 5,000 bytes of src. flac_pos would not do, because libFLAC reads ahead
        // of what it has decoded.
        ok = FLAC__stream_decoder_get_decode_position(c->flac, &pos) && pos >= kFlacHeaderBytes &&
             pos - kFlacHeaderBytes <= len;
        if (ok) *consumed = size_t(pos - kFlacHeaderBytes);
    }
    // Puts the decoder back into its uninitialised state; without this the init call for the next
    // hunk would be refused.
    FLAC__stream_decoder_finish(c->flac);
    return ok && c->flac_done == pairs;
}

// The first byte of the blob tells the byte order of the samples, 'L' or 'B', and the frames
// follow it.
bool flac_hunk(ChdCodecs* c, const uint8_t* src, size_t len, uint8_t* dst, uint32_t want) {
    if (len < 1 || want % 4 != 0) return false;
    if (src[0] != 'L' && src[0] != 'B') return false;
    // Halved until it is at most 2,048: a hunk of 19,584 bytes has 4,896 pairs, then 2,448, then
    // 1,224.
    uint32_t block = want / 4;
    while (block > 2048) block /= 2;
    return flac_frames(c, src + 1, len - 1, dst, want / 4, block, src[0] == 'B', nullptr);
}

// ---- CD forms ----------------------------------------------------------------

void assemble_frames(ChdCodecs* c, uint8_t* dst, uint32_t frames) {
    // The two areas were coded apart because they compress better that way, so each frame is put
    // together again as 2,352 sector bytes followed by its 96 subchannel bytes.
    for (uint32_t f = 0; f < frames; ++f) {
        uint8_t* out = dst + size_t(f) * kChdFrameBytes;
        std::memcpy(out, c->base.data() + size_t(f) * kSectorBytes, kSectorBytes);
        std::memcpy(out + kSectorBytes, c->sub.data() + size_t(f) * kSubBytes, kSubBytes);
    }
}

// cdzl, cdlz, cdzs: ECC bitmap, base length, base stream, subchannel stream.
bool cd_two_stream(ChdCodecs* c, uint32_t tag, const uint8_t* src, size_t len, uint8_t* dst, uint32_t hunk_bytes) {
    const uint32_t frames = hunk_bytes / kChdFrameBytes;
    // One bit a frame, rounded up to bytes. With 8 frames in 19,584 bytes this is 1 byte, and with
    // 2 length bytes the header takes 3.
    const size_t bitmap_bytes = (frames + 7) / 8;
    const size_t len_bytes = hunk_bytes < 65536 ? 2 : 3;
    if (len < bitmap_bytes + len_bytes) return false;
    size_t base_len = 0;
    for (size_t i = 0; i < len_bytes; ++i) base_len = base_len << 8 | src[bitmap_bytes + i];
    const size_t header = bitmap_bytes + len_bytes;
    // The header was already shown to fit, so the subtraction cannot wrap, and past this test
    // sub_len below cannot either.
    if (base_len > len - header) return false;
    const uint8_t* base = src + header;
    const uint8_t* sub = base + base_len;
    // The length of the subchannel stream is not stored; it is whatever follows the base stream.
    const size_t sub_len = len - header - base_len;
    const size_t base_want = size_t(frames) * kSectorBytes;
    const size_t sub_want = size_t(frames) * kSubBytes;
    bool ok;
    if (tag == kChdCodecCdZlib) {
        ok = inflate_raw(c, base, base_len, c->base.data(), base_want) &&
             inflate_raw(c, sub, sub_len, c->sub.data(), sub_want);
    } else if (tag == kChdCodecCdLzma) {
        // Only the sector areas are LZMA here; the subchannel stream is raw Deflate, as in the
        // zlib form.
        ok = lzma_raw(c, base, base_len, c->base.data(), base_want) &&
             inflate_raw(c, sub, sub_len, c->sub.data(), sub_want);
    } else {
        ok = zstd_frame(c, base, base_len, c->base.data(), base_want) &&
             zstd_frame(c, sub, sub_len, c->sub.data(), sub_want);
    }
    if (!ok) return false;
    assemble_frames(c, dst, frames);
    for (uint32_t f = 0; f < frames; ++f) {
        // Bits count from the lowest: frame 10 is bit 2 of byte 1. Frames with a clear bit keep
        // their sector bytes as decoded.
        if (!(src[f / 8] & (1u << (f % 8)))) continue;
        uint8_t* sector = dst + size_t(f) * kChdFrameBytes;
        // Must follow assemble_frames, which would overwrite the restored bytes. If sync or parity
        // were left out, the hunk would fail the CRC in chd_file_read_hunk.
        std::memcpy(sector, kSync, sizeof kSync);
        chd_ecc_generate(sector);
    }
    return true;
}

// cdfl: FLAC frames of the sector areas (big-endian samples), then raw
// Deflate of the subchannel areas from where the FLAC frames end.
bool cd_flac(ChdCodecs* c, const uint8_t* src, size_t len, uint8_t* dst, uint32_t hunk_bytes) {
    const uint32_t frames = hunk_bytes / kChdFrameBytes;
    // The limit is 2,352 here, not the 2,048 of flac_hunk: 8 frames have 4,704 pairs, and one
    // halving gives 2,352.
    uint32_t block = frames * kSamplesPerFrame;
    while (block > 2352) block /= 2;
    size_t used = 0;
    if (!flac_frames(c, src, len, c->base.data(), frames * kSamplesPerFrame, block, true, &used)) return false;
    // Nothing in the blob marks where the subchannel data starts, so a wrong count from
    // flac_frames would break this stream. The count is at most len, which keeps the remainder
    // from wrapping.
    if (!inflate_raw(c, src + used, len - used, c->sub.data(), size_t(frames) * kSubBytes)) return false;
    assemble_frames(c, dst, frames);
    return true;
}

}  // namespace

int chd_codec_decode(ChdCodecs* c, uint32_t tag, const uint8_t* src, uint32_t src_len, uint8_t* dst,
                     uint32_t hunk_bytes) {
    // The base and sub buffers were sized for the hunk size given at creation, so another size
    // could overrun them.
    if (!c || !src || !dst || hunk_bytes != c->hunk_bytes) return kChdErrInvalidParameter;
    bool ok;
    switch (tag) {
        case kChdCodecZlib: ok = inflate_raw(c, src, src_len, dst, hunk_bytes); break;
        case kChdCodecLzma: ok = lzma_raw(c, src, src_len, dst, hunk_bytes); break;
        case kChdCodecHuff: ok = huffman_bytes(c, src, src_len, dst, hunk_bytes); break;
        case kChdCodecFlac: ok = flac_hunk(c, src, src_len, dst, hunk_bytes); break;
        case kChdCodecZstd: ok = zstd_frame(c, src, src_len, dst, hunk_bytes); break;
        case kChdCodecCdZlib:
        case kChdCodecCdLzma:
        case kChdCodecCdZstd:
            // Bytes beyond the last whole frame would never be written by the CD forms.
            if (hunk_bytes % kChdFrameBytes != 0) return kChdErrUnsupported;
            ok = cd_two_stream(c, tag, src, src_len, dst, hunk_bytes);
            break;
        case kChdCodecCdFlac:
            if (hunk_bytes % kChdFrameBytes != 0) return kChdErrUnsupported;
            ok = cd_flac(c, src, src_len, dst, hunk_bytes);
            break;
        default: return kChdErrUnsupported;
    }
    // The decoders report only success or failure, so damaged data and a failed allocation both
    // come out as kChdErrDecompress.
    return ok ? kChdErrNone : kChdErrDecompress;
}
