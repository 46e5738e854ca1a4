/*
 * Opens a disc image, either a CHD or one or more flat files (bare or listed by a cue sheet), and
 * serves sectors, track data, subchannel Q and ISO 9660 files from it. disc_open fills the
 * DiscImage, and the other readers give nothing until it has set the open flag. Flat sectors are
 * found through the file table, CHD sectors through the span table and a one-hunk cache. The ISO
 * functions sit on top: they read user sectors and start from the root extent that disc_read_pvd
 * stored. CHD access goes through one function table shared by the whole module, which must be set
 * before a CHD is opened.
 */
#include "devices/disc_image.h"

#include "devices/chd.h"
#include "devices/disc_cue.h"
#include "platform/tell_once.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Assembled byte by byte, so the pointer needs no alignment and the host's byte order does not
// matter.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Packs two decimal digits into one byte, so 42 becomes 4 * 16 + 2 = 0x42. Values above 99 do not
// fit; callers reduce them first.
uint8_t bcd(uint32_t v) { return uint8_t((v / 10) * 16 + v % 10); }

// Compares in 64 bits so that a negative number cannot match a large unsigned track number.
const DiscTrack* find_track(const DiscImage* image, int number) {
    if (!image) return nullptr;
    for (const auto& t : image->tracks)
        if (int64_t(t.number) == number) return &t;
    return nullptr;
}

// The end of the range is computed in 64 bits because first_lba + sector_count could wrap in 32.
// Null means the sector lies in no file.
DiscTrackFile* file_for_lba(DiscImage* image, uint32_t lba) {
    for (auto& f : image->files)
        if (lba >= f.first_lba && uint64_t(lba) < uint64_t(f.first_lba) + f.sector_count)
            return &f;
    return nullptr;
}

// A short read counts as failure, so a true result means all n bytes were filled.
bool read_at(DiscTrackFile* f, uint64_t offset, uint8_t* out, uint32_t n) {
    return platform_pread_all(f->fd.get(), out, n, offset) == int64_t(n);
}

bool is_volume_descriptor(const uint8_t* s) { return s[0] == 1 && std::memcmp(s + 1, "CD001", 5) == 0; }

// Whether a primary volume descriptor is found at `offset` of the file.
bool descriptor_at(int fd, uint64_t offset) {
    uint8_t s[8];
    return platform_pread_all(fd, s, sizeof s, offset) == int64_t(sizeof s) && is_volume_descriptor(s);
}

bool name_iequal(const std::string& a, const std::string& b) { return disc_str_iequal(a, b); }

// Used by every reader at the time of each call, so it has to stay in place until open CHD images
// are closed: chd_release closes through it.
DiscChdOps g_chd_ops{};

constexpr uint32_t kTagCht2 = 0x43485432u;  // 'CHT2'
constexpr uint32_t kTagChtr = 0x43485452u;  // 'CHTR'
constexpr uint32_t kChdMaxTracks = 99;

// The position of a name is the type code stored in the spans and compared with the CHD_
// constants, so the order must match theirs.
const char* const kChdTypeNames[] = {"MODE1",       "MODE1_RAW",   "MODE2",
                                     "MODE2_FORM1", "MODE2_FORM2", "MODE2_FORM_MIX",
                                     "MODE2_RAW",   "AUDIO"};

// Exact, case-sensitive match; -1 for an unknown type makes open_chd refuse the file.
int chd_type_code(const char* token) {
    for (int i = 0; i < 8; ++i)
        if (std::strcmp(token, kChdTypeNames[i]) == 0) return i;
    return -1;
}

// Clears the handle after closing it, so a second call on the same reader does nothing.
void chd_release(ChdReader* chd) {
    if (chd && chd->file && g_chd_ops.close) g_chd_ops.close(chd->file);
    if (chd) chd->file = nullptr;
}

