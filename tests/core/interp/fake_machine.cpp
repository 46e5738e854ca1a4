/*
 * Backs the interpreter tests with a 2 MiB guest RAM and one global record, g_fake, through which
 * tests set up cases and read results. The context's accessors pass through the bus hooks, while
 * put32, get32 and load_words reach RAM directly and leave no trace. A test resets first, then
 * wires a context, then sets its switches, because a reset wipes them.
 */
#include "fake_machine.h"

#include <cstdlib>
#include <cstring>

#include "core/dispatch.h"
#include "core/interp.h"
#include "core/memory.h"

uint8_t g_fake_ram[0x200000];
FakeMachine g_fake;

void fake_reset() {
    std::memset(g_fake_ram, 0, sizeof g_fake_ram);
    g_fake = FakeMachine{};
    g_interp = InterpState{};
    g_dispatch = DispatchState{};
}

// The mask folds the address mirrors together and drops the low two bits: 0x80020000 and 0x20000
// both reach offset 0x20000.
void put32(uint32_t addr, uint32_t v) { std::memcpy(g_fake_ram + (addr & 0x1FFFFC), &v, 4); }

uint32_t get32(uint32_t addr) {
    uint32_t v;
    std::memcpy(&v, g_fake_ram + (addr & 0x1FFFFC), 4);
    return v;
}

void load_words(uint32_t addr, const std::vector<uint32_t>& words) {
    for (size_t i = 0; i < words.size(); ++i) put32(addr + 4 * static_cast<uint32_t>(i), words[i]);
}

// The bus's memory-op hooks, as the real bus applies them: a recording sees
// each access, a replay answers reads and swallows writes.
uint32_t fake_bus_read(uint32_t a, uint32_t width, uint32_t raw) {
    // A replay passes 0 instead of the RAM value, so the recorded answer cannot lean on what
    // memory holds now.
    if (g_mem_trace.mode == 2 && g_mem_trace.on_read) return g_mem_trace.on_read(a, width, 0);
    if (g_mem_trace.mode == 1 && g_mem_trace.on_read) return g_mem_trace.on_read(a, width, raw);
    return raw;
}
bool fake_bus_write(uint32_t a, uint32_t width, uint32_t v) {
    if (g_mem_trace.mode != 0 && g_mem_trace.on_write) g_mem_trace.on_write(a, width, v);
    // True tells the accessor to leave RAM alone; in a replay that holds even when no write hook
    // is installed.
    return g_mem_trace.mode == 2;
}

namespace {
uint32_t r32(uint32_t a) { return fake_bus_read(a, 4, get32(a)); }
void w32(uint32_t a, uint32_t v) {
    if (!fake_bus_write(a, 4, v)) put32(a, v);
}
uint32_t r16(uint32_t a) {
    uint16_t v;
    std::memcpy(&v, g_fake_ram + (a & 0x1FFFFE), 2);
    return fake_bus_read(a, 2, v);
}
void w16(uint32_t a, uint32_t v) {
    if (fake_bus_write(a, 2, v)) return;
    const uint16_t h = static_cast<uint16_t>(v);
    std::memcpy(g_fake_ram + (a & 0x1FFFFE), &h, 2);
}
uint32_t r8(uint32_t a) { return fake_bus_read(a, 1, g_fake_ram[a & 0x1FFFFF]); }
void w8(uint32_t a, uint32_t v) {
    if (!fake_bus_write(a, 1, v)) g_fake_ram[a & 0x1FFFFF] = static_cast<uint8_t>(v);
}
}  // namespace

void fake_fallback_machine(CpuContext* ctx) {
    // Must come first: it replaces g_fake as a whole and would wipe the text range set below.
    fake_reset();
    fake_context(ctx);
    g_fake.game_text_lo = 0x000CDC54;
    g_fake.game_text_hi = 0x00181454;
    ::unsetenv("PSX_DIRTY_ENTRY_POLL");
}

void fake_context(CpuContext* ctx) {
    std::memset(ctx, 0, sizeof *ctx);
    ctx->read32 = r32;
    ctx->write32 = w32;
    ctx->read16 = r16;
    ctx->write16 = w16;
    ctx->read8 = r8;
    ctx->write8 = w8;
    // 32 is one past the last register number and so names no register; the zero left by memset
    // would name register 0.
    ctx->load_scoreboard.last_promoted = 32;
    ctx->load_scoreboard.pending_target = 32;
}
