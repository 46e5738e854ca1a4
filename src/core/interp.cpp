#include "core/interp.h"
#include "core/interp_ws.h"
#include "gpu/services/ws_hooks.h"

#include <cstring>

#include "core/clock.h"
#include "core/dispatch.h"
#include "core/fallback.h"
#include "core/gte.h"
#include "core/interp_links.h"
#include "core/interp_probe.h"
#include "core/kernel.h"
#include "core/timed_load.h"
#include "overlay/services/overlay_capture.h"
#include "overlay/services/overlay_hooks.h"

InterpState g_interp{};

namespace {

// Register-use bits per opcode for the scoreboard tick.
constexpr uint8_t kRs = 1, kRt = 2, kRd = 4, kRa = 8;

constexpr uint8_t primary_use(uint32_t op) {
    switch (op) {
        case 1: return kRs;  // REGIMM; r31 added for the linking forms
        case 3: return kRa;
        case 4: case 5: return kRs | kRt;
        case 6: case 7: return kRs;
        case 8: case 9: case 10: case 11: case 12: case 13: case 14: return kRs | kRt;
        case 15: return kRt;
        case 40: case 41: case 42: case 43: case 46: return kRs | kRt;
        case 32: case 33: case 34: case 35: case 36: case 37: case 38: return kRs;
        default: return 0;
    }
}

constexpr uint8_t special_use(uint32_t funct) {
    switch (funct) {
        case 0: case 2: case 3: return kRt | kRd;
        case 4: case 6: case 7: return kRs | kRt | kRd;
        case 8: case 9: return kRs | kRd;
        case 16: case 18: return kRd;
        case 17: case 19: return kRs;
        case 24: case 25: case 26: case 27: return kRs | kRt;
        case 32: case 33: case 34: case 35: case 36: case 37: case 38: case 39: case 42: case 43:
            return kRs | kRt | kRd;
        default: return 0;
    }
}

struct UseTables {
    uint8_t primary[64];
    uint8_t special[64];
};

constexpr UseTables make_tables() {
    UseTables t{};
    for (uint32_t i = 0; i < 64; ++i) {
        t.primary[i] = primary_use(i);
        t.special[i] = special_use(i);
    }
    return t;
}

constexpr UseTables kUse = make_tables();

// One instruction cycle: straight onto the counter while that cannot reach
// the next device deadline (the pending batch counted), else through the
// clock, which then steps the devices.
// The clock's state and the cache's fast-hit tags live as long as the
// process; their addresses are fetched once.
CycleClock* const g_clock = cpu_clock_state();
const uint32_t* const g_icache_tags = cpu_icache_tags();

// Whether one cycle can go straight onto the counter.
inline bool cycle_fits() { return cpu_cycles_fit(g_clock, 1); }

inline void charge_one_cycle() {
    if (cycle_fits())
        cpu_cycles_onto_counter(1);
    else
        cpu_charge_cycles(1);
}

// Scoreboard slot of a register named by an instruction: r0 is never cleared
// (its slot carries a same-target load's latency), so it maps to slot 32,
// the harmless "no register" slot.
constexpr uint32_t clear_slot(uint32_t r) { return r + ((r == 0) << 5); }

// Slot cleared by a register field: the upper half (field used) maps each
// register to its slot, the lower half (field unused) to the sink.
struct ClearSlots {
    uint8_t slot[64];
};
constexpr ClearSlots make_clear_slots() {
    ClearSlots t{};
    for (uint32_t i = 0; i < 32; ++i) {
        t.slot[i] = 32;
        t.slot[32 + i] = static_cast<uint8_t>(clear_slot(i));
    }
    return t;
}
constexpr ClearSlots kClearSlots = make_clear_slots();
constexpr const uint8_t* kClearSlot = kClearSlots.slot;

// One instruction's tick on the load-latency scoreboard (loads tick inside
// their timed load instead): the scoreboard's own steps, with the named
// registers given by the instruction's fields and their use bits.
inline void scoreboard_retire_use(CpuContext* ctx, uint32_t word, uint32_t use) {
    LoadScoreboard& sb = ctx->load_scoreboard;
    const uint32_t rs = (word >> 21) & 31, rt = (word >> 16) & 31, rd = (word >> 11) & 31;
    // A register the instruction does not use clears the sink slot.
    sb.latency[kClearSlot[((use & kRs) << 5) | rs]] = 0;
    sb.latency[kClearSlot[((use & kRt) << 4) | rt]] = 0;
    sb.latency[kClearSlot[((use & kRd) << 3) | rd]] = 0;
    sb.latency[32 - ((use & kRa) >> 3)] = 0;
    psx_scoreboard_promote(&sb);
}

inline void scoreboard_retire(CpuContext* ctx, uint32_t word) {
    const uint32_t op = word >> 26, rt = (word >> 16) & 31;
    uint32_t use = op == 0 ? kUse.special[word & 63] : kUse.primary[op];
    if (op == 1 && (rt == 16 || rt == 17)) use |= kRa;
    scoreboard_retire_use(ctx, word, use);
}

inline void scoreboard_tick(CpuContext* ctx, uint32_t word) {
    if (psx_scoreboard_consume(&ctx->load_scoreboard) && !g_interp.replay) charge_one_cycle();
    scoreboard_retire(ctx, word);
}

// Marks pc's word (and its page) in the coverage bitmaps.
inline void note_executed(uint32_t pc) { overlay_note_exec(pc); }

// Instructions whose whole work is register arithmetic (no memory, no
// transfer, no call out), by primary opcode, and SPECIAL ones by 64 + funct.
constexpr bool plain_alu_index(uint32_t i) {
    if (i < 64) return i >= 8 && i <= 15;
    switch (i - 64) {
        case 0: case 2: case 3: case 4: case 6: case 7:
        case 32: case 33: case 34: case 35: case 36: case 37: case 38: case 39: case 42: case 43:
            return true;
        default: return false;
    }
}
// Per instruction class: kPlain when is_plain_alu, with its register-use bits.
constexpr uint8_t kPlain = 0x80;
struct PlainTable {
    uint8_t info[128];
};
constexpr PlainTable make_plain_table() {
    PlainTable t{};
    for (uint32_t i = 0; i < 128; ++i)
        t.info[i] = static_cast<uint8_t>((plain_alu_index(i) ? kPlain : 0) |
                                         (i < 64 ? primary_use(i) : special_use(i - 64)));
    return t;
}
constexpr PlainTable kPlainInfo = make_plain_table();

inline uint32_t plain_info(uint32_t word) {
    const uint32_t op = word >> 26;
    return kPlainInfo.info[op == 0 ? 64 + (word & 63) : op];
}

inline bool is_plain_alu(uint32_t word) { return (plain_info(word) & kPlain) != 0; }

inline int32_t simm(uint32_t word) { return static_cast<int16_t>(word & 0xFFFF); }

void apply_delay(CpuContext* ctx) {
    if (g_interp.delay_reg != 0 && g_interp.delay_reg < 32) ctx->gpr[g_interp.delay_reg] = g_interp.delay_value;
    ctx->gpr[0] = 0;
    g_interp.delay_active = 0;
    g_interp.delay_seen_next = 0;
}

// Set while a branch's delay slot executes: an exception raised there is
// reported against the branch (EPC = branch, CAUSE.BD set) so that the
// handler's return re-executes the branch, as the processor does.
uint32_t g_slot_branch_pc = 0;
bool g_in_slot = false;

__attribute__((noinline)) int abort_insn(uint32_t pc, uint32_t word, const char* reason) {
    ++g_interp.abort_count;
    g_interp.abort_flag = 1;
    g_interp.abort_pc = pc;
    g_interp.abort_word = word;
    g_interp.abort_reason = reason;
    return 1;
}

__attribute__((noinline)) int address_error(CpuContext* ctx, uint32_t pc, uint32_t address, bool store) {
    uint32_t& cause = ctx->cop0[13];
    cause = (cause & 0x7FFFFF83) | (store ? 0x14u : 0x10u);
    ctx->cop0[8] = address;
    ctx->cop0[14] = pc;
    if (g_in_slot) {
        ctx->cop0[14] = g_slot_branch_pc;
        cause |= 0x80000000u;
    }
    uint32_t& sr = ctx->cop0[12];
    sr = (sr & ~0x3Fu) | ((sr & 0xF) << 2);
    ctx->pc = (sr & (1u << 22)) ? 0xBFC00180u : 0x80000080u;
    return 1;
}

inline void set_reg(CpuContext* ctx, uint32_t r, uint32_t v) {
    ctx->gpr[r] = v;
    ctx->gpr[0] = 0;
}

// Precision tracking: the hooks run only while the shadows are active.
inline bool tracking() { return __builtin_expect(g_gte_track_active != 0, 0); }
// After a load, with the value the register received.
inline void track_load(CpuContext* ctx, uint32_t word, uint32_t addr) {
    if (tracking()) gte_track_load(ctx, word, addr, ctx->gpr[(word >> 16) & 31]);
}
inline void track_store(CpuContext* ctx, uint32_t word, uint32_t addr, uint32_t value) {
    if (tracking()) gte_track_store(ctx, word, addr, value);
}
// An instruction whose destination holds no tracked value afterwards (the
// ALU hook clears it), or a move through HI/LO.
inline void track_alu(CpuContext* ctx, uint32_t word, uint32_t result, uint32_t a, uint32_t b) {
    if (tracking()) gte_track_alu(ctx, word, result, a, b);
}

// Runs the delay slot; true when the slot took control (exception, abort,
// a system call that moved on): the branch then leaves ctx->pc as it is.
bool run_slot(CpuContext* ctx, uint32_t branch_pc) {
    const bool outer = g_in_slot;
    const uint32_t outer_pc = g_slot_branch_pc;
    g_in_slot = true;
    g_slot_branch_pc = branch_pc;
    const uint32_t before = ctx->pc;
    ctx->pc = 0;
    interp_exec_delay_slot(ctx, branch_pc + 4);
    g_in_slot = outer;
    g_slot_branch_pc = outer_pc;
    if (g_interp.abort_flag || ctx->pc != 0) return true;
    ctx->pc = before;
    return false;
}

// After a nested call; *code gets base (unwinding), base + 1 (the callee
// left elsewhere), base + 2 (return check failed) or base + 3 (resumed,
// + 0x100 when the resume check moved execution).
int interp_resume_after_call(CpuContext* ctx, bool link_ra, uint32_t ret, uint32_t sp0, uint32_t* out, uint32_t* code,
                             uint32_t base) {
    if (g_dispatch.unwinding) {
        *code = base;
        return 1;
    }
    if (ctx->pc != 0) {
        *code = base + 1;
        return 1;
    }
    if (link_ra && interp_call_return_check(ctx, ret, sp0)) {
        *code = base + 2;
        return 1;
    }
    const int r = interp_resume_at(ctx, ret, out);
    *code = base + 3 + (r ? 0x100 : 0);
    return r;
}

int call_rule_body(CpuContext* ctx, uint32_t target, uint32_t ret, bool is_jal, bool link_ra, uint32_t* out,
                   uint32_t* code) {
    if (g_interp.precise_run_active || g_interp.replay) {
        ctx->pc = target;
        *code = 1;
        return 1;
    }
    const uint32_t sp0 = ctx->gpr[29];
    ctx->pc = 0;
    if (interp_call_game_mixed_from(ctx, target, ret - 8, is_jal ? kXpJal : kXpJalr))
        return interp_resume_after_call(ctx, link_ra, ret, sp0, out, code, 2);
    ctx->pc = 0;
    if (overlay_try_native(ctx, target)) return interp_resume_after_call(ctx, link_ra, ret, sp0, out, code, 7);
    const uint32_t phys = target & 0x1FFFFFFF;
    if (phys > 0xFFFF && mem_needs_interp(phys) && (!is_jal || interp_insn_valid(interp_fetch_word(phys)))) {
        ctx->pc = target;
        *code = 14;
        return 1;
    }
    const int r = interp_call_static(ctx, target, ret, out);
    *code = g_interp_static_outcome + (g_interp_static_outcome == 13 && r ? 0x100 : 0);
    return r;
}

// Guest call from interpreted code (JAL, JALR with a link); a watched JALR
// records its outcome for the call/return watch.
__attribute__((noinline)) int call_rule(CpuContext* ctx, uint32_t target, uint32_t ret, bool is_jal, bool link_ra, uint32_t* out) {
    uint32_t code = 0;
    if (is_jal || !(g_callret_lo < g_callret_hi)) return call_rule_body(ctx, target, ret, is_jal, link_ra, out, &code);
    const int watch = interp_callret_begin(ctx, ret - 8, target);
    const int r = call_rule_body(ctx, target, ret, is_jal, link_ra, out, &code);
    if (watch >= 0) {
        // Resumed in interpreted code: the next pc is the return address.
        const uint32_t pc = ctx->pc;
        if (r == 0) ctx->pc = *out;
        interp_callret_note(watch, ctx, code);
        ctx->pc = pc;
    }
    return r;
}

// The register arithmetic of an is_plain_alu instruction.
__attribute__((always_inline)) inline void exec_plain(CpuContext* ctx, uint32_t word) {
    uint32_t* r = ctx->gpr;
    const uint32_t rs = (word >> 21) & 31, rt = (word >> 16) & 31, rd = (word >> 11) & 31;
    const uint32_t sa = (word >> 6) & 31;
    const uint32_t imm = word & 0xFFFF;
    if ((word >> 26) == 0) {
        switch (word & 63) {
            case 0: set_reg(ctx, rd, r[rt] << sa); return;
            case 2: set_reg(ctx, rd, r[rt] >> sa); return;
            case 3: set_reg(ctx, rd, static_cast<uint32_t>(static_cast<int32_t>(r[rt]) >> sa)); return;
            case 4: set_reg(ctx, rd, r[rt] << (r[rs] & 31)); return;
            case 6: set_reg(ctx, rd, r[rt] >> (r[rs] & 31)); return;
            case 7: set_reg(ctx, rd, static_cast<uint32_t>(static_cast<int32_t>(r[rt]) >> (r[rs] & 31))); return;
            case 32: case 33: set_reg(ctx, rd, r[rs] + r[rt]); return;
            case 34: case 35: set_reg(ctx, rd, r[rs] - r[rt]); return;
            case 36: set_reg(ctx, rd, r[rs] & r[rt]); return;
            case 37: set_reg(ctx, rd, r[rs] | r[rt]); return;
            case 38: set_reg(ctx, rd, r[rs] ^ r[rt]); return;
            case 39: set_reg(ctx, rd, ~(r[rs] | r[rt])); return;
            case 42: set_reg(ctx, rd, static_cast<int32_t>(r[rs]) < static_cast<int32_t>(r[rt]) ? 1 : 0); return;
            case 43: set_reg(ctx, rd, r[rs] < r[rt] ? 1 : 0); return;
            default: return;
        }
    }
    switch (word >> 26) {
        case 8: case 9: set_reg(ctx, rt, r[rs] + static_cast<uint32_t>(simm(word))); return;
        case 10: set_reg(ctx, rt, static_cast<int32_t>(r[rs]) < simm(word) ? 1 : 0); return;
        case 11: set_reg(ctx, rt, r[rs] < static_cast<uint32_t>(simm(word)) ? 1 : 0); return;
        case 12: set_reg(ctx, rt, r[rs] & imm); return;
        case 13: set_reg(ctx, rt, r[rs] | imm); return;
        case 14: set_reg(ctx, rt, r[rs] ^ imm); return;
        case 15: set_reg(ctx, rt, imm << 16); return;
        default: return;
    }
}

__attribute__((always_inline)) inline int exec_special(CpuContext* ctx, uint32_t pc, uint32_t word, uint32_t* out) {
    uint32_t* r = ctx->gpr;
    const uint32_t rs = (word >> 21) & 31, rt = (word >> 16) & 31, rd = (word >> 11) & 31;
    switch (word & 63) {
        case 8: {  // JR
            const uint32_t target = r[rs];
            if (target & 3) return address_error(ctx, pc, target, false);
            if (run_slot(ctx, pc)) return 1;
            ctx->pc = target;
            return 1;
        }
        case 9: {  // JALR
            const uint32_t target = r[rs];
            if (target & 3) return address_error(ctx, pc, target, false);
            const uint32_t ret = pc + 8;
            // Without a link register nothing is written and nothing will
            // return here: a plain jump.
            if (rd != 0) set_reg(ctx, rd, ret);
            track_alu(ctx, word, ret, 0, 0);
            if (run_slot(ctx, pc)) return 1;
            if (rd == 0) {
                ctx->pc = target;
                return 1;
            }
            return call_rule(ctx, target, ret, false, rd == 31, out);
        }
        case 12: {  // SYSCALL
            // The kernel's answer decides, as for compiled code: a nonzero
            // one means it already ran on (a handler entered through the
            // vector returns inside that nested run), so a next pc of 0 there
            // means "leave", never "run the instruction after the syscall".
            ctx->pc = pc;
            if (kernel_syscall(ctx, (word >> 6) & 0xFFFFF) != 0) return 1;
            ctx->pc = 0;
            return 0;
        }
        case 13: kernel_break(ctx, (word >> 6) & 0xFFFFF, pc); return 1;
        case 15: return 0;  // SYNC
        case 16: cpu_hilo_interlock(ctx); set_reg(ctx, rd, ctx->hi); track_alu(ctx, word, ctx->hi, 0, 0); return 0;
        case 17: ctx->hi = r[rs]; track_alu(ctx, word, r[rs], r[rs], 0); return 0;
        case 18: cpu_hilo_interlock(ctx); set_reg(ctx, rd, ctx->lo); track_alu(ctx, word, ctx->lo, 0, 0); return 0;
        case 19: ctx->lo = r[rs]; track_alu(ctx, word, r[rs], r[rs], 0); return 0;
        case 24: {
            const int64_t p = static_cast<int64_t>(static_cast<int32_t>(r[rs])) * static_cast<int32_t>(r[rt]);
            ctx->lo = static_cast<uint32_t>(p);
            ctx->hi = static_cast<uint32_t>(static_cast<uint64_t>(p) >> 32);
            cpu_muldiv_start(ctx, cpu_mult_latency(r[rs]));
            if (tracking()) gte_track_muldiv(ctx, word, ctx->hi, ctx->lo);
            return 0;
        }
        case 25: {
            const uint64_t p = static_cast<uint64_t>(r[rs]) * r[rt];
            ctx->lo = static_cast<uint32_t>(p);
            ctx->hi = static_cast<uint32_t>(p >> 32);
            cpu_muldiv_start(ctx, cpu_multu_latency(r[rs]));
            if (tracking()) gte_track_muldiv(ctx, word, ctx->hi, ctx->lo);
            return 0;
        }
        case 26: {
            const int32_t n = static_cast<int32_t>(r[rs]), d = static_cast<int32_t>(r[rt]);
            if (d == 0) {
                ctx->lo = n < 0 ? 1u : 0xFFFFFFFFu;
                ctx->hi = static_cast<uint32_t>(n);
            } else if (r[rs] == 0x80000000u && d == -1) {
                ctx->lo = 0x80000000u;
                ctx->hi = 0;
            } else {
                ctx->lo = static_cast<uint32_t>(n / d);
                ctx->hi = static_cast<uint32_t>(n % d);
            }
            cpu_muldiv_start(ctx, 37);
            if (tracking()) gte_track_muldiv(ctx, word, ctx->hi, ctx->lo);
            return 0;
        }
        case 27: {
            const uint32_t n = r[rs], d = r[rt];
            if (d == 0) {
                ctx->lo = 0xFFFFFFFFu;
                ctx->hi = n;
            } else {
                ctx->lo = n / d;
                ctx->hi = n % d;
            }
            cpu_muldiv_start(ctx, 37);
            if (tracking()) gte_track_muldiv(ctx, word, ctx->hi, ctx->lo);
            return 0;
        }
        default: return abort_insn(pc, word, "SPECIAL funct");
    }
}

int branch(CpuContext* ctx, uint32_t pc, uint32_t word, bool taken) {
    if (run_slot(ctx, pc)) return 1;
    ctx->pc = taken ? pc + 4 + (static_cast<uint32_t>(simm(word)) << 2) : pc + 8;
    return 1;
}

__attribute__((noinline)) int exec_cop0(CpuContext* ctx, uint32_t pc, uint32_t word) {
    const uint32_t op = (word >> 21) & 31, rt = (word >> 16) & 31, rd = (word >> 11) & 31;
    switch (op) {
        case 0: case 2: {  // MFC0, CFC0: a load whose value is ready at once
            set_reg(ctx, rt, ctx->cop0[rd]);
            track_alu(ctx, word, ctx->cop0[rd], 0, 0);
            ctx->load_scoreboard.pending_latency = 0;
            ctx->load_scoreboard.pending_target = static_cast<uint8_t>(rt);
            return 0;
        }
        case 4: case 6: {  // MTC0, CTC0
            const uint32_t v = ctx->gpr[rt];
            if (rd == 13) {
                ctx->cop0[13] = (ctx->cop0[13] & ~0x300u) | (v & 0x300u);
            } else {
                ctx->cop0[rd] = v;
            }
            if (rd == 12 || rd == 13) {
                psx_quiet_limit = 0;  // the software interrupt bits may have changed
                const uint32_t sr = ctx->cop0[12];
                if ((sr & ctx->cop0[13] & 0x300) && (sr & 1)) {
                    const uint32_t next = pc + 4;
                    const uint32_t saved = irq_interp_resume_pc();
                    irq_set_interp_resume_pc(next);
                    ctx->pc = next;
                    interp_flush_load_delay(ctx);
                    irq_check_deliver(ctx);
                    irq_set_interp_resume_pc(saved);
                    if (ctx->pc != next) return 1;
                    ctx->pc = 0;
                }
            }
            return 0;
        }
        case 16:
            if ((word & 63) == 16) {  // RFE
                uint32_t& sr = ctx->cop0[12];
                sr = (sr & ~0xFu) | ((sr >> 2) & 0xF);
                irq_note_rfe();
                return 0;
            }
            return abort_insn(pc, word, "COP0 op");
        default: return abort_insn(pc, word, "COP0 op");
    }
}

__attribute__((noinline)) int exec_cop2(CpuContext* ctx, uint32_t pc, uint32_t word) {
    const uint32_t op = (word >> 21) & 31, rt = (word >> 16) & 31, rd = (word >> 11) & 31;
    if (op & 0x10) {
        // A command the engine does not run halts the process; its line
        // names the instruction's pc.
        if (!gte_command_known(word)) ctx->pc = pc;
        gte_command(ctx, word & 0x1FFFFFF);
        return 0;
    }
    uint32_t value;
    switch (op) {
        case 0: gte_read_interlock(ctx, rt); value = gte_read_data(ctx, rd); set_reg(ctx, rt, value); break;
        case 2: gte_read_interlock(ctx, rt); value = gte_read_control(ctx, rd); set_reg(ctx, rt, value); break;
        case 4: gte_interlock(ctx); value = ctx->gpr[rt]; gte_write_data(ctx, rd, value); break;
        case 6: gte_interlock(ctx); value = ctx->gpr[rt]; gte_write_control(ctx, rd, value); break;
        default: return abort_insn(pc, word, "COP2 op");
    }
    if (tracking()) gte_track_cop2_move(ctx, word, value, 0);
    return 0;
}

inline bool is_transfer(uint32_t word) {
    const uint32_t op = word >> 26;
    if (op >= 1 && op <= 7) return true;
    return op == 0 && ((word & 63) == 8 || (word & 63) == 9);
}

}  // namespace