// Builds the reader and the track table from the file's track metadata.
bool open_chd(DiscImage* image, const std::string& path) {
    if (!g_chd_ops.open || !g_chd_ops.hunk_bytes || !g_chd_ops.get_metadata ||
        !g_chd_ops.read_hunk)
        return false;
    auto chd = std::make_unique<ChdReader>();
    chd->path = path;
    if (g_chd_ops.open(path.c_str(), &chd->file) != kChdErrNone || !chd->file) return false;
    // Closes the file on each early return below. It is declared after chd and so is destroyed
    // first, while the reader still exists.
    struct Closer {
        ChdReader* r;
        ~Closer() { chd_release(r); }
    } closer{chd.get()};

    uint32_t hb = g_chd_ops.hunk_bytes(chd->file);
    // A hunk must hold a whole number of frames, since reads find a frame by dividing by
    // frames_per_hunk. The upper limit bounds the buffer allocated next.
    if (hb == 0 || hb % kChdFrameBytes != 0 || hb > kChdMaxHunkBytes) return false;
    chd->hunk_bytes = hb;
    chd->frames_per_hunk = hb / kChdFrameBytes;
    chd->hunk.assign(hb, 0);

    std::vector<DiscTrack> tracks;
    uint64_t lba = 0;
    // Position in the file's frame sequence, kept apart from lba: pregaps without stored data
    // advance only lba, and padding between tracks advances only this.
    uint64_t frame_offset = 0;
    for (uint32_t i = 0; i < kChdMaxTracks; ++i) {
        char text[256];
        std::memset(text, 0, sizeof text);
        uint32_t len = 0;
        int track = 0, frames = 0, pregap = 0, postgap = 0;
        char type[64] = {}, subtype[64] = {}, pgtype[64] = {}, pgsub[64] = {};
        bool v2 = false;
        // CHT2 is tried first, and any failure falls through to the older CHTR tag. Passing 255
        // leaves the last zeroed byte of text as a terminator.
        if (g_chd_ops.get_metadata(chd->file, kTagCht2, i, text, 255, &len) == kChdErrNone) {
            if (std::sscanf(text,
                            "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d PREGAP:%d PGTYPE:%63s "
                            "PGSUB:%63s POSTGAP:%d",
                            &track, type, subtype, &frames, &pregap, pgtype, pgsub,
                            &postgap) != 8)
                return false;
            v2 = true;
        } else {
            std::memset(text, 0, sizeof text);
            int err = g_chd_ops.get_metadata(chd->file, kTagChtr, i, text, 255, &len);
            // Running out of entries is the normal end of the table; any other error rejects the
            // whole file.
            if (err == kChdErrMetadataNotFound) break;
            if (err != kChdErrNone) return false;
            if (std::sscanf(text, "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d", &track, type,
                            subtype, &frames) != 4)
                return false;
            pregap = 0;
        }
        int code = chd_type_code(type);
        // Tracks must be numbered 1, 2, 3 and so on without gaps, and a positive frame count is
        // needed before the casts to unsigned below.
        if (track != int(i + 1) || frames <= 0 || code < 0) return false;

        uint64_t pregap_lba = lba;
        uint64_t g = 0;
        // A type starting with V means the pregap is stored in the track's own frames. With lba
        // 1000, 500 frames and a pregap of 150, the span covers 1000 to 1499 and the track starts
        // at 1150.
        if (v2 && pregap > 0 && (pgtype[0] == 'V' || pgtype[0] == 'v')) {
            g = std::min<uint64_t>(uint64_t(frames), uint64_t(pregap));
        } else if (pregap > 0) {
            // The pregap is not in the file, so it gets a span of its own that reads as zeros.
            // With the same numbers the gap covers 1000 to 1149, data runs from 1150 to 1649 and
            // the next track begins at 1650.
            ChdTrackSpan gap;
            gap.first_lba = uint32_t(lba);
            gap.frame_count = uint32_t(pregap);
            gap.type = uint32_t(code);
            gap.data_present = false;
            chd->spans.push_back(gap);
            lba += uint64_t(pregap);
        }
        // LBAs are 32-bit: a table that runs past them is refused.
        if (lba + uint64_t(frames) > UINT32_MAX) return false;
        ChdTrackSpan span;
        span.first_lba = uint32_t(lba);
        span.frame_count = uint32_t(frames);
        span.frame_offset = frame_offset;
        span.type = uint32_t(code);
        span.data_present = true;
        chd->spans.push_back(span);
        tracks.push_back(DiscTrack{uint32_t(track), code == CHD_AUDIO, uint32_t(lba + g),
                                   uint32_t(pregap_lba)});
        lba += uint64_t(frames);
        // Each track's frames are padded to a multiple of four in the file, so a first track of 10
        // frames puts the next one at frame 12, while its LBA moves on by 10 only.
        frame_offset = (frame_offset + uint64_t(frames) + 3) & ~uint64_t(3);
    }
    if (tracks.empty()) return false;
    chd->total_frames = uint32_t(lba);
    // Disarms the closer before ownership moves to the image; otherwise the file would be closed
    // under the image on return.
    closer.r = nullptr;
    image->chd = std::move(chd);
    image->tracks = std::move(tracks);
    image->image_path = path;
    return true;
}

}  // namespace

