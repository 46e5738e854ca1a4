/*
 * Stands in for the runtime under translated guest code: a small machine with RAM, scratchpad and
 * event counters, an ELF loader, and loops that run generated functions from the dispatch tables.
 * A run starts with harness_reset, which picks the tables, then harness_init_context and the
 * loading of memory. Each loop looks up the current pc, calls the row's function and takes the
 * next pc from the context until it is 0. The generated code calls back into the functions below,
 * which act on the same global machine, so tests read their results from its counters and memory.
 */
#include "codegen/harness.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Global because the context's memory callbacks receive an address but no machine pointer.
HarnessMachine g_machine;

// Drops the segment bits, then folds the first 8 MiB onto 2 MiB of RAM: 0xA0200010 becomes
// 0x00200010, then offset 0x10. An address outside RAM and scratchpad counts as a bad access and
// gives null, which rd turns into 0 and wr into a dropped write.
uint8_t* ram_at(uint32_t address, uint32_t size) {
    uint32_t p = address & 0x1FFFFFFFu;
    // Subtracting size keeps the last byte inside too: a word at 0x1F8003FC fits, while one at
    // 0x1F8003FE falls through and is counted as bad.
    if (p >= 0x1F800000u && p <= 0x1F800400u - size) return g_machine.scratchpad.data() + (p - 0x1F800000u);
    if (p < 0x800000u) p &= 0x1FFFFFu;
    if (p > 0x200000u - size) {
        ++g_machine.bad_accesses;
        return nullptr;
    }
    return g_machine.ram.data() + p;
}

uint32_t rd(uint32_t address, uint32_t size) {
    const uint8_t* b = ram_at(address, size);
    if (!b) return 0;
    uint32_t v = 0;
    // Assembles bytes in little-endian order, so the result does not depend on the host's byte
    // order or alignment.
    for (uint32_t i = 0; i < size; ++i) v |= uint32_t(b[i]) << (8 * i);
    return v;
}

void wr(uint32_t address, uint32_t value, uint32_t size) {
    uint8_t* b = ram_at(address, size);
    if (!b) return;
    for (uint32_t i = 0; i < size; ++i) b[i] = uint8_t(value >> (8 * i));
}

uint32_t read32(uint32_t a) { return rd(a, 4); }
uint32_t read16(uint32_t a) { return rd(a, 2); }
uint32_t read8(uint32_t a) { return rd(a, 1); }
void write32(uint32_t a, uint32_t v) { wr(a, v, 4); }
void write16(uint32_t a, uint32_t v) { wr(a, v, 2); }
void write8(uint32_t a, uint32_t v) { wr(a, v, 1); }

// Counts one tick per load, even when the address turns out to be bad.
uint32_t timed(uint32_t a, uint32_t size) {
    ++g_machine.ticks;
    ++g_machine.batched;
    return rd(a, size);
}

// Does no bounds check; the caller must have made sure that off + 3 lies inside the buffer.
uint32_t le32(const std::vector<uint8_t>& b, size_t off) {
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
           uint32_t(b[off + 3]) << 24;
}
uint16_t le16(const std::vector<uint8_t>& b, size_t off) {
    return uint16_t(b[off] | b[off + 1] << 8);
}

}  // namespace

HarnessMachine& harness() { return g_machine; }

void harness_reset(const PsxGeneratedTables* tables) {
    // Clears memory and counters together, so it must come before loading a program. The tables
    // are only pointed to and must outlive the run.
    g_machine = HarnessMachine{};
    g_machine.tables = tables;
}

void harness_init_context(CpuContext& c) {
    std::memset(&c, 0, sizeof c);
    c.read32 = read32;
    c.write32 = write32;
    c.read16 = read16;
    c.write16 = write16;
    c.read8 = read8;
    c.write8 = write8;
    c.gpr[29] = 0x801FFF00u;
    // Register numbers end at 31, so 32 matches none of them; the 0 left by memset would name
    // register 0.
    c.load_scoreboard.last_promoted = 32;
    c.load_scoreboard.pending_target = 32;
}