const uint8_t* g_interp_ram = nullptr;

const uint8_t* interp_ram_base() {
    if (!g_interp_ram) g_interp_ram = mem_ram();
    return g_interp_ram;
}

uint32_t interp_fetch_word_slow(uint32_t physical) { return mem_map_read32(physical & ~3u); }

void interp_flush_load_delay(CpuContext* ctx) {
    if (g_interp.delay_active) apply_delay(ctx);
}

void interp_clear_coverage() { overlay_evidence_clear(); }

int interp_insn_valid(uint32_t w) {
    if (((w + 3) & ~2u) == 0) return 0;  // 0xFFFFFFFF, 0xFFFFFFFD
    const uint32_t op = w >> 26;
    if (op == 0) {
        switch (w & 63) {
            case 0: case 2: case 3: case 4: case 6: case 7: case 8: case 9: case 12: case 13:
            case 16: case 17: case 18: case 19: case 24: case 25: case 26: case 27:
            case 32: case 33: case 34: case 35: case 36: case 37: case 38: case 39: case 42: case 43:
                return 1;
            default: return 0;
        }
    }
    if (op == 1) return ((w >> 17) & 7) == 0;
    if (op >= 2 && op <= 16) return 1;
    switch (op) {
        case 18: case 32: case 33: case 34: case 35: case 36: case 37: case 38:
        case 40: case 41: case 42: case 43: case 46: case 48: case 50: case 56: case 58:
            return 1;
        default: return 0;
    }
}

