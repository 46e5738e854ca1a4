/*
 * Builds a GameConfig from one TOML file and refuses the file with an exception when a rule is
 * broken. Control runs from cfg_load_game_config to load, which finds the project root, parses the
 * text and passes the same GameConfig through one reader per table. The order of the readers
 * matters: paths need the project root, read_recompiler may override the output stem that
 * read_game_table derived, and read_batching relies on read_recompiler having proved that its
 * table exists. An absent optional key generally leaves the struct's default in place.
 */
#include "config/game_config.h"

#include "config/project_root.h"
#include "config/psxexe.h"
#include "config/toml_file.h"
#include "config/toml_sections.h"

#include <fmt/format.h>

#include <set>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// Because this is [[noreturn]], a check such as `if (!exe) fail(...)` lets the following lines
// dereference the pointer without an else branch.
[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

// The value goes through cfg_toml_str, so addresses are quoted text in the TOML, not TOML
// integers. `label` is the dotted key name handed to the parser.
uint32_t hex(const toml::value& v, const std::string& label) { return cfg_parse_hex_u32(cfg_toml_str(v), label); }

// Keeps file order and repeats; an empty array gives an empty list. All elements share one label,
// so the label does not tell which element was bad.
std::vector<uint32_t> hex_list(const toml::value& v, const std::string& label) {
    std::vector<uint32_t> out;
    for (const toml::value& e : cfg_toml_array(v)) out.push_back(hex(e, label));
    return out;
}

// Joins a configured path to the project root; an absolute value wins.
fs::path project_path(const fs::path& root, const std::string& value) { return cfg_full_path(root / fs::path(value)); }

// The file-name part of an exe value with one ".bin" or ".exe" dropped
// (compared without case).
std::string default_out_stem(const std::string& exe_value) {
    // Both separators count on every platform: "iso\GAME.EXE" and "iso/GAME.EXE" both leave
    // "GAME.EXE", and then "GAME".
    size_t slash = exe_value.find_last_of("/\\");
    std::string name = slash == std::string::npos ? exe_value : exe_value.substr(slash + 1);
    // The length test keeps `size() - 4` from wrapping below zero. Only one suffix goes, so
    // "GAME.BIN.EXE" becomes "GAME.BIN", and other endings stay part of the stem.
    if (name.size() >= 4) {
        std::string ext = cfg_ascii_lower(name.substr(name.size() - 4));
        if (ext == ".bin" || ext == ".exe") name.resize(name.size() - 4);
    }
    return name;
}

// Needs cfg.project_root to be set already. The name and one of exe/rom are mandatory;
// load_address and text_size are too, unless the executable's header can supply them.
void read_game_table(GameConfig& cfg, const toml::value& game, const std::string& where) {
    cfg.name = cfg_toml_str(cfg_toml_need(game, "name"));
    if (const toml::value* v = cfg_toml_get(game, "id")) cfg.id = cfg_toml_str(*v);
    if (const toml::value* v = cfg_toml_get(game, "region")) cfg.region = cfg_toml_str(*v);
    // The two casts keep the low 32 bits of the integer, so a negative value keeps its sign.
    if (const toml::value* v = cfg_toml_get(game, "players")) cfg.players = int32_t(uint32_t(cfg_toml_int(*v)));

    const toml::value* exe = cfg_toml_get(game, "exe");
    if (!exe) exe = cfg_toml_get(game, "rom");
    if (!exe) fail(fmt::format("{}: [game] missing 'exe' or 'rom' field", where));
    // The stem comes from the text as written, not from the resolved path. It is only a default:
    // read_recompiler replaces it when out_stem is given.
    const std::string exe_value = cfg_toml_str(*exe);
    cfg.exe = project_path(cfg.project_root, exe_value);
    cfg.out_stem = default_out_stem(exe_value);

    const toml::value* load = cfg_toml_get(game, "load_address");
    const toml::value* entry = cfg_toml_get(game, "entry_pc");
    const toml::value* size = cfg_toml_get(game, "text_size");
    const toml::value* stack = cfg_toml_get(game, "stack_base");
    ExeAutoDetect detect;
    // The executable is opened only when at least one of the four values is missing, so a file
    // that gives all four loads without touching it. Each value given still wins over the header
    // on its own.
    if (!load || !entry || !size || !stack) {
        // The reason for a failed read is dropped on purpose: an unreadable executable matters
        // only if load_address or text_size turns out to be missing below.
        std::string ignored;
        PsxExeImage image = psxexe_read_file(cfg.exe, ignored);
        if (image.valid) {
            detect.found = true;
            detect.load_address = image.header.load_address();
            detect.entry_pc = image.header.initial_pc();
            // Rounds up to a whole 4 KiB: 0x1234 + 0xFFF = 0x2233, masked to 0x2000, while 0x2000
            // stays 0x2000. A text_size given in the TOML is not rounded.
            detect.text_size = (image.header.text_size() + 0xFFFu) & ~0xFFFu;
            detect.stack_base = image.header.reserved0();
        }
    }
    if (load)
        cfg.load_address = hex(*load, "game.load_address");
    else if (detect.found)
        cfg.load_address = detect.load_address;
    else
        fail("game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header");
    // Must follow the load address, which is the last fallback. A missing entry_pc is therefore
    // never an error.
    if (entry)
        cfg.entry_pc = hex(*entry, "game.entry_pc");
    else
        cfg.entry_pc = detect.found ? detect.entry_pc : cfg.load_address;
    if (size)
        cfg.text_size = hex(*size, "game.text_size");
    else if (detect.found)
        cfg.text_size = detect.text_size;
    else
        fail("game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header");
    // A zero in the header counts as "no stack given" and leads to the fixed fallback, but an
    // explicit stack_base of zero is kept.
    if (stack)
        cfg.stack_base = hex(*stack, "game.stack_base");
    else if (detect.found && detect.stack_base != 0)
        cfg.stack_base = detect.stack_base;
    else
        cfg.stack_base = 0x801FFFF0u;

    // The presence of `discs` decides, not its content: an empty `discs` array still hides a
    // `disc` key. List order is kept.
    if (const toml::value* discs = cfg_toml_get(game, "discs")) {
        for (const toml::value& d : cfg_toml_array(*discs))
            cfg.discs.push_back(project_path(cfg.project_root, cfg_toml_str(d)));
    } else if (const toml::value* disc = cfg_toml_get(game, "disc")) {
        cfg.discs.push_back(project_path(cfg.project_root, cfg_toml_str(*disc)));
    }
    if (const toml::value* v = cfg_toml_get(game, "disc_serials"))
        for (const toml::value& e : cfg_toml_array(*v)) cfg.disc_serials.push_back(cfg_toml_str(e));
    if (const toml::value* v = cfg_toml_get(game, "disc_crc")) {
        // The separate flag tells a CRC of 0 from no CRC at all.
        cfg.disc_crc = hex(*v, "game.disc_crc");
        cfg.has_disc_crc = true;
    }
    if (const toml::value* v = cfg_toml_get(game, "disc_sha1")) cfg.disc_sha1 = cfg_ascii_lower(cfg_toml_str(*v));
}

// The whole table is optional; without it the netplay defaults stand.
void read_netplay(GameConfig& cfg, const toml::value& root) {
    const toml::value* s = cfg_toml_section(root, "netplay");
    if (!s) return;
    const toml::value& t = *s;
    if (const toml::value* v = cfg_toml_get(t, "require_cue")) cfg.netplay_require_cue = cfg_toml_bool(*v);
    if (const toml::value* v = cfg_toml_get(t, "required_tracks"))
        cfg.netplay_required_tracks = int32_t(uint32_t(cfg_toml_int(*v)));
    if (const toml::value* v = cfg_toml_get(t, "required_leadout_lba")) {
        // Zero is a possible value here, so a flag records that the key was present.
        cfg.netplay_required_leadout_lba = int32_t(uint32_t(cfg_toml_int(*v)));
        cfg.netplay_has_required_leadout_lba = true;
    }
    if (const toml::value* v = cfg_toml_get(t, "required_disc_fp"))
        cfg.netplay_required_disc_fp = cfg_ascii_lower(cfg_toml_str(*v));
    if (const toml::value* v = cfg_toml_get(t, "required_disc_fps"))
        for (const toml::value& e : cfg_toml_array(*v))
            cfg.netplay_required_disc_fps.push_back(cfg_ascii_lower(cfg_toml_str(e)));
    // Lower-cased before the check, so "Vertical_Split" passes. An empty string is accepted and
    // equals leaving the key out.
    if (const toml::value* v = cfg_toml_get(t, "local_viewport")) {
        cfg.netplay_local_viewport = cfg_ascii_lower(cfg_toml_str(*v));
        if (!cfg.netplay_local_viewport.empty() && cfg.netplay_local_viewport != "vertical_split")
            fail(fmt::format("[netplay] local_viewport must be \"vertical_split\", got '{}'",
                             cfg.netplay_local_viewport));
    }
    // Has to come after local_viewport, which it depends on: "16:9" without a viewport is refused,
    // while an empty aspect passes either way.
    if (const toml::value* v = cfg_toml_get(t, "local_viewport_aspect")) {
        const std::string a = cfg_ascii_lower(cfg_toml_str(*v));
        cfg.netplay_local_viewport_aspect = a;
        if (!a.empty() && a != "16:9" && a != "21:9" && a != "adaptive")
            fail(fmt::format("[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", or \"adaptive\", got '{}'", a));
        if (!a.empty() && cfg.netplay_local_viewport.empty())
            fail("[netplay] local_viewport_aspect requires local_viewport");
    }
}

// Both sets span the whole list, so a clash is found however far apart the two entries are. The
// first bad entry ends the load.
void read_patches(GameConfig& cfg, const toml::value& list, const std::string& where) {
    std::set<std::string> ids;
    std::set<uint32_t> sites;
    for (const toml::value& e : cfg_toml_array(list)) {
        RecompilerPatch p;
        p.id = cfg_toml_str(cfg_toml_need(e, "id"));
        p.address = hex(cfg_toml_need(e, "address"), "recompiler.patch.address");
        p.expected = hex(cfg_toml_need(e, "expected"), "recompiler.patch.expected");
        p.replacement = hex(cfg_toml_need(e, "replacement"), "recompiler.patch.replacement");
        if (const toml::value* note = cfg_toml_get(e, "note")) p.note = cfg_toml_str(*note);
        if (p.id.empty()) fail("recompiler.patch.id must not be empty");
        // MIPS instructions are four bytes wide, so an address such as 0x80010002 cannot be the
        // start of one.
        if (p.address % 4 != 0)
            fail(fmt::format("{}: recompiler patch '{}' address 0x{:08X} is not instruction-aligned", where, p.id,
                             p.address));
        if (!ids.insert(p.id).second) fail(fmt::format("{}: duplicate [[recompiler.patch]] id '{}'", where, p.id));
        // Dropping the top three bits removes the segment: 0x80010000 and 0xA0010000 both give
        // 0x00010000, so the second is refused. The patch itself keeps the address as written.
        const uint32_t phys = p.address & 0x1FFFFFFFu;
        if (!sites.insert(phys).second)
            fail(fmt::format("{}: duplicate [[recompiler.patch]] physical address 0x{:08X} (KUSEG/KSEG aliases are "
                             "one site)",
                             where, phys));
        cfg.patches.push_back(std::move(p));
    }
}

// The table and its `seeds` key are mandatory. Must run after read_game_table, so that an explicit
// out_stem overrides the derived one.
void read_recompiler(GameConfig& cfg, const toml::value& root, const std::string& where) {
    const toml::value* s = cfg_toml_section(root, "recompiler");
    if (!s) fail(fmt::format("{}: missing [recompiler] block", where));
    const toml::value& t = *s;
    const toml::value* seeds = cfg_toml_get(t, "seeds");
    if (!seeds) fail(fmt::format("{}: [recompiler] missing 'seeds' field", where));
    cfg.seeds = project_path(cfg.project_root, cfg_toml_str(*seeds));
    if (const toml::value* v = cfg_toml_get(t, "bios_thunks"))
        cfg.bios_thunks = project_path(cfg.project_root, cfg_toml_str(*v));
    if (const toml::value* v = cfg_toml_get(t, "bios_config"))
        cfg.bios_config = project_path(cfg.project_root, cfg_toml_str(*v));
    const toml::value* out_dir = cfg_toml_get(t, "out_dir");
    // The default is resolved like a configured value and so lands in "generated" under the
    // project root.
    cfg.out_dir = project_path(cfg.project_root, out_dir ? cfg_toml_str(*out_dir) : std::string("generated"));
    if (const toml::value* v = cfg_toml_get(t, "strict")) cfg.strict = cfg_toml_bool(*v);
    // Compared as written, without lower-casing, so "Reachable" is refused.
    if (const toml::value* v = cfg_toml_get(t, "discovery")) {
        cfg.discovery = cfg_toml_str(*v);
        if (cfg.discovery != "whole-image" && cfg.discovery != "reachable")
            fail(fmt::format("{}: [recompiler].discovery must be 'whole-image' or 'reachable'", where));
    }
    if (const toml::value* v = cfg_toml_get(t, "out_stem")) cfg.out_stem = cfg_toml_str(*v);
    if (const toml::value* v = cfg_toml_get(t, "patch")) read_patches(cfg, *v, where);
}

void read_batching(GameConfig& cfg, const toml::value& root) {
    // Dereferenced without a check because read_recompiler has already thrown if the table is
    // missing. Calling this first would risk a null dereference.
    const toml::value& t = *cfg_toml_section(root, "recompiler");
    if (const toml::value* v = cfg_toml_get(t, "mod_function_entry_funcs"))
        cfg.mod_function_entry_funcs = hex_list(*v, "recompiler.mod_function_entry_funcs");
    if (const toml::value* v = cfg_toml_get(t, "hot_funcs")) cfg.hot_funcs = hex_list(*v, "recompiler.hot_funcs");
    if (const toml::value* v = cfg_toml_get(t, "load_charge_batch")) cfg.load_charge_batch = cfg_toml_bool(*v);
    if (const toml::value* v = cfg_toml_get(t, "load_charge_batch_funcs"))
        cfg.load_charge_batch_funcs = hex_list(*v, "recompiler.load_charge_batch_funcs");
    // Relies on hot_funcs having been read above. An explicitly empty list is treated like a
    // missing one; with batching off, the list stays as given.
    if (cfg.load_charge_batch && cfg.load_charge_batch_funcs.empty()) cfg.load_charge_batch_funcs = cfg.hot_funcs;
}

void read_vsync_query(GameConfig& cfg, const toml::value& root, const std::string& where) {
    const toml::value* accel = cfg_toml_section(root, "load_accel");
    if (!accel) return;
    const toml::value* q = cfg_toml_section(*accel, "vsync_query");
    if (!q) return;
    static const char* const kKeys[] = {"func", "counter_addr", "gpustat_ptr_addr", "timer1_ptr_addr",
                                        "timer1_cache_addr"};
    // The five addresses are all or nothing. With none, the function returns and the event_horizon
    // keys are not looked at; with three, say, the load fails.
    int present = 0;
    for (const char* k : kKeys) present += cfg_toml_get(*q, k) ? 1 : 0;
    if (present == 0) return;
    if (present != 5)
        fail(fmt::format("{}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and "
                         "timer1_cache_addr must be set together",
                         where));
    VsyncQueryConfig& vq = cfg.vsync_query;
    // Paired with kKeys by index, so both arrays must keep the same order, and a new key also
    // changes the two 5s.
    uint32_t* fields[] = {&vq.func, &vq.counter_addr, &vq.gpustat_ptr_addr, &vq.timer1_ptr_addr,
                          &vq.timer1_cache_addr};
    for (int i = 0; i < 5; ++i)
        *fields[i] = hex(*cfg_toml_get(*q, kKeys[i]), std::string("load_accel.vsync_query.") + kKeys[i]);
    if (const toml::value* v = cfg_toml_get(*q, "event_horizon_sites"))
        vq.event_horizon_sites = hex_list(*v, "load_accel.vsync_query.event_horizon_sites");
    if (const toml::value* v = cfg_toml_get(*q, "event_horizon_extra_sites"))
        vq.event_horizon_extra_sites = hex_list(*v, "load_accel.vsync_query.event_horizon_extra_sites");
    if (const toml::value* v = cfg_toml_get(*q, "event_horizon_any")) vq.event_horizon_any = cfg_toml_bool(*v);
}

GameConfig load(const fs::path& given) {
    GameConfig cfg;
    cfg.path = cfg_full_path(given);
    const std::string where = cfg.path.string();
    // Only a name with nothing at it is "not found"; a link to nothing (or a
    // loop) is read, and so refused with its reason.
    std::error_code ec;
    // The error_code overload does not throw. A failure other than "not found", such as a denied
    // directory, passes this test and is left to the reader below to report.
    if (fs::symlink_status(cfg.path, ec).type() == fs::file_type::not_found)
        fail(fmt::format("game config not found: {}", where));
    cfg.project_root = cfg_find_project_root(cfg.path);

    toml::value root;
    {
        std::string why;
        std::optional<std::string> text = cfg_read_text_file(cfg.path, &why);
        // The reader's refusal leads with the path.
        if (!text) fail(why);
        // Caught here because the path is at hand for the message. Other TOML errors travel on to
        // cfg_load_game_config.
        try {
            root = cfg_parse_toml_text(*text, where);
        } catch (const toml::syntax_error& e) {
            fail(fmt::format("TOML syntax error in {}: {}", where, e.what()));
        }
    }

    // [program] is consulted only when [game] is absent; the error texts and labels say "game" in
    // both cases.
    const toml::value* game = cfg_toml_get(root, "game");
    if (!game) game = cfg_toml_get(root, "program");
    if (!game) fail(fmt::format("{}: missing [game] (or [program]) block", where));
    read_game_table(cfg, *game, where);
    read_netplay(cfg, root);
    read_recompiler(cfg, root, where);
    if (const toml::value* video = cfg_toml_section(root, "video"))
        if (const toml::value* v = cfg_toml_get(*video, "offer_vulkan")) cfg.offer_vulkan = cfg_toml_bool(*v);
    if (const toml::value* shards = cfg_toml_section(root, "data_shards"))
        if (const toml::value* v = cfg_toml_get(*shards, "funcs")) cfg.data_shard_funcs = hex_list(*v, "data_shards.funcs");
    // Stays after read_recompiler, which guarantees the table this reads.
    read_batching(cfg, root);
    read_vsync_query(cfg, root, where);
    cfg_read_widescreen(cfg, root, where);
    // Receives only cfg.runtime and the project root, unlike the widescreen reader, which gets the
    // whole config.
    cfg_read_runtime_sections(cfg.runtime, root, cfg.project_root);
    return cfg;
}

}  // namespace

// The order of the handlers matters: runtime_error is also a std::exception, and the bare `throw`
// passes it on with its own type. That includes std::filesystem::filesystem_error, which derives
// from it; only the remaining kinds are reduced to their text.
GameConfig cfg_load_game_config(const fs::path& path) {
    try {
        return load(path);
    } catch (const std::runtime_error&) {
        throw;
    } catch (const std::exception& e) {
        // TOML type and missing-key errors, file-system errors: one kind of
        // exception for the caller, carrying the original text.
        throw std::runtime_error(e.what());
    }
}
