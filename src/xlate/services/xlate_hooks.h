// The translation layer's guest function-entry hook; nothing happens until
// the layer installs itself.
//
// The hook runs at every dispatched guest call and nearly every call comes
// to nothing, so its cheap part runs inline at the dispatcher's call site on
// state kept here, where the dispatcher can reach it without linking the
// layer: the two switches, the call count and the table's first-byte filter
// (members of the layer's state, which refers to them) and the guest RAM.
// Only a call that may have work goes through the pointer to the layer.
#pragma once

#include <atomic>
#include <cstdint>

#include "psx_runtime.h"
#include "xlate/sjis.h"

// The layer's part of a call: (context, pc, capture, apply, patch), with the
// switches as the call read them and whether the fixed patches are due.
using XlateGuestCallFn = void (*)(CpuContext* context, uint32_t pc, bool capture, bool apply, bool patch);

constexpr uint64_t kXlatePatchEvery = 512;

struct XlateCallGate {
    std::atomic<uint8_t> apply{0}, capture{0};
    std::atomic<uint64_t> calls{0};
    const uint8_t* ram = nullptr;  // guest RAM (2 MiB), from installation on
    // 1 for every byte that begins a source text of the table, and for every
    // byte that follows one (every byte after a one-byte source). Kept by the
    // table load.
    uint8_t source_first[256] = {}, source_second[256] = {};
    XlateGuestCallFn work = nullptr;
};

extern XlateCallGate g_xlate_gate;

// Installs the layer's part and the guest RAM.
void xlate_set_guest_call_hook(XlateGuestCallFn fn, const uint8_t* ram);

// The hook's cheap part, on guest RAM `ram` (null: none yet, nothing
// happens), handing a call that may have work to `work`. It counts the call
// when a switch is on, then tests one byte per argument register, read
// wherever the value points (the offset is masked into RAM; the window test
// is the layer's, for the few registers that pass): while capturing any text
// byte of the built-in codec (the layer's only codec) passes, while only
// applying only a byte that begins a source of the table, since no other
// register can lead to a rewrite. When the fixed patches are due every
// call goes on, as they may write the texts the registers point at.
inline void xlate_gate_call(CpuContext* context, uint32_t pc, const uint8_t* ram, XlateGuestCallFn work) {
    XlateCallGate& g = g_xlate_gate;
    const bool capture = g.capture.load(std::memory_order_relaxed) != 0;
    const bool apply = g.apply.load(std::memory_order_acquire) != 0;
    if ((!capture && !apply) || !ram) return;
    // Only the emulation thread counts calls (others just read the count):
    // a plain store keeps the locked add off this path.
    const uint64_t n = g.calls.load(std::memory_order_relaxed);
    g.calls.store(n + 1, std::memory_order_relaxed);
    const bool patch = apply && n % kXlatePatchEvery == 0;
    if (!patch) {
        const uint8_t* const gate = capture ? reinterpret_cast<const uint8_t*>(kSjisBytes.text) : g.source_first;
        const uint32_t* const a = &context->gpr[4];
        if ((gate[ram[xlate_ram_offset(a[0])]] | gate[ram[xlate_ram_offset(a[1])]] |
             gate[ram[xlate_ram_offset(a[2])]] | gate[ram[xlate_ram_offset(a[3])]]) == 0)
            return;
    }
    work(context, pc, capture, apply, patch);
}

// The dispatcher's call, for every guest function entry.
inline void xlate_on_guest_call(CpuContext* context, uint32_t pc) {
    xlate_gate_call(context, pc, g_xlate_gate.ram, g_xlate_gate.work);
}
