// Derived discs: a package may ship a VCDIFF delta that turns the player's
// stock disc image into another image. An external decoder makes it once per
// plan into a private cache under the mods root; the host mounts it in place
// of the stock image, which is only ever read.
#pragma once

#include "mods/mod_plan.h"

#include <cstdint>
#include <filesystem>
#include <string>

// Largest derived image made: a whole CD image fits well below it.
constexpr uint64_t kDerivedDiscMaxBytes = (uint64_t(1) << 30) - 1;
// How long the decoder may run before it is stopped.
constexpr int kDecoderTimeoutMs = 10 * 60 * 1000;

// KELVANE_XDELTA3 when set and not empty; else "xdelta3" beside the program
// (the mods root's parent) when it is there; else the system's
// /usr/bin/xdelta3.
std::filesystem::path mod_vcdiff_decoder(const std::filesystem::path& mods_root);

// Runs `decoder` on `patch` against `source`, writing `output`: from an
// argument vector (never a shell), with external decompression off (-D, -R),
// the output file's size limited to `max_output_bytes` (RLIMIT_FSIZE), no
// XDELTA variables in its environment, and stopped after `timeout_ms`. True
// when it exited with 0; the caller then checks the output's size and hash.
bool mod_run_vcdiff_decoder(const std::filesystem::path& decoder, const std::filesystem::path& source,
                            const std::filesystem::path& patch, const std::filesystem::path& output,
                            uint64_t max_output_bytes, int timeout_ms, std::string* error);

// `path` is a regular file of exactly the entry's output size.
bool mod_derived_disc_ready(const std::filesystem::path& path, const ModDerivedDisc& entry);

// Makes (or finds in the cache) the plan's derived image; `image_out` is
// empty when the plan has none. Reads the manager's root and fingerprinted
// disc.
bool mod_build_derived_disc(const ModPlan& plan, std::filesystem::path* image_out, std::string* error);
