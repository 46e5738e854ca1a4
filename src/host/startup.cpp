#include "host/startup.h"
#include "host/present_shot.h"
#include "host/widescreen_setup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "codegen/codegen.h"
#include "config/game_config.h"
#include "config/game_options.h"
#include "config/settings.h"
#include "config/setup_bios.h"
#include "config/setup_dialogs.h"
#include "config/setup_disc.h"
#include "config/setup_paths.h"
#include "core/bios_hook.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/dispatch.h"
#include "core/entry_hook.h"
#include "core/fallback.h"
#include "core/interp.h"
#include "core/gte.h"
#include "core/idle.h"
#include "core/interp_probe.h"
#include "core/irq.h"
#include "core/kernel.h"
#include "core/memory.h"
#include "core/codepage.h"
#include "core/timers.h"
#include "debug/dbg_core.h"
#include "debug/dbg_probes.h"
#include "devices/cdrom.h"
#include "devices/disc_cue.h"
#include "devices/disc_probe.h"
#include "devices/dma.h"
#include "devices/mdec.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "gpu/renderer.h"
#include "gpu/screen_filter.h"
#include "host/audio.h"
#include "host/debug_pad.h"
#include "host/osd_menu.h"
#include "host/boot_report.h"
#include "host/cmdline.h"
#include "gpu/gl_present.h"
#include "host/gl_context.h"
#include "host/host_state.h"
#include "host/input.h"
#include "host/launcher_handover.h"
#include "host/load_accel.h"
#include "host/mod_effects.h"
#include "host/services/host_mod.h"
#include "host/machine.h"
#include "host/dialogs.h"
#include "host/netplay.h"
#include "host/pacer.h"
#include "host/present_diag.h"
#include "host/services/crash.h"
#include "host/crash_report.h"
#include "host/diag_rings.h"
#include "host/freeze_watchdog.h"
#include "launcher/launcher.h"
#include "mods/mod_boot.h"
#include "mods/mod_patch.h"
#include "mods/plugin_registry.h"
#include "overlay/overlay_capture_engine.h"
#include "overlay/overlay_compile.h"
#include "overlay/overlay_runtime.h"
#include "overlay/overlay_setup.h"
#include "platform/env.h"
#include "platform/stop_signal.h"
#include "xlate/xlate.h"
#include "savestate/savestate.h"
#include "savestate/rewind.h"
#include "savestate/selfcheck.h"
#include "host/services/diag.h"
#include "host/osd.h"
#include "host/osd_font.h"
#include "platform/file_write.h"
#include "platform/heap.h"

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace {

// This process has booted before and left its freeze watchdog hold open.
bool g_boot_hold_open = false;

// Values start-up gathers before the boot (defaults, then game.toml, then
// settings.toml, then the command line and environment).
struct StartupValues {
    std::optional<fs::path> game_path;
    fs::path disc_path;
    fs::path state_dir;
    bool fast_boot = false, bios_hle = false, keep_intro = false;
    std::string game_name, game_id;
    bool has_disc_crc = false;
    uint32_t disc_crc = 0;
    uint32_t entry_pc = 0, load_address = 0;
    std::string exe_path;
    std::string window_title = "Gravewheel2 Recompiled";
    std::string disc_speed;
    int instant_max_per_frame = 0;  // 0: the drive's own budget
    std::vector<WarmCdRouteConfig> warm_routes;
    std::vector<fs::path> discs;
    // The file each entry of `discs` came from, and the one the disc path
    // came from, as the player knows them.
    std::vector<std::string> disc_entry_from;
    std::string disc_from = "game.toml";
    int selected_disc = 1;
    std::string language;  // the game description's, until settings choose one
    std::vector<LanguageEntry> languages;  // the game's list, offered by the launcher
};

OverlaySetupParams overlay_setup_params(const GameConfig& g, int argc, char** argv, const StartupOptions& opts) {
    OverlaySetupParams p;
    for (int i = 0; i < argc; ++i) p.argv.emplace_back(argv[i]);
    p.project_root = g.project_root.string();
    p.game_id = g.id;
    p.capture_history = g.runtime.overlay_capture_history;
    p.capture_persist_dir = g.runtime.overlay_capture_persist_dir;
    p.config_hash = cfg_overlay_config_hash(g);
    p.native_block = g.runtime.overlay_native_block;
    p.backend = g.runtime.overlay_backend;
    if (opts.game_path) p.game_toml_path = *opts.game_path;
    p.has_autocompile_cmd = g.runtime.overlay_autocompile;
    p.autocompile_cmd = g.runtime.overlay_autocompile_cmd;
    p.has_autocompile_cmd_tcc = g.runtime.overlay_autocompile_tcc;
    p.autocompile_cmd_tcc = g.runtime.overlay_autocompile_cmd_tcc;
    return p;
}

bool env_on(const char* name) {
    const char* v = std::getenv(name);
    return v && v[0] != '\0' && v[0] != '0';
}

void apply_game_config(const GameConfig& g, StartupValues& v) {
    v.game_name = g.name;
    v.game_id = g.id;
    v.has_disc_crc = g.has_disc_crc;
    v.disc_crc = g.disc_crc;
    host_set_player_count(g.players);
    {
        NetplayDiscPolicy policy;
        policy.require_cue = g.netplay_require_cue;
        policy.required_tracks = g.netplay_required_tracks;
        policy.has_required_leadout = g.netplay_has_required_leadout_lba;
        policy.required_leadout_lba = g.netplay_required_leadout_lba;
        policy.required_fingerprint = g.netplay_required_disc_fp;
        std::vector<std::pair<std::string, std::string>> per_disc;
        for (size_t i = 0; i < g.discs.size() && i < g.netplay_required_disc_fps.size(); ++i)
            per_disc.emplace_back(g.discs[i].stem().string(), g.netplay_required_disc_fps[i]);
        netplay_set_disc_requirements(policy, per_disc);
    }
    v.discs = g.discs;
    if (!g.discs.empty()) v.disc_path = g.discs.front();
    setup_fill_disc_id_table(g.discs, g.disc_serials);
    setup_default_disc_id = g.id;
    setup_disc_crc = g.disc_crc;
    setup_disc_crc_check = g.has_disc_crc;
    const GameRuntimeConfig& r = g.runtime;
    host_input_note_game_config(r);
    if (r.has_memcard_dir) v.state_dir = r.memcard_dir;
    if (r.has_window_title) v.window_title = r.window_title;
    if (r.has_disc_speed) v.disc_speed = r.disc_speed;
    if (r.has_instant_max_per_frame) v.instant_max_per_frame = static_cast<int>(r.instant_max_per_frame);
    v.warm_routes = r.warm_cd_routes;
    if (r.has_turbo_loads || r.has_offer_turbo_loads)
        std::printf("kelvane: game.toml [runtime] %s%s%s is DEPRECATED and ignored; load acceleration is off unless "
                    "the player enables the \"Fast Loading (host pacing)\" mod. Remove the key from game.toml.\n",
                    r.has_turbo_loads ? "turbo_loads" : "",
                    r.has_turbo_loads && r.has_offer_turbo_loads ? " / " : "",
                    r.has_offer_turbo_loads ? "offer_turbo_loads" : "");
    if (r.turbo_audio_sink) {
        audio_set_turbo_sink_enabled(true);
        std::printf("kelvane: turbo_audio_sink enabled (opt-in)\n");
    }
    const char* idle_env = std::getenv("PSX_IDLE_SKIP");
    const bool idle = idle_env ? idle_env[0] == '1' : r.idle_skip;
    cpu_idle_skip_set_enabled(idle);
    std::printf("kelvane: idle_skip %s%s\n", idle ? "enabled" : "disabled", idle_env ? " (environment override)" : "");
    interp_init_precise_slice();
    interp_xprobe_init();
    for (uint32_t a : g.vsync_query.event_horizon_sites) cpu_add_horizon_site(a);
    for (uint32_t a : g.vsync_query.event_horizon_extra_sites) cpu_add_extra_horizon_site(a);
    gte_set_far_sites(g.dome_call_sites.data(), static_cast<int>(g.dome_call_sites.size()));
    host_apply_widescreen_config(g);

    HostSettings& s = g_host_settings;
    s.supersampling = static_cast<int>(r.supersampling);
    if (r.window_width > 0) {
        s.window_width = static_cast<int>(r.window_width);
        s.window_width_chosen = true;
    }
    s.antialiasing = r.antialiasing;
    s.texture_filtering = r.texture_filtering_bilinear ? 1 : 0;
    s.fmv_filter = static_cast<int>(r.fmv_filter);
    s.geometry_correction = r.geometry_correction;
    s.perspective_texturing = r.perspective_texturing;
    s.pgxp_cpu_mode = r.pgxp_cpu_mode;
    s.pgxp_tolerance = static_cast<float>(r.pgxp_tolerance);
    s.renderer = r.renderer;
    s.crt_filter = r.crt_filter;
    s.aspect_w = r.aspect_w;
    s.aspect_h = r.aspect_h;
    s.low_latency_input = r.low_latency_input;
    s.vsync = r.vsync;
    s.frame_interpolation = r.frame_interpolation;
    s.frame_interpolation_fps = r.frame_interpolation_fps;
    s.spu_hq = r.spu_hq;
    s.auto_skip_fmv = r.auto_skip_fmv;
    host_set_fmv_values(r.fmv_skip_total_table, r.fmv_skip_movie_id, r.fmv_skip_no_xa_hold,
                        v.game_path ? v.game_path->string().c_str() : nullptr);

    v.entry_pc = g.entry_pc;
    v.fast_boot = r.fast_boot;
    v.bios_hle = r.bios_hle;
    v.keep_intro = r.bios_hle_keep_intro;
    setup_openbios = r.openbios;
    v.exe_path = g.exe.string();
    v.load_address = g.load_address;
    kernel_set_hle_scheduler_default(r.hle_scheduler);

    uint32_t floor = 0x98000, text_lo = 0x10000;
    const uint32_t end = (g.load_address + g.text_size) & 0x1FFFFFFFu;
    if (end > 0x10000) floor = end;
    const uint32_t lo = g.load_address & 0x1FFFFFFFu;
    if (lo > 0x10000 && lo < floor) text_lo = lo;
    if (r.has_overlay_region_floor && (r.overlay_region_floor & 0x1FFFFFFFu) > 0xFFFF)
        floor = r.overlay_region_floor & 0x1FFFFFFFu;
    if (const char* e = std::getenv("PSX_OVERLAY_REGION_FLOOR"); e && e[0]) {
        const uint32_t f = static_cast<uint32_t>(std::strtoul(e, nullptr, 0)) & 0x1FFFFFFFu;
        if (f >= 0x10000) floor = f;
    }
    mem_set_overlay_floor(floor);
    mem_set_image_low_bound(text_lo);
    std::printf("kelvane: overlay_region_floor = 0x%05X (game text end), text_image_lo = 0x%05X\n", floor, text_lo);
}

// settings.toml: a key present there replaces the value from game.toml.
void apply_settings(const UserSettings& u, const StartupOptions& o, StartupValues& v, bool game_offers_vulkan) {
    HostSettings& s = g_host_settings;
    if (u.renderer.has) {
        if (u.renderer.value == 2 && !game_offers_vulkan) {
            s.renderer = 1;
            std::printf("kelvane: settings requested Vulkan, but this game does not offer Vulkan in the launcher; "
                        "using OpenGL.\n");
        } else {
            s.renderer = u.renderer.value;
        }
    }
    if (u.supersampling.has) s.supersampling = u.supersampling.value;
    if (u.window_width.has) {
        s.window_width = u.window_width.value;
        if (u.window_width.value > 0) s.window_width_chosen = true;
    }
    if (u.antialiasing.has) s.antialiasing = u.antialiasing.value;
    if (u.texture_filtering.has) s.texture_filtering = u.texture_filtering.value;
    if (u.fmv_filter.has) s.fmv_filter = u.fmv_filter.value;
    if (u.geometry_correction.has) s.geometry_correction = u.geometry_correction.value;
    if (u.perspective_texturing.has) s.perspective_texturing = u.perspective_texturing.value;
    if (u.crt_filter.has) s.crt_filter = u.crt_filter.value;
    if (u.auto_skip_fmv.has) s.auto_skip_fmv = u.auto_skip_fmv.value;
    if (u.turbo_loads.has && u.turbo_loads.value)
        std::printf("kelvane: settings.toml [video] turbo_loads = true is DEPRECATED and ignored; enable the \"Fast "
                    "Loading (host pacing)\" mod instead. The stale key is dropped on the next settings save.\n");
    if (u.fast_boot.has) v.fast_boot = u.fast_boot.value;
    if (u.bios_hle.has) v.bios_hle = u.bios_hle.value;
    if (u.fullscreen.has) s.fullscreen = u.fullscreen.value;
    if (u.has_aspect_ratio) {
        s.aspect_w = u.aspect_w;
        s.aspect_h = u.aspect_h;
    }
    if (u.frequency.has) s.frequency = u.frequency.value;
    if (u.spu_hq.has) s.spu_hq = u.spu_hq.value;
    if (u.rewind.has) s.rewind = u.rewind.value;
    if (u.rewind_depth.has) s.rewind_depth = u.rewind_depth.value;
    if (u.rewind_interval.has) s.rewind_interval = u.rewind_interval.value;
    if (u.rewind_pad.has) s.rewind_pad = host_validate_pad_code(u.rewind_pad.value, 1272);
    if (u.save_state_menu_pad.has) s.save_state_menu_pad = host_validate_pad_code(u.save_state_menu_pad.value, 2040);
    if (u.disc_path.has && !o.disc_path) {
        v.disc_path = setup_cue_to_bin_path(u.disc_path.value);
        v.disc_from = "settings.toml";
    }
    // A multi-disc game: [disc] selected picks the entry, else the entry
    // that the current disc path names becomes the selection.
    if (!v.discs.empty()) {
        const int count = static_cast<int>(v.discs.size());
        if (u.disc_selected.has) v.selected_disc = std::clamp(u.disc_selected.value, 1, count);
        if (!o.disc_path && count >= 2) {
            if (u.disc_selected.has) {
                const fs::path before = v.disc_path;
                v.disc_path = setup_cue_to_bin_path(setup_pick_disc_entry(v.discs, v.selected_disc, v.disc_path));
                const size_t at = static_cast<size_t>(v.selected_disc - 1);
                if (v.disc_path != before && at < v.disc_entry_from.size()) v.disc_from = v.disc_entry_from[at];
            } else if (const int at = setup_find_disc_entry(v.discs, v.disc_path); at >= 0) {
                v.selected_disc = at + 1;
            }
        }
    }
    if (u.memcard_dir.has) v.state_dir = u.memcard_dir.value;
    if (u.low_latency_input.has) s.low_latency_input = u.low_latency_input.value;
    if (u.vsync.has) s.vsync = u.vsync.value;
    if (u.frame_interpolation.has) s.frame_interpolation = u.frame_interpolation.value;
    if (u.frame_interpolation_fps.has) s.frame_interpolation_fps = u.frame_interpolation_fps.value;
}

// Persistent game options: definitions beside game.toml, values in the
// writable-state directory; saved by an exit handler once the boot is set.
void arm_game_options(const StartupValues& v) {
    try {
        const fs::path defs_path = v.game_path->parent_path() / "game_options.toml";
        const std::vector<GameOptionDef> defs = cfg_load_game_option_defs(defs_path);
        if (defs.empty()) return;
        const fs::path values = v.state_dir / ((v.game_id.empty() ? std::string("game") : v.game_id) + ".options");
        const int kept = cfg_options_register_defs(values.string(), defs);
        const size_t left_out = defs.size() - size_t(kept);
        std::printf("kelvane: game options persistence armed (%d field(s)%s) -> %s\n", kept,
                    left_out ? fmt::format("; {} beyond the first {} left out", left_out, kGameOptionSlots).c_str()
                             : "",
                    values.string().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvane: game_options.toml ignored: %s\n", e.what());
    }
}

// Geometry correction, perspective texturing and the CPU-mode tracking: the
// settings, each switched on by its environment switch.
void setup_precision_geometry(HostSettings& s) {
    static EnvFlag geometry{"PSX_GEOMETRY_CORRECTION", EnvBool::Truthy};
    static EnvFlag perspective{"PSX_PERSPECTIVE_TEXTURING", EnvBool::Truthy};
    static EnvFlag cpu_mode{"PSX_PGXP_CPU_MODE", EnvBool::Truthy};
    // The precision plug-in switched them on before the settings are read.
    if (gte_precision_enabled()) s.geometry_correction = true;
    if (gpu_perspective_texturing_on()) s.perspective_texturing = true;
    if (gte_cpu_mode_enabled()) s.pgxp_cpu_mode = true;
    if (geometry.get()) s.geometry_correction = true;
    if (perspective.get()) s.perspective_texturing = true;
    if (cpu_mode.get()) s.pgxp_cpu_mode = true;
    gte_set_precision(s.geometry_correction);
    gpu_set_perspective_texturing(s.perspective_texturing);
    gte_set_cpu_mode(s.pgxp_cpu_mode);
    gte_set_tolerance(s.pgxp_tolerance);
    if (s.geometry_correction || s.perspective_texturing)
        std::printf("kelvane: geometry correction %s, perspective texturing %s%s\n",
                    s.geometry_correction ? "on" : "off", s.perspective_texturing ? "on" : "off",
                    s.geometry_correction && s.supersampling < 2 ? " (needs [video] supersampling >= 2 to be visible)"
                                                                 : "");
}

void clamp_mod_owned() {
    HostSettings& s = g_host_settings;
    if (s.auto_skip_fmv) {
        std::printf("kelvane: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value\n");
        s.auto_skip_fmv = false;
    }
    if (s.frame_interpolation || s.frame_interpolation_fps) {
        std::printf("kelvane: Frame interpolation is mod-owned for this title; ignoring the legacy Settings value\n");
        s.frame_interpolation = false;
        s.frame_interpolation_fps = 0;
    }
    // A game whose description offers widescreen owns the wide aspect itself.
    if (s.aspect_h * 4 != s.aspect_w * 3 && host_widescreen_offered()) {
        host_widescreen_announce(s.aspect_w, s.aspect_h);
    } else if (s.aspect_h * 4 != s.aspect_w * 3) {
        std::printf("kelvane: widescreen is mod-owned on PSX; clamping display aspect %d:%d -> 4:3\n", s.aspect_w,
                    s.aspect_h);
        s.aspect_w = 4;
        s.aspect_h = 3;
    }
    if (const char* e = std::getenv("PSX_LOW_LATENCY_INPUT")) s.low_latency_input = std::atoi(e) != 0;
    if (const char* e = std::getenv("PSX_VSYNC")) s.vsync = std::atoi(e);
    if (const char* e = std::getenv("PSX_SMOOTH_60FPS")) s.smooth_60fps = std::atoi(e) != 0;
    if (const char* e = std::getenv("PSX_FRAME_INTERPOLATION")) s.frame_interpolation = std::atoi(e) != 0;
    if (const char* e = std::getenv("PSX_FRAME_INTERPOLATION_FPS")) {
        const int fps = std::atoi(e);
        if (fps == 0 || fps >= 90) s.frame_interpolation_fps = fps;
    }
}

// A "game.toml" in the working folder or beside the program that leads to
// no file (a dangling link, a link loop) is the player's game description
// all the same: it is loaded, and so refused with its reason, rather than
// passed over for a bare BIOS boot. Empty when there is none.
fs::path unusable_game_toml(const char* argv0) {
    for (const fs::path& p : {fs::path("game.toml"), setup_exe_dir(argv0) / "game.toml"}) {
        std::error_code ec;
        if (fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec) return setup_absolute(p);
    }
    return {};
}

// "settings.toml" that cannot be used is moved aside so the player keeps it;
// an earlier broken file keeps its own name (settings.toml.bad, .bad.1, ...).
void settings_broken(const fs::path& path, const UserSettings& us) {
    const fs::path bad = platform_move_aside(path, ".bad");
    // The parser's sentence goes on in ours: its own full stop would
    // double the one the sentence ends with.
    std::string detail = us.syntax_error;
    while (!detail.empty() && (detail.back() == '.' || detail.back() == ' ')) detail.pop_back();
    std::string text = !us.refused_reason.empty()
                           ? "settings.toml could not be used (" + us.refused_reason +
                                 "), so ALL settings in it were ignored this run (renderer, BIOS/disc paths, "
                                 "everything).\n\n"
                           : "settings.toml has a TOML syntax error" +
                                 (detail.empty() ? std::string() : " at " + detail) +
                                 ", so ALL settings in it were ignored this run (renderer, BIOS/disc paths, "
                                 "everything).\n\n";
    text += bad.empty() ? "The broken file was left at:\n" + path.string()
                        : "The broken file was preserved as:\n" + bad.string();
    // Nothing in this program writes settings.toml back: the promise of a
    // fresh file would not be kept.
    text += "\n\nFix the error and put the file back as settings.toml; until then this program starts with "
            "its defaults.";
    setup_warn_box("Settings file ignored", text);
}

bool make_state_dir(const std::string& given, const char* argv0, fs::path& out, bool create) {
    fs::path p(given);
    if (p.is_relative()) p = setup_exe_dir(argv0) / p;
    p = p.lexically_normal();
    if (create) {
        std::error_code ec;
        fs::create_directories(p, ec);
        if (ec) {
            std::fprintf(stderr, "kelvane: cannot create --memcard-dir %s: %s\n", p.string().c_str(),
                         ec.message().c_str());
            return false;
        }
        std::printf("kelvane: CLI writable-state directory = %s\n", p.string().c_str());
    }
    out = p;
    return true;
}

void write_exit_trace(const CpuContext& ctx) {
    uint64_t count = 0;
    const FnTraceEntry* ring = dispatch_fn_trace(&count);
    if (!ring) count = 0;
    std::string out;
    auto put = std::back_inserter(out);
    fmt::format_to(put,
                   "{{\n  \"final_pc\": \"0x{:08X}\",\n  \"final_ra\": \"0x{:08X}\",\n  \"final_sp\": \"0x{:08X}\",\n  "
                   "\"fntrace_seq\": {},\n  \"tail\": [\n",
                   ctx.pc, ctx.gpr[31], ctx.gpr[29], count);
    const uint64_t n = count < 128 ? count : 128;
    for (uint64_t k = 0; k < n; ++k) {
        const uint64_t seq = count - n + k;
        const FnTraceEntry& e = ring[seq & 0x3FFFFF];
        fmt::format_to(put,
                       "    {{\"seq\":{},\"frame\":{},\"target\":\"0x{:08X}\",\"ra\":\"0x{:08X}\",\"sp\":\"0x{:08X}\","
                       "\"a0\":\"0x{:08X}\",\"a1\":\"0x{:08X}\"}}{}\n",
                       seq, e.frame, e.pc, e.ra, e.sp, e.a0, e.a1, k + 1 < n ? "," : "");
    }
    out += "  ],\n  \"stack\": [\n";
    const uint32_t base = (ctx.gpr[29] - 64) & ~3u;
    for (uint32_t i = 0; i < 40; ++i) {
        const uint32_t a = base + 4 * i;
        fmt::format_to(put, "    {{\"addr\":\"0x{:08X}\",\"val\":\"0x{:08X}\"}}{}\n", a,
                       ctx.read32 ? ctx.read32(a) : 0u, i + 1 < 40 ? "," : "");
    }
    out += "  ]\n}\n";
    // Through a temporary file and a rename: a name planted in the current
    // directory (a link to another file) is replaced, never written through.
    // A second stop signal meanwhile waits for it to be in place.
    const CrashWholeWrite whole;
    if (whole.allowed()) (void)platform_replace_file("psx_cps_exit_trace.json", out);
}

int netplay_refuse(const StartupOptions& o, const StartupValues& v, const fs::path& disc) {
    const NetplayConfig& n = o.netplay;
    if (!disc.empty()) {
        DiscProbeResult r;
        const NetplayDiscPolicy policy = setup_netplay_disc_policy(disc);
        disc_probe_image(&r, disc, setup_expected_disc_id(disc, v.game_id), v.disc_crc, v.has_disc_crc, false,
                         &policy);
        if (!r.netplay_ok || r.toc_fingerprint.empty()) {
            std::fprintf(stderr, "kelvane: netplay refused — disc mount not valid for online (%s)\n",
                         r.netplay_message.empty() ? "TOC fingerprint missing or policy failed"
                                                   : r.netplay_message.c_str());
            return 1;
        }
    } else {
        std::fprintf(stderr, "kelvane: netplay refused — no verified disc TOC fingerprint (mount the supported .cue "
                             "dump)\n");
        return 1;
    }
    if (!n.bind[0]) {
        std::fprintf(stderr, "kelvane: netplay refused — empty bind (bind='%s' peer='%s' session=%u)\n", n.bind, n.peer,
                     n.session_id);
        return 1;
    }
    const int rc = netplay_start();
    std::fprintf(stderr,
                 "kelvane: netplay start failed (%d) — built without corvalink, or bind/peer invalid (slot=%d "
                 "bind=%s peer=%s)\n",
                 rc, n.slot, n.bind, n.peer);
    return 1;
}

// A disc the boot refused must not trap the player: a pick of this run is
// forgotten again (disc.cfg as it was before it), and a remembered one is
// named with what the player can do about it.
void tell_refused_disc(const DiscChoice& c, const char* argv0, bool headless) {
    const std::string other = headless ? "start with --disc <image>"
                                       : "start with --disc <image>, or with --launcher to choose one there";
    if (c.source == DiscChoice::Source::Picked) {
        // (A pick disc.cfg did not take was said when its write failed.)
        if (setup_forget_disc_pick(argv0, c))
            std::fprintf(stderr, "kelvane: the disc picked in this run is not remembered: %s\n",
                         c.cfg_readable ? "disc.cfg is as it was before the pick"
                                        : "disc.cfg is removed, so the next start asks for a disc again");
    } else if (c.source == DiscChoice::Source::DiscCfg ||
               (c.source == DiscChoice::Source::Current && c.current_from == "disc.cfg")) {
        std::fprintf(stderr, "kelvane: that disc is the one disc.cfg remembers (%s): delete that file to be asked "
                             "for a disc at the next start, or %s\n",
                     setup_exe_path(argv0, "disc.cfg").string().c_str(), other.c_str());
    } else if (c.source == DiscChoice::Source::Current && c.current_from.rfind("settings.toml", 0) == 0) {
        std::fprintf(stderr, "kelvane: that disc is settings.toml's [disc] path (%s): choose another in the "
                             "launcher (start with --launcher), or start with --disc <image>\n",
                     setup_exe_path(argv0, "settings.toml").string().c_str());
    }
    std::fflush(stderr);
}

// The disc a start boots, as far as it is known before the BIOS is chosen:
// the one the disc choice takes without asking (the command line's, the
// current choice's, disc.cfg's, each when it is an image that opens), or
// none when no disc is chosen at all. Unknown (false) when the prompt will
// ask for one. `from` says where it was chosen; `chosen`: a disc is
// chosen at all.
bool disc_known_without_asking(const StartupValues& v, bool chosen, const char* cli_disc, const char* argv0,
                               fs::path* disc, std::string* from) {
    disc->clear();
    from->clear();
    if (!chosen) return true;
    const auto opens = [&](const fs::path& p) {
        return disc_is_regular_file(p) && setup_probe_disc_id(p, v.game_id).readable;
    };
    if (cli_disc && *cli_disc) {
        *disc = setup_cue_to_bin_path(cli_disc);
        *from = "from --disc";
        return opens(*disc);
    }
    if (!(*disc = setup_current_disc_image(v.disc_path, argv0)).empty() && opens(*disc)) {
        *from = "from " + v.disc_from;
        return true;
    }
    if (!(*disc = setup_disc_cfg_image(argv0)).empty() && opens(*disc)) {
        *from = "from disc.cfg";
        return true;
    }
    disc->clear();
    return false;
}

// Where the disc choice took its disc, in the words of the line below.
std::string disc_choice_from(const DiscChoice& c) {
    switch (c.source) {
        case DiscChoice::Source::CommandLine: return "from --disc";
        case DiscChoice::Source::Current: return "from " + c.current_from;
        case DiscChoice::Source::DiscCfg: return "from disc.cfg";
        case DiscChoice::Source::Picked: return "picked at this start";
        case DiscChoice::Source::None: break;
    }
    return {};
}

// The mod plan of this boot for `disc`; a refusal ends the start with the
// plan's reason and the disc image it was checked against, and where that
// was chosen, so a package made for another image can be told apart.
bool build_boot_plan(const fs::path& disc, const std::string& from) {
    std::string error;
    if (mod_build_boot_plan(disc, &error) || platform_stop_signal()) return true;
    std::fprintf(stderr, "kelvane: cannot launch with selected mods: %s\n", error.c_str());
    const std::string against = disc.empty() ? std::string("without a disc image (none was chosen)")
                                             : "against the disc image " + setup_path_for_text(disc) +
                                                   (from.empty() ? "" : " (" + from + ")");
    std::fprintf(stderr, "kelvane: the mods were checked %s\n", against.c_str());
    std::fflush(stderr);
    // A windowed start shows the refusal as it shows its others: in a box
    // (the lines above are its record; headless they are all there is).
    setup_warn_box_only("Cannot Launch With Selected Mods",
                        "The game cannot start with the mods selected:\n\n" + error + "\n\nThe mods were checked " +
                            against + ".\n\nChoose other mods, or another disc, in the launcher (start with "
                                      "--launcher).");
    return false;
}

}  // namespace

int host_main(int argc, char** argv) {
    // The freeze watchdog samples this thread's stack by signalling it: it
    // must know before the thread ends.
    struct WatchdogRelease {
        ~WatchdogRelease() { freeze_watchdog_forget_main_thread(); }
    } watchdog_release;
    const char* argv0 = argc > 0 ? argv[0] : nullptr;
    // --help and --version answer and leave before anything is set up, so
    // they write no files and open nothing.
    if (const int info = host_wants_info(argc, argv)) {
        std::fputs(info == 1 ? host_usage_text().c_str() : (std::string(kHostVersionText) + "\n").c_str(), stdout);
        std::fflush(stdout);
        return 0;
    }
    std::fprintf(stderr, "kelvane: main() entered\n");
    std::fflush(stderr);
    launcher_boot_mark("host:main_enter");
    codegen_startup_hook(argc, argv);
    platform_keep_freed_heap();
    crash_install_handlers();
    // What a killed run left half-written in the working folder goes
    // before this run writes its own.
    crash_remove_stale_temporaries();
    // The launcher's network settings, kept below the working folder.
    platform_remove_stale_temporaries("saves/netplay",
                                      [](const std::string& name) { return name == "network settings"; });
    launcher_boot_mark("host:crash_handlers");
    diag_rings_install();
    // The debug interface's dispatcher, rings and probes; "quit" records
    // its exit origin in the run report.
    dbg_init();
    static const DbgHostHooks dbg_host{crash_set_exit_origin,  diag_event_ring_dump,  diag_event_ring_tail,
                                       diag_event_ring_clear, frame_present_count, frame_present_read};
    dbg_set_host_hooks(&dbg_host);
    host_install_debug_device_hooks();
    host_install_debug_run_hooks();
    host_install_debug_gpu_hooks();
    if (uintptr_t lo = 0, hi = 0; crash_thread_stack(&lo, &hi)) diag_mem_set_stack_base(hi);
    host_install_quit_signals();
    machine_wire(frame_vblank_hook);

    StartupOptions opts;
    netplay_defaults(&opts.netplay);
    netplay_env_overrides(&opts.netplay);
    host_parse_command_line(argc, argv, opts, stderr);
    // Without a display SDL would open its invisible offscreen (or dummy)
    // window: the run goes on headless instead, and a launcher asked for
    // by name cannot be shown at all. A display that is named is tried a
    // few times first (video_start).
    if (!opts.headless) {
        const VideoStart probe = host_video_probe();
        // A stop that ended the tries ends the program, with its own line.
        if (probe.stopped) return host_report_stop_signal();
        if (!probe.up) {
            const std::string failure = video_start_failure(probe);
            if (opts.force_launcher) {
                if (probe.display.empty())
                    std::fprintf(stderr, "kelvane: --launcher needs a display (%s; set DISPLAY or WAYLAND_DISPLAY); "
                                         "exiting.\n", video_start_why(probe).c_str());
                else
                    std::fprintf(stderr, "kelvane: --launcher needs a display: %s; exiting.\n", failure.c_str());
                return 1;
            }
            std::printf("kelvane: %s; running headless, as --headless does\n", failure.c_str());
            opts.headless = true;
            opts.no_launcher = true;
        }
    }
    host_install_dialogs(opts.headless);
    setup_host_argv0 = argv0;
    StartupValues v;

    // game.toml: the --game path (relative ones beside the executable
    // first), else "game.toml" beside the executable or above it.
    if (opts.game_path) {
        fs::path p = *opts.game_path;
        if (!p.is_absolute()) {
            fs::path r = setup_resolve_near_exe(opts.game_path->c_str(), argv0);
            if (!r.empty()) p = r;
        }
        v.game_path = p;
    } else {
        fs::path r = setup_resolve_near_exe("game.toml", argv0);
        if (r.empty()) r = unusable_game_toml(argv0);
        if (!r.empty()) v.game_path = r;
    }
    bool offers_vulkan = false;
    // The game's [controller] locks and pad 1 mode, for the launcher.
    bool lock_mode = false, lock_device = false;
    int pad1_mode = 1;
    std::optional<OverlaySetupParams> overlay_setup;
    if (v.game_path) {
        try {
            GameConfig g = cfg_load_game_config(*v.game_path);
            apply_game_config(g, v);
            // A multi-disc set the launcher or the code generator recorded
            // in disc.cfg names the player's own file of each disc.
            setup_apply_disc_set_cfg(v.discs, v.disc_path, argv0);
            for (size_t i = 0; i < v.discs.size(); ++i)
                v.disc_entry_from.push_back(i < g.discs.size() && v.discs[i] == g.discs[i] ? "game.toml" : "disc.cfg");
            if (!v.discs.empty() && v.disc_path != g.discs.front()) v.disc_from = "disc.cfg";
            if (g.runtime.overlay_cache) overlay_setup = overlay_setup_params(g, argc, argv, opts);
            offers_vulkan = g.offer_vulkan;
            lock_mode = g.runtime.lock_mode;
            lock_device = g.runtime.lock_device;
            pad1_mode = g.runtime.p1_mode;
            v.language = g.runtime.language;
            v.languages = g.runtime.languages;
            xlate_init(g.project_root.string().c_str(), g.runtime.language.c_str());
            std::printf("kelvane: loaded game config %s (%s, %s)\n", v.game_path->string().c_str(), g.name.c_str(),
                        g.id.c_str());
        } catch (const std::exception& e) {
            // The reader's refusal may lead with the path already.
            const std::string name = v.game_path->string();
            std::string why = e.what();
            if (why.rfind(name + ": ", 0) == 0) why.erase(0, name.size() + 2);
            // Named as it came: given with --game, or found near the program.
            std::fprintf(stderr, "kelvane: failed to load %s %s: %s\n", opts.game_path ? "--game" : "game config",
                         name.c_str(), why.c_str());
            return 1;
        }
    }
    launcher_boot_mark("host:game_config_done");
    if (!v.game_name.empty()) setup_game_name = v.game_name;

    const fs::path settings_path = setup_exe_dir(argv0) / "settings.toml";
    platform_remove_stale_temporaries(setup_exe_dir(argv0));
    UserSettings us = cfg_load_settings(settings_path);
    for (const std::string& line : us.warnings) std::fprintf(stderr, "kelvane: %s\n", line.c_str());
    if (us.parse_failed) {
        std::error_code ec;
        if (fs::exists(settings_path, ec)) settings_broken(settings_path, us);
        cfg_settings_defaults(us);
    }
    // A language is one the game offers (its list, or its own); any other
    // is named once and the game's language stands.
    if (v.game_path && us.language.has && us.language.value != v.language &&
        std::none_of(v.languages.begin(), v.languages.end(),
                     [&](const LanguageEntry& l) { return l.code == us.language.value; })) {
        std::string offered;
        for (const LanguageEntry& l : v.languages) offered += (offered.empty() ? "" : ", ") + l.code;
        std::fprintf(stderr, "kelvane: settings.toml [localization] language %s is not one of this game's (%s); "
                             "using %s\n",
                     fmt::format("{:?}", us.language.value).c_str(), (offered.empty() ? v.language : offered).c_str(),
                     v.language.c_str());
        us.language.has = false;
    }
    std::string bios_path = opts.bios_path;
    bool bios_given = opts.bios_given;
    if (us.bios_path.has && !opts.bios_given && !us.bios_path.value.empty()) {
        bios_path = us.bios_path.value.string();
        bios_given = true;
    }
    apply_settings(us, opts, v, offers_vulkan);
    clamp_mod_owned();
    if (opts.memcard_dir && !make_state_dir(*opts.memcard_dir, argv0, v.state_dir, true)) return 1;
    if (v.state_dir.empty()) v.state_dir = setup_exe_dir(argv0);
    // Cards and the game's options values live there (the cards clean it
    // too, but only when a card is in it).
    platform_remove_stale_temporaries(v.state_dir);
    if (v.game_path) arm_game_options(v);
    std::string mods_error;
    if (!mod_open(setup_exe_dir(argv0) / "mods", v.game_id, v.entry_pc, v.exe_path, &mods_error))
        std::fprintf(stderr, "kelvane: mods unavailable: %s\n", mods_error.c_str());

    // The overlay cache is set up off this thread while start-up goes on;
    // nothing here touches the overlay runtime until the join.
    std::exception_ptr overlay_failure;
    std::thread overlay_worker;
    static const OverlayCaptureEnv capture_env{[] { return host_frame_count; }, nullptr, nullptr, nullptr,
                                               cdrom_busy, nullptr, overlay_autocompile_busy,
                                               overlay_autocompile_start, nullptr, nullptr};
    overlay_capture_set_env(&capture_env);
    launcher_boot_mark("host:pre_overlay_worker");
    if (overlay_setup) overlay_worker = std::thread(overlay_setup_worker_entry, &*overlay_setup, &overlay_failure);
    const auto join_overlay_worker = [&] {
        if (!overlay_worker.joinable()) return;
        overlay_worker.join();
        try {
            if (overlay_failure) std::rethrow_exception(overlay_failure);
        } catch (const std::exception& e) {
            std::printf("kelvane: overlay cache init failed: %s\n", e.what());
        }
    };

    // The launcher, before the game: Play changes the values gathered so
    // far (and settings.toml, bios.cfg, disc.cfg); closing it ends here.
    bool launcher_played = false;
    if (host_launcher_wanted(opts.force_launcher, opts.no_launcher, opts.headless, us)) {
        LauncherHandover h;
        h.argv0 = argv0;
        h.game_name = v.game_name;
        h.game_id = v.game_id;
        h.players = host_player_count();
        h.offers_vulkan = offers_vulkan;
        h.lock_mode = lock_mode;
        h.lock_device = lock_device;
        h.pad1_mode = pad1_mode;
        h.languages = v.languages;
        h.language = us.language.has ? us.language.value : v.language;
        h.discs = v.discs;
        h.game_path = v.game_path ? &*v.game_path : nullptr;
        h.forced = opts.force_launcher;
        h.state_dir = v.state_dir;
        h.cli_disc = opts.disc_path ? &*opts.disc_path : nullptr;
        h.disc_path = &v.disc_path;
        h.selected_disc = &v.selected_disc;
        h.bios_path = &bios_path;
        h.bios_given = &bios_given;
        h.settings = &us;
        if (const int rc = host_run_launcher(h); rc >= 0) {
            join_overlay_worker();
            return rc;
        }
        launcher_played = h.played;
    }
    join_overlay_worker();
    // A stop signal during start-up (the launcher's window, the overlay
    // set-up) ends the program here, before any game is booted.
    if (platform_stop_signal()) return host_report_stop_signal();
    const HostInputConfig input_config = host_input_config_from_settings(us);
    if (opts.renderer >= 0) g_host_settings.renderer = opts.renderer;
    if (opts.window_title) v.window_title = *opts.window_title;
    // The command line's disc was the launcher's to show and hand back:
    // after PLAY the disc the launcher handed back boots, not it again.
    const char* cli_disc = opts.disc_path && !launcher_played ? opts.disc_path->c_str() : nullptr;
    if (cli_disc) v.disc_path = *opts.disc_path;
    if (launcher_played) v.disc_from = "settings.toml (the launcher's choice)";
    // The mod plan of this boot, before the BIOS and the disc are chosen,
    // for the disc the start boots: the one the disc choice below takes
    // without asking. A disc only the prompt can give gets its plan once it
    // is picked. Netplay sessions run without mods.
    const bool chooses_disc = v.game_path || opts.disc_path || !v.disc_path.empty();
    fs::path planned_disc;
    std::string planned_from;
    bool planned = false;
    if (opts.netplay.enabled) {
        std::string unused;
        mod_clear_for_netplay(&unused);
        planned = true;
    } else if (disc_known_without_asking(v, chooses_disc, cli_disc, argv0, &planned_disc, &planned_from)) {
        if (!build_boot_plan(planned_disc, planned_from)) return 1;
        planned = true;
    }
    // A stop signal while the disc was hashed ends the program here.
    if (platform_stop_signal()) return host_report_stop_signal();

    // ---- the boot ----
    fs::path refused_bios, shipped_missing;
    const fs::path bios = setup_select_bios(bios_path.c_str(), argv0, bios_given, &refused_bios, &shipped_missing);
    if (bios.empty() && !refused_bios.empty()) {
        // A BIOS was chosen, by name, and refused: the line says so and
        // where the name came from, never that none was selected.
        std::fprintf(stderr, "kelvane: BIOS activate failed for %s%s\n", setup_path_for_text(refused_bios).c_str(), "");
        if (bios_given && !opts.bios_given)
            std::fprintf(stderr, "kelvane: that BIOS is settings.toml's [bios] path (%s): choose another in the "
                                 "launcher (start with --launcher), or start with --bios <file>\n",
                         setup_path_for_text(setup_exe_path(argv0, "settings.toml")).c_str());
        return 1;
    }
    // A build that boots only its bundled image offered nothing to select.
    if (bios.empty() && !shipped_missing.empty()) {
        std::fprintf(stderr, "kelvane: the bundled BIOS %s is missing or does not match this build; exiting.\n",
                     setup_path_for_text(shipped_missing).c_str());
        return 1;
    }
    if (bios.empty()) {
        std::fprintf(stderr, "kelvane: no BIOS selected; exiting.\n");
        return 1;
    }
    // A build that boots only its bundled image passes over the one the
    // command line names: the player is told, once.
    if (opts.bios_given) {
        fs::path given = setup_resolve_user_path(opts.bios_path, argv0);
        if (given.empty()) given = opts.bios_path;
        std::error_code ec;
        if (!fs::equivalent(given, bios, ec))
            std::printf("kelvane: BIOS %s from the command line is not used; this build boots %s\n",
                        opts.bios_path.c_str(), bios.string().c_str());
    }
    fs::path disc;
    DiscChoice disc_choice;
    disc_choice.current_from = v.disc_from;
    if (chooses_disc) {
        disc = setup_select_disc(v.disc_path, cli_disc, v.game_id, argv0, &disc_choice);
        if (disc.empty() && v.game_path) {
            std::fprintf(stderr, "kelvane: no disc image selected; exiting.\n");
            return 1;
        }
    }
    // The disc the prompt gave (or another than the one planned for, when
    // that would not open after all) gets its plan now.
    if (!opts.netplay.enabled && (!planned || disc != planned_disc)) {
        if (!build_boot_plan(disc, disc_choice_from(disc_choice))) return 1;
        if (platform_stop_signal()) return host_report_stop_signal();
    }
    // The plan's plug-ins boot once its disc is sure. The values they own
    // start unset; what their boot callbacks choose is put into effect here
    // and below.
    host_mod_settings_reset();
    load_accel_set_enabled(false);
    load_accel_configure(0, 6);
    host_install_plugin_calls();
    plugin_run_boot_hooks();
    host_apply_mod_load_accel();
    xlate_set_language(us.language.has ? us.language.value.c_str() : v.language.c_str());
    std::printf("kelvane runtime: loading BIOS from %s%s\n", bios.string().c_str(), "");
    cpu_clock_reset();
    frame_step_reset();
    audio_pump_reset();
    frame_smooth60_reset();
    if (!setup_activate_bios_image(bios)) {
        std::fprintf(stderr, "kelvane: BIOS activate failed for %s%s\n", bios.string().c_str(), "");
        return 1;
    }
    mem_reset_and_load_bios(bios.string().c_str());
    if (overlay_runtime_initialised()) overlay_after_machine_reset();

    HostSettings& st = g_host_settings;
    if (st.renderer == 2) {
        std::printf("kelvane: Vulkan renderer is not available in this build (PSX_ENABLE_VULKAN=OFF); using OpenGL "
                    "instead.\n");
        st.renderer = 1;
    }
    if (st.renderer == 1) host_gl_offer(opts.headless);
    render_select_backend(st.renderer);
    gpu_reset_vblank_defer();
    std::printf("kelvane: renderer backend requested: %s\n",
                st.renderer == 0 ? "software" : (st.renderer == 1 ? "opengl" : "vulkan"));
    // The scale asked for; the backend's own answer is read back once it
    // has started (the OpenGL one keeps the request until then).
    st.supersampling = st.supersampling < 1 ? 1 : (st.supersampling > 4 ? 4 : st.supersampling);
    render_set_internal_scale(st.supersampling);
    gpu_reset_clear_vram();
    render_set_texture_filter(st.texture_filtering);
    setup_precision_geometry(st);
    gpu_set_screen_filter(static_cast<uint32_t>(st.crt_filter));
    if (st.crt_filter >= 1 && st.crt_filter <= 3) {
        static const char* const kModels[] = {"raw", "crt", "composite", "trinitron"};
        std::printf("kelvane: screen-colour model %s\n", kModels[st.crt_filter]);
    }

    dma_reset();
    mdec_reset();
    timer_reset();
    irq_reset();
    cpu_init_event_step_mode();
    spu_set_shadow_enabled(st.spu_hq);
    if (spu_shadow_enabled()) std::printf("kelvane: SPU float-shadow enabled (verified-enhancement)\n");
    spu_reset();

    // The drive mounts what the choice resolves to: a bare image with a cue
    // sheet beside it goes through the sheet, so the disc's audio tracks exist.
    fs::path mount_path = disc.empty() ? fs::path() : disc_resolve_mount(disc).mount_path;
    // A plan's derived disc is mounted in its place; the chosen image is
    // only ever read.
    if (!disc.empty() && !mod_boot_disc_path().empty()) {
        std::printf("kelvane: stock disc remains %s; mounting private mod cache %s\n", disc.string().c_str(),
                    mod_boot_disc_path().string().c_str());
        mount_path = disc_resolve_mount(mod_boot_disc_path()).mount_path;
    }
    cdrom_reset_and_mount(mount_path.empty() ? nullptr : mount_path.string().c_str());
    const bool mounted = cdrom_has_disc() != 0;
    if (!disc.empty() && !mounted) {
        const DiscMountChoice m = disc_resolve_mount(disc);
        std::string text =
            "The disc image was found and verified, but the CD-ROM drive could not mount it, so the game would "
            "boot with an empty drive.\n\nSelected:\n" +
            disc.string();
        if (!m.mount_path.empty() && m.mount_path != disc) text += "\nMounted as:\n" + m.mount_path.string();
        if (!m.explanation.empty()) text += "\n\n" + m.explanation;
        text += "\n\nIf this is a .cue, check that every FILE line it names exists next to it; selecting the .bin "
                "directly also works.";
        setup_warn_box("Disc Could Not Be Mounted", text);
        tell_refused_disc(disc_choice, argv0, opts.headless);
        return 1;
    }
    for (const WarmCdRouteConfig& route : v.warm_routes) {
        std::vector<int32_t> lbas(route.lbas.begin(), route.lbas.end());
        cdrom_add_warm_route(static_cast<int32_t>(route.arm_lba), lbas.data(), static_cast<int>(lbas.size()),
                             static_cast<int>(route.instant_max_per_frame));
        std::printf("kelvane: warm CD route armed at LBA %d (%zu entries, %d sectors/frame)\n",
                    static_cast<int>(route.arm_lba), lbas.size(), static_cast<int>(route.instant_max_per_frame));
    }
    uint32_t cycles_per_frame = kNtscCyclesPerFrame;
    g_host_timing.period_ms = kNtscFramePeriodMs;
    if (!disc.empty()) {
        DiscProbeResult r;
        disc_probe_image(&r, disc, v.game_id, v.disc_crc, v.has_disc_crc, v.has_disc_crc, nullptr);
        const char* letters = nullptr;
        if (r.region == "PAL") {
            letters = "SCEE";
            cycles_per_frame = kPalCyclesPerFrame;
            g_host_timing.period_ms = kPalFramePeriodMs;
        } else if (r.region == "NTSC-J") {
            letters = "SCEI";
        } else if (r.region == "NTSC-U") {
            letters = "SCEA";
        }
        if (letters) cdrom_set_region_string(letters);
        if (!r.serial.empty()) std::printf("kelvane: disc region %s (serial %s)\n", r.region.c_str(), r.serial.c_str());
    }
    irq_set_cycles_per_frame(cycles_per_frame);
    {
        int divisor = 1;
        if (v.disc_speed == "instant") divisor = 0;
        else if (v.disc_speed == "4x") divisor = 4;
        else if (v.disc_speed == "2x") divisor = 2;
        cdrom_set_speed_divisor(divisor);
        if (v.instant_max_per_frame > 0) cdrom_set_instant_budget(v.instant_max_per_frame);
        // A disc-speed mod wins over game.toml.
        if (const HostModSettings& mod = host_mod_settings(); mod.has_disc_speed) {
            divisor = static_cast<int>(mod.disc_divisor);
            cdrom_set_speed_divisor(divisor);
            if (divisor == 0) cdrom_set_instant_budget(static_cast<int>(mod.instant_budget));
            std::printf("kelvane: mod selected disc speed divisor %d\n", divisor);
        }
        if (divisor != 1)
            std::printf("kelvane: disc speed divisor=%d (applied post-BIOS, instant budget %d/frame)\n", divisor,
                        cdrom_get_instant_budget());
    }
    if (v.game_path) mem_arm_text_guard(v.exe_path.c_str(), v.load_address, disc.string().c_str());
    if (mounted) mod_enable_disc_patching();
    // Exit handlers run in reverse order of registration (the run report's
    // came first): the options are read from guest RAM, then the cards are
    // flushed, then the report is written. The cards open before the front
    // end.
    // Cards that settings.toml names ([memcard] card1, card2, which PLAY
    // writes) win over the --memcard-dir folder: the player is told where
    // they are when that is elsewhere.
    if (opts.memcard_dir) {
        std::string elsewhere;
        for (int c = 0; c < 2; ++c) {
            const fs::path card = input_config.card_path[c];
            if (!input_config.card_enabled[c] || card.empty()) continue;
            std::error_code ec;
            if (fs::equivalent(card.parent_path(), v.state_dir, ec)) continue;
            elsewhere += (elsewhere.empty() ? "card" : ", card") + std::to_string(c + 1) + " = " + card.string();
        }
        if (!elsewhere.empty())
            std::printf("kelvane: memory cards from settings.toml [memcard] (%s), not in --memcard-dir %s\n",
                        elsewhere.c_str(), v.state_dir.string().c_str());
    }
    host_cards_startup(input_config, v.state_dir.string());
    if (v.game_path) std::atexit(cfg_options_save_at_exit);
    // Start-up (the window, the renderer, dialogs) runs no frames of the
    // guest: no freeze until the guest runs. Each boot leaves one hold open
    // to the end of the process (its shut-down's, or start-up's when it
    // ended early); a boot before this one in the same process ends its own.
    if (g_boot_hold_open) freeze_watchdog_hold(false);
    g_boot_hold_open = true;
    freeze_watchdog_hold(true);
    freeze_watchdog_start("psx-runtime");
    if (v.entry_pc) dispatch_set_game_entry(v.entry_pc);

    g_host_timing.vsync = st.vsync;
    g_host_timing.frame_interpolation = st.frame_interpolation;
    if (opts.headless) {
        host_frontend_headless();
    } else if (int rc = host_frontend_windowed(v.window_title); rc != 0) {
        host_release_window();
        if (platform_stop_signal()) return host_report_stop_signal();
        return rc;
    }
    if (render_backend_kind() == RENDERER_OPENGL && !host_gl_start(g_front.window)) {
        render_select_backend(RENDERER_SOFTWARE);
        render_set_internal_scale(st.supersampling);
    }
    st.supersampling = render_get_internal_scale();
    if (st.supersampling > 1 || st.texture_filtering == 1)
        std::printf("kelvane: supersampling %dx (antialiasing %s, texture filter %s)\n", st.supersampling,
                    st.antialiasing ? "on" : "off", st.texture_filtering == 1 ? "bilinear" : "nearest");
    if (render_backend_kind() == RENDERER_OPENGL) {
        gl_set_present_aspect(st.aspect_w, st.aspect_h);
        gl_set_image_filter(st.antialiasing ? 1 : 0);
        if (g_front.window) {
            const double host_hz = g_host_timing.panel_hz > 0 ? g_host_timing.panel_hz : 60.0;
            const double guest_fps = g_host_timing.period_ms > 0 ? 1000.0 / g_host_timing.period_ms : 0.0;
            gl_configure_blend(st.frame_interpolation ? 1 : 0, host_hz, st.frame_interpolation_fps, guest_fps, 0);
            g_host_timing.gl_present_ready = host_gl_presents() != 0;
            g_host_timing.gl_blend_active = gl_blend_active() != 0;
        }
    }
    host_apply_mod_bezel();
    host_input_startup(input_config, argv0, !opts.headless);
    if (opts.netplay.enabled) {
        const int rc = netplay_refuse(opts, v, disc);
        host_release_window();
        return rc;
    }

    // A loaded state or rewind snapshot replaced guest RAM: the plan's
    // executable patches are written again.
    static const SavestateHostHooks state_hooks{osd_savestate_result,
                                                [] {
                                                    host_after_state_load();
                                                    mod_reapply_after_restore();
                                                },
                                                audio_before_state_save, osd_toast, osd_glyph, [] {
                                                    static char label[32];
                                                    return osd_hotkey_label(kHotkeyRewind, label, sizeof label);
                                                }};
    // The save-state menu reads player 1's gamepad and the key map, and
    // holds the pads off after it closes.
    osd_menu_set_pad_reader(input_menu_pad);
    osd_menu_set_hotkey(
        [](int key, int scan, int mods) { return host_hotkey_matches(kHotkeySaveStateMenu, key, scan, mods) != 0; },
        [] {
            static char label[32];
            return osd_hotkey_label(kHotkeySaveStateMenu, label, sizeof label);
        });
    osd_menu_set_holdoff_sink(input_set_holdoff);
    savestate_set_host_hooks(&state_hooks);
    savestate_boot_setup(v.state_dir.string().c_str(), v.entry_pc, v.discs.size() >= 2 ? v.selected_disc : 0);
    rewind_set_enabled(st.rewind);
    rewind_set_interval(st.rewind_interval);
    rewind_set_depth(st.rewind_depth);
    rewind_install_service();
    rewind_init(mem_bios_word_sum(), v.entry_pc);

    CpuContext ctx;
    cpu_context_init(&ctx);
    cpu_icache_init();
    // The context lives on this stack. Whichever way start-up returns, the
    // watchdog and the run report written at exit go on reading a copy of
    // its last state, never the stack that is gone.
    struct ContextRelease {
        CpuContext* ctx;
        ~ContextRelease() {
            static CpuContext final_context;
            final_context = *ctx;
            machine_set_context(&final_context);
            dbg_set_cpu_context(&final_context);
        }
    } context_release{&ctx};

    const bool bios_hle = std::getenv("PSX_BIOS_HLE") ? env_on("PSX_BIOS_HLE") : v.bios_hle;
    const bool keep_intro = std::getenv("PSX_BIOS_HLE_KEEP_INTRO") ? env_on("PSX_BIOS_HLE_KEEP_INTRO") : v.keep_intro;
    const CompiledModuleInfo* info = dispatch_module_info();
    const char* image = info && info->name ? info->name : "?";
    BiosOptions bo{bios_hle, keep_intro, v.fast_boot, dispatch_deliver_event_anchor() != 0,
                   dispatch_shell_anchor() != 0, v.entry_pc != 0};
    HlePlan plan{};
    kernel_plan_hle_modes(&plan, &bo);
    if (plan.tier_unavailable)
        std::printf("kelvane: bios_hle kernel-call tier unavailable on %s (no DeliverEvent anchor); kernel calls stay "
                    "LLE\n",
                    image);
    if (plan.boot_skip_unavailable)
        std::printf("kelvane: BIOS boot-skip unavailable on %s (no shell entry anchor); playing the real intro\n", image);
    kernel_set_hle_modes(plan.tier_on, plan.boot_skip_on);
    std::printf("kelvane: bios_backend=%s  bios_boot=%s  image=%s\n", kernel_hle_mode_name(),
                kernel_boot_skip_enabled() ? "HLE (shell skipped)" : "LLE (real intro)", image);

    mem_set_sr_pointer(&ctx.cop0[PSX_COP0_SR]);
    machine_set_context(&ctx);
    dbg_set_cpu_context(&ctx);
    dbg_probes_arm_from_env();
    irq_set_cause_pointer(&ctx.cop0[PSX_COP0_CAUSE]);
    static const SelfcheckHostHooks check_hooks{[] { return host_frame_count; },
                                                [](uint64_t f) { host_frame_count = f; }, host_after_state_load};
    selfcheck_set_host_hooks(&check_hooks);
    selfcheck_init(&ctx, mem_bios_word_sum(), v.entry_pc);
    std::printf("kelvane runtime: executing from PC=0x%08X\n", ctx.pc);
    std::printf("kelvane: thread scheduler = %s (PSX_HLE_SCHEDULER)\n",
                kernel_hle_scheduler_on() ? "HLE (deterministic TCB)" : "LLE (host fibers)");
    std::fflush(stdout);

    freeze_watchdog_hold(false);
    cpu_run(&ctx);
    mem_tty_flush();
    // Nor does shut-down (the exit trace, the window, the exit handlers'
    // report and cards), however long a busy machine takes over it.
    freeze_watchdog_hold(true);

    write_exit_trace(ctx);
    std::string boot_failure;
    // A signal that asked the run to stop is neither the end of the guest's
    // run nor a failed boot.
    const int quit_signal = platform_stop_signal();
    if (!quit_signal && ctx.pc == 0 && info && info->open_flag) {
        // The built-in BIOS returns to address 0 when it cannot boot the
        // disc; its progress words say how far it got.
        boot_failure = host_boot_failure(host_boot_word(mem_ram(), kBootStageAddress),
                                         host_boot_word(mem_ram(), kBootErrorAddress), disc);
        if (!boot_failure.empty()) {
            std::fprintf(stderr, "kelvane: the BIOS could not boot the disc: %s\n", boot_failure.c_str());
            tell_refused_disc(disc_choice, argv0, opts.headless);
        }
    }
    if (env_on("PSX_EXIT_HALT"))
        crash_fatal_halt("top-level dispatch returned PC=0 (abnormal boot exit — inspect live)");
    if (!boot_failure.empty()) {
        std::fflush(stdout);
        host_shutdown();
        host_release_window();
        return 1;
    }
    if (quit_signal) {
        host_report_stop_signal();
        host_shutdown();
        host_release_window();
        return 0;
    }
    std::printf("kelvane runtime: execution completed, PC=0x%08X\n", ctx.pc);
    const PreciseSliceRecord& sd = g_precise_slice;
    std::printf("kelvane runtime: [slice diag] slice_fired=%llu slice_irq_taken=%llu dirty_insns=%llu exit_pc=0x%08X "
                "reason=%u iter=%u dispatchable=%u dirty=%u in_text=%u want=%u\n",
                static_cast<unsigned long long>(sd.fired), static_cast<unsigned long long>(sd.deliveries),
                static_cast<unsigned long long>(interp_dirty_instructions()),
                sd.end_pc, sd.stop_reason, sd.steps, sd.end_dispatchable, sd.end_needs_interp, sd.end_in_game,
                sd.last_deliverable);
    std::fflush(stdout);
    host_shutdown();
    host_release_window();
    return 0;
}
