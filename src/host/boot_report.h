// Saying why the built-in BIOS could not boot a disc. That BIOS leaves its
// boot progress at 0x8000DFF0 (1 kernel installed, 2 shell returned, 3 drive
// ready, 4 SYSTEM.CNF read, 5 executable loaded, 6 entering it) and an error
// at 0x8000DFF4 (1 drive did not answer, 3 executable not found or refused),
// then returns to address 0. The host reads both when the guest ends there
// and looks at the disc itself to name what was wrong.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

constexpr uint32_t kBootStageAddress = 0xDFF0;  // RAM offsets of the two words
constexpr uint32_t kBootErrorAddress = 0xDFF4;
constexpr uint32_t kBootStageEnter = 6;
constexpr uint32_t kBootErrorDrive = 1;
constexpr uint32_t kBootErrorNoExe = 3;

// The little-endian word at `offset` of guest RAM.
uint32_t host_boot_word(const uint8_t* ram, uint32_t offset);

// Empty when the boot reached the game or set no error; else one line saying what failed
// ("disc has no SYSTEM.CNF (and no PSX.EXE to start instead)", "boot
// executable "X" is not a PS-X EXE", ...). `disc` is the selected image
// (empty: no disc).
std::string host_boot_failure(uint32_t stage, uint32_t error, const std::filesystem::path& disc);
