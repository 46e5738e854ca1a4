/*
 * Runs one guest program on the runtime core from a cleared state and captures what it leaves
 * behind. diff_prepare resets the core's globals, loads the ELF into guest RAM, installs the
 * dispatch tables and then copies the text range out of that RAM, so loading has to come first.
 * diff_run dispatches from the entry, flushes the cycle batch and copies registers, RAM checksum
 * and counters into the outcome. The core is process-wide state, so runs must follow one another
 * and cannot overlap.
 */
#include "codegen_diff/diff_run.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/clock.h"
#include "core/codepage.h"
#include "core/context.h"
#include "core/dispatch.h"
#include "core/entry_hook.h"
#include "core/interp.h"
#include "core/idle.h"
#include "core/irq.h"
#include "core/memory.h"
#include "core/timers.h"
#include "host/services/hash.h"

namespace {

uint32_t le32(const std::vector<uint8_t>& b, size_t off) {
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
           uint32_t(b[off + 3]) << 24;
}

// Copies the loadable segments into guest RAM; returns the entry point.
uint32_t load_elf(const char* path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened gives an empty vector and fails here too. 52 bytes is the size
    // of a 32-bit ELF header, which keeps the fixed-offset header reads below in bounds.
    if (b.size() < 52 || std::memcmp(b.data(), "\x7f" "ELF", 4) != 0) {
        error = std::string("not an ELF: ") + path;
        return 0;
    }
    const uint32_t phoff = le32(b, 28);
    const uint32_t phentsize = uint32_t(b[42] | b[43] << 8), phnum = uint32_t(b[44] | b[45] << 8);
    for (uint32_t i = 0; i < phnum; ++i) {
        const size_t ph = size_t(phoff) + size_t(i) * phentsize;
        if (ph + 32 > b.size()) break;
        if (le32(b, ph) != 1) continue;  // PT_LOAD
        const uint32_t off = le32(b, ph + 4), vaddr = le32(b, ph + 8);
        const uint32_t filesz = le32(b, ph + 16), memsz = le32(b, ph + 20);
        // The low 21 bits are the RAM offset: 0x80010000 becomes 0x10000.
        const uint32_t phys = vaddr & 0x1FFFFFu;
        if (size_t(off) + filesz > b.size() || memsz < filesz || phys + uint64_t(memsz) > kRamSize) {
            error = "segment outside guest RAM";
            return 0;
        }
        std::memcpy(g_mem.ram + phys, b.data() + off, filesz);
        // The part of a segment that has no file bytes starts as zero. The check above guarantees
        // memsz >= filesz, so the subtraction cannot wrap.
        std::memset(g_mem.ram + phys + filesz, 0, memsz - filesz);
    }
    return le32(b, 24);
}

void reset_core() {
    std::memset(&g_mem, 0, sizeof g_mem);
    g_mem_dma = {0, -1, 0, 0, 0};
    g_mem_trace = {};
    *mem_io_handlers() = {};
    mem_codepage_reset();
    mem_text_image_reset();
    // Nothing in RAM counts as run-time overlay code; the game image starts
    // where the guest programs are linked.
    mem_set_overlay_floor(0x200000);
    mem_set_image_low_bound(0x10000);
    g_dispatch = {};
    dispatch_bail_reset();
    dispatch_entry_hook_reset();
    // Each run starts from the machine a fresh process has, whatever ran
    // before it in this one.
    irq_reset();
    timer_reset();
    cpu_idle_skip_reset();
    cpu_clock_reset();
    cpu_icache_init();
    g_interp = InterpState{};
    current_func = 0;
    last_store_pc = 0;
}

// The module only supplies the dispatcher entries (nested calls made by
// interpreted code go through run_until); it has no BIOS rows.
const CompiledModuleInfo kInfo{};
const CompiledModule kModule{&kInfo, dispatch_module_run, dispatch_module_run_until, nullptr, 0, "", "TEST"};

}  // namespace

bool diff_prepare(const GuestProgram& program, bool interpret, CpuContext& ctx, uint32_t& entry,
                  std::string& error) {
    reset_core();
    entry = load_elf(program.elf_path, error);
    if (!entry) return false;

    // Static because the dispatcher is handed its address and uses it after this function returns.
    // It is a copy so that dropping the game rows leaves the program's own tables intact for a
    // compiled run.
    static PsxGeneratedTables tables;
    tables = *program.tables;
    if (interpret) {
        tables.game_dispatch = nullptr;
        tables.game_dispatch_count = 0;
    }
    dispatch_install_tables(&tables);
    dispatch_register_module(&kModule);

    // The boot executable image the compiled rows are checked against.
    const uint32_t start = tables.game_text_start, end = tables.game_text_end;
    if (end <= start || end > kRamSize) {
        error = "bad game text bounds";
        return false;
    }
    // A separate buffer, so guest stores into RAM do not change the image.
    uint8_t* image = new uint8_t[end - start];
    std::memcpy(image, g_mem.ram + start, end - start);
    mem_set_text_image(start, image, end - start);

    cpu_context_init(&ctx);
    // Register numbers run from 0 to 31, so 32 names none: no load is pending at the start.
    ctx.load_scoreboard.last_promoted = 32;
    ctx.load_scoreboard.pending_target = 32;
    // The stack starts 0x100 bytes below the end of the 2 MiB RAM.
    ctx.gpr[29] = 0x801FFF00u;
    ctx.gpr[31] = 0;
    mem_set_sr_pointer(&ctx.cop0[PSX_COP0_SR]);
    return true;
}

bool diff_run(const GuestProgram& program, bool interpret, DiffOutcome& out, std::string& error) {
    CpuContext ctx;
    uint32_t entry = 0;
    if (!diff_prepare(program, interpret, ctx, entry, error)) return false;

    const uint64_t before = g_interp.instructions;
    const auto t0 = std::chrono::steady_clock::now();
    dispatch_run(&ctx, entry, 0);
    // Has to precede cpu_cycles_now below, so that cycles still held in the batch are counted.
    cpu_flush_batch();
    out.run_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::memcpy(out.gpr, ctx.gpr, sizeof out.gpr);
    out.hi = ctx.hi;
    out.lo = ctx.lo;
    out.scoreboard = ctx.load_scoreboard;
    out.ram_crc = hash_crc32(g_mem.ram, kRamSize);
    out.cycles = cpu_cycles_now();
    // Offset 0x100FFC is guest address 0x80100FFC, the last word of the 4 KiB block that the
    // result words begin.
    std::memcpy(&out.done_word, g_mem.ram + 0x100FFC, 4);
    std::memcpy(out.results, g_mem.ram + 0x100000, sizeof out.results);
    out.interpreted_instructions = g_interp.instructions - before;
    // The registered pointer refers to the local ctx, which is gone once this function returns.
    mem_set_sr_pointer(nullptr);
    return true;
}
