// Plugging the GPU into the guest core at start-up: its registers on the
// memory bus, its part of the frame boundary, and the core services it uses.
#pragma once

struct GpuLinks;
struct MemIoHandlers;
struct IrqDeviceHooks;

// Fills the links with the core's own services (interrupts, dispatch origin,
// attribution words, the debug-registered context, guest RAM, precision
// lookups). The host's frame counter is left to the caller.
void gpu_links_from_core(GpuLinks* links);
// Only the precision-tracking members (switch, lookups, shadow switch), and
// the GTE's calls back into the GPU.
void gpu_precision_links(GpuLinks* links);
// Routes word accesses at 0x1F801810/14 and the GP0 source to the GPU.
void gpu_register_io(MemIoHandlers* io);
// The core's frame boundary runs the plug-ins, the SIO port, interrupt 0 and
// the host frame itself, so only the GPU's bookkeeping is registered there.
void gpu_fill_irq_hooks(IrqDeviceHooks* hooks);
