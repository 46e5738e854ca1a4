// GPU and widescreen calls the GTE makes: the refresh of the GPU's shadow
// switch when geometry correction changes, the widescreen suppression test
// and the per-frame vertex count. Until the GPU installs them they answer
// "not suppressed" and do nothing.
#pragma once

struct GeometryHooks {
    void (*refresh_precise_gte)();
    int (*ws_suppressed)();
    void (*ws_count_gte_ops)(int vertices);
};

// Copies the table (null: every hook absent).
void gpu_set_geometry_hooks(const GeometryHooks* hooks);

void gpu_refresh_precise_gte_hook();
int ws_suppressed_hook();
void ws_count_gte_ops_hook(int vertices);
