// What a compile run leaves when it is killed, and the start's sweep that
// removes it: the real compile step, run by the provider, with a compiler
// that stops in the middle of writing the library; killed the ways a run
// ends early, beside a sweep while it still runs, and run to its end. Then
// the names the sweep removes and those it leaves alone, and the temporary
// folder it looks in, which has to be the one the step's Python picks.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compile_step.h"
#include "overlay/overlay_leftovers.h"
#include "overlay_fixture.h"
#include "stopping_compiler.h"
#include "test_files.h"

using namespace overlay_test;

namespace {

// Sets variables for one scope (a null value unsets one).
class ScopedVariables {
public:
    ScopedVariables(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            saved_.push_back({name, old ? std::string(old) : std::string(), old != nullptr});
            if (value) ::setenv(name, value, 1);
            else ::unsetenv(name);
        }
    }
    ~ScopedVariables() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had) ::setenv(it->name.c_str(), it->value.c_str(), 1);
            else ::unsetenv(it->name.c_str());
        }
    }

private:
    struct Saved {
        std::string name, value;
        bool had;
    };
    std::vector<Saved> saved_;
};

// The names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// What a sweep of the step's folders says and removes.
struct Sweep {
    int removed;
    std::string said;
};

Sweep sweep_as_a_start_does(const fs::path& cache_root) {
    testing::internal::CaptureStderr();
    const int removed = overlay_remove_ended_compile_files(cache_root.string(), "GAME");
    return {removed, testing::internal::GetCapturedStderr()};
}

// A private temporary folder for the step and the sweep, and the stopping
// compiler first on PATH, for the provider's runs in this process.
struct StoppedStep {
    CompileStep step;
    fs::path temp;
    StoppingCompiler compiler;
    ScopedVariables variables;
    Provider provider;

    explicit StoppedStep(const std::string& name)
        : step(name),
          temp(make_dir(step.cache.root.parent_path() / "tmp")),
          compiler(step.cache.root.parent_path()),
          variables{{"TMPDIR", temp.c_str()}, {"PATH", compiler.path_value().c_str()}},
          provider(step.command(), step.root.string()) {
        overlay_autocompile_set_child_env(step.cache.root.string(), step.store.string());
    }
    static fs::path make_dir(const fs::path& p) {
        fs::create_directories(p);
        return p;
    }
    // Starts a run and waits until its compiler writes the library.
    StoppingCompiler::Writing start_and_stop_in_the_write() {
        EXPECT_EQ(overlay_autocompile_start(), 1);
        return compiler.wait_for_writing({}, [] {
            overlay_autocompile_pump();
            return !overlay_autocompile_busy();
        });
    }
};

}  // namespace

