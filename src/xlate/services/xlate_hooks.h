// The translation layer's guest function-entry hook; nothing happens until
// the layer installs itself.
#pragma once

#include <cstdint>

struct CpuContext;

using XlateGuestCallFn = void (*)(CpuContext* context, uint32_t pc);

void xlate_on_guest_call(CpuContext* context, uint32_t pc);
void xlate_set_guest_call_hook(XlateGuestCallFn fn);
