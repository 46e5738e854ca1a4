/* Runtime interface of the guest execution core.
 *
 * Generated BIOS and game code, and overlay libraries compiled at run time,
 * are built against this header alone. It is plain C so that any of them
 * can be compiled by a C or a C++ compiler; the layout of CpuContext is a
 * fixed binary contract (save states and overlay libraries depend on it),
 * hence the offset checks at the end.
 */
#ifndef PSX_RUNTIME_H
#define PSX_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Identity of the generated code; save states and overlay libraries carry
 * these and refuse a mismatch. */
#define PSX_RUNTIME_ABI_TAG 21u
#define PSX_CODEGEN_VERSION 10u

/* The small helpers below run at nearly every guest instruction of
 * generated code, whose functions are large enough that the compiler would
 * otherwise keep some of them out of line. */
#if defined(__GNUC__)
#define PSX_INLINE static inline __attribute__((always_inline))
#else
#define PSX_INLINE static inline
#endif

/* Load-delay scoreboard (40 bytes). Slot 32 of latency stands for "no
 * register" so that writes through it are harmless. */
typedef struct LoadScoreboard {
    uint8_t latency[33];
    uint8_t count_index;     /* slot whose units the next tick consumes */
    uint8_t last_promoted;   /* 32 = none */
    uint8_t pending_target;  /* 32 = none */
    uint32_t pending_latency;
} LoadScoreboard;

/* The scoreboard's rule for one executed instruction, in three steps; the
 * one definition that cpu_tick, the interpreter, the timed loads and the
 * tick that generated code carries inline all use. */

/* The slot whose outstanding units the next instruction consumes. */
PSX_INLINE uint8_t* psx_scoreboard_count_slot(LoadScoreboard* sb) {
    return &sb->latency[sb->count_index <= 32 ? sb->count_index : 32];
}

/* Step 1: an instruction inside an outstanding load's shadow consumes one
 * unit of it; otherwise it costs its own cycle. Returns that cycle (0 or 1),
 * for the caller to charge. */
PSX_INLINE uint32_t psx_scoreboard_consume(LoadScoreboard* sb) {
    uint8_t* unit = psx_scoreboard_count_slot(sb);
    if (*unit == 0) return 1;
    --*unit;
    return 0;
}

/* Step 2: each register the instruction names (bit r for rr; bit 0 is
 * ignored) ends the overlap of its own pending latency. */
PSX_INLINE void psx_scoreboard_clear(LoadScoreboard* sb, uint32_t mask) {
#if defined(__GNUC__)
    /* A mask known when compiling (generated code) folds into plain stores. */
    if (__builtin_constant_p(mask)) {
        uint32_t r;
#pragma GCC unroll 32
        for (r = 1; r < 32; ++r)
            if ((mask >> r) & 1u) sb->latency[r] = 0;
        return;
    }
    for (mask &= ~1u; mask; mask &= mask - 1) sb->latency[__builtin_ctz(mask)] = 0;
#else
    uint32_t r;
    for (r = 1; r < 32; ++r)
        if ((mask >> r) & 1u) sb->latency[r] = 0;
#endif
}

/* Step 3 of a load, which ticks before it issues: the pending load takes
 * effect, except that one into the load's own target is promoted into slot
 * 0 (the two overlap). */
PSX_INLINE void psx_scoreboard_promote_for_load(LoadScoreboard* sb, uint32_t target) {
    uint32_t t = sb->pending_target <= 32 ? sb->pending_target : 32;
    if (t == target) t = 0;
    sb->latency[t] = (uint8_t)sb->pending_latency;
    sb->last_promoted = (uint8_t)t;
    sb->count_index = (uint8_t)(sb->count_index | (t & 0x1F));
    sb->pending_target = 32;
}

/* Step 3: the load issued by this instruction takes effect (no target is 33). */
PSX_INLINE void psx_scoreboard_promote(LoadScoreboard* sb) { psx_scoreboard_promote_for_load(sb, 33); }

/* Steps 2 and 3 together. */
PSX_INLINE void psx_scoreboard_retire(LoadScoreboard* sb, uint32_t mask) {
    psx_scoreboard_clear(sb, mask);
    psx_scoreboard_promote(sb);
}

/* A new load or an instruction-cache miss ends the overlap the instruction
 * ran in: nothing of it counts against later instructions. */
PSX_INLINE void psx_scoreboard_end_overlap(LoadScoreboard* sb) {
    *psx_scoreboard_count_slot(sb) = 0;
    sb->count_index = 0;
}

