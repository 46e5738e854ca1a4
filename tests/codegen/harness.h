// A minimal machine for running generated code without the runtime core: a
// flat 2 MiB RAM behind the context's read/write entries, plain definitions
// of the runtime entries generated code calls, and a dispatcher loop over a
// generated game table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codegen/guest_programs.h"
#include "psx_runtime.h"


struct HarnessMachine {
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x200000, 0);
    std::vector<uint8_t> scratchpad = std::vector<uint8_t>(0x400, 0);
    uint64_t ticks = 0;          // cycles charged by ticks, timed loads and batches
    uint64_t batched = 0;        // cycles charged but not yet flushed
    uint64_t flushed = 0;
    uint64_t irq_checks = 0;
    uint64_t syscalls = 0;
    uint64_t breaks = 0;
    uint64_t address_errors = 0;
    uint64_t overflows = 0;
    uint64_t unknown_targets = 0;
    uint32_t last_unknown = 0;
    uint64_t bad_accesses = 0;   // outside RAM
    int syscall_result = 0;      // what kernel_syscall answers
    uint32_t syscall_pc = 0;     // the context's pc when it was called
    const PsxGeneratedTables* tables = nullptr;
};

// The machine the runtime entries act on (one at a time).
HarnessMachine& harness();
void harness_reset(const PsxGeneratedTables* tables);
void harness_init_context(CpuContext& c);

// Copies the loadable segments of a guest ELF into RAM; returns the entry
// point, or 0 with `error` set.
uint32_t harness_load_elf(const std::string& path, std::string& error);

uint32_t harness_word(uint32_t address);
void harness_set_word(uint32_t address, uint32_t value);

const GameDispatchEntry* harness_game_lookup(const PsxGeneratedTables* t, uint32_t addr);

uint32_t harness_canonical_key(uint32_t pc);
const BiosDispatchEntry* harness_bios_lookup(const PsxGeneratedTables* t, uint32_t key);
// Runs BIOS code from `entry` with ra = 0 until the next pc is 0.
bool harness_run_bios(CpuContext& c, uint32_t entry, uint64_t max_steps);

// Runs from `entry` with ra = 0 until the next pc is 0; false when a target
// had no row or the step limit was reached.
bool harness_run(CpuContext& c, uint32_t entry, uint64_t max_steps, uint64_t* steps = nullptr);