// The table is copied. Null empties it, after which open_chd refuses every file.
void disc_set_chd_ops(const DiscChdOps* ops) { g_chd_ops = ops ? *ops : DiscChdOps{}; }

// Writes kDiscRawSectorBytes to out. The type is reported as soon as the span is known, so it can
// be set even when the read then fails.
bool disc_chd_read_frame(ChdReader* chd, uint32_t lba, uint8_t* out, uint32_t* type) {
    if (!chd || !out) return false;
    const ChdTrackSpan* span = nullptr;
    for (const auto& s : chd->spans)
        if (lba >= s.first_lba && uint64_t(lba) < uint64_t(s.first_lba) + s.frame_count) {
            span = &s;
            break;
        }
    if (!span) return false;
    if (type) *type = span->type;
    if (!span->data_present) {
        std::memset(out, 0, kDiscRawSectorBytes);
        return true;
    }
    if (chd->frames_per_hunk == 0 || !g_chd_ops.read_hunk) return false;
    // With 8 frames per hunk, a span starting at LBA 1000 and file frame 500 puts LBA 1010 at
    // frame 510, which is index 6 of hunk 63.
    uint64_t frame = span->frame_offset + (lba - span->first_lba);
    uint64_t hunk = frame / chd->frames_per_hunk;
    uint64_t index = frame % chd->frames_per_hunk;
    if (hunk > UINT32_MAX) return false;
    if (int64_t(hunk) != chd->cached_hunk) {
        if (const int err = g_chd_ops.read_hunk(chd->file, uint32_t(hunk), chd->hunk.data()); err != kChdErrNone) {
            // A failed read may have overwritten the buffer, so the hunk cached before it can no
            // longer be used.
            chd->cached_hunk = -1;
            // Only the first damaged hunk is recorded; later failures still return false but keep
            // this text.
            if (chd->damage.empty()) {
                chd->damage = "hunk " + std::to_string(hunk) + " (sector " + std::to_string(lba) + "): " +
                              chd_error_text(err);
                // Start-up opens one disc several times (the probe, the
                // check, the boot): the player hears of it once.
                platform_tell_once("CHD " + chd->path + " is damaged: " + chd->damage +
                                   "; the sectors in it cannot be read");
            }
            return false;
        }
        chd->cached_hunk = int64_t(hunk);
    }
    // Frames are kChdFrameBytes apart in the hunk, but only the raw sector part goes to the
    // caller.
    std::memcpy(out, chd->hunk.data() + index * kChdFrameBytes, kDiscRawSectorBytes);
    // CHD keeps audio samples big-endian. The swap works on the caller's copy, so the cached hunk
    // stays as stored and a repeated read gives the same bytes.
    if (span->type == CHD_AUDIO)
        for (uint32_t i = 0; i < kDiscRawSectorBytes; i += 2) std::swap(out[i], out[i + 1]);
    return true;
}

// Empty for a null image, for flat files and for a CHD whose reads have not failed so far.
std::string disc_image_damage(const DiscImage* image) {
    return image && image->chd ? image->chd->damage : std::string();
}

void disc_image_init(DiscImage* image) {
    if (!image) return;
    *image = DiscImage{};
}

void disc_image_destroy(DiscImage* image) {
    if (!image) return;
    disc_close(image);
    image->files.shrink_to_fit();
    image->tracks.shrink_to_fit();
}

// Safe to repeat, and used by disc_open to undo a half-finished open. The CHD handle must be
// released before the reader that holds it is destroyed.
void disc_close(DiscImage* image) {
    if (!image) return;
    if (image->chd) {
        chd_release(image->chd.get());
        image->chd.reset();
    }
    image->files.clear();
    image->tracks.clear();
    image->image_path.clear();
    image->volume_id.clear();
    image->root_extent = 0;
    image->root_size = 0;
    image->open = false;
}