typedef uint32_t (*PsxReadFn)(uint32_t address);
typedef void (*PsxWriteFn)(uint32_t address, uint32_t value);

/* The guest CPU state shared by generated code, the interpreter and the
 * runtime. Bytes 0..523 are the CPU section of a save state. */
typedef struct CpuContext {
    uint32_t gpr[32];
    uint32_t pc; /* next-pc word: resume label on entry, next target on return */
    uint32_t hi;
    uint32_t lo;
    uint32_t cop0[32];
    uint32_t gte_data[32];
    uint32_t gte_control[32];
    uint32_t pad_;
    PsxReadFn read32;
    PsxWriteFn write32;
    PsxReadFn read16;
    PsxWriteFn write16;
    PsxReadFn read8;
    PsxWriteFn write8;
    uint64_t muldiv_ready;
    uint64_t gte_ready;
    LoadScoreboard load_scoreboard;
} CpuContext;

#define PSX_COP0_SR 12
#define PSX_COP0_CAUSE 13
#define PSX_COP0_EPC 14
#define PSX_CPU_SAVE_BYTES 524u

/* A generated function (body, stub or label stub). Its return carries no
 * meaning. */
typedef void (*PsxGuestFn)(CpuContext* context);

/* One dispatchable address of compiled game code. */
typedef struct GameDispatchEntry {
    uint32_t addr;         /* KSEG0 form */
    uint32_t resume;       /* 0 for the function's entry, else == addr */
    uint32_t region_index; /* first CodeRegion of the function */
    uint32_t region_count;
    PsxGuestFn fn;
} GameDispatchEntry;

/* Guest bytes a compiled game function was generated from. */
typedef struct CodeRegion {
    uint32_t start;
    uint32_t length;
} CodeRegion;

/* One row of the compiled BIOS dispatch table (sorted by key). */
typedef struct BiosDispatchEntry {
    uint32_t key; /* canonical physical key */
    uint32_t zero;
    PsxGuestFn fn;
} BiosDispatchEntry;

/* Kernel code range that must equal the ROM copy before `key` runs. */
typedef struct KernelLabel {
    uint32_t key;
    uint32_t start;
    uint32_t end; /* exclusive */
} KernelLabel;

typedef struct CompiledModuleInfo {
    uint32_t kernel_ram_start;
    uint32_t kernel_ram_end; /* exclusive */
    uint32_t kernel_rom_offset;
    uint32_t shell_anchor;
    uint32_t deliver_event_anchor;
    uint32_t rom_size;
    uint64_t image_hash;
    const char* digest;
    const char* name;
    uint64_t open_flag; /* nonzero: open-source BIOS replacement */
} CompiledModuleInfo;

typedef struct CompiledModule {
    const CompiledModuleInfo* info;
    void (*run)(CpuContext* context, uint32_t pc);
    void (*run_until)(CpuContext* context, uint32_t pc, uint32_t until);
    const KernelLabel* labels;
    uint64_t label_count;
    char sha256[72]; /* 64 lower-case hex digits, NUL-terminated */
    char name[16];
} CompiledModule;

/* Everything the generator emits as data, gathered in one record so that
 * the runtime can be handed the tables at start-up (and tests can hand it
 * their own). The game text range is [game_text_start, game_text_end),
 * physical addresses. */
typedef struct PsxGeneratedTables {
    const GameDispatchEntry* game_dispatch;
    uint32_t game_dispatch_count;
    const CodeRegion* code_regions;
    uint32_t code_region_count;
    const BiosDispatchEntry* bios_dispatch;
    uint32_t bios_dispatch_count;
    uint32_t game_text_start;
    uint32_t game_text_end;
    const CompiledModule* const* modules;
    uint32_t module_count;
    uint32_t codegen_hash;
    uint32_t abi_tag;
    uint32_t codegen_version;
    /* The boot executable the game code was translated from (the whole
     * PS-X EXE file); size 0 = not recorded. Translated game code may run
     * only over that executable. */
    uint32_t game_exe_crc32;
    uint32_t game_exe_size;
} PsxGeneratedTables;

/* Emitted by the code generator. */
extern const PsxGeneratedTables psx_generated_tables;

/* ---- Process-wide words written by generated code ---- */
extern uint32_t current_func;  /* function being entered */
extern uint32_t last_store_pc; /* guest pc of the store about to happen */
/* Set by a static initialiser of code generated with per-instruction
 * cycle timing. */
extern int codegen_per_instruction_timing;

