// How a test tells from the program's output that the game booted: by the
// line the program prints once the game's own code runs (the BIOS has
// handed over to the boot executable), never by a frame readout, which
// also comes while the BIOS is still reading the disc or about to refuse
// it. A refusal is judged by its own line or by the program's end.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

inline constexpr char kGameEntryLine[] = "kelvane runtime: game entry reached at PC=0x";

// The program's line at the game's entry.
inline bool game_entry_line(const std::string& line) { return line.rfind(kGameEntryLine, 0) == 0; }

// The frame count of a frame readout ("[FPS] game: ... | frames: N"), -1
// for any other line.
inline long long frame_readout_frames(const std::string& line) {
    if (line.rfind("[FPS] game:", 0) != 0) return -1;
    const size_t at = line.find("| frames: ");
    return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + 10);
}

// A run's lines, taken in order: booted once the game's entry line has
// come, and the frame counts of the readouts that came after it (those
// before it count for nothing).
struct GameBoot {
    bool booted = false;
    std::vector<unsigned long long> frames;
    // True when `line` is a frame readout after the boot.
    bool take(const std::string& line) {
        if (game_entry_line(line)) booted = true;
        const long long n = booted ? frame_readout_frames(line) : -1;
        if (n < 0) return false;
        frames.push_back(static_cast<unsigned long long>(n));
        return true;
    }
};
