// Every device of the machine reset, on the software renderer: the machine
// the save-state tests and benchmark write and load. It has no compiled code,
// so every RAM page counts as written: the interpreter's, where any pc a test
// stores can be resumed.
#pragma once

#include <cstring>

#include "core/clock.h"
#include "core/irq.h"
#include "core/timers.h"
#include "devices/cdrom.h"
#include "devices/dma.h"
#include "devices/mdec.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "savestate/savestate.h"

inline void reset_small_machine() {
    render_select_backend(RENDERER_SOFTWARE);
    cpu_clock_reset();
    cpu_icache_init();
    timer_reset();
    irq_reset();
    dma_reset();
    mdec_reset();
    gpu_reset(1);
    cdrom_attach_to_core();
    cdrom_reset_and_mount(nullptr);
    uint8_t written[64];
    std::memset(written, 0xFF, sizeof written);
    savestate_apply_section(14, written, sizeof written, nullptr);
}