/* ---- Time ---- */
uint32_t cpu_tick(CpuContext* context, uint32_t mask);
void cpu_tick_plain(CpuContext* context);
void cpu_batch_cycles(uint32_t n);
/* cpu_batch_cycles(n) with the batch committed at once, as the interrupt
 * check that follows it would do first. */
void cpu_batch_commit(uint32_t n);
void cpu_icache_access(CpuContext* context, uint32_t pc);

/* The clock's open batch of cycles and the instruction cache's tags (one per
 * instruction word), read in place by the inline fast paths below; only the
 * runtime writes them. */
extern uint32_t cpu_batch_pending;
extern uint32_t cpu_batch_limit;
extern uint32_t cpu_icache_tag_words[1024];

/* cpu_batch_cycles without a call while the batch has room for n. The limit
 * is nonzero only while no event stepping, replay or conservative mode runs:
 * with a batch open it is the one fixed when it opened, with none open the
 * one the next batch will get (measured ahead by the runtime, which measures
 * it again or drops it whenever the counter or the deadline moves). */
PSX_INLINE void psx_batch_cycles(uint32_t n) {
    const uint32_t b = cpu_batch_pending;
    if (n < cpu_batch_limit && b + n < cpu_batch_limit)
        cpu_batch_pending = b + n;
    else
        cpu_batch_cycles(n);
}

/* Nonzero while the instruction-cache model is on (set at start-up). */
extern uint8_t psx_icache_model_on;
extern uint32_t psx_quiet_limit;

/* The cycles a miss at pc costs: a cached line is filled from the missed
 * word to its end (7 - word), an uncached address is fetched every time
 * (4). */
PSX_INLINE uint32_t psx_icache_miss_cycles(uint32_t pc) {
    return pc > 0x9FFFFFFFu ? 4u : 7u - ((pc >> 2) & 3u);
}

/* The tags a fill from pc's word leaves in its line: the words before it
 * are marked as not fetched, so that running them misses again. */
PSX_INLINE void psx_icache_fill_line(uint32_t pc) {
    uint32_t* const t = &cpu_icache_tag_words[(pc >> 2) & 0x3FCu];
    const uint32_t line = pc & ~0xFu, word = (pc >> 2) & 3u;
    t[0] = line + (word > 0 ? 2u : 0u);
    t[1] = line + 4u + (word > 1 ? 2u : 0u);
    t[2] = line + 8u + (word > 2 ? 2u : 0u);
    t[3] = line + 12u;
}

/* cpu_icache_access for a miss, without a call when the fill's cycles fit
 * the open batch while block ends pass quietly (the quiet limit is the
 * batch's limit then, and it is never set while a replay runs, whose
 * misses fill nothing). Either way the fill ends the overlap the
 * instruction ran in. */
PSX_INLINE void psx_icache_miss(CpuContext* context, uint32_t pc) {
    const uint32_t n = psx_icache_miss_cycles(pc);
    const uint32_t b = cpu_batch_pending;
    if (psx_icache_model_on && b + n < psx_quiet_limit) {
        psx_scoreboard_end_overlap(&context->load_scoreboard);
        if (pc <= 0x9FFFFFFFu) psx_icache_fill_line(pc);
        cpu_batch_pending = b + n;
        return;
    }
    cpu_icache_access(context, pc);
}

/* cpu_icache_access without a call on a hit (a hit changes nothing), and
 * on a miss whose fill fits the open batch. */
PSX_INLINE void psx_icache_access(CpuContext* context, uint32_t pc) {
#if defined(__GNUC__)
    if (__builtin_expect(cpu_icache_tag_words[(pc >> 2) & 0x3FFu] != pc, 0)) psx_icache_miss(context, pc);
#else
    if (cpu_icache_tag_words[(pc >> 2) & 0x3FFu] != pc) psx_icache_miss(context, pc);
#endif
}

void cpu_charge_cycles(uint32_t n);
void cpu_flush_batch(void);
void cpu_scoreboard_clear(CpuContext* context, uint32_t mask);
void cpu_promote_load(CpuContext* context);
void cpu_muldiv_start(CpuContext* context, uint32_t latency);
uint32_t cpu_mult_latency(uint32_t rs);
uint32_t cpu_multu_latency(uint32_t rs);
void cpu_hilo_interlock(CpuContext* context);
int interp_precise_slice_check(CpuContext* context, uint32_t pc, uint32_t count, int force);
int cpu_precise_slice_gate(CpuContext* context, uint32_t pc, uint32_t count, uint32_t flags);