TEST(CompileLeftovers, AKilledRunsFoldersStayWhileAnyOfItRunsAndGoAtTheNextStart) {
    enum class End { ProgramStop, StepKilled, StepOnItsOwnKilled };
    const struct {
        const char* name;
        End end;
    } ends[] = {
        {"the run killed by the program's stop (as by a killed program's watcher)", End::ProgramStop},
        {"the step killed while its compiler writes the library (the provider ends the rest)", End::StepKilled},
        {"a step run on its own killed while its compiler writes, then the compiler", End::StepOnItsOwnKilled},
    };
    for (const auto& end : ends) {
        SCOPED_TRACE(end.name);
        StoppedStep s("killed");
        ChildProcess alone;
        StoppingCompiler::Writing w;
        if (end.end == End::StepOnItsOwnKilled) {
            ProcessOptions o;
            o.cwd = s.step.root.string();
            o.output = ProcessOptions::Output::Null;
            std::string why;
            ASSERT_TRUE(alone.start_shell(s.step.command(), o, &why)) << why;
            w = s.compiler.wait_for_writing({}, [&] { return process_ended(alone.pid()); });
        } else {
            w = s.start_and_stop_in_the_write();
        }
        ASSERT_GT(w.compiler, 0) << status();

        // The library is being written in the run's own folder beside the
        // libraries; its work folder (where the compiler was told to put its
        // scratch files) is in the temporary folder.
        const fs::path staging = w.library.parent_path();
        EXPECT_EQ(staging.parent_path(), fs::path(s.step.folder));
        EXPECT_TRUE(starts_with(staging.filename().string(), ".kelvane-ovl-" + std::to_string(w.step) + "-"))
            << staging;
        EXPECT_TRUE(starts_with(w.library.filename().string(), "001E0000_")) << w.library;
        const std::vector<std::string> in_temp = names_in(s.temp);
        ASSERT_EQ(in_temp.size(), 1u);
        const fs::path work = s.temp / in_temp[0];
        EXPECT_EQ(w.temp, work);
        EXPECT_TRUE(starts_with(in_temp[0], "kelvane-ovl-" + std::to_string(w.step) + "-")) << in_temp[0];
        EXPECT_FALSE(names_in(work).empty());

        // A start beside the running run keeps all of it.
        Sweep beside = sweep_as_a_start_does(s.step.cache.root);
        EXPECT_EQ(beside.removed, 0) << beside.said;
        EXPECT_TRUE(fs::exists(w.library));
        EXPECT_TRUE(fs::exists(work));

        switch (end.end) {
            case End::ProgramStop: overlay_autocompile_stop(); break;
            case End::StepKilled:
                ASSERT_EQ(::kill(w.step, SIGKILL), 0);
                ASSERT_TRUE(pump_until_idle()) << status();
                break;
            case End::StepOnItsOwnKilled:
                ASSERT_EQ(::kill(w.step, SIGKILL), 0);
                ASSERT_TRUE(process_ends(w.step));
                // Its compiler still writes into the folders: kept.
                beside = sweep_as_a_start_does(s.step.cache.root);
                EXPECT_EQ(beside.removed, 0) << beside.said;
                EXPECT_TRUE(fs::exists(w.library));
                EXPECT_TRUE(fs::exists(work));
                ASSERT_EQ(::kill(w.compiler, SIGKILL), 0);
                break;
        }
        ASSERT_TRUE(process_ends(w.compiler));

        const Sweep later = sweep_as_a_start_does(s.step.cache.root);
        EXPECT_EQ(later.removed, 2) << later.said;
        EXPECT_FALSE(fs::exists(staging));
        EXPECT_FALSE(fs::exists(work));
        EXPECT_TRUE(fs::is_directory(s.step.folder)) << "the build's folder itself stays";
        EXPECT_TRUE(names_in(s.temp).empty());
        EXPECT_TRUE(has(later.said, "kelvane: removed 1 leftover(s) of overlay compile runs that have ended from " +
                                        s.temp.string() + "\n"))
            << later.said;
        EXPECT_TRUE(has(later.said, "kelvane: removed 1 leftover(s) of overlay compile runs that have ended from " +
                                        s.step.folder + "\n"))
            << later.said;
        const Sweep again = sweep_as_a_start_does(s.step.cache.root);
        EXPECT_EQ(again.removed, 0);
        EXPECT_EQ(again.said, "");
    }
}

TEST(CompileLeftovers, ARunThatEndsRemovesItsOwnFoldersAndPublishesTheLibrary) {
    StoppedStep s("finished");
    const StoppingCompiler::Writing w = s.start_and_stop_in_the_write();
    ASSERT_GT(w.compiler, 0) << status();
    s.compiler.release();
    ASSERT_TRUE(pump_until_idle()) << status();
    EXPECT_EQ(overlay_autocompile_counts().fails, 0u) << status();
    EXPECT_EQ(overlay_autocompile_counts().registered, 1u) << status();
    // Published under its own name beside where it was written; neither
    // folder is left, nor anything the compiler put in the temporary folder.
    EXPECT_TRUE(fs::exists(s.step.folder / w.library.filename())) << w.library;
    EXPECT_FALSE(fs::exists(w.library.parent_path()));
    EXPECT_EQ(w.temp.parent_path(), s.temp) << "the compiler's scratch files went into the work folder";
    EXPECT_TRUE(names_in(s.temp).empty());
    for (const std::string& name : names_in(s.step.folder))
        EXPECT_FALSE(has(name, "kelvane-ovl-") || has(name, ".tmp")) << name;
}

