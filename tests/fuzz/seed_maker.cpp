// Writes a seed corpus for every fuzz harness into <out>/<harness>/, from
// the files the build makes (the demo's EXE, disc, game.toml, translation
// table and window icon) and from what the program itself writes (a save
// state of the reset machine and its sections, a slot thumbnail, a blank
// memory card, keybinds.ini, input.ini and the launcher's network
// settings). Seeds are real inputs, so the
// fuzzers start past the size and magic checks.
//
// seed_maker <out> <demo.exe> <demo.iso> <demo.bin> <demo.cue> <game.toml> <table.toml> <icon.png>
//
// It also leaves <out>/.disc/tiny.cue and tiny.bin, the demo disc's first
// 200 sectors, for the build to turn into a small CHD.
#include "devices/memcard.h"
#include "host/input.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_netplay.h"
#include "launcher/launcher_ui.h"
#include "mods/mod_manager.h"
#include "overlay/overlay_capture_file.h"
#include "overlay/overlay_runtime.h"
#include "savestate/savestate.h"
#include "savestate/savestate_api.h"
#include "savestate/small_machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path g_out;

std::vector<uint8_t> slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "seed_maker: cannot read %s\n", p.c_str());
        std::exit(1);
    }
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put(const std::string& harness, const std::string& name, const void* data, size_t size) {
    const fs::path dir = g_out / harness;
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc).write(static_cast<const char*>(data),
                                                                        std::streamsize(size));
}
void put(const std::string& harness, const std::string& name, const std::vector<uint8_t>& data) {
    put(harness, name, data.data(), data.size());
}
void put(const std::string& harness, const std::string& name, const std::string& text) {
    put(harness, name, text.data(), text.size());
}

uint32_t le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The reset machine's state as a file and, from a memory blob, each section.
void state_seeds(const fs::path& work) {
    reset_small_machine();
    CpuContext ctx{};
    ctx.pc = 0x80010000;
    const fs::path file = work / "machine.pst";
    if (!savestate_write_file(&ctx, 1, 0x80010000, file.c_str())) std::exit(1);
    put("savestate", "reset-machine.pst", slurp(file));
    uint8_t* blob = nullptr;
    size_t size = 0;
    if (!savestate_write_memory(&ctx, 1, 0x80010000, &blob, &size)) std::exit(1);
    size_t off = kStateHeaderBytes;
    for (uint32_t i = 0; i < kStateSectionCount && off + kStateSectionHeaderBytes <= size; ++i) {
        const uint32_t type = le32(blob + off);
        uint64_t length;
        std::memcpy(&length, blob + off + 8, 8);
        const uint8_t* payload = blob + off + kStateSectionHeaderBytes;
        off += kStateSectionHeaderBytes + size_t(length);
        // RAM, VRAM and sound RAM are copied as they are; their megabytes
        // would only slow the fuzzer down.
        if (type == 2 || type == 8 || type == 10) continue;
        std::vector<uint8_t> seed(1, uint8_t(type));
        seed.insert(seed.end(), payload, payload + length);
        put("state_section", "type" + std::to_string(type), seed);
        if (type == 7) put("gpu_state", "reset", payload, size_t(length));
        if (type == 11) put("cdrom_state", "reset", payload, size_t(length));
        if (type == 12) put("dma_state", "reset", payload, size_t(length));
    }
    std::free(blob);
    savestate_configure(work.c_str(), 1, 0x80010000, nullptr, 0);
    if (!savestate_write_thumb(0)) std::exit(1);
    put("thumb", "slot.thumb", slurp(savestate_thumb_path(0)));
    savestate_reset();
}

void card_seeds() {
    std::vector<uint8_t> card(kCardBytes);
    card_format_blank(card.data());
    put("memcard", "blank.mcd", card);
    // One save in block 1: a used directory frame and its title frame.
    card[128] = 0x51;
    card[128 + 4] = 0x00;
    card[128 + 5] = 0x20;
    card[128 + 8] = 0xFF;
    card[128 + 9] = 0xFF;
    std::memcpy(&card[128 + 10], "BESLES-00000DEMO", 16);
    card[128 + 127] = card_frame_checksum(&card[128]);
    std::memcpy(&card[8192], "SC\x11\x01", 4);
    put("memcard", "one-save.mcd", card);
}

