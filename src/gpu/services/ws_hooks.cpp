/*
 * Keeps the installed hook table and the switches read beside it. Both setters recompute
 * g_ws_interp_on, so installing and activating work in either order.
 */
#include "gpu/services/ws_hooks.h"

#include <cstring>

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

uint8_t g_ws_site_filter[512];

void ws_site_filter_clear() { std::memset(g_ws_site_filter, 0, sizeof g_ws_site_filter); }
// For pc 0x80010024 this sets bit 1 of byte 1. Addresses 16 KB apart share a bit.
void ws_site_filter_add(uint32_t pc) { g_ws_site_filter[(pc >> 5) & 511] |= uint8_t(1u << ((pc >> 2) & 7)); }

int g_ws_interp_patterns = 0;
void ws_interp_set_patterns(int on) { g_ws_interp_patterns = on ? 1 : 0; }