/* Nonzero while the precise-slice switch is on (read at start-up). */
extern uint8_t psx_precise_slice_armed;

/* cpu_precise_slice_gate inline: the check at a label of generated code,
 * without a call while the switch is off. */
PSX_INLINE int psx_precise_slice_gate(CpuContext* context, uint32_t pc, uint32_t count, uint32_t flags) {
    return psx_precise_slice_armed ? interp_precise_slice_check(context, pc, count, (int)flags) : 0;
}

/* ---- Interrupts ---- */
void irq_check_at_pc(CpuContext* context, uint32_t target);
/* A block end: n more cycles charged (into the open batch when they fit
 * before the next device event), then irq_check_at_pc(context, target), in
 * one call. */
void irq_commit_check_at_pc(CpuContext* context, uint32_t n, uint32_t target);

/* Block ends the interrupt module has found quiet ahead of time: no handler
 * running, no switch deferred, no idle skip, no nested check and no service
 * due before that many more checks. Spent one a block end; the module sets
 * it back to 0 whenever any of that changes. */
extern uint32_t psx_quiet_block_ends;
/* The total the batch may reach (exclusive) through quiet block ends; 0
 * when none may pass. Nonzero only while quiet block ends are granted, the
 * batch's limit is known (it is then that limit), no interrupt line is
 * pending (I_STAT & I_MASK) and no software interrupt is raised and enabled
 * (CAUSE & SR bits 8-9): the runtime sets it at a quiet check and clears it
 * when the grants run out or are withdrawn, when the batch is dropped or
 * charged (a commit that steps no device keeps it, with the next batch's
 * limit), whenever I_STAT or I_MASK changes and when SR or CAUSE is
 * restored. Code that moves to SR or CAUSE (mtc0) clears it itself. */
extern uint32_t psx_quiet_limit;

/* irq_commit_check_at_pc without a call at a quiet block end: a granted
 * quiet check, nothing pending or soft-raised, and n fits the batch
 * (so no device event can come due). Then the check would only count
 * itself, which the module does from psx_quiet_block_ends when asked.
 * Returns 1 for such an end (nothing else ran), 0 when the check was made.
 * The limit stands for all of it but the batch's room. */
PSX_INLINE int psx_block_end(CpuContext* context, uint32_t n, uint32_t target) {
    const uint32_t b = cpu_batch_pending;
    if (b + n < psx_quiet_limit) {
        cpu_batch_pending = b + n;
        if (--psx_quiet_block_ends == 0) psx_quiet_limit = 0;
        return 1;
    }
    irq_commit_check_at_pc(context, n, target);
    return 0;
}
void irq_note_rfe(void);
void irq_exception_return(void);

/* ---- Memory ---- */
uint32_t mem_load32_timed(CpuContext* context, uint32_t address, uint32_t target, uint32_t mask);
uint32_t mem_load16_timed(CpuContext* context, uint32_t address, uint32_t target, uint32_t mask);
uint32_t mem_load8_timed(CpuContext* context, uint32_t address, uint32_t target, uint32_t mask);
uint32_t mem_load32_slow(CpuContext* context, uint32_t address, uint32_t target, uint32_t mask);
uint32_t mem_load16_slow(CpuContext* context, uint32_t address, uint32_t target, uint32_t mask);

/* Guest RAM for the timed loads' inline road: set by the runtime once the
 * load-delay model is known to be on; null until then (and for good when it
 * is off), so that every load calls mem_load32_timed / mem_load16_timed. */
extern const uint8_t* psx_timed_load_ram;
/* Nonzero when RAM byte loads take the inline road as well: set with the
 * pointer above unless the runtime charges byte loads extra (its poll-proof
 * setting), which only mem_load8_timed knows to do. */
extern uint8_t psx_timed_load_bytes;

/* The scoreboard and cycle charge of a RAM load into target (mask: the
 * registers the instruction reads, bit 0 ignored); `batch` adds cycles to
 * the clock's batch. The one definition the runtime's timed loads and the
 * inline road below share. */
PSX_INLINE void psx_timed_load_charge(CpuContext* context, uint32_t target, uint32_t mask,
                                      void (*batch)(uint32_t n)) {
    LoadScoreboard* sb = &context->load_scoreboard;
    if (psx_scoreboard_consume(sb)) batch(1);
    psx_scoreboard_clear(sb, mask);
    psx_scoreboard_promote_for_load(sb, target);
    psx_scoreboard_end_overlap(sb);
    sb->pending_latency = 5;
    batch(sb->last_promoted == 32 ? 7 : 5);
    sb->pending_target = (uint8_t)(target & 31);
}