namespace {
// Whether execute_impl runs word without an abort, and without the engine's
// halt on an unknown GTE command.
bool executes(uint32_t w) {
    const uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31;
    switch (op) {
        case 0:
            switch (w & 63) {
                case 0: case 2: case 3: case 4: case 6: case 7: case 8: case 9: case 12: case 13: case 15:
                case 16: case 17: case 18: case 19: case 24: case 25: case 26: case 27:
                case 32: case 33: case 34: case 35: case 36: case 37: case 38: case 39: case 42: case 43:
                    return true;
                default: return false;
            }
        case 1: return rt == 0 || rt == 1 || rt == 16 || rt == 17;
        case 16: return rs == 0 || rs == 2 || rs == 4 || rs == 6 || (rs == 16 && (w & 63) == 16);
        case 18:
            if (rs & 0x10) return gte_command_known(w) != 0;
            return rs == 0 || rs == 2 || rs == 4 || rs == 6;
        default:
            if (op >= 2 && op <= 15) return true;
            switch (op) {
                case 32: case 33: case 34: case 35: case 36: case 37: case 38:
                case 40: case 41: case 42: case 43: case 46: case 50: case 58:
                    return true;
                default: return false;
            }
    }
}
}  // namespace

int interp_refuses_at(uint32_t pc, uint32_t* bad_pc, uint32_t* bad_word) {
    const uint32_t word = interp_fetch_word(pc & 0x1FFFFFFF);
    uint32_t at = pc, w = word;
    bool refused = !executes(word);
    // A transfer runs its delay slot within the same step.
    if (!refused && is_transfer(word)) {
        at = pc + 4;
        w = interp_fetch_word(at & 0x1FFFFFFF);
        refused = is_transfer(w) || !executes(w);
    }
    if (!refused) return 0;
    if (bad_pc) *bad_pc = at;
    if (bad_word) *bad_word = w;
    return 1;
}

