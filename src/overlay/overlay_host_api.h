// The one process-wide table of host services handed to every overlay
// library, and the services of it that belong to the overlay runtime.
#pragma once

#include <cstdint>

#include "psx_overlay_abi.h"

// Fills the table (once; later calls change nothing) and returns it.
const OverlayHostApi* overlay_host_api_fill();
// The table, or null before overlay_host_api_fill.
const OverlayHostApi* overlay_host_api();

// Slot 0: runs guest code outside the library until control comes back to
// return_address, as compiled game code entered from the overlay tier.
void overlay_host_call_guest(CpuContext* context, uint32_t target, uint32_t return_address);
// Slot 1 and 2: interrupt checks from native overlay code.
void overlay_host_irq_check(CpuContext* context);
void overlay_host_irq_check_at(CpuContext* context, uint32_t pc);
// Slot 16: marks the running native call as escaped.
void overlay_host_escape(CpuContext* context, uint32_t unused_a, uint32_t unused_b);
// Nonzero once overlay_host_escape ran since the last overlay_host_escape_take;
// clears the mark.
int overlay_host_escape_take();
