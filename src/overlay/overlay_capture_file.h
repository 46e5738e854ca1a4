// Capture files: the JSON array of guest code the runtime saw executing,
// which the external compile step reads; the additive history beside it
// (one file per distinct capture), the optional immutable snapshots and the
// durable addendum log. Publication of every capture, from whichever thread
// wrote it, runs under one mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr const char* kOverlayCaptureSchema = "kelvane overlay capture v2";
// Bounds that keep the history, its name clashes and the addendum finite.
constexpr uint32_t kOverlayHistoryMaxFiles = 1024;
constexpr uint32_t kOverlayHistoryMaxSuffix = 1000;
constexpr uint64_t kOverlayAddendumMaxBytes = 512ull << 20;
// The reader's cap on a capture file (a whole-RAM capture with every word
// executed is about 10 MiB).
constexpr uint64_t kOverlayCaptureMaxFileBytes = 64ull << 20;

// The store path S (at most 767 bytes); empty until installed.
void overlay_capture_file_set_store(const std::string& path);
std::string overlay_capture_store();
std::string overlay_capture_history_dir();
std::string overlay_capture_addendum_path();

// Once, on the set-up worker, after the store is known.
void overlay_capture_history_init(bool enabled, const char* snapshot_dir, const std::string& game_id);

// Marks the pages of [start, end) that hold executed words (one bit per
// 4 KiB page, `words` u32 words), widened by a page on each side.
void overlay_capture_page_bitmap(uint32_t* out, uint32_t words, const uint32_t* exec, uint32_t start,
                                 uint32_t end, bool widen);

// The file text for a page selection over a RAM image and its bitmaps.
std::string overlay_capture_encode(uint32_t words, const uint32_t* selection, const uint32_t* entry,
                                   const uint32_t* exec, const uint8_t* ram);
// Encodes and publishes; the capture's FNV-64, or 0 when it was not written.
uint64_t overlay_capture_write_file(uint32_t words, const uint32_t* selection, const uint32_t* entry,
                                    const uint32_t* exec, const uint8_t* ram, const char* reason, uint64_t sequence);
// Publishes encoded capture bytes: history file, latest store (unless a
// newer capture is in place), then the addendum. FNV-64 when the history
// holds the capture, else 0.
uint64_t overlay_capture_publish(const std::string& bytes, const char* reason, uint64_t sequence);

// The FNV-1a variant of capture files (64-bit prime, its own start value).
uint64_t overlay_fnv64(const void* data, size_t size);
// Of a whole file; 0 when it cannot be read.
uint64_t overlay_file_fnv64(const std::string& path);
std::string overlay_base64(const uint8_t* data, size_t size);
// Drops white space outside JSON strings; false when the text ends inside one.
bool overlay_capture_compact(const std::string& text, std::string* out);
// A path as a JSON string (quotes and backslashes escaped, control bytes as \uXXXX).
std::string overlay_json_path(const std::string& path);

// Reading a capture file back (tests, fuzzing, diagnostics).
struct OverlayCaptureRecord {
    uint32_t load_addr = 0;  // KSEG0
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> executed, entries, functions, seeds;
};
// Parses a capture file's text; false with a one-line reason when it is not
// a well-formed v2 capture whose sizes, addresses and lists agree.
bool overlay_capture_parse(const std::string& text, std::vector<OverlayCaptureRecord>* out, std::string* error);