void interp_exec_delay_slot(CpuContext* ctx, uint32_t slot_pc) {
    const uint32_t word = interp_fetch_word(slot_pc & 0x1FFFFFFF);
    if (is_transfer(word)) {
        abort_insn(slot_pc, word, "control-transfer in delay slot");
        return;
    }
    uint32_t next = 0;
    interp_step(ctx, slot_pc, word, &next);
    ++g_interp.instructions;
}

namespace {
__attribute__((always_inline)) inline int execute_impl(CpuContext* ctx, uint32_t pc, uint32_t word, uint32_t* out) {
    note_executed(pc);
    *out = pc + 4;
    // The cache model is asked only when its fast-hit table misses pc (a hit
    // costs nothing there either).
    if (!g_interp.replay) {
        if (g_icache_tags[(pc >> 2) & 0x3FF] != pc) cpu_icache_access(ctx, pc);
    }

    const uint32_t op = word >> 26;
    if (op < 32 || op > 38) scoreboard_tick(ctx, word);
    uint32_t* r = ctx->gpr;
    const uint32_t rs = (word >> 21) & 31, rt = (word >> 16) & 31;
    if (__builtin_expect(g_ws_interp_on, 0) && is_plain_alu(word) && ws_interp_candidate(pc)) {
        const uint32_t a = r[rs], b = r[rt];
        if (interp_ws_alu(ctx, pc, word)) {
            if (tracking()) gte_track_alu(ctx, word, r[op == 0 ? (word >> 11) & 31 : rt], a, b);
            return 0;
        }
    }
    if (is_plain_alu(word)) {
        if (tracking()) {
            const uint32_t a = r[rs], b = r[rt];
            exec_plain(ctx, word);
            gte_track_alu(ctx, word, r[op == 0 ? (word >> 11) & 31 : rt], a, b);
        } else {
            exec_plain(ctx, word);
        }
        return 0;
    }

    const uint32_t addr = r[rs] + static_cast<uint32_t>(simm(word));
    const uint32_t base_mask = 1u << rs;
    switch (op) {
        case 0: return exec_special(ctx, pc, word, out);
        case 1: {
            const int32_t v = static_cast<int32_t>(r[rs]);
            switch (rt) {
                case 0:
                    if (__builtin_expect(g_ws_interp_on, 0)) return branch(ctx, pc, word, interp_ws_bltz(pc, word, v, v < 0));
                    return branch(ctx, pc, word, v < 0);
                case 1: return branch(ctx, pc, word, v >= 0);
                case 16: set_reg(ctx, 31, pc + 8); track_alu(ctx, word, pc + 8, 0, 0); return branch(ctx, pc, word, v < 0);
                case 17: set_reg(ctx, 31, pc + 8); track_alu(ctx, word, pc + 8, 0, 0); return branch(ctx, pc, word, v >= 0);
                default: return abort_insn(pc, word, "REGIMM rt");
            }
        }
        case 2: {
            if (run_slot(ctx, pc)) return 1;
            ctx->pc = ((word & 0x3FFFFFF) << 2) | ((pc + 4) & 0xF0000000u);
            return 1;
        }
        case 3: {
            const uint32_t target = ((word & 0x3FFFFFF) << 2) | ((pc + 4) & 0xF0000000u);
            set_reg(ctx, 31, pc + 8);
            track_alu(ctx, word, pc + 8, 0, 0);
            if (run_slot(ctx, pc)) return 1;
            return call_rule(ctx, target, pc + 8, true, true, out);
        }
        case 4: { const bool t = r[rs] == r[rt]; return branch(ctx, pc, word, t); }
        case 5: { const bool t = r[rs] != r[rt]; return branch(ctx, pc, word, t); }
        case 6: { const bool t = static_cast<int32_t>(r[rs]) <= 0; return branch(ctx, pc, word, t); }
        case 7: { const bool t = static_cast<int32_t>(r[rs]) > 0; return branch(ctx, pc, word, t); }
        case 16: return exec_cop0(ctx, pc, word);
        case 18: return exec_cop2(ctx, pc, word);
        case 32:
            set_reg(ctx, rt, static_cast<uint32_t>(static_cast<int8_t>(mem_load8_timed(ctx, addr, rt, base_mask))));
            track_load(ctx, word, addr);
            return 0;
        case 36:
            set_reg(ctx, rt, mem_load8_timed(ctx, addr, rt, base_mask) & 0xFF);
            track_load(ctx, word, addr);
            return 0;
        case 33:
            if (addr & 1) return address_error(ctx, pc, addr, false);
            set_reg(ctx, rt, static_cast<uint32_t>(static_cast<int16_t>(timed_load16(ctx, addr, rt, base_mask))));
            track_load(ctx, word, addr);
            return 0;
        case 37:
            if (addr & 1) return address_error(ctx, pc, addr, false);
            set_reg(ctx, rt, timed_load16(ctx, addr, rt, base_mask) & 0xFFFF);
            track_load(ctx, word, addr);
            return 0;
        case 35:
            if (addr & 3) return address_error(ctx, pc, addr, false);
            if (__builtin_expect(g_ws_interp_on, 0))
                set_reg(ctx, rt, interp_ws_load_word(pc, timed_load32(ctx, addr, rt, base_mask)));
            else
                set_reg(ctx, rt, timed_load32(ctx, addr, rt, base_mask));
            track_load(ctx, word, addr);
            return 0;
        case 34:  // LWL
            set_reg(ctx, rt, mem_lwl_merge(timed_load32(ctx, addr & ~3u, rt, base_mask), r[rt], addr));
            track_load(ctx, word, addr);
            return 0;
        case 38:  // LWR
            set_reg(ctx, rt, mem_lwr_merge(timed_load32(ctx, addr & ~3u, rt, base_mask), r[rt], addr));
            track_load(ctx, word, addr);
            return 0;
        case 40:
            last_store_pc = pc;
            ctx->write8(addr, r[rt] & 0xFF);
            track_store(ctx, word, addr, r[rt]);
            return 0;
        case 41:
            if (addr & 1) return address_error(ctx, pc, addr, true);
            last_store_pc = pc;
            ctx->write16(addr, __builtin_expect(g_ws_interp_on, 0) ? interp_ws_store_half(pc, r[rt] & 0xFFFF)
                                                                   : r[rt] & 0xFFFF);
            track_store(ctx, word, addr, r[rt]);
            return 0;
        case 43:
            if (addr & 3) return address_error(ctx, pc, addr, true);
            last_store_pc = pc;
            ctx->write32(addr, r[rt]);
            track_store(ctx, word, addr, r[rt]);
            return 0;
        case 42:    // SWL
        case 46: {  // SWR
            const uint32_t a = addr & ~3u, w = ctx->read32(a);
            const uint32_t m = op == 42 ? mem_swl_merge(w, r[rt], addr) : mem_swr_merge(w, r[rt], addr);
            last_store_pc = pc;
            ctx->write32(a, m);
            track_store(ctx, word, addr, m);
            return 0;
        }
        case 50: {  // LWC2
            gte_interlock(ctx);
            const uint32_t v = mem_load_cop2(ctx, addr);
            gte_write_data(ctx, rt, v);
            if (tracking()) gte_track_cop2_move(ctx, word, v, addr);
            return 0;
        }
        case 58: {  // SWC2
            gte_interlock(ctx);
            last_store_pc = pc;
            const uint32_t v = gte_read_data(ctx, rt);
            ctx->write32(addr, v);
            gte_after_store_sxy(addr, rt);
            if (tracking()) gte_track_cop2_move(ctx, word, v, addr);
            return 0;
        }
        default: return abort_insn(pc, word, "primary opcode");
    }
}

}  // namespace

