#include "xlate/services/xlate_hooks.h"

namespace {
XlateGuestCallFn g_hook = nullptr;
}

void xlate_set_guest_call_hook(XlateGuestCallFn fn) { g_hook = fn; }

void xlate_on_guest_call(CpuContext* context, uint32_t pc) {
    if (g_hook) g_hook(context, pc);
}
