/* Compiles the runtime interface as plain C: generated code and overlay
 * libraries may be C, so the header must stay valid C with the same layout. */
#include "psx_runtime.h"

PSX_STATIC_ASSERT(sizeof(CpuContext) == 632, "CpuContext must keep its C layout");