namespace {

// Entries of the forms the sweep meets, made in a temporary folder and in
// the cache; `gone` when a start removes them.
struct Entry {
    const char* what;
    // "temp", "build" (this build's folder), "other build", "other flavour" (the same build of the
    // other compiler's), "other game", "linked build"
    const char* where;
    const char* name;
    enum Kind { Folder, File, Link, HeldFolder, OtherUsersFolder, OtherUsersFile } kind;
    std::vector<const char*> files;  // in a folder
    bool gone;
};

const Entry kEntries[] = {
    {"an ended run's work folder", "temp", "kelvane-ovl-4242-0123456789abcdef", Entry::Folder,
     {"001E0000_1A2B3C4D.cpp", "ccx1.s"}, true},
    {"a running run's work folder", "temp", "kelvane-ovl-4243-0123456789abcdef", Entry::HeldFolder,
     {"001E0000_1A2B3C4D.cpp"}, false},
    // Nothing tells whether an earlier version's run still uses it (another
    // program beside this one may run that version).
    {"an earlier step's work folder", "temp", "kelvane-ovl-k3j_x9a2", Entry::Folder,
     {"001E0000_1A2B3C4D.bin", "001E0000_1A2B3C4D.seeds", "001E0000_1A2B3C4D.cpp", "001E0000_1A2B3C4D.ranges"},
     false},
    {"a file of a run folder's name", "temp", "kelvane-ovl-4244-0123456789abcdef", Entry::File, {}, false},
    {"a link of a run folder's name", "temp", "kelvane-ovl-4245-0123456789abcdef", Entry::Link, {}, false},
    {"another user's folder of a run folder's name", "temp", "kelvane-ovl-4246-0123456789abcdef",
     Entry::OtherUsersFolder, {"x"}, false},
    {"upper-case digits", "temp", "kelvane-ovl-4247-0123456789ABCDEF", Entry::Folder, {"x"}, false},
    {"no pid", "temp", "kelvane-ovl--0123456789abcdef", Entry::Folder, {"x"}, false},
    {"a short random part", "temp", "kelvane-ovl-4248-0123456789abcde", Entry::Folder, {"x"}, false},
    {"a long random part (another program's name alike)", "temp", "kelvane-ovl-4257-0123456789abcdef0",
     Entry::Folder, {"x"}, false},
    {"more after the random part", "temp", "kelvane-ovl-4258-0123456789abcdef-cache", Entry::Folder, {"x"}, false},
    {"the cache's form in the temporary folder", "temp", ".kelvane-ovl-4249-0123456789abcdef", Entry::Folder,
     {"x"}, false},
    {"another program's name alike", "temp", "kelvane-ovl-cache", Entry::Folder, {"x"}, false},
    {"the compiler's own scratch file", "temp", "ccAbCdEf.s", Entry::File, {}, false},
    {"the earlier step's library temporary's name in the temporary folder", "temp",
     ".001E0000_1A2B3C4D.k3j_x9a2.so.tmp", Entry::File, {}, false},

    {"an ended run's folder beside the libraries", "build", ".kelvane-ovl-4250-0123456789abcdef", Entry::Folder,
     {"001E0000_1A2B3C4D.so", "001E0000_1A2B3C4D.ranges"}, true},
    {"a running run's folder beside the libraries", "build", ".kelvane-ovl-4251-0123456789abcdef",
     Entry::HeldFolder, {"001E0000_1A2B3C4D.so"}, false},
    {"the earlier step's library being written", "build", ".001E0000_1A2B3C4D.k3j_x9a2.so.tmp", Entry::File, {},
     true},
    {"the earlier step's manifest being written", "build", ".001E0000_1A2B3C4D.k3j_x9a2.ranges.tmp", Entry::File,
     {}, true},
    {"a link of that name", "build", ".001E0000_1A2B3C4D.k3j_x9a3.so.tmp", Entry::Link, {}, false},
    {"another user's file of that name", "build", ".001E0000_1A2B3C4D.k3j_x9a4.so.tmp", Entry::OtherUsersFile, {},
     false},
    {"that name with another suffix", "build", ".001E0000_1A2B3C4D.k3j_x9a5.bin.tmp", Entry::File, {}, false},
    {"that name with more after it", "build", ".001E0000_1A2B3C4D.k3j_x9a6.so.tmp.1", Entry::File, {}, false},
    {"that name without its suffix", "build", ".001E0000_1A2B3C4D.k3j_x9a7", Entry::File, {}, false},
    {"a library", "build", "001E0000_1A2B3C4D.so", Entry::File, {}, false},
    {"its manifest", "build", "001E0000_1A2B3C4D.ranges", Entry::File, {}, false},
    {"the ABI marker", "build", ".abi_00000015.ok", Entry::File, {}, false},
    {"a temporary of another name", "build", ".notes.so.tmp", Entry::File, {}, false},
    {"the temporary folder's form beside the libraries", "build", "kelvane-ovl-4252-0123456789abcdef",
     Entry::Folder, {"x"}, false},
    {"a link of a run folder's name beside the libraries", "build", ".kelvane-ovl-4253-0123456789abcdef",
     Entry::Link, {}, false},
    {"an ended run's folder in another build's folder", "other build", ".kelvane-ovl-4254-0123456789abcdef",
     Entry::Folder, {"001E0000_1A2B3C4D.so"}, true},
    {"an ended run's folder in the other compiler's build folder", "other flavour",
     ".kelvane-ovl-4259-0123456789abcdef", Entry::Folder, {"001E0000_1A2B3C4D.so"}, true},
    {"an ended run's folder in another game's folder", "other game", ".kelvane-ovl-4255-0123456789abcdef",
     Entry::Folder, {"001E0000_1A2B3C4D.so"}, false},
    {"an ended run's folder in a build folder that is a link", "linked build", ".kelvane-ovl-4256-0123456789abcdef",
     Entry::Folder, {"001E0000_1A2B3C4D.so"}, false},
};

}  // namespace

