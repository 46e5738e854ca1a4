// Identification of a selected disc image without mounting it: ISO volume,
// game serial from the boot line, region, CRC-32 of the data and a
// fingerprint of the track table. Keeps no state between calls.
#pragma once

#include "devices/disc_cue.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct DiscProbeResult {
    bool opened = false;
    bool iso = false;
    std::string volume_id;
    std::string serial;
    std::string region;
    bool id_requested = false;
    bool id_found = false;
    bool crc_computed = false;
    uint32_t crc32 = 0;
    bool crc_requested = false;
    bool crc_matches = false;
    bool via_cue = false;
    bool fell_back = false;
    bool cue_found = false;
    bool toc_opened = false;
    int32_t tracks = 0;
    uint32_t lead_out = 0;
    std::string toc_fingerprint;
    bool netplay_ok = true;
    std::string netplay_message;
    std::string error;
};

// Netplay's disc rules (game.toml [netplay]); a session cannot be started in
// this build, so the probe only carries them.
struct NetplayDiscPolicy {
    int32_t require_cue = 0;
    int32_t required_tracks = 0;  // 0: any number
    int32_t has_required_leadout = 0;
    int32_t required_leadout_lba = 0;
    std::string required_fingerprint;  // empty: no requirement
};

void disc_probe_image(DiscProbeResult* out, const std::filesystem::path& selected,
                      const std::string& expected_game_id, uint32_t expected_crc32,
                      bool compare_crc, bool compute_crc, const NetplayDiscPolicy* policy);
void disc_toc_fingerprint(DiscProbeResult* out, const DiscMountChoice& choice);
std::string disc_parse_boot_path(const uint8_t* data, size_t size);
std::string disc_normalize_serial(const std::string& text);
std::string disc_region_for_serial(const std::string& serial);
bool disc_path_is_chd(const std::filesystem::path& path);
bool disc_bytes_contain(const std::vector<uint8_t>& bytes, const std::string& needle);
