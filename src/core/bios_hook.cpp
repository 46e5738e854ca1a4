#include "core/bios_hook.h"

#include "core/fallback.h"
#include "core/interp.h"
#include "core/interp_links.h"
#include "core/kernel.h"
#include "core/memory.h"

namespace {

bool g_tier = false;
bool g_boot_skip = false;
bool g_boot_skip_done = false;
HleCallEntry g_ring[kHleRingSize];
uint64_t g_total = 0;
// Distance back to the entry the last repeated call matched.
uint64_t g_repeat_distance = 1;

constexpr uint32_t kEvcbSize = 28;
constexpr uint32_t kEvFree = 0, kEvDisabled = 0x1000, kEvEnabled = 0x2000, kEvReady = 0x4000;
constexpr uint32_t kModeCall = 0x1000, kModeReady = 0x2000;

// The running thread's control block as kernel_read_current_tcb finds it,
// read from RAM itself: the log runs at every kernel call, and its reads are
// the runtime's own, not guest accesses for the bus's recorders to see.
uint32_t current_tcb_from_ram() {
    const uint8_t* const ram = mem_ram();
    const uint32_t block = mem_ram_value<4>(ram, 0x108);
    return kernel_block_in_ram(block) ? mem_ram_value<4>(ram, block & (kRamSize - 1)) : 0;
}

void log_call(CpuContext* ctx, uint32_t key, uint32_t fn, uint32_t result, uint8_t kind) {
    const uint32_t* r = ctx->gpr;
    const uint32_t tcb = current_tcb_from_ram();
    const uint8_t in_exc = irq_in_exception() ? 1 : 0;
    const uint64_t now = cpu_cycles_now();
    const uint64_t look = g_total < 8 ? g_total : 8;
    const auto repeated_by_this = [&](uint64_t distance) {
        HleCallEntry& e = g_ring[(g_total - distance) & (kHleRingSize - 1)];
        if (!(e.key == key && e.function == fn && e.kind == kind && e.a0 == r[4] && e.a1 == r[5] && e.a2 == r[6] &&
              e.a3 == r[7] && e.ra == r[31] && e.result == result && e.tcb == tcb && e.in_exception == in_exc))
            return false;
        ++e.repeat;
        e.last_cycle = now;
        return true;
    };
    // A polling loop repeats its calls at the distance it did last time.
    // An entry is made only when none of the eight before it is the same
    // call, so at most one within reach matches: the hinted one, when it
    // does, is the one the scan would find.
    if (g_repeat_distance <= look && repeated_by_this(g_repeat_distance)) return;
    for (uint64_t i = 1; i <= look; ++i) {
        if (repeated_by_this(i)) {
            g_repeat_distance = i;
            return;
        }
    }
    HleCallEntry& e = g_ring[g_total & (kHleRingSize - 1)];
    e = HleCallEntry{};
    e.sequence = g_total;
    e.first_cycle = e.last_cycle = now;
    e.key = key;
    e.function = fn;
    e.a0 = r[4];
    e.a1 = r[5];
    e.a2 = r[6];
    e.a3 = r[7];
    e.ra = r[31];
    e.result = result;
    e.repeat = 1;
    e.tcb = tcb;
    e.kind = kind;
    e.in_exception = in_exc;
    ++g_total;
}

// The hook needs every address only while the shell anchor may still be
// skipped; otherwise the call vectors are all it serves.
void note_hook_scope() { dispatch_set_override_vectors_only(!g_boot_skip || g_boot_skip_done ? 1 : 0); }

}  // namespace

void kernel_plan_hle_modes(HlePlan* result, const BiosOptions* o) {
    *result = HlePlan{};
    if (o->bios_hle) {
        if (o->deliver_event_anchor_present)
            result->tier_on = 1;
        else
            result->tier_unavailable = 1;
    }
    const bool want_skip = o->game_entry_known && ((o->bios_hle && !o->bios_hle_keep_intro) || o->fast_boot);
    if (want_skip) {
        if (o->shell_anchor_present)
            result->boot_skip_on = 1;
        else
            result->boot_skip_unavailable = 1;
    }
}

void kernel_set_hle_modes(int tier, int boot_skip) {
    g_tier = tier && dispatch_deliver_event_anchor() != 0;
    g_boot_skip = boot_skip && dispatch_shell_anchor() != 0;
    g_boot_skip_done = false;
    dispatch_set_override_hook(g_tier || g_boot_skip ? kernel_bios_call_hook : nullptr);
    note_hook_scope();
}

const char* kernel_hle_mode_name() { return g_tier ? "HLE (LLE fallback)" : "LLE (recompiled BIOS)"; }

int kernel_boot_skip_enabled() { return g_boot_skip ? 1 : 0; }

int kernel_boot_skip_pending() { return g_boot_skip && !dispatch_game_entered() ? 1 : 0; }

uint64_t kernel_call_ring_total() { return g_total; }

const HleCallEntry* kernel_call_ring_get(uint64_t seq) {
    if (seq >= g_total || g_total - seq > kHleRingSize) return nullptr;
    return &g_ring[seq & (kHleRingSize - 1)];
}

