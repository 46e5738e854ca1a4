// Temporary stand-ins for the memory map and dispatcher until they land.
#include <csetjmp>

#include "core/dispatch.h"
#include "core/gte.h"
#include "core/interp_links.h"
#include "fake_machine.h"

uint32_t current_func;
uint32_t last_store_pc;

uint8_t* mem_ram() { return g_fake_ram; }
// Expects a physical address. RAM mirrors below 8 MB fold onto the first 2 MB, so 0x601000 tests
// page 1. Anything still above 2 MB returns 0, even with all_dirty set.
int mem_needs_interp(uint32_t p) {
    if (p >= 0x200000 && p < 0x800000) p &= 0x1FFFFF;
    if (p >= 0x200000) return 0;
    return g_fake.all_dirty || g_fake.dirty_pages.count(p >> 12) ? 1 : 0;
}
// The segment bits are not stripped, so a KSEG0 address such as 0x80001000 reads as 0 here.
uint32_t mem_map_read32(uint32_t a) { return a < 0x800000 ? get32(a) : 0; }
uint32_t mem_overlay_floor() { return 0x1FFFFFFF; }
uint32_t g_fake_code_generation = 0;
uint32_t mem_code_page_generation() { return g_fake_code_generation; }

uint32_t mem_load8_timed(CpuContext*, uint32_t a, uint32_t, uint32_t) { return g_fake_ram[a & 0x1FFFFF]; }
// Only this load passes through fake_bus_read, which is handed the RAM word along with the address
// and size.
uint32_t mem_load32_slow(CpuContext*, uint32_t a, uint32_t, uint32_t) { return fake_bus_read(a, 4, get32(a)); }
uint32_t mem_load16_slow(CpuContext* ctx, uint32_t a, uint32_t, uint32_t) { return ctx->read16(a); }
uint32_t mem_load_cop2(CpuContext*, uint32_t a) { return get32(a); }

// No guest code runs. The entry is recorded before the callback, so the callback already finds its
// own pc at the end of the list.
void dispatch_enter(CpuContext* ctx, uint32_t pc) {
    g_fake.entered.push_back(pc);
    if (g_fake.on_dispatch_enter) g_fake.on_dispatch_enter(ctx, pc);
}
// The stop address is ignored and the same list is used, so a test cannot tell the two kinds of
// entry apart.
void dispatch_enter_until(CpuContext* ctx, uint32_t pc, uint32_t) {
    g_fake.entered.push_back(pc);
    if (g_fake.on_dispatch_enter) g_fake.on_dispatch_enter(ctx, pc);
}
// Rows are keyed by physical address: 0x80010000 and 0xA0010000 both match a row at 0x00010000.
int dispatch_game_verify(uint32_t a) { return g_fake.game_rows.count(a & 0x1FFFFFFF) ? 1 : 0; }
int dispatch_game_verify_region(uint32_t a) { return dispatch_game_verify(a); }
int dispatch_game_call(CpuContext* ctx, uint32_t a) {
    return g_fake.on_game_call ? g_fake.on_game_call(ctx, a) : 0;
}
// Every verified address gets the same empty row, so only null or non-null carries meaning;
// dispatch_game_call_verified ignores the row too.
const GameDispatchEntry* dispatch_game_verified_row(uint32_t a) {
    static const GameDispatchEntry row{};
    return dispatch_game_verify(a) ? &row : nullptr;
}
int dispatch_game_call_verified(CpuContext* ctx, uint32_t a, const GameDispatchEntry*) {
    return dispatch_game_call(ctx, a);
}
// The upper bound is exclusive, so equal bounds mean no game text at all.
int dispatch_in_game_text(uint32_t a) {
    const uint32_t p = a & 0x1FFFFFFF;
    return p >= g_fake.game_text_lo && p < g_fake.game_text_hi;
}
int dispatch_depth() { return g_fake.dispatch_depth; }
void dispatch_check_game_entry(CpuContext*, uint32_t) {}
int dispatch_game_entry_pending() { return 0; }
int dispatch_game_entered() { return g_fake.game_entered ? 1 : 0; }
void dispatch_bail_record(uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4) {
    g_fake.bails.push_back({w1, w2, w3, w4});
}
// Never returns, so both thread values are stored before the jump. switch_jump must point to a
// buffer filled by setjmp in a function that is still active.
void cpu_run_thread_switch(uint32_t from, uint32_t to) {
    g_fake.switch_from = from;
    g_fake.switch_to = to;
    longjmp(*g_fake.switch_jump, 1);
}
uint32_t dispatch_shell_anchor() { return g_fake.shell_anchor; }
uint32_t dispatch_deliver_event_anchor() { return g_fake.deliver_event_anchor; }
// The hook is only remembered, not called; tests inspect the pointer and call the hook themselves.
void dispatch_set_override_hook(DispatchOverrideFn hook) { g_fake.override_hook = hook; }
void dispatch_set_override_vectors_only(int vectors_only) { g_fake.override_vectors_only = vectors_only; }