int interp_execute(CpuContext* ctx, uint32_t pc, uint32_t word, uint32_t* out) {
    return execute_impl(ctx, pc, word, out);
}

namespace {

// Register arithmetic with no load delay pending, outside a replay, on a
// cache hit whose cycle (if it costs one) fits before the next device
// deadline: the same steps as execute_impl, none of which can call out.
// False, having changed nothing, when any of that does not hold.
__attribute__((always_inline)) inline bool plain_step(CpuContext* ctx, uint32_t pc, uint32_t word, uint32_t* out) {
    const uint32_t info = plain_info(word);
    if (!(info & kPlain) || g_interp.delay_active || g_interp.replay || tracking()) return false;
    if (__builtin_expect(g_ws_interp_on, 0) && ws_interp_candidate(pc)) return false;
    if (g_icache_tags[(pc >> 2) & 0x3FF] != pc) return false;
    // Step 1 of the tick decided before anything changes: a cycle that does
    // not fit before the deadline leaves the instruction to the full path.
    uint8_t* const unit = psx_scoreboard_count_slot(&ctx->load_scoreboard);
    const bool costs_cycle = *unit == 0;
    if (costs_cycle && !cycle_fits()) return false;

    note_executed(pc);
    *out = pc + 4;
    if (costs_cycle)
        cpu_cycles_onto_counter(1);
    else
        --*unit;
    scoreboard_retire_use(ctx, word, info & ~kPlain);
    exec_plain(ctx, word);
    return true;
}

__attribute__((noinline)) int step_full(CpuContext* ctx, uint32_t pc, uint32_t word, uint32_t* out);

}  // namespace