// state.toml as the mod manager writes it, and request lines as a debug
// transport hands them over.
void mod_and_debug_seeds() {
    ModManager m;
    PackageState& p = m.states["demo-pack"];
    p.enabled = true;
    p.version = "1.2.0";
    p.values["speed"] = "2";
    FeatureState& f = p.features["main"];
    f.enabled = true;
    f.explicit_choice = true;
    f.values["mode"] = "fast";
    f.resources["rom"] = "/home/player/rom \"one\".bin";
    put("mod_state", "state.toml", mod_state_text(m));
    // Stores for the plan resolver: state.toml, then manifests, each part
    // after a line "%%".
    const std::string base =
        "format_version = 3\nid = \"base\"\nversion = \"1.2.0\"\nname = \"Base\"\n[[target]]\ngame_id = \"*\"\n"
        "[[option]]\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"integer\"\nmin = 1\nmax = 4\ndefault = 2\n"
        "[[patch]]\ntarget = \"main_exe\"\naddress = 0x80010010\nexpected = \"aabb\"\nreplace = \"ccdd\"\n"
        "order = -1\n[[patch]]\ntarget = \"main_exe\"\naddress = 0x80010000\nexpected = \"00\"\n"
        "replace_from = {option = \"speed\", encoding = \"u8\"}\n";
    const std::string addon =
        "format_version = 5\nid = \"addon\"\nversion = \"0.9.0\"\nname = \"Addon\"\nconflicts = [\"rival\"]\n"
        "[[target]]\ngame_id = \"*\"\n[[dependency]]\nid = \"base\"\nversion = \"^1.0.0\"\n"
        "[[feature]]\nid = \"x\"\nname = \"X\"\n[[feature]]\nid = \"y\"\nname = \"Y\"\ndefault_enabled = true\n"
        "[[option]]\nfeature = \"x\"\nid = \"level\"\nlabel = \"Level\"\ntype = \"integer\"\nmin = 0\n"
        "max = 65535\ndefault = 7\n[[patch]]\nfeature = \"x\"\ntarget = \"disc_user\"\noffset = 0\n"
        "expected = \"000000000000000000000000000000000000\"\nfields = [{offset = 16, option = \"level\", "
        "encoding = \"u16le\"}, {offset = 2, replace = \"ff\"}]\n[[plugin]]\nfeature = \"x\"\nid = \"psx.pgxp\"\n"
        "[[plugin]]\nfeature = \"y\"\nid = \"psx.bezel\"\n[[resource]]\nfeature = \"x\"\nid = \"rom\"\n"
        "label = \"ROM\"\n";
    const std::string rival =
        "format_version = 5\nid = \"rival\"\nversion = \"2.0.0\"\nname = \"Rival\"\n[[target]]\ngame_id = \"*\"\n"
        "[[feature]]\nid = \"main\"\nname = \"Main\"\ndefault_enabled = true\n[[plugin]]\nfeature = \"main\"\n"
        "id = \"psx.pgxp\"\n[[patch]]\nfeature = \"main\"\ntarget = \"main_exe\"\naddress = 0x80010000\n"
        "expected = \"0000\"\nreplace = \"0300\"\n";
    const std::string state =
        "format_version = 2\n[[package]]\nid = \"base\"\nenabled = true\n[package.values]\nspeed = \"3\"\n"
        "[[package]]\nid = \"addon\"\n[[feature]]\npackage_id = \"addon\"\nid = \"x\"\nenabled = true\n"
        "[feature.values]\nlevel = \"2826\"\n";
    put("mod_plan", "valid", state + "\n%%\n" + base + "\n%%\n" + addon);
    put("mod_plan", "conflicts", state + "\n%%\n" + base + "\n%%\n" + addon + "\n%%\n" + rival);
    std::string friendly = addon;
    friendly.erase(friendly.find("conflicts = "), std::string("conflicts = [\"rival\"]\n").size());
    put("mod_plan", "collisions", state + "\n%%\n" + base + "\n%%\n" + friendly + "\n%%\n" + rival);
    put("mod_plan", "rival-alone", std::string("format_version = 2\n%%\n") + rival + "\n%%\n" + base);
    put("debug_request", "ping", std::string("{\"cmd\":\"ping\",\"id\":1}"));
    put("debug_request", "read_ram", std::string("{\"cmd\":\"read_ram\",\"addr\":\"0x80010000\",\"len\":64,\"id\":7}"));
}