TEST(CompileLeftovers, OnlyTheStepsOwnNamesGoAndNoLinkIsFollowed) {
    CacheDir cache("names");
    const fs::path scratch = cache.root.parent_path();
    const fs::path temp = scratch / "tmp";
    const fs::path outside = scratch / "outside";
    fs::create_directories(temp);
    fs::create_directories(outside);
    write_file(outside / "kept.txt", "not the step's\n");
    const fs::path build = cache.flavour("gcc");
    const fs::path other_flavour = cache.flavour("tcc");
    ASSERT_NE(other_flavour, build);
    const fs::path game = build.parent_path().parent_path().parent_path();
    const std::map<std::string, fs::path> places = {
        {"temp", temp},
        {"build", build},
        {"other build", build.parent_path() / "cg10_00000000_gc00000000_f0"},
        {"other flavour", other_flavour},
        {"other game", cache.root / "OTHER" / "gcc" / "linux-x64" / build.filename()},
        {"linked build", build.parent_path() / "cg10_11111111_gc00000000_f0"},
    };
    for (const auto& [where, dir] : places)
        if (where != "linked build") fs::create_directories(dir);
    fs::create_directories(outside / "build");
    fs::create_directory_symlink(outside / "build", places.at("linked build"));

    // Another user's folder or file can only be made by root.
    auto made = [](const Entry& e) {
        return (e.kind != Entry::OtherUsersFolder && e.kind != Entry::OtherUsersFile) || ::geteuid() == 0;
    };
    std::vector<int> locks;
    for (const Entry& e : kEntries) {
        if (!made(e)) continue;
        const fs::path p = places.at(e.where) / e.name;
        switch (e.kind) {
            case Entry::File: write_file(p, "x"); break;
            case Entry::OtherUsersFile:
                write_file(p, "x");
                ASSERT_EQ(::chown(p.c_str(), 4321, 4321), 0);
                break;
            case Entry::Link: fs::create_directory_symlink(outside, p); break;
            case Entry::Folder:
            case Entry::HeldFolder:
            case Entry::OtherUsersFolder: {
                fs::create_directories(p);
                for (const char* f : e.files) write_file(p / f, "x");
                if (e.kind == Entry::HeldFolder) {
                    // Held as a running run holds it, by a descriptor of its own.
                    const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
                    locks.push_back(fd);
                }
                if (e.kind == Entry::OtherUsersFolder) {
                    ASSERT_EQ(::chown(p.c_str(), 4321, 4321), 0);
                }
                break;
            }
        }
    }
    // Inside an ended run's folder: a link to a file outside and a folder
    // holding a link to a folder outside; what they point at stays.
    const fs::path ended = temp / kEntries[0].name;
    fs::create_symlink(outside / "kept.txt", ended / "link");
    fs::create_directories(ended / "sub");
    fs::create_directory_symlink(outside, ended / "sub" / "dirlink");

    int want = 0;
    for (const Entry& e : kEntries) want += e.gone ? 1 : 0;
    ScopedVariables variables{{"TMPDIR", temp.c_str()}};
    Sweep s = sweep_as_a_start_does(cache.root);
    EXPECT_EQ(s.removed, want) << s.said;
    for (const Entry& e : kEntries) {
        if (!made(e)) continue;
        const fs::path p = places.at(e.where) / e.name;
        std::error_code ec;
        const bool there = fs::symlink_status(p, ec).type() != fs::file_type::not_found;
        EXPECT_EQ(there, !e.gone) << e.what << ": " << p;
        if (there && e.kind != Entry::Link) {
            for (const char* f : e.files) EXPECT_TRUE(fs::exists(p / f)) << e.what << ": " << f;
        }
    }
    EXPECT_EQ(read_file(outside / "kept.txt"), "not the step's\n");
    EXPECT_EQ(names_in(outside), (std::vector<std::string>{"build", "kept.txt"}));
    EXPECT_TRUE(fs::is_directory(game));
    EXPECT_TRUE(has(s.said, "kelvane: removed 1 leftover(s) of overlay compile runs that have ended from " +
                                temp.string() + "\n"))
        << s.said;
    EXPECT_TRUE(has(s.said, "kelvane: removed 3 leftover(s) of overlay compile runs that have ended from " +
                                build.string() + "\n"))
        << s.said;
    EXPECT_TRUE(has(s.said, "kelvane: removed 1 leftover(s) of overlay compile runs that have ended from " +
                                other_flavour.string() + "\n"))
        << s.said;

    // Once their runs end, the held folders go at the next start.
    for (int fd : locks) ::close(fd);
    s = sweep_as_a_start_does(cache.root);
    EXPECT_EQ(s.removed, int(locks.size())) << s.said;
    for (const Entry& e : kEntries) {
        if (e.kind != Entry::HeldFolder) continue;
        EXPECT_FALSE(fs::exists(places.at(e.where) / e.name)) << e.what;
    }
}