int interp_step(CpuContext* ctx, uint32_t pc, uint32_t word, uint32_t* out) {
    if (plain_step(ctx, pc, word, out)) return 0;
    return step_full(ctx, pc, word, out);
}

namespace {

int step_full(CpuContext* ctx, uint32_t pc, uint32_t word, uint32_t* out) {
    const uint32_t op = word >> 26;
    const uint32_t rt = (word >> 16) & 31;
    if (g_interp.delay_active) {
        if (g_interp.delay_seen_next) {
            apply_delay(ctx);
        } else if ((op == 34 || op == 38) && rt == g_interp.delay_reg) {
            apply_delay(ctx);  // the merge sees the loaded value
        } else {
            g_interp.delay_seen_next = 1;
        }
    }
    const uint32_t phys = pc & 0x1FFFFFFF;
    const bool kernel_range = phys < 0x10000 || (phys >= 0x1FC00000 && phys < 0x1FC80000);
    if (op < 32 || op > 38 || rt == 0 || !kernel_range) return execute_impl(ctx, pc, word, out);

    const uint32_t old = ctx->gpr[rt];
    const int result = execute_impl(ctx, pc, word, out);
    const uint32_t loaded = ctx->gpr[rt];
    if (loaded != old) {
        if (g_interp.delay_active && g_interp.delay_reg != rt) apply_delay(ctx);
        ctx->gpr[rt] = old;
        ctx->gpr[0] = 0;
        g_interp.delay_active = 1;
        g_interp.delay_seen_next = 0;
        g_interp.delay_reg = rt;
        g_interp.delay_value = loaded;
    }
    return result;
}

}  // namespace

int interp_call_return_check(CpuContext* ctx, uint32_t ret, uint32_t sp0) {
    const uint32_t sp = ctx->gpr[29], ra = ctx->gpr[31];
    if (!g_dispatch.unwinding) {
        if (sp == sp0 && ((ra ^ ret) & 0x1FFFFFFF) == 0) return 0;
        ++g_dispatch.unwind_starts;
        interp_set_unwinding(true);
        dispatch_bail_record(ret, sp0, ra, sp);
        ctx->pc = ra;
        return 1;
    }
    if (((ctx->pc ^ ret) & 0x1FFFFFFF) != 0 || sp != sp0) return 1;
    ++g_dispatch.unwind_hits;
    interp_set_unwinding(false);
    ctx->pc = 0;
    return 0;
}
