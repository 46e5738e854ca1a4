// Content fingerprints: mods are matched to the player's files by what they
// hold, never by their names. A fingerprint is the SHA-256 of a file as 64
// lowercase hex digits; a CHD is fingerprinted by its decoded raw sectors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// The fingerprint of `path` (a disc selection: a cue sheet is fingerprinted
// by its data track's file). An empty path gives the empty text and
// succeeds. The file is streamed, never held whole; a stop signal
// (platform_stop_signal) ends the hash with false.
bool mod_image_fingerprint(const std::filesystem::path& path, std::string* hash, std::string* error);

// For a ".cue" path the first file its FILE lines name, beside the sheet;
// any other path unchanged. Empty with the reason in `error` on failure.
std::filesystem::path disc_cue_source_file(const std::filesystem::path& path, std::string* error);

// The cue sheet `text` (of the folder `cue_dir`) describing `first_file` in
// place of the first file it names; the files of its other FILE lines are
// named by their full paths, so the sheet works from any folder.
std::string disc_cue_retarget(const std::string& text, const std::filesystem::path& cue_dir,
                              const std::filesystem::path& first_file);

// The raw 2352-byte sectors of the compressed (CHD) disc `image`, from 0 to
// its last, written to the new file `out` (created, never opened through a
// link): the flat image its fingerprint hashes, which tools that take raw
// images can read. Refused, writing nothing, when that is more than
// `max_bytes`; on any failure (a stop signal too) `out` is removed.
bool mod_write_chd_raw(const std::filesystem::path& image, const std::filesystem::path& out, uint64_t max_bytes,
                       std::string* error);

// A cue sheet describing the CHD `image`'s tracks as laid out by
// mod_write_chd_raw, in one BINARY file named `file_name`: a pregap the
// file holds (stored or not) is its track's INDEX 00.
bool mod_chd_cue_text(const std::filesystem::path& image, const std::string& file_name, std::string* text,
                      std::string* error);

// The SHA-256 text of the stock image's bytes [offset, offset + length) in
// the raw (2352-byte sectors) or user-data (2048-byte sectors) view.
bool mod_stock_range_sha256(const std::filesystem::path& image, uint32_t target, uint64_t offset, uint64_t length,
                            std::string* hash, std::string* error);