bool disc_open(DiscImage* image, const std::string& path) {
    if (!image) return false;
    // The old disc is dropped before the new path is checked, so a failed open leaves the image
    // closed, not on the previous disc.
    disc_close(image);
    std::error_code ec;
    fs::path p(path);
    if (path.empty() || !fs::exists(p, ec)) return false;
    if (disc_path_has_ext(p, ".chd")) {
        if (!open_chd(image, path)) {
            disc_close(image);
            return false;
        }
        // Must be set before disc_read_pvd, which reads through functions that refuse a closed
        // image. A disc without a volume descriptor, such as an audio disc, still opens with empty
        // volume fields.
        image->open = true;
        if (!disc_read_pvd(image)) {
            image->volume_id.clear();
            image->root_extent = 0;
            image->root_size = 0;
        }
        return true;
    }

    std::vector<fs::path> track_paths;
    CueSheet sheet;
    bool from_cue = disc_path_has_ext(p, ".cue");
    if (from_cue) {
        sheet = disc_parse_cue(p);
        if (!sheet.read || sheet.files.empty() || disc_cue_has_non_binary(sheet)) return false;
        for (const auto& f : sheet.files) track_paths.push_back(f.resolved_path);
    } else {
        track_paths.push_back(p);
    }

    // Files are laid end to end: with 1,000 and 500 sectors, they start at LBA 0 and 1000.
    uint64_t next_lba = 0;
    for (const auto& tp : track_paths) {
        // A FIFO or device named by a sheet would block or never end; only a
        // regular file is opened.
        DiscTrackFile f;
        f.path = tp.string();
        uint64_t usize = 0;
        f.fd = PlatformFd(platform_open_regular(tp, UINT64_MAX, &usize, nullptr));
        if (!f.fd || usize < 1) {
            disc_close(image);
            return false;
        }
        // The file holding the disc's start must have the layout its size
        // implies; a cut-off raw dump would start and then read garbage.
        if (image->files.empty() && !disc_layout_problem(f.fd.get(), usize, f.path).empty()) {
            disc_close(image);
            return false;
        }
        // Sector size is judged from file size alone: 2,352,000 bytes gives 1,000 raw sectors,
        // while 2,048,000 is no multiple of 2,352 and gives 1,000 user sectors. A partial sector
        // at the end is not counted.
        f.raw = usize % kDiscRawSectorBytes == 0;
        uint64_t count = f.raw ? usize / kDiscRawSectorBytes : usize / kDiscUserSectorBytes;
        // LBAs are 32-bit: an image that does not fit is refused, not wrapped.
        if (next_lba + count > UINT32_MAX) {
            disc_close(image);
            return false;
        }
        f.first_lba = uint32_t(next_lba);
        f.sector_count = uint32_t(count);
        next_lba += count;
        image->files.push_back(std::move(f));
    }

    for (const auto& t : sheet.tracks) {
        if (t.file_index >= image->files.size()) continue;
        uint32_t base = image->files[t.file_index].first_lba;
        DiscTrack d;
        d.number = t.track_number;
        d.audio = t.audio;
        // Sheet indexes count from the start of their own file. With a base of 1000, INDEX 00 at 0
        // and INDEX 01 at 150, the pregap is at 1000 and the track at 1150; without INDEX 00 both
        // are the same.
        d.start_lba = base + t.index1_frames;
        d.pregap_lba = t.has_index0 ? base + t.index0_frames : d.start_lba;
        image->tracks.push_back(d);
    }
    // A bare image brings no sheet, so it is presented as one data track starting at 0.
    if (image->tracks.empty()) image->tracks.push_back(DiscTrack{1, false, 0, 0});

    // For a cue sheet this is the first file it lists, not the sheet itself.
    image->image_path = image->files.front().path;
    image->open = true;
    if (!disc_read_pvd(image)) {
        image->volume_id.clear();
        image->root_extent = 0;
        image->root_size = 0;
    }
    return true;
}