void gte_interlock(CpuContext*) {}
void gte_read_interlock(CpuContext*, uint32_t) {}
// GTE registers are plain storage here, without the side effects of the real ones. The index wraps
// at 32, so 33 selects register 1.
uint32_t gte_read_data(CpuContext* ctx, uint32_t r) { return ctx->gte_data[r & 31]; }
uint32_t gte_read_control(CpuContext* ctx, uint32_t r) { return ctx->gte_control[r & 31]; }
void gte_write_data(CpuContext* ctx, uint32_t r, uint32_t v) { ctx->gte_data[r & 31] = v; }
void gte_write_control(CpuContext* ctx, uint32_t r, uint32_t v) { ctx->gte_control[r & 31] = v; }
// Commands are counted but compute nothing, so the registers keep their values.
void gte_command(CpuContext*, uint32_t) { ++g_fake.gte_commands; }
void gte_after_store_sxy(uint32_t, uint32_t) {}
int gte_command_known(uint32_t) { return 1; }
uint8_t g_gte_track_active = 0;
void gte_track_load(CpuContext*, uint32_t, uint32_t, uint32_t) {}
void gte_track_store(CpuContext*, uint32_t, uint32_t, uint32_t) {}
void gte_track_alu(CpuContext*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void gte_track_muldiv(CpuContext*, uint32_t, uint32_t, uint32_t) {}
void gte_track_cop2_move(CpuContext*, uint32_t, uint32_t, uint32_t) {}

uint32_t mem_read32(uint32_t a) { return get32(a); }
void mem_write32(uint32_t a, uint32_t v) { put32(a, v); }
// Little-endian, with each byte address wrapped on its own: a read at 0x1FFFFF takes its high byte
// from address 0.
uint32_t mem_read16(uint32_t a) { return g_fake_ram[a & 0x1FFFFF] | g_fake_ram[(a + 1) & 0x1FFFFF] << 8; }
// Bits above 16 are dropped: 0x12345 stores 0x45, then 0x23.
void mem_write16(uint32_t a, uint32_t v) {
    g_fake_ram[a & 0x1FFFFF] = static_cast<uint8_t>(v);
    g_fake_ram[(a + 1) & 0x1FFFFF] = static_cast<uint8_t>(v >> 8);
}
uint32_t mem_read8(uint32_t a) { return g_fake_ram[a & 0x1FFFFF]; }
void mem_write8(uint32_t a, uint32_t v) { g_fake_ram[a & 0x1FFFFF] = static_cast<uint8_t>(v); }

// Private to this translation unit, so a value set by one test stays until dispatch_origin_set
// replaces it.
static uint32_t g_dispatch_origin = 0;
uint32_t dispatch_origin_get() { return g_dispatch_origin; }
void dispatch_origin_set(uint32_t origin) { g_dispatch_origin = origin; }
uint32_t interp_parity_read_word(CpuContext* ctx, uint32_t address) { return ctx->read32(address); }

DispatchState g_dispatch{};

MemTraceHooks g_mem_trace{};
void dispatch_fn_trace_freeze() { ++g_fake.fn_trace_freezes; }

// No state is resumed here.
const char* dispatch_resume_origin() { return nullptr; }
void cpu_load_trial_end(const char*) {}