namespace {

// Swaps the folder under one name at one of the sweep's looks at that
// name (as another program renaming folders between them would): the
// folder there goes to `away`, `in` takes its name. The test's own seam on
// the look (fstatat) the sweep makes; unarmed it only passes the look on.
struct SwapAtLook {
    std::string name;  // as the sweep looks it up, in its parent
    int look = 0;      // the look (1: the first) the swap comes after, or before
    bool before = false;
    fs::path parent, in, away;
    int seen = 0;
    bool done = false;
};
SwapAtLook* g_swap = nullptr;

void swap_now() {
    fs::rename(g_swap->parent / g_swap->name, g_swap->away);
    fs::rename(g_swap->in, g_swap->parent / g_swap->name);
    g_swap->done = true;
}

}  // namespace

extern "C" int fstatat(int dir, const char* path, struct stat* st, int flags) noexcept {
    using Look = int (*)(int, const char*, struct stat*, int);
    static const Look real = reinterpret_cast<Look>(::dlsym(RTLD_NEXT, "fstatat"));
    const bool armed = g_swap && !g_swap->done && g_swap->name == path;
    const int n = armed ? ++g_swap->seen : 0;
    if (armed && g_swap->before && n == g_swap->look) swap_now();
    const int r = real(dir, path, st, flags);
    if (armed && !g_swap->before && n == g_swap->look) swap_now();
    return r;
}

