// One run of a translated guest program through the runtime's dispatcher,
// on its compiled functions or interpreted, with the state it ends in.
#pragma once

#include <cstdint>
#include <string>

#include "codegen/guest_programs.h"
#include "psx_runtime.h"

struct DiffOutcome {
    uint32_t gpr[32] = {};
    uint32_t hi = 0, lo = 0;
    uint32_t ram_crc = 0;
    uint64_t cycles = 0;
    uint32_t done_word = 0;
    uint32_t results[32] = {};  // the result words at 0x80100000
    LoadScoreboard scoreboard = {};  // the load-delay state the run ended in
    uint64_t interpreted_instructions = 0;
    double run_seconds = 0;  // the guest run alone, without set-up and checks
};

// Resets the core, loads the program's ELF into guest RAM and runs it from
// its entry with ra = 0 until it returns. With `interpret` the program's
// tables are installed without game rows, so the dispatcher hands every
// address to the interpreter.
bool diff_run(const GuestProgram& program, bool interpret, DiffOutcome& out, std::string& error);

// The set-up part of diff_run alone: the core reset, the program loaded and
// its tables installed, `ctx` ready to run from `entry` (the context's SR
// stays registered with the memory bus).
bool diff_prepare(const GuestProgram& program, bool interpret, CpuContext& ctx, uint32_t& entry,
                  std::string& error);
