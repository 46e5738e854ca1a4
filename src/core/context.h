// Start-up state of the one CpuContext: zeroed, the six memory entries
// pointing at the bus, pc at the reset vector and SR with BEV set.
#pragma once

#include "psx_runtime.h"

constexpr uint32_t kResetVector = 0xBFC00000u;
constexpr uint32_t kResetSr = 0x00400000u;

void cpu_context_init(CpuContext* context);