// disc.cfg as start-up reads it: one disc, and a multi-disc set one path a
// line as the launcher and the code generator write it.
void selection_seeds() {
    put("selection", "one-disc.cfg", std::string("/home/player/games/Quest.bin\n"));
    put("selection", "disc-set.cfg",
        std::string("/home/player/games/Quest (Disc 1).bin\n/home/player/games/Quest (Disc 2).bin\n"
                    "/home/player/games/Quest (CD3).cue\n"));
}

// The launcher's network settings file as it writes it, the window icon
// also as a 32-bit TGA (the launcher's pictures are TGAs), the overlay
// cache's resident marker, capture-store .env files and control-server
// command lines.
void launcher_and_overlay_seeds(const fs::path& work, const fs::path& icon) {
    const fs::path was = fs::current_path();
    fs::current_path(work);
    auto m = std::make_unique<LauncherModel>();
    LauncherDescriptor d{};
    d.console_name = "PLAYSTATION";
    model_init(m.get(), nullptr, &d, nullptr);
    text_copy(m->lobby.server_url, sizeof m->lobby.server_url, "https://lobby.example.org:8443/api");
    text_copy(m->lobby.preferred_ip, sizeof m->lobby.preferred_ip, "192.168.1.20");
    text_copy(m->lobby.port, sizeof m->lobby.port, "7777");
    if (!network_settings_write(m.get())) std::exit(1);
    put("network_settings", "network settings", slurp(work / "saves" / "netplay" / "network settings"));
    fs::current_path(was);

    put("launcher_image", "kelvane.png", slurp(icon));
    int w = 0, h = 0;
    uint8_t* px = image_load_rgba(icon.c_str(), &w, &h);
    if (!px) std::exit(1);
    std::string tga(18, '\0');
    tga[2] = 2;  // uncompressed true colour
    tga[12] = char(w), tga[13] = char(w >> 8), tga[14] = char(h), tga[15] = char(h >> 8);
    tga[16] = 32;
    tga[17] = 0x28;  // 8 alpha bits, rows from the top
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        const uint8_t* p = px + 4 * i;
        tga += {char(p[2]), char(p[1]), char(p[0]), char(p[3])};
    }
    image_free(px);
    put("launcher_image", "kelvane.tga", tga);

    put("overlay_resident", "shard.resident", std::string(kOverlayResidentTag) + "\n");
    put("capture_env", "kelvane.env",
        std::string("# where overlay captures go\nPSX_OVERLAY_CAPTURES = \"captures/overlay_captures.json\"\n"));
    put("capture_env", "root.env", std::string("PSX_OVERLAY_CAPTURE_ROOT='capture roots'\r\nOTHER=1\r\n"));
    put("debug_control", "commands",
        std::string("PING\nSTATUS\nLIST\nSET 0 1\nSETVAL 1 5\nCHOICES 2\nTOGGLE 0\nCLEAR\nSTATUS\n"));
}

void text_seeds(const fs::path& work, const fs::path& game_toml, const fs::path& table) {
    const fs::path keys = work / "keybinds.ini";
    keybind_save(keys.c_str());
    put("ini", "keybinds.ini", slurp(keys));
    put("ini", "input.ini", input_default_ini_text());
    put("ini", "config.ini",
        std::string("; host hotkeys\n[KeyMap]\nFullscreen = Ctrl+Shift+F11\nTurbo = Tab\nRewind = F9\n"
                    "SaveStateMenu = F1, Alt+S\nVolumeUp = None\n"));
    const std::vector<uint8_t> game = slurp(game_toml);
    put("toml", "game.toml", game);
    put("toml", "settings.toml",
        std::string("[video]\nrenderer = \"software\"\nvsync = true\n[audio]\nvolume = 80\n"
                    "[input]\nport1 = \"pad\"\n"));
    const std::vector<uint8_t> tables = slurp(table);
    put("xlate", "demo.toml", tables);
    put("toml", "translations.toml", tables);
    put("small_files", "game.toml", game);
    put("small_files", "game.options", std::string("# game options\nformat_version=1\ndifficulty=2\nvolume=0x40\n"));
    put("small_files", "toolchain-pins.txt",
        std::string("# <sha256> <version>\n") + std::string(64, 'a') + " 2024.1\n" + std::string(64, 'b') +
            " 2024.2\n");
    put("small_files", "bios.cfg", std::string("/home/player/bios/scph1001.bin\n"));
    put("manifest", "manifest.toml",
        std::string("format_version = 2\nid = \"demo-pack\"\nversion = \"1.2.0\"\nname = \"Demo pack\"\n"
                    "[[target]]\ngame_id = \"*\"\ndisc_sha256 = \"") +
            std::string(64, 'a') +
            "\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\n"
            "[[option]]\nfeature = \"main\"\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"choice\"\n"
            "default = \"1\"\nchoice = [{value = \"1\", label = \"x1\"}, {value = \"2\", label = \"x2\"}]\n");
}

