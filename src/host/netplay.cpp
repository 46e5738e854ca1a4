/*
 * Gathers netplay settings from defaults and environment variables, keeps the disc fingerprints a
 * session requires, and prepares the SDL objects for software presentation. Defaults must be
 * filled in before the overrides, which change only fields whose variable is set. The session
 * queries give fixed answers meaning that no session is running. present_sw_ensure works on the
 * shared front end, creating whichever of renderer, texture and staging buffer is absent.
 */
#include "host/netplay.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "config/services/setup_str.h"
#include "devices/disc_probe.h"
#include "host/host_state.h"
#include "host/pacer.h"
#include "host/present_layout.h"
#include "platform/env.h"

#include <SDL.h>

namespace {
const char* process_getenv(const char* name) { return std::getenv(name); }

bool present(const char* v) { return v && v[0] != '\0'; }
}  // namespace

// Taking the array by reference keeps its size, so at most 63 characters are copied and the zero
// fill supplies the terminator. Null text gives an empty address.
void netplay_copy_address(char (&out)[64], const char* text) {
    std::memset(out, 0, sizeof out);
    if (text) std::strncpy(out, text, sizeof out - 1);
}

// Fields not assigned here stay zero: netplay disabled, mode 0 (delay) and an empty peer. Clearing
// by memset requires the struct to remain plain data.
void netplay_defaults(NetplayConfig* c) {
    if (!c) return;
    std::memset(c, 0, sizeof *c);
    c->slots = 2;
    c->input_player = -1;
    c->delay = 2;
    c->prediction = 4;
    c->session_id = 1;
    netplay_copy_address(c->bind, "0.0.0.0:7777");
}

// A null getenv_fn means the process environment; passing a function lets a caller supply the
// values instead.
void netplay_env_overrides(NetplayConfig* c, const char* (*getenv_fn)(const char*)) {
    if (!c) return;
    auto get = getenv_fn ? getenv_fn : process_getenv;
    const char* v = get("PSX_NETPLAY");
    // This can only switch netplay on. A value starting with 0 leaves the flag as it was and does
    // not clear it.
    if (present(v) && v[0] != '0') c->enabled = 1;
    struct IntVar {
        const char* name;
        int32_t* field;
    } ints[] = {{"PSX_NET_SLOT", &c->slot},
                {"PSX_NET_SLOTS", &c->slots},
                {"PSX_NET_INPUT_PLAYER", &c->input_player},
                {"PSX_NET_DELAY", &c->delay},
                {"PSX_NET_PREDICTION", &c->prediction}};
    // Unset and empty variables keep the existing value. Parsing stops at the first non-digit, so
    // "3x" stores 3, and text with no number stores 0.
    for (const IntVar& iv : ints) {
        v = get(iv.name);
        if (present(v)) *iv.field = static_cast<int32_t>(std::strtol(v, nullptr, 10));
    }
    v = get("PSX_NET_SESSION_ID");
    if (present(v)) c->session_id = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    v = get("PSX_NET_BIND");
    if (present(v)) netplay_copy_address(c->bind, v);
    v = get("PSX_NET_PEER");
    if (present(v)) netplay_copy_address(c->peer, v);
    v = get("PSX_NET_TRANSPORT");
    if (present(v)) {
        // Only all-lower and all-upper spellings are recognised; other text leaves the transport
        // unchanged.
        if (!std::strcmp(v, "ice") || !std::strcmp(v, "ICE")) c->transport = 1;
        else if (!std::strcmp(v, "lan") || !std::strcmp(v, "LAN")) c->transport = 2;
    }
    v = get("PSX_NET_FORCE_TURN");
    if (present(v) && v[0] != '0') c->force_turn = 1;
    v = get("PSX_NET_MODE");
    if (present(v)) {
        if (!std::strcmp(v, "rollback") || !std::strcmp(v, "rb")) c->mode = 1;
        else if (!std::strcmp(v, "delay") || !std::strcmp(v, "delay-sync")) c->mode = 0;
    }
}

int netplay_session_active() { return 0; }
int netplay_start() { return -1; }

// Each output is optional, and a null or zero-sized text buffer is skipped.
void netplay_status(char* text, int size, int* a, int* b) {
    if (text && size > 0) std::snprintf(text, static_cast<size_t>(size), "off");
    if (a) *a = 0;
    if (b) *b = 0;
}

