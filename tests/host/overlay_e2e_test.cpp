// The program with game.toml's [runtime] overlay_cache on: the set-up worker
// scans the cache beside the program at start-up, registers a BIOS-resident
// overlay library whose function mirrors the demo's entry function, and the
// run report says so.
#include <gtest/gtest.h>

#include "test_files.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include "game_boot.h"
#include "host/services/hash.h"
#include "platform/process.h"
#include "signalled_run.h"
#include "test_child.h"
#include "deadline.h"

namespace fs = std::filesystem;

namespace {

std::string hex8(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

uint32_t le32(const std::string& s, size_t at) {
    return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 | static_cast<uint8_t>(s[at + 2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

// Runs the program headless until the game's own code runs, then
// interrupts it (the normal shut-down writes the run report).
std::string run_until_game_entry(const fs::path& dir) {
    const ProcessOptions o = test_child_options({(dir / "psx-runtime").string(), "--headless"}, dir);
    ChildProcess child;
    std::string output;
    if (!child.start(o)) return output;
    // A run whose game never starts is stopped after four minutes (a
    // sanitizer build on a busy 2-core machine meets that), saying so.
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::string output_note;
    std::thread deadline([&] {
        std::unique_lock<std::mutex> hold(lock);
        if (!finished.wait_for(hold, kEventDeadline, [&] { return done; })) {
            output_note = "[test: no game entry within " + std::to_string(kEventDeadline.count()) + " s; the program was killed]\n";
            ::kill(child.pid(), SIGKILL);
        }
    });
    std::string line;
    bool interrupted = false;
    while (child.read_line(line)) {
        output += line + "\n";
        if (!interrupted && game_entry_line(line)) {
            interrupted = true;
            ::kill(child.pid(), SIGINT);
        }
    }
    child.wait();
    {
        std::lock_guard<std::mutex> hold(lock);
        done = true;
    }
    finished.notify_all();
    deadline.join();
    return output + output_note;
}

// A player's folder with the demo, its game.toml (game id KDEMO, the
// overlay cache on) and the demo's entry function as the executable loads
// it into RAM: its address and the CRC of its first 32 bytes.
struct OverlayDemo {
    fs::path dir;
    std::string toml;
    uint32_t entry = 0, crc = 0;
    // The folder of this game's libraries for the host compiler; a build
    // reads one folder below it.
    fs::path parent() const { return dir / "cache" / "KDEMO" / "gcc" / "linux-x64"; }
    // The library's base name for the entry function's page.
    std::string name() const { return hex8((entry & 0x1FFFF000u)) + "_00000001"; }
};

OverlayDemo place_overlay_demo(const std::string& case_name) {
    OverlayDemo d;
    d.dir = fs::temp_directory_path() / ("kelvane_overlay_e2e_" + std::to_string(::getpid())) / case_name;
    fs::remove_all(d.dir);
    place_program_and_bios(d.dir, KELVANE_RUNTIME, KELVANE_GUEST_BIOS);
    // The demo's files, which its game.toml names relative to the folder.
    link_demo_files(d.dir, KELVANE_DEMO_TOML);
    d.toml = read_file(KELVANE_DEMO_TOML);
    d.toml.replace(d.toml.find("[game]\n"), 7, "[game]\nid = \"KDEMO\"\n");
    if (d.toml.find("overlay_cache = true") == std::string::npos)
        d.toml.replace(d.toml.find("[runtime]\n"), 10, "[runtime]\noverlay_cache = true\n");
    write_file(d.dir / "game.toml", d.toml);
    const size_t exe_at = d.toml.find("exe = \"") + 7;
    const std::string exe = read_file(d.dir / d.toml.substr(exe_at, d.toml.find('"', exe_at) - exe_at));
    EXPECT_GT(exe.size(), 0x900u);
    if (exe.size() <= 0x900u) return d;
    d.entry = le32(exe, 0x10);
    const uint32_t load = le32(exe, 0x18);
    const size_t offset = 0x800 + (d.entry - load);
    EXPECT_LT(offset + 32, exe.size());
    if (offset + 32 < exe.size()) d.crc = hash_crc32(exe.data() + offset, 32);
    return d;
}

// Builds into `folder` a BIOS-resident library whose function for the
// demo's entry runs `body` (C++ over `CpuContext* c`), with its manifest.
bool make_entry_library(const OverlayDemo& d, const fs::path& folder, const std::string& body) {
    const std::string source = "#include \"psx_overlay_abi.h\"\n"
                               "extern \"C\" {\n"
                               "uint32_t overlay_abi(void) { return PSX_OVERLAY_ABI; }\n"
                               "void overlay_init(const OverlayHostApi*) {}\n"
                               "void overlay_flush_cycles(void) {}\n"
                               "void func_" + hex8(d.entry) + "(CpuContext* c) { " + body + " }\n"
                               "}\n";
    write_file(folder / (d.name() + ".cpp"), source);
    ProcessOptions cc;
    cc.argv = {KELVANE_HOST_CXX, "-shared", "-fPIC", "-I", KELVANE_INCLUDE_DIR, "-o", (folder / (d.name() + ".so")).string(),
               (folder / (d.name() + ".cpp")).string()};
    std::string log;
    const ProcessResult built = platform_process_run(cc, [&](const std::string& l) { log += l + "\n"; }, kEventDeadlineMs);
    EXPECT_TRUE(built.started && built.exit.code == 0) << log;
    fs::remove(folder / (d.name() + ".cpp"));
    write_file(folder / (d.name() + ".ranges"),
               "F " + hex8(d.entry) + " " + hex8(d.crc) + "\nR " + hex8(d.entry) + " 20\n");
    write_file(folder / (d.name() + ".resident"), "kelvane bios resident shard v1\n");
    for (fs::path p = folder; p != d.dir; p = p.parent_path()) ::chmod(p.c_str(), 0700);
    return built.started && built.exit.code == 0;
}

// The folder under parent() that this build reads, as the run report names
// it after a run that found a library in another build's folder ("" when
// it does not).
std::string own_build_folder(const OverlayDemo& d, const std::string& report) {
    const std::string marker = "this build reads " + d.parent().string() + "/";
    const size_t at = report.find(marker);
    if (at == std::string::npos) return "";
    return report.substr(at + marker.size(), report.find(' ', at + marker.size()) - at - marker.size());
}

}  // namespace

TEST(OverlayEndToEnd, ResidentLibraryRegistersAtStartUpAndTheRunReportShowsIt) {
    OverlayDemo d = place_overlay_demo("resident");
    const fs::path& dir = d.dir;
    std::string& toml = d.toml;
    ASSERT_NE(d.crc, 0u);

    // First run: the library sits under another build's folder, and the
    // report names this build's folder.
    const fs::path parent = d.parent();
    const fs::path stray = parent / "cg0_00000000_gc00000000_f0";
    ASSERT_TRUE(make_entry_library(d, stray, "c->pc = c->gpr[31];"));

    std::string output = run_until_game_entry(dir);
    ASSERT_TRUE(has(output, "executing from PC=")) << output;
    std::string report = read_file(dir / "psx_last_run_report.json");
    const std::string own = own_build_folder(d, report);
    ASSERT_NE(own, "") << report.substr(report.find("\"overlay_loader\""), 1200);
    ASSERT_EQ(own.rfind("cg10_", 0), 0u) << own;
    EXPECT_TRUE(has(report, "\"candidates\": 0")) << report.substr(report.find("\"overlay_loader\""), 1200);
    // The cache folders the program made are the user's alone.
    struct stat st {};
    ASSERT_EQ(::stat((dir / "cache").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Second run: in this build's folder it is preloaded and registered.
    fs::rename(stray, parent / own);
    output = run_until_game_entry(dir);
    ASSERT_TRUE(has(output, "executing from PC=")) << output;
    report = read_file(dir / "psx_last_run_report.json");
    const std::string loader = report.substr(report.find("\"overlay_loader\""), 1200);
    EXPECT_TRUE(has(loader, "\"active\": 1")) << loader;
    EXPECT_TRUE(has(loader, "\"loads\": 1")) << loader;
    EXPECT_TRUE(has(loader, "\"candidates\": 1")) << loader;
    EXPECT_TRUE(has(loader, "\"last_message\": \"preloaded 1 exact-guarded BIOS resident shard(s), 1 candidates\""))
        << loader;

    // Without overlay_cache nothing of it happens.
    toml.replace(toml.find("overlay_cache = true"), 20, "overlay_cache = false");
    write_file(dir / "game.toml", toml);
    output = run_until_game_entry(dir);
    report = read_file(dir / "psx_last_run_report.json");
    EXPECT_TRUE(has(report, "\"active\": 0")) << report.substr(report.find("\"overlay_loader\""), 1200);
    EXPECT_TRUE(has(report, "\"last_message\": \"\"")) << report.substr(report.find("\"overlay_loader\""), 1200);
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove(dir.parent_path(), ec);  // only once it is empty
}

namespace {

// The file offset of the code of `symbol` in the shared library `so` (its
// dynamic symbol table), 0 when it is not there.
size_t symbol_file_offset(const std::string& so, const std::string& symbol) {
    if (so.size() < sizeof(Elf64_Ehdr)) return 0;
    Elf64_Ehdr eh;
    std::memcpy(&eh, so.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_shoff + eh.e_shnum * sizeof(Elf64_Shdr) > so.size())
        return 0;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    std::memcpy(sections.data(), so.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
    for (const Elf64_Shdr& table : sections) {
        if (table.sh_type != SHT_DYNSYM || table.sh_link >= sections.size()) continue;
        const Elf64_Shdr& names = sections[table.sh_link];
        for (size_t at = table.sh_offset; at + sizeof(Elf64_Sym) <= table.sh_offset + table.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, so.data() + at, sizeof sym);
            if (sym.st_name >= names.sh_size || so.compare(names.sh_offset + sym.st_name, symbol.size() + 1,
                                                            symbol.c_str(), symbol.size() + 1) != 0)
                continue;
            for (const Elf64_Shdr& code : sections)
                if (code.sh_type == SHT_PROGBITS && sym.st_value >= code.sh_addr &&
                    sym.st_value < code.sh_addr + code.sh_size)
                    return code.sh_offset + (sym.st_value - code.sh_addr);
        }
    }
    return 0;
}

}  // namespace

// The compiled library of the demo's first overlay with a jump to itself
// (EB FE) written at its function's entry holds the main thread inside the
// library where no frame step comes: one stop signal still ends the program
// with status 0, its line, its run report and its last capture, and the
// freeze dump of the stall names the library as the report does; a fault
// signal sent from outside there ends it by that signal without blaming
// the library.
TEST(OverlayEndToEnd, OneStopSignalEndsARunStuckInANativeFunction) {
    const fs::path fixture = KELVANE_DEMO_OVERLAY_FIXTURE;
    const std::string ranges = read_file(fs::path(fixture).replace_extension(".ranges"));
    ASSERT_FALSE(ranges.empty()) << fixture;
    const std::string function = "func_" + ranges.substr(ranges.find("\nF ") + 3, 8);
    std::string library = read_file(fixture);
    const size_t entry = symbol_file_offset(library, function);
    ASSERT_NE(entry, 0u) << function;
    library.replace(entry, 2, "\xEB\xFE");
    auto place_library = [&](const fs::path& folder) {
        write_file(folder / fixture.filename(), library);
        write_file(folder / fixture.filename().replace_extension(".ranges"), ranges);
        // The loader takes libraries only from folders nobody else can write.
        for (fs::path p = folder; p.has_relative_path() && p.filename() != "cache"; p = p.parent_path())
            ::chmod(p.c_str(), 0700);
        return folder / fixture.filename();
    };
    // This build's folder, learnt from a run that finds the library in
    // another build's.
    const OverlayDemo learn = place_overlay_demo("stuck_learn");
    place_library(learn.parent() / "cg0_00000000_gc00000000_f0");
    const std::string learnt = run_until_game_entry(learn.dir);
    const std::string own = own_build_folder(learn, read_file(learn.dir / "psx_last_run_report.json"));
    ASSERT_NE(own, "") << learnt;
    std::error_code ec;
    fs::remove_all(learn.dir, ec);

    const struct {
        int sig;
        const char* line;
        const char* reason;
        const char* origin;
    } cases[] = {
        {SIGINT, "kelvane: SIGINT (signal 2) ended the run\n", "signal_2", "sigint"},
        {SIGTERM, "kelvane: SIGTERM (signal 15) ended the run\n", "signal_15", "sigterm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const OverlayDemo d = place_overlay_demo(std::string("stuck_") + std::to_string(c.sig));
        const fs::path placed = place_library(d.parent() / own);
        // The stall's dump is the sign that the guest sits in the loop.
        auto hard_freeze = [&] {
            for (const std::string& dump : freeze_dump_texts(d.dir))
                if (freeze_dump_kind(dump) == "hard_freeze") return dump;
            return std::string();
        };
        const SignalledRun r = run_until_then_signal(
            test_child_options({(d.dir / "psx-runtime").string(), "--headless"}, d.dir),
            [&] { return !hard_freeze().empty(); }, c.sig);
        ASSERT_TRUE(r.ready) << r.output;
        EXPECT_EQ(r.signal, 0) << r.output;
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_TRUE(has(r.output, c.line)) << r.output;
        const std::string report = read_file(d.dir / "psx_last_run_report.json");
        EXPECT_TRUE(has(report, std::string("\"reason\": \"") + c.reason + "\"")) << report.substr(0, 600);
        EXPECT_TRUE(has(report, std::string("\"exit_origin\": \"") + c.origin + "\"")) << report.substr(0, 600);
        EXPECT_TRUE(has(report, "\"native_library\": \"" + placed.string() + "\"")) << report.substr(0, 3000);
        // The run's last capture is written on this way out too.
        EXPECT_TRUE(fs::exists(d.dir / "overlay_captures.json")) << r.output;
        // The dump names the library, and so does the main thread's frame
        // inside it.
        const std::string dump = hard_freeze();
        EXPECT_TRUE(has(dump, "\"native_library\": \"" + placed.string() + "\"")) << dump.substr(0, 3000);
        EXPECT_TRUE(has(dump, "\"symbol\": \"" + function + "\", \"displacement\": 0, \"module\": \"" +
                                  placed.string() + "\""))
            << dump.substr(dump.find("\"main_stack\""), 1500);
        fs::remove_all(d.dir, ec);
    }
    // A fault signal another process sends while the library runs natively
    // ends the program by that signal, and its line names the sender: the
    // library faulted nothing, so the line does not send the player to
    // remove it.
    {
        const OverlayDemo d = place_overlay_demo("stuck_sent_segv");
        const fs::path placed = place_library(d.parent() / own);
        auto hard_freeze = [&] {
            for (const std::string& dump : freeze_dump_texts(d.dir))
                if (freeze_dump_kind(dump) == "hard_freeze") return true;
            return false;
        };
        const SignalledRun r = run_until_then_signal(
            test_child_options({(d.dir / "psx-runtime").string(), "--headless"}, d.dir), hard_freeze, SIGSEGV);
        ASSERT_TRUE(r.ready) << r.output;
        EXPECT_EQ(r.signal, SIGSEGV) << r.output;
        EXPECT_TRUE(has(r.output, "kelvane: fatal signal SIGSEGV (11) sent by process " + std::to_string(::getpid()) +
                                      "; crash report: " + (d.dir / "psx_last_run_report.json").string() + "\n"))
            << r.output;
        EXPECT_FALSE(has(r.output, "removing that library")) << r.output;
        // The report still says which library was running.
        const std::string report = read_file(d.dir / "psx_last_run_report.json");
        EXPECT_TRUE(has(report, "\"native_library\": \"" + placed.string() + "\"")) << report.substr(0, 3000);
        fs::remove_all(d.dir, ec);
    }
    fs::remove(learn.dir.parent_path(), ec);  // only once it is empty
}