// The demo disc from sector 16 on, 48 sectors of it, as the disc-image
// harness takes it (first byte even: 2,048-byte sectors).
void disc_seeds(const fs::path& iso, const fs::path& bin, const fs::path& cue) {
    const std::vector<uint8_t> image = slurp(iso);
    const size_t from = 16 * 2048, n = std::min<size_t>(image.size() - std::min(image.size(), from), 48 * 2048);
    std::vector<uint8_t> seed(1, 0);
    seed.insert(seed.end(), image.begin() + long(from), image.begin() + long(from + n));
    put("disc_image", "demo-iso", seed);
    put("cue", "demo.cue", slurp(cue));
    std::vector<uint8_t> raw = slurp(bin);
    raw.resize(std::min<size_t>(raw.size(), 200 * 2352));
    put(".disc", "tiny.bin", raw);
    put(".disc", "tiny.cue",
        std::string("FILE \"tiny.bin\" BINARY\r\n  TRACK 01 MODE2/2352\r\n    INDEX 01 00:00:00\r\n"));
}

// Capture files as the capture engine writes them: the demo's code placed
// at its load address and at an overlay address, with some words executed.
void capture_seeds(const std::vector<uint8_t>& exe) {
    std::vector<uint8_t> ram(0x200000);
    const size_t text = std::min<size_t>(exe.size() > 0x800 ? exe.size() - 0x800 : 0, 0x3000);
    if (text) {
        std::memcpy(ram.data() + 0x10000, exe.data() + 0x800, text);
        std::memcpy(ram.data() + 0x1E0000, exe.data() + 0x800, std::min<size_t>(text, 0x1000));
    }
    std::vector<uint32_t> exec(16384), entry(16384);
    auto mark = [](std::vector<uint32_t>& bm, uint32_t phys) { bm[phys >> 7] |= 1u << ((phys >> 2) & 31); };
    for (uint32_t a = 0x1E0000; a < 0x1E0100; a += 4) mark(exec, a);
    for (uint32_t a = 0x10000; a < 0x10040; a += 4) mark(exec, a);
    mark(entry, 0x1E0000);
    mark(entry, 0x10000);
    uint32_t selection[16] = {};
    selection[0] = 1u << 16;
    selection[15] = 1u << 0;
    put("capture_file", "two-records.json", overlay_capture_encode(16, selection, entry.data(), exec.data(), ram.data()));
    selection[0] = 0;
    put("capture_file", "one-record.json", overlay_capture_encode(16, selection, entry.data(), exec.data(), ram.data()));
    put("capture_file", "empty.json", std::string("[\n\n]\n"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr, "usage: seed_maker <out> <demo.exe> <demo.iso> <demo.bin> <demo.cue> <game.toml> "
                             "<table.toml> <icon.png>\n");
        return 2;
    }
    g_out = argv[1];
    const fs::path work = g_out / ".work";
    fs::remove_all(work);
    fs::create_directories(work);
    put("psxexe", "demo.exe", slurp(argv[2]));
    capture_seeds(slurp(argv[2]));
    disc_seeds(argv[3], argv[4], argv[5]);
    text_seeds(work, argv[6], argv[7]);
    put("icon", "kelvane.png", slurp(argv[8]));
    card_seeds();
    mod_and_debug_seeds();
    selection_seeds();
    launcher_and_overlay_seeds(work, argv[8]);
    state_seeds(work);
    fs::remove_all(work);
    return 0;
}
