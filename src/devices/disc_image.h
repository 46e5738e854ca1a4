// One opened disc image read by LBA: a cue sheet with its BINARY track files
// or a single raw (2352-byte) or ISO (2048-byte) sectored file. On top of the
// sector reads: the track table, a synthesised subchannel Q record and a
// small ISO 9660 reader. Every user owns its own instance.
#pragma once

#include "platform/file_read.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

constexpr uint32_t kDiscRawSectorBytes = 2352;
constexpr uint32_t kDiscUserSectorBytes = 2048;

struct DiscTrack {
    uint32_t number = 0;
    bool audio = false;
    uint32_t start_lba = 0;   // index 1
    uint32_t pregap_lba = 0;  // where index 0 begins; start_lba when there is none
};

struct DiscTrackFile {
    std::string path;
    PlatformFd fd;
    uint32_t first_lba = 0;
    uint32_t sector_count = 0;
    bool raw = false;         // 2352-byte sectors, else 2048-byte sectors
};

// Compressed (CHD) images. The file format itself is decoded by the
// compressed-image reader, which installs these operations at start-up;
// until it has, a .chd path never opens.
struct ChdFile;
constexpr int kChdErrNone = 0;
constexpr int kChdErrMetadataNotFound = 19;
constexpr uint32_t kChdFrameBytes = 2448;  // 2352-byte sector + 96 subchannel bytes
// Hunks larger than this are refused: the size comes from the file and
// decides an allocation.
constexpr uint32_t kChdMaxHunkBytes = 4u << 20;

struct DiscChdOps {
    // 0 on success with *out set.
    int (*open)(const char* path, ChdFile** out);
    // Hunk size from the header; 0 when there is no header.
    uint32_t (*hunk_bytes)(ChdFile* file);
    // Metadata entry `index` of the four-character `tag` into out (at most
    // out_len bytes); 0 on success, kChdErrMetadataNotFound when absent.
    int (*get_metadata)(ChdFile* file, uint32_t tag, uint32_t index, char* out, uint32_t out_len,
                        uint32_t* result_len);
    // One whole hunk into buffer (hunk-bytes long); 0 on success.
    int (*read_hunk)(ChdFile* file, uint32_t hunk, uint8_t* buffer);
    void (*close)(ChdFile* file);
};
// Copies the table (null: compressed images unavailable).
void disc_set_chd_ops(const DiscChdOps* ops);

enum ChdTrackType : uint32_t {
    CHD_MODE1 = 0,
    CHD_MODE1_RAW = 1,
    CHD_MODE2 = 2,
    CHD_MODE2_FORM1 = 3,
    CHD_MODE2_FORM2 = 4,
    CHD_MODE2_FORM_MIX = 5,
    CHD_MODE2_RAW = 6,
    CHD_AUDIO = 7,
};

struct ChdTrackSpan {
    uint32_t first_lba = 0;
    uint32_t frame_count = 0;
    uint64_t frame_offset = 0;  // index of the span's first frame among the file's frames
    uint32_t type = 0;
    bool data_present = false;  // false: an unstored pregap that reads as zeros
};

struct ChdReader {
    ChdFile* file = nullptr;
    uint32_t hunk_bytes = 0;
    uint32_t frames_per_hunk = 0;
    int64_t cached_hunk = -1;
    uint32_t total_frames = 0;
    std::vector<uint8_t> hunk;
    std::vector<ChdTrackSpan> spans;
    std::string path;
    // The first hunk that could not be read, and why ("" while none failed):
    // a damaged image reads short, and what fails to boot says so.
    std::string damage;
};

struct DiscImage;
// Why the image's data could not all be read so far ("" when it could).
std::string disc_image_damage(const DiscImage* image);

struct DiscImage {
    bool open = false;
    std::string volume_id;
    std::string image_path;
    uint32_t root_extent = 0;
    uint32_t root_size = 0;
    std::vector<DiscTrack> tracks;
    std::vector<DiscTrackFile> files;
    std::unique_ptr<ChdReader> chd;  // present only for a compressed image
};

struct IsoDirEntry {
    std::string name;
    uint32_t extent = 0;
    uint32_t size = 0;
    bool directory = false;
};

// Directory extents longer than this are read only up to it: the length comes
// from the disc and must not decide how much memory is taken.
constexpr uint32_t kIsoMaxDirBytes = 4u << 20;

void disc_image_init(DiscImage* image);
void disc_image_destroy(DiscImage* image);
bool disc_open(DiscImage* image, const std::string& path);
void disc_close(DiscImage* image);

bool disc_read_raw_sector(DiscImage* image, uint32_t lba, uint8_t* out);
bool disc_read_user_sector(DiscImage* image, uint32_t lba, uint8_t* out);
uint32_t disc_total_sectors(const DiscImage* image);

int disc_track_count(const DiscImage* image);
bool disc_track_is_audio(const DiscImage* image, int track);
uint32_t disc_track_start_lba(const DiscImage* image, int track);
uint32_t disc_track_pregap_lba(const DiscImage* image, int track);

bool disc_subchannel_q(const DiscImage* image, uint32_t lba, uint8_t* out, bool* valid);
uint16_t disc_subq_crc16(const uint8_t* q);
bool disc_chd_read_frame(ChdReader* chd, uint32_t lba, uint8_t* out, uint32_t* type);

// Empty when the file of `size` bytes open at `fd` (the file holding the
// start of a disc) has the layout its size suggests; else why not. A size
// that is not a whole number of 2,352-byte sectors is read as 2,048-byte
// sectors; when the volume descriptor sits where raw sectors would put it
// instead, the image is a cut-off raw dump, and the text says so with its
// size and the nearest whole-sector size.
std::string disc_layout_problem(int fd, uint64_t size, const std::string& path);

bool disc_read_pvd(DiscImage* image);
std::vector<IsoDirEntry> disc_iso_list_dir(DiscImage* image, uint32_t extent, uint32_t size);
std::vector<IsoDirEntry> disc_iso_list_path(DiscImage* image, const std::string& name);
bool disc_iso_find(DiscImage* image, const std::string& path, IsoDirEntry* out);
uint64_t disc_iso_read_file(DiscImage* image, const std::string& path, uint8_t* buffer,
                            uint64_t capacity);