// Returns the entry address, or 0 with error set. A file that cannot be opened yields an empty
// buffer and fails the size check. Segments copied before a later one fails stay in memory.
uint32_t harness_load_elf(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 52 || std::memcmp(b.data(), "\x7f" "ELF", 4) != 0) {
        error = "not an ELF: " + path;
        return 0;
    }
    const uint32_t entry = le32(b, 24), phoff = le32(b, 28);
    const uint16_t phentsize = le16(b, 42), phnum = le16(b, 44);
    for (uint32_t i = 0; i < phnum; ++i) {
        const size_t ph = size_t(phoff) + size_t(i) * phentsize;
        if (ph + 32 > b.size()) {
            error = "truncated program headers";
            return 0;
        }
        if (le32(b, ph) != 1) continue;  // PT_LOAD
        const uint32_t off = le32(b, ph + 4), vaddr = le32(b, ph + 8);
        const uint32_t filesz = le32(b, ph + 16), memsz = le32(b, ph + 20);
        if (size_t(off) + filesz > b.size() || memsz < filesz) {
            error = "bad segment";
            return 0;
        }
        // Bytes past filesz are written as zero, which clears the program's uninitialised data. A
        // segment outside RAM does not fail the load but raises bad_accesses.
        for (uint32_t k = 0; k < memsz; ++k) write8(vaddr + k, k < filesz ? b[off + k] : 0);
    }
    return entry;
}

uint32_t harness_word(uint32_t address) { return rd(address, 4); }
void harness_set_word(uint32_t address, uint32_t value) { wr(address, value, 4); }

