/*
 * Forwards calls through a copied function table, testing each pointer first, so a table may be
 * partly filled; without a suppression test the answer is 0.
 */
#include "gpu/services/geometry_hooks.h"

namespace {
GeometryHooks g_hooks{};
}  // namespace

void gpu_set_geometry_hooks(const GeometryHooks* hooks) { g_hooks = hooks ? *hooks : GeometryHooks{}; }

void gpu_refresh_precise_gte_hook() {
    if (g_hooks.refresh_precise_gte) g_hooks.refresh_precise_gte();
}

int ws_suppressed_hook() { return g_hooks.ws_suppressed ? g_hooks.ws_suppressed() : 0; }

void ws_count_gte_ops_hook(int vertices) {
    if (g_hooks.ws_count_gte_ops) g_hooks.ws_count_gte_ops(vertices);
}