// Fails for files of 2,048-byte sectors, which hold no sync, header or error correction bytes to
// return. out needs room for kDiscRawSectorBytes.
bool disc_read_raw_sector(DiscImage* image, uint32_t lba, uint8_t* out) {
    if (!image || !image->open || !out) return false;
    if (image->chd) return disc_chd_read_frame(image->chd.get(), lba, out, nullptr);
    DiscTrackFile* f = file_for_lba(image, lba);
    if (!f || !f->raw) return false;
    return read_at(f, uint64_t(lba - f->first_lba) * kDiscRawSectorBytes, out, kDiscRawSectorBytes);
}

// out receives kDiscUserSectorBytes. A CHD sector is first read whole into a local frame, since
// its payload starts part-way in.
bool disc_read_user_sector(DiscImage* image, uint32_t lba, uint8_t* out) {
    if (!image || !image->open || !out) return false;
    if (image->chd) {
        uint8_t frame[kDiscRawSectorBytes];
        uint32_t type = 0;
        if (!disc_chd_read_frame(image->chd.get(), lba, frame, &type)) return false;
        size_t at = (type == CHD_MODE1 || type == CHD_MODE1_RAW) ? 16 : 24;
        std::memcpy(out, frame + at, kDiscUserSectorBytes);
        return true;
    }
    DiscTrackFile* f = file_for_lba(image, lba);
    if (!f) return false;
    uint64_t rel = lba - f->first_lba;
    uint64_t off = f->raw ? rel * kDiscRawSectorBytes + 24 : rel * kDiscUserSectorBytes;
    return read_at(f, off, out, kDiscUserSectorBytes);
}

// Files are contiguous, so the end of the last one is the total. For a CHD the count includes
// pregaps that are not stored in the file.
uint32_t disc_total_sectors(const DiscImage* image) {
    if (!image || !image->open) return 0;
    if (image->chd) return image->chd->total_frames;
    if (image->files.empty()) return 0;
    const auto& last = image->files.back();
    return last.first_lba + last.sector_count;
}

int disc_track_count(const DiscImage* image) { return image ? int(image->tracks.size()) : 0; }

bool disc_track_is_audio(const DiscImage* image, int track) {
    const DiscTrack* t = find_track(image, track);
    return t && t->audio;
}

// 0 is returned for an unknown track and is also a valid start, so check the number against the
// track list first.
uint32_t disc_track_start_lba(const DiscImage* image, int track) {
    const DiscTrack* t = find_track(image, track);
    return t ? t->start_lba : 0;
}

uint32_t disc_track_pregap_lba(const DiscImage* image, int track) {
    const DiscTrack* t = find_track(image, track);
    return t ? t->pregap_lba : 0;
}