const char* netplay_transport() { return "none"; }
int netplay_timeout_ms() { return 1500; }

// Whatever the lobby, the slot or the pads ask for, a session has exactly
// two slots.
int netplay_slot_count(int, int, int, int) { return 2; }

bool netplay_timing_enabled() {
    static EnvFlag flag{"PSX_NETPLAY_TIMING", EnvBool::Truthy};
    return flag.get();
}

bool netplay_single_scale() { return false; }
int netplay_local_slot() { return -1; }
void netplay_present_stamp() {}

void netplay_frame_barrier(uint32_t) {
    if (!netplay_session_active()) return;
}

// Can be called repeatedly: it returns 0 once all three objects exist and -1 if one cannot be
// made. Objects made before a failure are kept, so the next call resumes from there.
int present_sw_ensure() {
    HostFrontEnd& f = g_front;
    if (!f.window) return -1;
    const HostSettings& st = g_host_settings;
    const int s = netplay_single_scale() ? 1 : std::clamp(st.supersampling, 1, 4);
    if (!f.renderer) {
        // SDL consults this hint while creating a renderer, so it has to be set first.
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
        f.renderer = SDL_CreateRenderer(f.window, -1, 0);
        if (!f.renderer) f.renderer = SDL_CreateRenderer(f.window, -1, 0);
        if (!f.renderer) {
            std::fprintf(stderr, "kelvane: netplay SW present: SDL_CreateRenderer failed: %s\n", SDL_GetError());
            return -1;
        }
        // The pacer's vsync rule (off while frames are interpolated, with no
        // known period or where driver vsync may not take part); a session
        // keeps it off.
        if (pacer_vsync_mode() != 0 && !netplay_session_active()) SDL_RenderSetVSync(f.renderer, 1);
        f.logical_width = host_logical_width(s, st.aspect_w, st.aspect_h);
        SDL_RenderSetLogicalSize(f.renderer, f.logical_width, s * 480);
    }
    if (!f.texture) {
        // A staging buffer of another scale would not fit the new texture.
        if (f.staging && f.scale != s) {
            std::free(f.staging);
            f.staging = nullptr;
        }
        // Sized for the largest frame, 640 by 512, times the scale: 1280 by 1024 at scale 2.
        f.texture = SDL_CreateTexture(f.renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, 640 * s,
                                      512 * s);
        if (!f.texture) {
            std::fprintf(stderr, "kelvane: netplay SW present: SDL_CreateTexture failed: %s\n", SDL_GetError());
            return -1;
        }
        SDL_SetTextureScaleMode(f.texture, st.antialiasing ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
        f.scale = s;
    }
    if (!f.staging) {
        // Uses the stored scale, not s, because an existing texture may have been made at another
        // one and the buffer must fit it. Scale 2 needs 2 * 2 * 640 * 512 * 4 = 5242880 bytes.
        f.staging = static_cast<uint32_t*>(std::calloc(static_cast<size_t>(f.scale) * f.scale * 640 * 512, 4));
        if (!f.staging) {
            std::fprintf(stderr, "kelvane: netplay SW present: staging alloc failed\n");
            return -1;
        }
    }
    return 0;
}

namespace {
NetplayDiscPolicy g_policy;
std::map<std::string, std::string> g_disc_fps;
}  // namespace

// Replaces the earlier requirements entirely. Discs with an empty fingerprint are not stored, so
// they fall back to the base policy. If two stems differ only in case, the later one wins.
void netplay_set_disc_requirements(const NetplayDiscPolicy& base,
                                   const std::vector<std::pair<std::string, std::string>>& per_disc) {
    g_policy = base;
    g_disc_fps.clear();
    for (const auto& [stem, fp] : per_disc)
        if (!fp.empty()) g_disc_fps[setup_str_upper(stem)] = fp;
}

// Works on a copy, so one disc's fingerprint does not leak into the base policy. The lookup
// ignores directory, last extension and case: "games/Foo (Disc 2).bin" is looked up as "FOO (DISC
// 2)".
NetplayDiscPolicy setup_netplay_disc_policy(const std::filesystem::path& disc) {
    NetplayDiscPolicy p = g_policy;
    if (!g_disc_fps.empty()) {
        const auto it = g_disc_fps.find(setup_str_upper(disc.stem().string()));
        if (it != g_disc_fps.end()) p.required_fingerprint = it->second;
    }
    return p;
}