/* Whether a load of width bytes at address takes the inline road: aligned,
 * from RAM or its mirrors, with that road open. */
PSX_INLINE int psx_ram_load_ok(uint32_t address, uint32_t width) {
    return psx_timed_load_ram && (width != 1 || psx_timed_load_bytes) && (address & (width - 1)) == 0 &&
           (address & 0x1FFFFFFFu) < 0x800000u && address < 0xC0000000u;
}

/* The inline road's read, once psx_ram_load_ok said yes (little-endian
 * host). */
PSX_INLINE uint32_t psx_ram_load(uint32_t address, uint32_t width) {
    const uint8_t* p = psx_timed_load_ram + (address & 0x1FFFFFu);
    return width == 4   ? (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24
           : width == 2 ? (uint32_t)p[0] | (uint32_t)p[1] << 8
                        : (uint32_t)p[0];
}

/* mem_load32_timed / mem_load16_timed / mem_load8_timed without a call for
 * an aligned load from RAM or its mirrors. */
PSX_INLINE uint32_t psx_load_timed(CpuContext* context, uint32_t address, uint32_t target, uint32_t mask,
                                   uint32_t width) {
    if (psx_ram_load_ok(address, width)) {
        psx_timed_load_charge(context, target, mask, psx_batch_cycles);
        return psx_ram_load(address, width);
    }
    return width == 4   ? mem_load32_timed(context, address, target, mask)
           : width == 2 ? mem_load16_timed(context, address, target, mask)
                        : mem_load8_timed(context, address, target, mask);
}
/* Reads PSX_LOAD_DELAY once; returns nonzero while the load-delay model is on. */
int mem_init_load_delay(void);
uint32_t mem_lwl(CpuContext* context, uint32_t address, uint32_t old_value, uint32_t target,
                 uint32_t mask);
uint32_t mem_lwr(CpuContext* context, uint32_t address, uint32_t old_value, uint32_t target,
                 uint32_t mask);
void mem_swl(CpuContext* context, uint32_t address, uint32_t value);
void mem_swr(CpuContext* context, uint32_t address, uint32_t value);
uint32_t mem_load_cop2(CpuContext* context, uint32_t address);

/* ---- Traps and system calls ---- */
void kernel_address_error(CpuContext* context, uint32_t address, uint32_t pc);
void kernel_overflow(CpuContext* context);
void kernel_break(CpuContext* context, uint32_t code, uint32_t pc);
int kernel_syscall(CpuContext* context, uint32_t code);

/* ---- GTE ---- */
void gte_interlock(CpuContext* context);
void gte_read_interlock(CpuContext* context, uint32_t target);
uint32_t gte_read_data(CpuContext* context, uint32_t index);
uint32_t gte_read_control(CpuContext* context, uint32_t index);
void gte_write_data(CpuContext* context, uint32_t index, uint32_t value);
void gte_write_control(CpuContext* context, uint32_t index, uint32_t value);
void gte_command(CpuContext* context, uint32_t command);
void gte_after_store_sxy(uint32_t address, uint32_t index);

/* ---- Widescreen: configured sites of the game's own culling ---- */
int32_t ws_margin(void);
int32_t ws_bias_margin(void);
int32_t ws_widen_angle_value(int32_t angle);
int32_t ws_scale_by_aspect(int32_t v);
int32_t ws_unscale_by_aspect(int32_t v);
int32_t ws_scale_upper_x(int32_t v);
int32_t ws_clip_load_value(int32_t v);
int32_t ws_cull_result_when_wide(int32_t value, int32_t forced);
int ws_cull_lt_widened(int32_t a, int32_t b);
int ws_cull_lt_narrowed(int32_t a, int32_t b);
int ws_cull_range_unsigned(int32_t a, int32_t b);
int32_t ws_unsquash_x(int32_t x);
int ws_aspect_cone_decide(uint32_t pc, int game_result, uint32_t object, int x, int z, int y);

/* ---- Dispatch ---- */
void dispatch_unknown_target(CpuContext* context, uint32_t pc, uint32_t key);
void dispatch_run(CpuContext* context, uint32_t pc, uint32_t until);

/* ---- Layout checks ---- */
#ifdef __cplusplus
#define PSX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define PSX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

PSX_STATIC_ASSERT(sizeof(LoadScoreboard) == 40, "LoadScoreboard size");
PSX_STATIC_ASSERT(offsetof(LoadScoreboard, latency) == 0, "latency");
PSX_STATIC_ASSERT(offsetof(LoadScoreboard, count_index) == 33, "count_index");
PSX_STATIC_ASSERT(offsetof(LoadScoreboard, last_promoted) == 34, "last_promoted");
PSX_STATIC_ASSERT(offsetof(LoadScoreboard, pending_target) == 35, "pending_target");
PSX_STATIC_ASSERT(offsetof(LoadScoreboard, pending_latency) == 36, "pending_latency");

PSX_STATIC_ASSERT(sizeof(CpuContext) == 632, "CpuContext size");
PSX_STATIC_ASSERT(offsetof(CpuContext, gpr) == 0, "gpr");
PSX_STATIC_ASSERT(offsetof(CpuContext, pc) == 128, "pc");
PSX_STATIC_ASSERT(offsetof(CpuContext, hi) == 132, "hi");
PSX_STATIC_ASSERT(offsetof(CpuContext, lo) == 136, "lo");
PSX_STATIC_ASSERT(offsetof(CpuContext, cop0) == 140, "cop0");
PSX_STATIC_ASSERT(offsetof(CpuContext, gte_data) == 268, "gte_data");
PSX_STATIC_ASSERT(offsetof(CpuContext, gte_control) == 396, "gte_control");
PSX_STATIC_ASSERT(offsetof(CpuContext, pad_) == 524, "padding");
PSX_STATIC_ASSERT(offsetof(CpuContext, read32) == 528, "read32");
PSX_STATIC_ASSERT(offsetof(CpuContext, write32) == 536, "write32");
PSX_STATIC_ASSERT(offsetof(CpuContext, read16) == 544, "read16");
PSX_STATIC_ASSERT(offsetof(CpuContext, write16) == 552, "write16");
PSX_STATIC_ASSERT(offsetof(CpuContext, read8) == 560, "read8");
PSX_STATIC_ASSERT(offsetof(CpuContext, write8) == 568, "write8");
PSX_STATIC_ASSERT(offsetof(CpuContext, muldiv_ready) == 576, "muldiv_ready");
PSX_STATIC_ASSERT(offsetof(CpuContext, gte_ready) == 584, "gte_ready");
PSX_STATIC_ASSERT(offsetof(CpuContext, load_scoreboard) == 592, "load_scoreboard");

PSX_STATIC_ASSERT(sizeof(GameDispatchEntry) == 24, "GameDispatchEntry size");
PSX_STATIC_ASSERT(offsetof(GameDispatchEntry, fn) == 16, "GameDispatchEntry fn");
PSX_STATIC_ASSERT(sizeof(CodeRegion) == 8, "CodeRegion size");
PSX_STATIC_ASSERT(sizeof(BiosDispatchEntry) == 16, "BiosDispatchEntry size");
PSX_STATIC_ASSERT(offsetof(BiosDispatchEntry, fn) == 8, "BiosDispatchEntry fn");
PSX_STATIC_ASSERT(sizeof(KernelLabel) == 12, "KernelLabel size");
PSX_STATIC_ASSERT(sizeof(CompiledModuleInfo) == 56, "CompiledModuleInfo size");
PSX_STATIC_ASSERT(offsetof(CompiledModuleInfo, image_hash) == 24, "image_hash");
PSX_STATIC_ASSERT(offsetof(CompiledModuleInfo, open_flag) == 48, "open_flag");
PSX_STATIC_ASSERT(offsetof(CompiledModule, label_count) == 32, "label_count");
PSX_STATIC_ASSERT(offsetof(CompiledModule, sha256) == 40, "sha256");
PSX_STATIC_ASSERT(offsetof(CompiledModule, name) == 112, "name");
PSX_STATIC_ASSERT(sizeof(CompiledModule) == 128, "CompiledModule size");
PSX_STATIC_ASSERT(offsetof(PsxGeneratedTables, modules) == 56, "modules");
PSX_STATIC_ASSERT(offsetof(PsxGeneratedTables, codegen_hash) == 68, "codegen_hash");
PSX_STATIC_ASSERT(offsetof(PsxGeneratedTables, game_exe_crc32) == 80, "game_exe_crc32");
PSX_STATIC_ASSERT(offsetof(PsxGeneratedTables, game_exe_size) == 84, "game_exe_size");
PSX_STATIC_ASSERT(sizeof(PsxGeneratedTables) == 88, "PsxGeneratedTables size");

#ifdef __cplusplus
}
#endif

#endif /* PSX_RUNTIME_H */