// CRC-16 with polynomial 0x1021, start value 0 and an inverted result, over the first 10 bytes.
// Ten zero bytes give 0xFFFF.
uint16_t disc_subq_crc16(const uint8_t* q) {
    uint16_t crc = 0;
    for (int i = 0; i < 10; ++i) {
        crc ^= uint16_t(q[i] << 8);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return uint16_t(~crc);
}

bool disc_subchannel_q(const DiscImage* image, uint32_t lba, uint8_t* out, bool* valid) {
    if (!out || !valid || !image || !image->open) return false;
    uint32_t b = 1;
    // Picks the last track starting at or before lba, which relies on tracks being in ascending
    // order. A sector in a pregap still belongs to the track before it, and one ahead of the first
    // start falls back to track 1.
    for (const auto& t : image->tracks) {
        if (t.start_lba > lba) break;
        b = t.number;
    }
    const DiscTrack* tr = find_track(image, int(b));
    uint32_t rel = tr ? (lba >= tr->start_lba ? lba - tr->start_lba : 0) : lba;
    bool audio = tr && tr->audio;
    // Absolute disc time runs two seconds, or 150 sectors, ahead of the LBA. LBA 16 becomes 166,
    // which is written as 00:02:16.
    uint64_t abs = uint64_t(lba) + 150;
    std::memset(out, 0, 12);
    // The low half is the position mode, 1; the high half is the control field, where 4 marks a
    // data track.
    out[0] = audio ? 0x01 : 0x41;
    out[1] = bcd(b % 100);
    out[2] = 1;
    // Minutes past 99 cannot be written in two BCD digits; they wrap as on a
    // real subchannel clock.
    out[3] = bcd((rel / 4500) % 100);
    out[4] = bcd((rel / 75) % 60);
    out[5] = bcd(rel % 75);
    out[6] = bcd(uint32_t((abs / 4500) % 100));
    out[7] = bcd(uint32_t((abs / 75) % 60));
    out[8] = bcd(uint32_t(abs % 75));
    out[9] = 0;
    // The checksum covers bytes 0 to 9, so all of them must be written by now.
    uint16_t crc = disc_subq_crc16(out);
    out[10] = uint8_t(crc & 0xFF);
    out[11] = uint8_t(crc >> 8);
    *valid = true;
    return true;
}

// An empty result means no problem was found. Otherwise the text is a message for the player;
// disc_open only tests whether it is empty.
std::string disc_layout_problem(int fd, uint64_t size, const std::string& path) {
    if (size % kDiscRawSectorBytes == 0) return {};
    // Where raw Mode 2 (subheader) and Mode 1 sectors put sector 16's data.
    const uint64_t raw16 = 16ull * kDiscRawSectorBytes;
    const bool raw_layout = descriptor_at(fd, raw16 + 24) || descriptor_at(fd, raw16 + 16);
    // A descriptor at the 2,048-byte position shows a plain image, so a match at a raw position is
    // then ignored.
    if (!raw_layout || descriptor_at(fd, 16ull * kDiscUserSectorBytes)) return {};
    // Rounds to the closer whole sector: 2,353,000 bytes gives 2,352,000, and 2,353,500 gives
    // 2,354,352.
    uint64_t nearest = (size + kDiscRawSectorBytes / 2) / kDiscRawSectorBytes * kDiscRawSectorBytes;
    if (nearest == 0) nearest = kDiscRawSectorBytes;
    return "The disc image " + path + " is truncated: it holds raw 2,352-byte sectors, but its size (" +
           std::to_string(size) + " bytes) is not a whole number of them (the nearest whole-sector size is " +
           std::to_string(nearest) + " bytes). Dump or download the image again.";
}

// Expects the primary volume descriptor in sector 16 and changes the image only once it has been
// recognised.
bool disc_read_pvd(DiscImage* image) {
    if (!image) return false;
    uint8_t s[kDiscUserSectorBytes];
    if (!disc_read_user_sector(image, 16, s)) return false;
    if (s[0] != 1 || std::memcmp(s + 1, "CD001", 5) != 0) return false;
    std::string id;
    // The 32-byte volume name is padded with spaces, and inner spaces go too: "MY DISC" becomes
    // "MYDISC".
    for (int i = 40; i < 72; ++i)
        if (s[i] != ' ' && s[i] != 0) id += char(s[i]);
    image->volume_id = id;
    // The root directory record starts at byte 156; its extent is at offset 2 and its size at
    // offset 10, little-endian copy first.
    image->root_extent = le32(s + 158);
    image->root_size = le32(s + 166);
    return true;
}

std::vector<IsoDirEntry> disc_iso_list_dir(DiscImage* image, uint32_t extent, uint32_t size) {
    std::vector<IsoDirEntry> out;
    if (!image || !image->open || extent == 0 || size == 0) return out;
    // An oversized directory is cut to the limit and listed that far, which bounds the buffer
    // below.
    if (size > kIsoMaxDirBytes) size = kIsoMaxDirBytes;
    uint32_t sectors = (size + kDiscUserSectorBytes - 1) / kDiscUserSectorBytes;
    // A directory running past the end of the disc cannot be read whole.
    uint32_t total = disc_total_sectors(image);
    // extent is tested first so that total - extent cannot wrap below zero.
    if (extent >= total || sectors > total - extent) return out;
    std::vector<uint8_t> buf(size_t(sectors) * kDiscUserSectorBytes, 0);
    // One unreadable sector gives an empty list, not a partial one, because parsing starts only
    // after all sectors are in.
    for (uint32_t i = 0; i < sectors; ++i)
        if (!disc_read_user_sector(image, extent + i, buf.data() + size_t(i) * kDiscUserSectorBytes))
            return out;

    size_t off = 0;
    while (off < size) {
        uint8_t len = buf[off];
        if (len == 0) {
            // Records do not cross sectors, so a zero length inside a sector is padding: at offset
            // 2000 the scan resumes at 2048. A zero at the very start of a sector ends the
            // directory.
            if (off % kDiscUserSectorBytes != 0) {
                off = (off / kDiscUserSectorBytes + 1) * kDiscUserSectorBytes;
                continue;
            }
            break;
        }
        size_t rec = off;
        // Advanced before the checks below, so each continue moves on to the next record and the
        // loop cannot stall.
        off += len;
        if (off > buf.size()) break;
        // The name length is at byte 32, so a shorter record cannot be read further.
        if (len <= 32) continue;
        const uint8_t* r = buf.data() + rec;
        uint8_t name_len = r[32];
        if (name_len == 0) continue;
        // The name must lie inside its own record.
        if (33u + name_len > len) continue;
        std::string name;
        if (name_len == 1 && r[33] == 0)
            name = ".";
        else if (name_len == 1 && r[33] == 1)
            name = "..";
        else {
            name.assign(reinterpret_cast<const char*>(r + 33), name_len);
            // Drops the version suffix, so "FILE.BIN;1" is listed as "FILE.BIN".
            size_t semi = name.find(';');
            if (semi != std::string::npos) name.resize(semi);
        }
        if (name == "." || name == "..") continue;
        IsoDirEntry e;
        e.name = name;
        e.extent = le32(r + 2);
        e.size = le32(r + 10);
        e.directory = (r[25] & 0x02) != 0;
        out.push_back(std::move(e));
    }
    return out;
}

namespace {

// Takes the first directory whose name matches, ignoring case, and passes over plain files of that
// name. A recorded size of 0 is read as one sector.
std::vector<IsoDirEntry> list_subdir(DiscImage* image, const std::string& name) {
    for (const auto& e : disc_iso_list_dir(image, image->root_extent, image->root_size))
        if (e.directory && name_iequal(e.name, name))
            return disc_iso_list_dir(image, e.extent, e.size ? e.size : kDiscUserSectorBytes);
    return {};
}

}  // namespace

std::vector<IsoDirEntry> disc_iso_list_path(DiscImage* image, const std::string& name) {
    if (!image || !image->open) return {};
    if (name.empty()) return disc_iso_list_dir(image, image->root_extent, image->root_size);
    return list_subdir(image, name);
}

bool disc_iso_find(DiscImage* image, const std::string& path, IsoDirEntry* out) {
    if (!image || !image->open) return false;
    // Splits at the first slash, or at the first backslash if there is no slash. The rest is one
    // name, so "A/B/C" looks in A for an entry called "B/C"; a leading separator means the root.
    size_t sep = path.find('/');
    if (sep == std::string::npos) sep = path.find('\\');
    std::vector<IsoDirEntry> set;
    std::string leaf;
    if (sep == std::string::npos) {
        set = disc_iso_list_dir(image, image->root_extent, image->root_size);
        leaf = path;
    } else {
        std::string dir = path.substr(0, sep);
        leaf = path.substr(sep + 1);
        set = dir.empty() ? disc_iso_list_dir(image, image->root_extent, image->root_size)
                          : list_subdir(image, dir);
    }
    for (const auto& e : set)
        if (name_iequal(e.name, leaf)) {
            if (out) *out = e;
            return true;
        }
    return false;
}

// Returns the bytes copied, which is less than the file's size when capacity is smaller or a
// sector cannot be read; what was copied before that stays in the buffer.
uint64_t disc_iso_read_file(DiscImage* image, const std::string& path, uint8_t* buffer,
                            uint64_t capacity) {
    if (!buffer) return 0;
    IsoDirEntry e;
    if (!disc_iso_find(image, path, &e)) return 0;
    uint64_t n = std::min<uint64_t>(capacity, e.size);
    uint64_t copied = 0;
    // Sectors pass through here because the last one may be used in part: a 5,000-byte file copies
    // 2,048, 2,048 and 904 bytes, and a direct read could overrun the buffer.
    uint8_t scratch[kDiscUserSectorBytes];
    for (uint64_t i = 0; copied < n; ++i) {
        if (uint64_t(e.extent) + i > UINT32_MAX) break;
        if (!disc_read_user_sector(image, uint32_t(e.extent + i), scratch)) break;
        uint64_t take = std::min<uint64_t>(kDiscUserSectorBytes, n - copied);
        std::memcpy(buffer + copied, scratch, size_t(take));
        copied += take;
    }
    return copied;
}
