#include "gpu/services/ws_hooks.h"

namespace {
WsInterpHooks g_table{};
bool g_installed = false;
int g_wanted = 0;
}  // namespace

int g_ws_interp_on = 0;

void ws_set_interp_hooks(const WsInterpHooks* hooks) {
    g_installed = hooks != nullptr;
    g_table = hooks ? *hooks : WsInterpHooks{};
    g_ws_interp_on = g_installed && g_wanted;
}

const WsInterpHooks* ws_interp_hooks() { return g_installed ? &g_table : nullptr; }

void ws_interp_set_active(int on) {
    g_wanted = on ? 1 : 0;
    g_ws_interp_on = g_installed && g_wanted;
}