namespace {
[[gnu::noinline]] int bios_call_hook_slow(CpuContext* ctx, uint32_t addr) {
    const uint32_t fn = ctx->gpr[9];
    if (addr == 0xB0) {
        const int served = g_tier ? kernel_hle_b0(ctx, fn) : 0;
        log_call(ctx, 0xB0, fn, served ? ctx->gpr[2] : 0, served ? 1 : 0);
        return served;
    }
    if (addr == 0xA0 || addr == 0xC0) {
        log_call(ctx, addr, fn, 0, 0);
        return 0;
    }
    const uint32_t anchor = dispatch_shell_anchor();
    if (anchor != 0 && addr == anchor && g_boot_skip && !g_boot_skip_done && !dispatch_game_entered()) {
        ctx->gpr[2] = 0;
        g_boot_skip_done = true;
        note_hook_scope();
        log_call(ctx, anchor, 0, 0, 2);
        return 1;
    }
    return 0;
}
}  // namespace

int kernel_bios_call_hook(CpuContext* ctx, uint32_t addr) {
    // It sees every dispatched address; most are neither a call vector nor
    // the shell anchor still to be skipped, and leave before any work.
    if (addr != 0xA0 && addr != 0xB0 && addr != 0xC0 && (!g_boot_skip || g_boot_skip_done)) return 0;
    return bios_call_hook_slow(ctx, addr);
}

int kernel_hle_b0(CpuContext* ctx, uint32_t fn) {
    const uint32_t table = ctx->read32(0xA0000120u);
    const uint32_t size = ctx->read32(0xA0000124u);
    if (table == 0 || size < kEvcbSize || size > 0x1C01B) return 0;
    const uint32_t count = size / kEvcbSize;
    uint32_t* r = ctx->gpr;
    auto evcb = [&](uint32_t i) { return table + i * kEvcbSize; };
    auto status_of = [&](uint32_t i) { return ctx->read32(evcb(i) + 4); };
    auto set_status = [&](uint32_t i, uint32_t s) { ctx->write32(evcb(i) + 4, s); };
    // An event descriptor names its block by the low 16 bits; one outside
    // the table is refused rather than touching memory past it.
    auto event_index = [&](uint32_t event, uint32_t* index) {
        *index = event & 0xFFFF;
        return *index < count;
    };
    switch (fn) {
        case 0x07: {  // DeliverEvent(class, spec)
            const uint32_t anchor = dispatch_deliver_event_anchor();
            const uint32_t cls = r[4], spec = r[5];
            for (uint32_t i = 0; i < count; ++i) {
                if (status_of(i) != kEvEnabled) continue;
                if (ctx->read32(evcb(i)) != cls || ctx->read32(evcb(i) + 8) != spec) continue;
                const uint32_t mode = ctx->read32(evcb(i) + 12);
                const uint32_t handler = ctx->read32(evcb(i) + 16);
                if (mode == kModeReady) {
                    set_status(i, kEvReady);
                } else if (mode == kModeCall && handler != 0 && anchor != 0) {
                    const uint32_t ra = r[31];
                    const uint32_t origin = dispatch_origin_get();
                    r[31] = anchor;
                    dispatch_origin_set(3);
                    dispatch_enter_until(ctx, handler, anchor);
                    dispatch_origin_set(origin);
                    r[31] = ra;
                }
            }
            r[2] = 0;
            cpu_charge_cycles(12 * count + 36);
            return 1;
        }
        case 0x08: {  // OpenEvent(class, spec, mode, handler)
            for (uint32_t i = 0; i < count; ++i) {
                if (status_of(i) != kEvFree) continue;
                ctx->write32(evcb(i), r[4]);
                ctx->write32(evcb(i) + 8, r[5]);
                ctx->write32(evcb(i) + 12, r[6]);
                ctx->write32(evcb(i) + 16, r[7]);
                set_status(i, kEvDisabled);
                r[2] = 0xF1000000u | i;
                cpu_charge_cycles(6 * (i + 1) + 40);
                return 1;
            }
            r[2] = 0xFFFFFFFFu;
            cpu_charge_cycles(6 * count + 40);
            return 1;
        }
        case 0x09: {  // CloseEvent
            uint32_t i;
            if (!event_index(r[4], &i)) return 0;
            set_status(i, kEvFree);
            r[2] = 1;
            cpu_charge_cycles(36);
            return 1;
        }
        case 0x0B: {  // TestEvent
            uint32_t i;
            if (!event_index(r[4], &i)) return 0;
            const bool ready = status_of(i) == kEvReady;
            if (ready) set_status(i, kEvEnabled);
            r[2] = ready ? 1 : 0;
            cpu_charge_cycles(40);
            return 1;
        }
        case 0x0C:    // EnableEvent
        case 0x0D: {  // DisableEvent
            uint32_t i;
            if (!event_index(r[4], &i)) return 0;
            if (status_of(i) != 0) set_status(i, fn == 0x0C ? kEvEnabled : kEvDisabled);
            r[2] = 1;
            cpu_charge_cycles(40);
            return 1;
        }
        default: return 0;
    }
}
