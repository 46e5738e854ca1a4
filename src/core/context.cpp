/*
 * Builds the boot state of a CpuContext, whose pc the run loop falls back on when no valid TCB
 * exists.
 */
#include "core/context.h"

#include <cstring>

#include "core/memory.h"

void cpu_context_init(CpuContext* context) {
    // Has to come first, since clearing later would wipe the handlers, pc and SR set below.
    std::memset(context, 0, sizeof *context);
    context->read32 = mem_read32;
    context->write32 = mem_write32;
    context->read16 = mem_read16;
    context->write16 = mem_write16;
    context->read8 = mem_read8;
    context->write8 = mem_write8;
    context->pc = kResetVector;
    context->cop0[PSX_COP0_SR] = kResetSr;
}