// Binary search for an exact match; rows must be sorted by address without segment bits. RAM
// mirrors are not folded here.
const GameDispatchEntry* harness_game_lookup(const PsxGeneratedTables* t, uint32_t addr) {
    if (!t || !t->game_dispatch) return nullptr;
    const uint32_t key = addr & 0x1FFFFFFFu;
    uint32_t lo = 0, hi = t->game_dispatch_count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const uint32_t k = t->game_dispatch[mid].addr & 0x1FFFFFFFu;
        if (k == key) return &t->game_dispatch[mid];
        if (k < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

bool harness_run(CpuContext& c, uint32_t entry, uint64_t max_steps, uint64_t* steps) {
    // With a return address of 0, the program's outermost return sets pc to 0 and ends the loop.
    c.gpr[31] = 0;
    uint32_t pc = entry;
    uint64_t n = 0;
    bool ok = true;
    while (pc != 0) {
        // The refused step is counted as well: with max_steps 3, three functions run and steps
        // reports 4.
        if (n++ >= max_steps) {
            ok = false;
            break;
        }
        const GameDispatchEntry* row = harness_game_lookup(g_machine.tables, pc);
        if (!row) {
            dispatch_unknown_target(&c, pc, pc & 0x1FFFFFu);
            ok = false;
            break;
        }
        // A resume of 0 starts the function at its entry; a label row holds its own address, which
        // makes the shared body continue there.
        c.pc = row->resume;
        row->fn(&c);
        pc = c.pc;
    }
    if (steps) *steps = n;
    return ok;
}

// Gives each piece of copied code one key. Kernel ROM maps to its RAM address: 0xBFC1E4D4 becomes
// 0x1FC1E4D4, then 0x500. Shell RAM maps to its ROM location: 0x80030000 becomes 0x30000, then
// 0x1FC0A500.
uint32_t harness_canonical_key(uint32_t pc) {
    uint32_t k = pc & 0x1FFFFFFFu;
    if (k < 0x800000u) k &= 0x1FFFFFu;
    if (k >= 0x1FC1E4D4u && k <= 0x1FC22B73u) k -= 0x1FC1DFD4u;
    if (k >= 0x30000u && k <= 0x43D43u) k += 0x1FBDA500u;
    return k;
}

const BiosDispatchEntry* harness_bios_lookup(const PsxGeneratedTables* t, uint32_t key) {
    if (!t || !t->bios_dispatch) return nullptr;
    uint32_t lo = 0, hi = t->bios_dispatch_count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const uint32_t k = t->bios_dispatch[mid].key;
        if (k == key) return &t->bios_dispatch[mid];
        if (k < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

// True means only that pc reached 0. The trap handlers below also set pc to 0, so a test has to
// look at the counters to tell a trap from a normal end.
bool harness_run_bios(CpuContext& c, uint32_t entry, uint64_t max_steps) {
    c.gpr[31] = 0;
    uint32_t pc = entry;
    for (uint64_t n = 0; pc != 0; ++n) {
        if (n >= max_steps) return false;
        const BiosDispatchEntry* row = harness_bios_lookup(g_machine.tables, harness_canonical_key(pc));
        if (!row) {
            dispatch_unknown_target(&c, pc, harness_canonical_key(pc));
            return false;
        }
        c.pc = 0;
        row->fn(&c);
        pc = c.pc;
    }
    return true;
}

// ---- The runtime entries generated code calls ----

uint32_t current_func = 0;
uint32_t last_store_pc = 0;
// No code here writes it, so the 1 that the timing test expects has to come from generated code.
int codegen_per_instruction_timing = 0;

uint32_t cpu_tick(CpuContext*, uint32_t) {
    ++g_machine.ticks;
    ++g_machine.batched;
    return 0;
}
void cpu_tick_plain(CpuContext* c) { cpu_tick(c, 0); }
// No batch is ever open here, so every charge reaches the calls the machine
// counts; its instruction cache does nothing, whatever the tags say.
uint32_t cpu_batch_pending = 0;
uint32_t cpu_batch_limit = 0;
uint32_t cpu_icache_tag_words[1024] = {};
uint8_t psx_icache_model_on = 0;
// Loads go through the machine's own timed loads.
const uint8_t* psx_timed_load_ram = nullptr;
uint8_t psx_timed_load_bytes = 0;
void cpu_batch_cycles(uint32_t n) {
    g_machine.ticks += n;
    g_machine.batched += n;
}
// Adds to flushed alone, bypassing ticks and the open batch, unlike cpu_batch_cycles.
void cpu_charge_cycles(uint32_t n) { g_machine.flushed += n; }
// Adds n before flushing: with 2 cycles batched and n = 5, flushed grows by 7 and batched ends at
// 0.
void cpu_batch_commit(uint32_t n) {
    cpu_batch_cycles(n);
    cpu_flush_batch();
}
void cpu_flush_batch(void) {
    g_machine.flushed += g_machine.batched;
    g_machine.batched = 0;
}
void cpu_scoreboard_clear(CpuContext*, uint32_t) {}
void cpu_promote_load(CpuContext*) {}
void cpu_icache_access(CpuContext*, uint32_t) {}
void cpu_muldiv_start(CpuContext*, uint32_t) {}
uint32_t cpu_mult_latency(uint32_t) { return 6; }
uint32_t cpu_multu_latency(uint32_t) { return 6; }
void cpu_hilo_interlock(CpuContext*) {}
int cpu_precise_slice_gate(CpuContext*, uint32_t, uint32_t, uint32_t) { return 0; }
uint8_t psx_precise_slice_armed = 0;
// No block end is ever quiet ahead of time: each one reaches the check.
uint32_t psx_quiet_block_ends = 0;
uint32_t psx_quiet_limit = 0;
int interp_precise_slice_check(CpuContext*, uint32_t, uint32_t, int) { return 0; }

// Like the runtime's check, it commits the batch before anything else.
void irq_check_at_pc(CpuContext*, uint32_t) {
    cpu_flush_batch();
    ++g_machine.irq_checks;
}
void irq_commit_check_at_pc(CpuContext* c, uint32_t n, uint32_t target) {
    // Skipping a zero commit loses nothing, since irq_check_at_pc flushes whatever is batched.
    if (n) cpu_batch_commit(n);
    irq_check_at_pc(c, target);
}
void irq_note_rfe(void) {}
void irq_exception_return(void) {}

uint32_t mem_load32_timed(CpuContext*, uint32_t a, uint32_t, uint32_t) { return timed(a, 4); }
uint32_t mem_load16_timed(CpuContext*, uint32_t a, uint32_t, uint32_t) { return timed(a, 2); }
uint32_t mem_load8_timed(CpuContext*, uint32_t a, uint32_t, uint32_t) { return timed(a, 1); }
uint32_t mem_load32_slow(CpuContext*, uint32_t a, uint32_t, uint32_t) { return timed(a, 4); }
uint32_t mem_load16_slow(CpuContext*, uint32_t a, uint32_t, uint32_t) { return timed(a, 2); }
int mem_init_load_delay(void) { return 0; }

// Returns the merge of old and the aligned word without touching a register. With w = 0x84838281
// and a & 3 = 1, the upper half becomes 0x8281 and the lower half of old stays.
uint32_t mem_lwl(CpuContext*, uint32_t a, uint32_t old, uint32_t, uint32_t) {
    const uint32_t w = timed(a & ~3u, 4);
    switch (a & 3) {
        case 0: return (old & 0x00FFFFFFu) | (w << 24);
        case 1: return (old & 0x0000FFFFu) | (w << 16);
        case 2: return (old & 0x000000FFu) | (w << 8);
        default: return w;
    }
}
uint32_t mem_lwr(CpuContext*, uint32_t a, uint32_t old, uint32_t, uint32_t) {
    const uint32_t w = timed(a & ~3u, 4);
    switch (a & 3) {
        case 0: return w;
        case 1: return (old & 0xFF000000u) | (w >> 8);
        case 2: return (old & 0xFFFF0000u) | (w >> 16);
        default: return (old & 0xFFFFFF00u) | (w >> 24);
    }
}
// Reads the aligned word, replaces its low bytes with the high bytes of v and writes it back, with
// no tick. Over 0x11111111, v = 0xA1B2C3D4 at a & 3 = 1 gives 0x1111A1B2.
void mem_swl(CpuContext*, uint32_t a, uint32_t v) {
    const uint32_t w = read32(a & ~3u);
    uint32_t m;
    switch (a & 3) {
        case 0: m = (w & 0xFFFFFF00u) | (v >> 24); break;
        case 1: m = (w & 0xFFFF0000u) | (v >> 16); break;
        case 2: m = (w & 0xFF000000u) | (v >> 8); break;
        default: m = v; break;
    }
    write32(a & ~3u, m);
}
// The counterpart of mem_swl fills the high bytes: the same values give 0xB2C3D411.
void mem_swr(CpuContext*, uint32_t a, uint32_t v) {
    const uint32_t w = read32(a & ~3u);
    uint32_t m;
    switch (a & 3) {
        case 0: m = v; break;
        case 1: m = (w & 0x000000FFu) | (v << 8); break;
        case 2: m = (w & 0x0000FFFFu) | (v << 16); break;
        default: m = (w & 0x00FFFFFFu) | (v << 24); break;
    }
    write32(a & ~3u, m);
}
uint32_t mem_load_cop2(CpuContext*, uint32_t a) { return timed(a, 4); }

void kernel_address_error(CpuContext* c, uint32_t, uint32_t) {
    ++g_machine.address_errors;
    c->pc = 0;
}
void kernel_overflow(CpuContext* c) {
    ++g_machine.overflows;
    c->pc = 0;
}
void kernel_break(CpuContext* c, uint32_t, uint32_t) {
    ++g_machine.breaks;
    c->pc = 0;
}
int kernel_syscall(CpuContext* c, uint32_t) {
    ++g_machine.syscalls;
    // The caller must have stored the syscall's address in pc. A result of 0 lets the generated
    // code go on; 1 makes it leave with pc as it stands.
    g_machine.syscall_pc = c->pc;
    return g_machine.syscall_result;
}

void gte_interlock(CpuContext*) {}
void gte_read_interlock(CpuContext*, uint32_t) {}
// The index is masked to 0..31, so it cannot run past the register array.
uint32_t gte_read_data(CpuContext* c, uint32_t i) { return c->gte_data[i & 31]; }
uint32_t gte_read_control(CpuContext* c, uint32_t i) { return c->gte_control[i & 31]; }
void gte_write_data(CpuContext* c, uint32_t i, uint32_t v) { c->gte_data[i & 31] = v; }
void gte_write_control(CpuContext* c, uint32_t i, uint32_t v) { c->gte_control[i & 31] = v; }
void gte_command(CpuContext*, uint32_t) {}
void gte_after_store_sxy(uint32_t, uint32_t) {}

void dispatch_unknown_target(CpuContext* c, uint32_t pc, uint32_t) {
    ++g_machine.unknown_targets;
    g_machine.last_unknown = pc;
    c->pc = 0;
}

// Runs a nested loop over the game table. harness_run clears gpr[31], so the target ends by
// returning to 0, not to an address the caller had put there.
void dispatch_run(CpuContext* c, uint32_t pc, uint32_t) { harness_run(*c, pc, 1u << 20); }