// A folder swapped for another under an ended run's name mid-sweep is left
// alone: the folder opened is the one looked at (another folder put in its
// place, another user's when the test runs as root, is neither emptied nor
// removed), and the name removed is still the folder emptied (a new run's
// empty folder put in its place stays).
TEST(CompileLeftovers, AFolderSwappedMidSweepIsLeftAlone) {
    const struct {
        const char* what;
        int look;
        bool before;
        bool full;  // the folder put in its place holds a file; else it is empty
    } cases[] = {
        {"between the look at the folder and its opening", 1, false, true},
        {"between its emptying and the removal of its name", 2, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CacheDir cache("swap");
        const fs::path temp = cache.root.parent_path() / "tmp";
        const std::string name = "kelvane-ovl-4260-0123456789abcdef";
        fs::create_directories(temp / name);
        write_file(temp / name / "001E0000_1A2B3C4D.cpp", "x");
        const fs::path in = cache.root.parent_path() / "in";
        fs::create_directories(in);
        const uid_t owner = c.full && ::geteuid() == 0 ? 4321 : ::geteuid();
        if (c.full) {
            write_file(in / "theirs.txt", "theirs\n");
            ASSERT_EQ(::chown(in.c_str(), owner, owner), 0);
        }
        SwapAtLook swap{name, c.look, c.before, temp, in, cache.root.parent_path() / "away"};
        ScopedVariables variables{{"TMPDIR", temp.c_str()}};
        g_swap = &swap;
        const Sweep s = sweep_as_a_start_does(cache.root);
        g_swap = nullptr;
        ASSERT_TRUE(swap.done) << "the sweep looked at the folder " << swap.seen << " time(s)";
        EXPECT_EQ(s.removed, 0) << s.said;
        EXPECT_EQ(s.said, "");
        ASSERT_TRUE(fs::is_directory(temp / name)) << "the folder put in its place was removed";
        struct stat st {};
        ASSERT_EQ(::stat((temp / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, owner);
        if (c.full) {
            EXPECT_EQ(read_file(temp / name / "theirs.txt"), "theirs\n");
        }
    }
}

TEST(CompileLeftovers, TheTemporaryFolderIsTheOneTheStepsPythonPicks) {
    CacheDir cache("temp");
    const fs::path scratch = cache.root.parent_path();
    const fs::path a = scratch / "a", b = scratch / "b", file = scratch / "file";
    fs::create_directories(a);
    fs::create_directories(b);
    write_file(file, "x");
    const std::string rel = fs::relative(a, fs::current_path()).string();
    using Value = std::optional<std::string>;
    const struct {
        const char* what;
        Value tmpdir, temp, tmp;
    } cases[] = {
        {"TMPDIR", a.string(), b.string(), {}},
        {"TMPDIR with a slash at the end", a.string() + "/", {}, {}},
        {"TMPDIR missing, then TEMP", (scratch / "missing").string(), b.string(), a.string()},
        {"TMPDIR empty, then TMP", "", {}, b.string()},
        {"TMPDIR a file, then TEMP", file.string(), a.string(), {}},
        {"TMPDIR relative to the working folder", rel, {}, {}},
        {"none set", {}, {}, {}},
    };
    auto text = [](const Value& v) { return v ? v->c_str() : nullptr; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedVariables variables{{"TMPDIR", text(c.tmpdir)}, {"TEMP", text(c.temp)}, {"TMP", text(c.tmp)}};
        ProcessOptions o;
        o.argv = {KELVANE_PYTHON, "-c", "import tempfile; print(tempfile.gettempdir())"};
        o.cwd = fs::current_path().string();
        o.output = ProcessOptions::Output::StdoutPipe;
        std::string picked;
        const ProcessResult r = platform_process_run(o, [&](const std::string& l) { picked += l; }, kEventDeadlineMs);
        ASSERT_TRUE(r.ok()) << picked;
        EXPECT_EQ(overlay_compile_temp_dir(), picked);
    }
}

// A start that takes a new run folder for an ended run's, between the
// step's mkdir and its lock, removes it: the step then makes another and
// holds that one, never writing into a name it does not hold.
TEST(CompileLeftovers, AFolderTakenBeforeItsLockIsReplacedByAHeldOne) {
    CacheDir cache("race");
    const fs::path parent = cache.root.parent_path() / "tmp";
    fs::create_directories(parent);
    // The step's own code, with the first lock preceded by what a start
    // does then: the folder removed under its name.
    const std::string script =
        "import fcntl, os, signal, sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "import compile_overlays as c\n"
        "real, raced = fcntl.flock, []\n"
        "def flock(fd, op):\n"
        "    if not raced:\n"
        "        raced.append(os.readlink('/proc/self/fd/%d' % fd))\n"
        "        os.rmdir(raced[0])\n"
        "    real(fd, op)\n"
        "fcntl.flock = flock\n"
        "path, fd = c.held_folder(sys.argv[2], c.RUN_FOLDER)\n"
        "print(raced[0])\n"
        "print(path)\n"
        "sys.stdout.flush()\n"
        "signal.pause()\n";
    ChildProcess step;
    ProcessOptions o;
    o.argv = {KELVANE_PYTHON, "-c", script, KELVANE_SOURCE_DIR "/kelvane", parent.string()};
    o.output = ProcessOptions::Output::StdoutPipe;
    ASSERT_TRUE(step.start(o));
    std::string taken, held;
    ASSERT_TRUE(step.read_line(taken));
    ASSERT_TRUE(step.read_line(held));
    EXPECT_NE(taken, held);
    EXPECT_FALSE(fs::exists(taken));
    ASSERT_TRUE(fs::is_directory(held));
    EXPECT_EQ(fs::path(held).parent_path(), parent);
    // Held: a start beside it keeps it.
    ScopedVariables variables{{"TMPDIR", parent.c_str()}};
    EXPECT_EQ(sweep_as_a_start_does(cache.root).removed, 0);
    EXPECT_TRUE(fs::is_directory(held));
    step.kill_group();
    step.wait();
    EXPECT_EQ(sweep_as_a_start_does(cache.root).removed, 1);
    EXPECT_FALSE(fs::exists(held));
}
