// Overlay autocompilation: the command line and its quoting, the output
// protocol, backends, and the provider running fake compile steps (a whole
// process group killed on stop, failures backed off, published libraries
// registered) and the real kelvane compile step over a capture of the
// demo's first overlay.
#include <gtest/gtest.h>

#include "test_files.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <sys/resource.h>

#include "config/game_config.h"
#include "core/codepage.h"
#include "core/memory.h"
#include "overlay/overlay_compile.h"
#include "overlay/overlay_compile_state.h"
#include "overlay/overlay_setup_steps.h"
#include "overlay/overlay_setup.h"
#include "compile_step.h"
#include "overlay_fixture.h"
#include "platform/clock.h"
#include "deadline.h"

using namespace overlay_test;

namespace {

// Streams the file until a read yields nothing instead of asking for its size, so it also works on
// /proc entries, which report a size of zero. A file that can't be opened gives an empty string,
// not an error, so callers must cope with empty text.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The folder is keyed by process id and name and is emptied on every call, so a second call with
// the same name wipes what the first one handed out. Tests therefore use distinct names. An unset
// or empty KELVANE_TEST_TMP falls back to the system's temporary folder.
fs::path scratch(const std::string& name) {
    const char* tmp = std::getenv("KELVANE_TEST_TMP");
    fs::path dir = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) /
                   ("autocompile_" + std::to_string(::getpid())) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Sets the mode to exactly 0700. The execute bit matters because the tests run these scripts by
// path and rely on the first line to pick the shell.
void write_script(const fs::path& p, const std::string& body) {
    write_text(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
}

// Signal 0 delivers nothing and only asks whether the pid exists. Only ESRCH counts as gone; any
// other error, such as EPERM, means that a process is still there.
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    // A zombie waiting for its parent has died too.
    const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so the last one is searched for. In "123 (sleep) Z 1" the state letter is two characters
    // after it. If the process vanishes between the probe and the read, the text is empty and the
    // answer is false; the caller polls again and then gets ESRCH.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The process must still exist, since the parsing relies on a full stat line. The test calls it on
// a child that sleeps for 1000 seconds.
int nice_of(pid_t pid) {
    const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    // Skipping the parenthesis and the blank after it puts the stream at field 3, the state
    // letter. The loop then reads 17 fields, 3 to 19, each overwriting the one before, so the last
    // one read is the nice value.
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19; ++i) in >> field;  // field 19 is the nice value
    return std::atoi(field.c_str());
}

// Returns false once the deadline has passed. An empty file counts as not there yet, because a
// shell redirection creates the file before the command writes to it.
bool wait_for_file(const fs::path& p, int deadline_s = 120) {
    const uint64_t end = platform_ticks_ms() + uint64_t(deadline_s) * 1000;
    while (!fs::exists(p) || fs::file_size(p) == 0) {
        if (platform_ticks_ms() > end) return false;
        platform_sleep_ms(10);
    }
    platform_sleep_ms(10);  // the line's end
    return true;
}

}  // namespace

// ---- the command line ----

TEST(AutocompileCommand, QuotedArgumentsReachTheShellUnchanged) {
    const fs::path dir = scratch("quote");
    // Each text breaks a different naive way of quoting: single quotes inside, at the start and at
    // the end, double quotes with a backslash, a command separator, a newline, and expansions that
    // must stay literal.
    for (const std::string& text : {kHostile, std::string("plain"), std::string(""), std::string("a\"b\\c"),
                                    std::string("'"), std::string("''lead and trail''"), std::string("x; rm -rf y &"),
                                    std::string("tab\there\nand line"), std::string("$(true) ${PATH} \\$")}) {
        ProcessOptions o;
        o.cwd = dir.string();
        // The '%s' format copies its argument without reading escapes in it and adds no newline,
        // so the file holds exactly the bytes the shell passed on. The redirection can use a bare
        // name because the working directory is the scratch folder.
        const ProcessResult r = platform_shell_run("printf '%s' " + overlay_quote_arg(text) + " > out", o, {}, kEventDeadlineMs);
        ASSERT_TRUE(r.ok()) << text;
        EXPECT_EQ(read_all(dir / "out"), text) << overlay_quote_arg(text);
    }
}

TEST(AutocompileCommand, DefaultCommandPassesEachPathAsOneArgument) {
    const fs::path root = scratch("default") / kHostile;
    const fs::path t = root / "overlay_toolchain";
    // The interpreter reports the arguments it was given, one per line.
    write_script(t / "python" / "python", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$ARGS_OUT\"\n");
    const std::string store = (root / "caps $x.json").string();
    const std::string cache = (root / "cache \"c\"").string();
    const std::string toml = (root / "my game.toml").string();
    struct Case {
        const char* compiler;
        std::string game_toml;
        bool cps;
        std::vector<std::string> tail;  // after --out-dir's value
    };
    // The middle case has no game.toml path and no cps, so the command must fall back to the bare
    // name game.toml and leave --cps out. Only tcc adds a further option with the path of the
    // compiler inside the toolchain.
    const Case cases[] = {
        {"gcc", toml, true, {"--cps", "--compiler", "gcc"}},
        {"gcc", "", false, {"--compiler", "gcc"}},
        {"tcc", toml, true, {"--cps", "--compiler", "tcc", "--tcc", (t / "tcc" / "tcc").string()}},
    };
    for (const Case& c : cases) {
        OverlayCommandParts parts{t.string(), store, cache, c.game_toml, c.cps};
        const std::string cmd = overlay_default_compile_command(parts, c.compiler);
        ProcessOptions o;
        // The output path travels in the environment, not on the command line, so that it doesn't
        // appear among the arguments being checked.
        o.env = {{"ARGS_OUT", (root / "args").string()}};
        const ProcessResult r = platform_shell_run(cmd, o, {}, kEventDeadlineMs);
        ASSERT_TRUE(r.ok()) << cmd;
        // The list starts with the Python script because "$@" leaves out the interpreter's own
        // name. The comparison covers the whole text, so the order of the options counts, and a
        // new option in the default command must be added here as well.
        std::vector<std::string> want = {(t / "compile_overlays.py").string(),
                                         "--captures",
                                         store,
                                         "--game-toml",
                                         c.game_toml.empty() ? "game.toml" : c.game_toml,
                                         "--recompiler",
                                         (t / "kelvane-game").string(),
                                         "--runtime-include",
                                         (t / "include").string(),
                                         "--out-dir",
                                         cache};
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        std::string expected;
        for (const std::string& a : want) expected += a + "\n";
        EXPECT_EQ(read_all(root / "args"), expected) << cmd;
    }
}

// ---- backends ----

TEST(AutocompileBackend, ParseAndResolve) {
    struct Row {
        const char* text;
        int fallback, want;
    };
    // Unknown, empty and null texts all give the fallback, and matching is case-sensitive: "GCC"
    // with fallback 3 yields 3, not 1. The numbers are 0 for auto, 1 for gcc, 3 for tcc and 4 for
    // auto-no-gcc.
    for (const Row& r : {Row{"gcc", 0, 1}, Row{"tcc", 0, 3}, Row{"auto-no-gcc", 1, 4}, Row{"auto", 3, 0},
                         Row{"GCC", 3, 3}, Row{"", 1, 1}, Row{nullptr, 4, 4}, Row{"clang", 1, 1}})
        EXPECT_EQ(overlay_backend_parse(r.text, r.fallback), r.want) << (r.text ? r.text : "(null)");
    // A number outside the known backends is named "auto" instead of returning null, so the result
    // can be printed directly.
    EXPECT_STREQ(overlay_backend_name(7), "auto");

    struct Resolve {
        const char* configured;
        const char* env;  // null: unset
        bool gcc;
        int want;
    };
    // A valid environment value beats the configured one, while an unknown one is ignored: "tcc"
    // with "bogus" stays 3. An explicit gcc is kept even when no gcc was found. Auto, also the
    // meaning of an empty setting, picks gcc if there is one and tcc otherwise; auto-no-gcc gives
    // tcc even though gcc is present.
    for (const Resolve& r : {Resolve{"", nullptr, true, 1}, Resolve{"", nullptr, false, 3},
                             Resolve{"gcc", nullptr, false, 1}, Resolve{"tcc", "bogus", true, 3},
                             Resolve{"gcc", "auto-no-gcc", true, 3}, Resolve{"tcc", "auto", true, 1},
                             Resolve{"auto-no-gcc", nullptr, true, 3}}) {
        // The variable belongs to the whole test process, so rows without a value must clear it.
        // Otherwise the previous row's value, or one inherited from the caller's shell, would
        // decide the result.
        if (r.env) ::setenv("PSX_OVERLAY_BACKEND", r.env, 1);
        else ::unsetenv("PSX_OVERLAY_BACKEND");
        EXPECT_EQ(overlay_resolve_backend(r.configured, r.gcc), r.want) << r.configured << " / " << (r.env ? r.env : "-");
    }
    ::unsetenv("PSX_OVERLAY_BACKEND");
}

TEST(AutocompileBackend, CompilerOnPathNeedsAnExecutableOfTheThreeNames) {
    const fs::path dir = scratch("path");
    write_text(dir / "a" / "gcc", "not executable");
    write_script(dir / "b" / "clang", "exit 0\n");
    write_script(dir / "c" / "tcc", "exit 0\n");
    const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string();
    // A file with the right name but no execute permission doesn't count, and neither does tcc,
    // although it is executable.
    EXPECT_EQ(overlay_gcc_on_path_in(a.c_str()), 0);
    EXPECT_EQ(overlay_gcc_on_path_in(c.c_str()), 0);
    // The empty elements at the front and the unusable gcc in the first folder must not end the
    // search; the clang in the second folder is what makes this 1.
    EXPECT_EQ(overlay_gcc_on_path_in(("::" + a + ":" + b).c_str()), 1);
    EXPECT_EQ(overlay_gcc_on_path_in(""), 0);
}

// ---- the output protocol ----

TEST(AutocompileOutput, LinesResultsAndPublishedPaths) {
    const std::string long_line(1024, 'x');
    // The marker, its blank and the slash take 21 characters, so 1002 more make a line of 1023,
    // one character shorter than long_line.
    const std::string max_line = "PSX_SHARD_PUBLISHED /" + std::string(1023 - 21, 'p');
    struct Row {
        const char* what;
        std::vector<std::string> chunks;
        bool seen;
        uint32_t ok, failed, skipped;
        uint32_t dropped;
        size_t paths;
    };
    // A chunk may end anywhere, even inside a word, so lines must be joined across calls. Lines
    // too long to hold and paths too long to queue both add to the dropped count. After an
    // over-long line the parser picks up again at the next newline: the result that follows
    // long_line is still read.
    const Row rows[] = {
        {"plain result", {"PSX_SHARD_RESULT ok=3 failed=0 skipped=1\n"}, true, 3, 0, 1, 0, 0},
        {"extra key=number tokens", {"PSX_SHARD_RESULT ok=2 failed=1 skipped=0 ms=120\tfuncs=7 \n"}, true, 2, 1, 0, 0, 0},
        {"another word after it", {"PSX_SHARD_RESULT ok=2 failed=0 skipped=0 done\n"}, false, 0, 0, 0, 0, 0},
        {"carriage returns", {"PSX_SHARD_RESULT ok=4 fail", "ed=0 skipped=2\r\n\r\n"}, true, 4, 0, 2, 0, 0},
        {"last result wins", {"PSX_SHARD_RESULT ok=1 failed=1 skipped=1\nPSX_SHARD_RESULT ok=5 failed=0 skipped=0\n"},
         true, 5, 0, 0, 0, 0},
        {"paths split over chunks", {"PSX_SHARD_PUB", "LISHED /a/b.so\nPSX_SHARD_PUBLISHED /c", "/d.so\n"}, false, 0, 0,
         0, 0, 2},
        {"empty path and missing space", {"PSX_SHARD_PUBLISHED \nPSX_SHARD_PUBLISHED\nPSX_SHARD_PUBLISHED/x\n"}, false,
         0, 0, 0, 0, 0},
        {"over-long line dropped", {long_line + "\nPSX_SHARD_RESULT ok=1 failed=0 skipped=0\n"}, true, 1, 0, 0, 1, 0},
        {"1,023 characters kept", {max_line + "\n"}, false, 0, 0, 0, 1, 0},  // a path of 1,002 bytes is too long
        {"767-byte path kept", {"PSX_SHARD_PUBLISHED /" + std::string(766, 'q') + "\n"}, false, 0, 0, 0, 0, 1},
        {"768-byte path dropped", {"PSX_SHARD_PUBLISHED /" + std::string(767, 'q') + "\n"}, false, 0, 0, 0, 1, 0},
        {"over-long published line", {"PSX_SHARD_PUBLISHED /" + long_line + "\n"}, false, 0, 0, 0, 1, 0},
    };
    for (const Row& r : rows) {
        // Counters and queued paths build up from feed to feed, so each row starts from a reset.
        // No process runs here; the text goes straight into the parser.
        overlay_autocompile_reset_for_test();
        for (const std::string& c : r.chunks) overlay_autocompile_feed(c.data(), c.size());
        const OverlayCompileParse p = overlay_autocompile_parse_state();
        EXPECT_EQ(p.result_seen, r.seen) << r.what;
        EXPECT_EQ(p.ok, r.ok) << r.what;
        EXPECT_EQ(p.failed, r.failed) << r.what;
        EXPECT_EQ(p.skipped, r.skipped) << r.what;
        EXPECT_EQ(p.dropped_lines, r.dropped) << r.what;
        EXPECT_EQ(p.paths_queued, r.paths) << r.what;
    }
    overlay_autocompile_reset_for_test();
}

TEST(AutocompileOutput, TailKeepsTheLastBytesAndYieldsTheResultAtTheEnd) {
    overlay_autocompile_reset_for_test();
    // The noise has to be longer than kAutocompileTailBytes, so that the size check below proves
    // that old bytes were discarded and not just that everything fed was kept.
    const std::string noise(10000, 'n');
    overlay_autocompile_feed(noise.data(), noise.size());
    const std::string end = "\nPSX_SHARD_RESULT ok=7 failed=2 skipped=0 extra\nPSX_SHARD_RESULT ok=1 failed=0 skipped=3";
    overlay_autocompile_feed(end.data(), end.size());
    const OverlayCompileParse p = overlay_autocompile_parse_state();
    EXPECT_FALSE(p.result_seen);  // the first has a word after it, the second has no line end yet
    ASSERT_EQ(p.tail.size(), kAutocompileTailBytes);
    EXPECT_EQ(p.tail.substr(p.tail.size() - end.size()), end);
    uint32_t ok = 0, failed = 0, skipped = 0;
    // The scan of the tail accepts a result that ends with the text and has no newline, which the
    // line parser above didn't count. It passes over the first result because of its trailing
    // word, hence ok=1 and skipped=3.
    ASSERT_TRUE(overlay_autocompile_scan_result(p.tail, &ok, &failed, &skipped));
    EXPECT_EQ(ok, 1u);
    EXPECT_EQ(skipped, 3u);
    // A newline doesn't rescue a line with plain words after the counts, so ordinary output that
    // merely begins like a result isn't taken for one.
    EXPECT_FALSE(overlay_autocompile_scan_result("PSX_SHARD_RESULT ok=1 failed=0 skipped=0 then words\n", &ok, &failed,
                                                 &skipped));
    overlay_autocompile_reset_for_test();
}

// ---- the provider ----

TEST(AutocompileProvider, StopKillsTheWholeGroupAndTheChildRunsWithItsOwnEnvironment) {
    const fs::path dir = scratch("stop");
    const fs::path script = dir / kHostile / "step.sh";
    // The background sleep is the grandchild, and exec turns the shell into the second sleep while
    // keeping the pid written from $$. Each pid is written to a temporary name and then moved, so
    // the waiting test can't read half a number. The environment line is echoed before the child
    // file appears, so once that file exists the line has been written.
    write_script(script,
                 "sleep 1000 &\n"
                 "echo $! > \"$1/grandchild.tmp\" && mv \"$1/grandchild.tmp\" \"$1/grandchild\"\n"
                 "echo \"env $PSX_OVERLAY_CACHE_DIR|$PSX_OVERLAY_CAPTURES|$PSX_OVERLAY_LIVE_AUTOCOMPILE|"
                 "$PSX_OVERLAY_FLAVOR|$PWD\"\n"
                 "echo $$ > \"$1/child.tmp\" && mv \"$1/child.tmp\" \"$1/child\"\n"
                 "exec sleep 1000\n");
    Provider provider(overlay_quote_arg(script.string()) + " " + overlay_quote_arg(dir.string()), dir.string());
    overlay_autocompile_set_child_env("/the cache", "/the store.json");
    ASSERT_EQ(::getenv("PSX_OVERLAY_LIVE_AUTOCOMPILE"), nullptr);
    EXPECT_TRUE(has(status(), "\"state\":\"idle\"") && has(status(), "\"last_exit\":-1") &&
                has(status(), "\"retry_ms\":0"))
        << status();
    // The first start goes through the operations table and the second one through the plain
    // function. The refusal of the second shows that both act on the same running state.
    ASSERT_EQ(overlay_compile_ops()->start(), 1);
    EXPECT_EQ(overlay_autocompile_start(), 0) << "one run at a time";
    ASSERT_TRUE(wait_for_file(dir / "child"));
    ASSERT_TRUE(wait_for_file(dir / "grandchild"));
    const pid_t child = std::atoi(read_all(dir / "child").c_str());
    const pid_t grandchild = std::atoi(read_all(dir / "grandchild").c_str());
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    errno = 0;
    // The child is expected ten steps below this process's priority, capped at 19, the lowest
    // there is: 0 gives 10, and 12 gives 19. Measuring our own value first keeps the test valid
    // when the whole suite runs under nice.
    const int own_nice = ::getpriority(PRIO_PROCESS, 0);
    EXPECT_EQ(nice_of(child), std::min(19, own_nice + 10));
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), own_nice) << "the runtime keeps its own priority";
    EXPECT_EQ(::getenv("PSX_OVERLAY_LIVE_AUTOCOMPILE"), nullptr) << "nothing is set in the runtime's environment";
    EXPECT_TRUE(has(overlay_autocompile_parse_state().tail, "env /the cache|/the store.json|1|0|" + dir.string()))
        << overlay_autocompile_parse_state().tail;
    EXPECT_TRUE(has(status(), "\"state\":\"running\"")) << status();

    overlay_autocompile_stop();
    EXPECT_EQ(overlay_autocompile_busy(), 0);
    // The provider is idle as soon as stop returns, but the grandchild isn't our child and can't
    // be waited for, so both pids are polled until they are gone or the deadline passes.
    const uint64_t end = platform_ticks_ms() + kEventDeadlineMs;
    while (!(process_gone(child) && process_gone(grandchild)) && platform_ticks_ms() < end) platform_sleep_ms(10);
    EXPECT_TRUE(process_gone(child));
    EXPECT_TRUE(process_gone(grandchild)) << "the step's own children die with it";
    // If the expectation above failed, this keeps a sleep of 1000 seconds from outliving the test.
    if (!process_gone(grandchild)) ::kill(grandchild, SIGKILL);
}

TEST(AutocompileProvider, RunsAreJudgedByExitResultAndPublications) {
    CacheDir cache("provider_runs");
    const fs::path lib = cache.flavour("gcc") / "001E0000_00000001.so";
    make_library(lib, LibrarySpec{{Func{0x801E0000u}}});
    const fs::path outside = cache.root.parent_path() / "elsewhere" / "001E0000_00000002.so";
    make_library(outside, LibrarySpec{{Func{0x801E0010u}}});
    // Makes every folder from the library's own up to and including the cache root accessible to
    // the owner alone, before the cache is initialised. The library must lie below the root, as
    // the walk ends only on reaching the root's parent.
    for (fs::path p = lib.parent_path(); p != cache.root.parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0700);
    cache.init();
    const fs::path dir = scratch("runs");
    struct Case {
        const char* what;
        std::string body;
        bool good;
        uint32_t registered, fail_total;
        int exit;
    };
    const std::string published = "echo 'PSX_SHARD_PUBLISHED " + lib.string() + "'\n";
    // The order of the cases matters, because registered and fail_total are running totals: the
    // one library from the first case keeps registered at 1, and the two failed shards of the
    // third keep fail_total at 2 from there on. Of the cases that report ok=1, only the one that
    // really adds a library is good.
    const Case cases[] = {
        {"published and ok", published + "printf 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0\\r\\n'\n", true, 1, 0, 0},
        // Already loaded: the registration adds nothing, which counts as a
        // failed load.
        {"same path again", published + "echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'\n", false, 1, 0, 0},
        {"exit 0 but failed shards", "echo 'PSX_SHARD_RESULT ok=0 failed=2 skipped=0'\n", false, 1, 2, 0},
        {"no result line", "echo working\n", false, 1, 2, 0},
        {"result only in the tail", "printf 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'\n", false, 1, 2, 0},
        {"a path outside the cache", "echo 'PSX_SHARD_PUBLISHED " + outside.string() +
                                         "'\necho 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'\n",
         false, 1, 2, 0},
        {"non-zero exit", "echo 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'\nexit 3\n", false, 1, 2, 3},
    };
    // The command is a placeholder that each case replaces. One provider spans all cases, so its
    // counts carry over, and the seven runs are checked at the end.
    Provider provider("true");
    int n = 0;
    for (const Case& c : cases) {
        const fs::path script = dir / ("step" + std::to_string(n++) + ".sh");
        write_script(script, c.body);
        overlay_autocompile_set_command(overlay_quote_arg(script.string()), dir.string());
        g_fake_now += 400000;  // past any back-off
        // Taken before the run, so that each case checks only its own step of 0 or 1, whatever the
        // earlier cases added.
        const uint32_t fails = overlay_autocompile_counts().fails;
        ASSERT_EQ(overlay_autocompile_start(), 1) << c.what;
        ASSERT_TRUE(pump_until_idle()) << c.what;
        const OverlayCompileCounts counts = overlay_autocompile_counts();
        EXPECT_EQ(counts.fails, fails + (c.good ? 0u : 1u)) << c.what << " " << status();
        EXPECT_EQ(counts.last_exit, c.exit) << c.what;
        EXPECT_EQ(counts.registered, c.registered) << c.what;
        EXPECT_TRUE(has(status(), "\"shard_fail_total\":" + std::to_string(c.fail_total))) << c.what << status();
        EXPECT_TRUE(has(status(), "\"state\":\"idle\"")) << c.what;
    }
    // The library is registered, and the one outside the cache never was.
    EXPECT_GE(overlay_candidate_head(0x001E0000u), 0);
    EXPECT_LT(overlay_candidate_head(0x001E0010u), 0);
    EXPECT_EQ(overlay_autocompile_counts().runs, 7u);
    EXPECT_TRUE(has(status(), "\"publish_ready_highwater\":")) << status();
}

TEST(AutocompileProvider, FailuresBackOffAndWarnOnceAtTheThird) {
    const fs::path dir = scratch("backoff");
    write_script(dir / "fail.sh", "echo 'it broke'\nexit 5\n");
    Provider provider(overlay_quote_arg((dir / "fail.sh").string()));
    // The test's clock stands still while the script runs, so after each failure the full delay is
    // still left and can be compared exactly. With 1000 ms, a start is refused at 0 and at 999 and
    // accepted at 1000, by the next turn of the loop.
    const uint64_t delays[] = {1000, 2000, 4000};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(overlay_autocompile_start(), 1) << i;
        ASSERT_TRUE(pump_until_idle());
        EXPECT_TRUE(has(status(), "\"retry_ms\":" + std::to_string(delays[i]))) << status();
        EXPECT_EQ(overlay_autocompile_start(), 0) << "backing off";
        g_fake_now += delays[i] - 1;
        EXPECT_EQ(overlay_autocompile_start(), 0) << "still backing off";
        g_fake_now += 1;
        if (i < 2) {
            EXPECT_EQ(overlay_autocompile_degraded_reason(), nullptr);
        }
    }
    ASSERT_NE(overlay_autocompile_degraded_reason(), nullptr);
    EXPECT_TRUE(has(overlay_autocompile_degraded_reason(), "failed 3 consecutive runs (last exit 5)"))
        << overlay_autocompile_degraded_reason();
    EXPECT_TRUE(has(status(), "\"degraded\":1") && has(status(), "it broke\\n")) << status();
    // Later failures: 8, 16 ... 256 s, then 300 s from the tenth on.
    OverlayCompileState& s = overlay_compile_state();
    // Three failures have gone before, so the first entry belongs to the fourth: 1000 doubled
    // three times is 8000. The ninth gives 256000, and the tenth would give 512000 but is held at
    // 300000. The clock isn't moved here, so each delay must count from now and not be added to
    // the previous one.
    const uint64_t later[] = {8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000};
    for (uint64_t d : later) {
        overlay_autocompile_note_failure();
        EXPECT_EQ(s.retry_not_before, g_fake_now + d) << s.consecutive;
    }
    overlay_autocompile_note_success();
    EXPECT_EQ(s.consecutive, 0u);
    EXPECT_NE(overlay_autocompile_degraded_reason(), nullptr) << "the reason stays for the process";
}

TEST(AutocompileProvider, ConfigurationChecksDegradeWithoutBlocking) {
    const fs::path dir = scratch("checks");
    struct Case {
        std::string command;
        const char* reason;  // null: healthy
    };
    // The checks must undo the shell quoting, since the message shows the hostile name bare, and
    // must accept an option's value after a blank as well as after an equals sign. The word sh is
    // found on PATH as the interpreter but not as the value of --recompiler, which is a file path.
    const Case cases[] = {
        {"sh -c true --recompiler " + overlay_quote_arg(kHostile), "--recompiler \"it's a $HOME `true` dir\" does not exist"},
        {"no-such-interpreter-here x", "interpreter \"no-such-interpreter-here\" does not resolve on PATH"},
        {"'" + (dir / "missing python").string() + "' x", "does not resolve on PATH"},
        {"sh -c true --runtime-include=inc", "--runtime-include \"inc\" does not exist (resolved to \""},
        {"sh -c true --recompiler sh", "does not exist"},  // relative to the working directory
        {"sh -c true", nullptr},
    };
    for (const Case& c : cases) {
        // Setting the command in the constructor is enough to trigger the checks; no run is
        // started. A degraded reason outlasts later successes, so each case needs its own provider
        // with its reset, and the healthy command at the end shows that the reset clears the
        // reason.
        Provider provider(c.command, dir.string());
        const char* reason = overlay_autocompile_degraded_reason();
        if (!c.reason) {
            EXPECT_EQ(reason, nullptr) << c.command;
            continue;
        }
        ASSERT_NE(reason, nullptr) << c.command;
        EXPECT_TRUE(has(reason, c.reason)) << reason;
        // A complaint is only a warning: the command stays configured.
        EXPECT_EQ(overlay_autocompile_configured(), 1);
    }
}

// ---- the real compile step ----

namespace {

// Runs the kelvane cache-folder hash over a game.toml.
std::string python_config_hash(const fs::path& toml) {
    ProcessOptions o;
    // The arguments go to Python directly, without a shell, so the paths need no quoting. Those
    // after the program text become sys.argv[1], the folder to import from, and sys.argv[2], the
    // game.toml.
    o.argv = {KELVANE_PYTHON, "-c",
              "import sys; sys.path.insert(0, sys.argv[1]); import overlay_identity as o; "
              "print('%08x' % o.config_hash(o.read_game_toml(sys.argv[2])))",
              KELVANE_SOURCE_DIR "/kelvane", toml.string()};
    std::string out;
    const ProcessResult r = platform_process_run(o, [&](const std::string& l) { out += l; }, kEventDeadlineMs);
    EXPECT_TRUE(r.ok()) << out;
    return out;
}

// Lower case and padded to eight digits, so that it can be compared as text with Python's '%08x':
// 0x1A2B becomes "00001a2b".
std::string hex_lower(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

}  // namespace

TEST(AutocompileStep, CacheFolderHashMatchesTheRuntimes) {
    const fs::path dir = scratch("hash");
    const std::string demo = read_all(KELVANE_DEMO_TOML);
    struct Case {
        const char* what;
        std::string recompiler_add, cull_add, top;
    };
    // The second case lists addresses out of order and one of them twice, so the two
    // implementations must agree on how they treat order and duplicates, not only on which keys
    // enter the hash.
    const Case cases[] = {
        {"the demo", "", "", ""},
        {"patches, batching and cull sites",
         "hot_funcs = [\"0x80010100\", \"0x80010000\"]\nload_charge_batch = true\n"
         "mod_function_entry_funcs = [\"0x80012000\", \"0x80012000\"]\n"
         "[[recompiler.patch]]\nid = \"a\"\naddress = \"0x80010010\"\nexpected = \"0x24020001\"\n"
         "replacement = \"0x24020002\"\n",
         "guard_pixels = 8\nscreen_w_imms = [\"0x200\"]\nauto_backdrop = true\n"
         "slti_sites = [\"0x80010020\", \"0x80010010\"]\n"
         "[[widescreen.cull.keep]]\naddress = \"0x80010030\"\nexpected = \"0x28420010\"\nresult = 1\n",
         "[widescreen.backdrop]\nx_sites = [\"0x80011000\"]\n"},
    };
    for (const Case& c : cases) {
        std::string text = demo;
        if (!c.recompiler_add.empty()) {
            const size_t at = text.find("[recompiler]\n") + 13;
            // At the end of the section: its array tables follow its keys.
            const size_t next = text.find("\n[", at);
            text.insert(next + 1, c.recompiler_add);
        }
        if (!c.cull_add.empty()) {
            const size_t at = text.find("[widescreen.cull]\n") + 18;
            const size_t next = text.find("\n[", at);
            // Unlike the section above, this one may be the last in the file; the text is then
            // appended. Otherwise it goes in after the newline, directly before the next section's
            // bracket.
            text.insert(next == std::string::npos ? text.size() : next + 1, c.cull_add);
        }
        text += "\n" + c.top;
        const fs::path toml = dir / "game.toml";
        write_text(toml, text);
        link_demo_files(dir, KELVANE_DEMO_TOML);
        GameConfig cfg;
        ASSERT_NO_THROW(cfg = cfg_load_game_config(toml)) << c.what << "\n" << text;
        EXPECT_EQ(python_config_hash(toml), hex_lower(cfg_overlay_config_hash(cfg))) << c.what << "\n" << text;
    }
}

TEST(AutocompileStep, CompilesACaptureOfTheDemoOverlayIntoARegisteredLibrary) {
    // The step must come before the provider, whose command is made of paths the step creates. It
    // is also destroyed after it, so the provider is reset while the cache and toolchain still
    // exist.
    const CompileStep step("step");
    const fs::path& cache = step.cache.root;
    const fs::path& store = step.store;
    const std::string& folder = step.folder;
    Provider provider(step.command(), step.root.string());
    EXPECT_EQ(overlay_autocompile_degraded_reason(), nullptr);
    overlay_autocompile_set_child_env(cache.string(), store.string());
    ASSERT_EQ(overlay_autocompile_start(), 1);
    ASSERT_TRUE(pump_until_idle()) << status();
    ASSERT_EQ(overlay_autocompile_counts().fails, 0u) << status();
    EXPECT_TRUE(has(status(), "\"shard_ok\":1,\"shard_fail\":0,\"shard_skipped\":0")) << status();
    EXPECT_EQ(overlay_autocompile_counts().registered, 1u);
    const int head = overlay_candidate_head(0x001E0000u);
    ASSERT_GE(head, 0);
    EXPECT_EQ(overlay_candidate_at(head)->state, 0) << "the manifest's CRC matches the bytes in RAM";
    // Published into this runtime's own folder, which the rescan indexed.
    ASSERT_EQ(overlay_cache_entry_count(), 1);
    // Searching backwards from position 0 can only match at the very start, so this tests that the
    // path begins with the runtime's own flavour folder and the overlay's address.
    EXPECT_EQ(overlay_cache_entry_at(0)->path.rfind(folder + "/001E0000_", 0), 0u)
        << overlay_cache_entry_at(0)->path << " vs " << folder;

    // A second run finds the library in place.
    g_fake_now += 1000;
    ASSERT_EQ(overlay_autocompile_start(), 1);
    ASSERT_TRUE(pump_until_idle());
    // With ok=0 and one skipped shard, a run that publishes nothing is no failure, unlike one that
    // claims ok=1 without adding a library.
    EXPECT_TRUE(has(status(), "\"shard_ok\":0,\"shard_fail\":0,\"shard_skipped\":1")) << status();
    EXPECT_EQ(overlay_autocompile_counts().fails, 0u);

    // What the runtime would refuse is built again and published in its
    // place, once; the next run skips it again. (The damage replaces the
    // file: this process has the library loaded.)
    const fs::path lib = overlay_cache_entry_at(0)->path;
    const fs::path ranges = lib.parent_path() / (lib.stem().string() + ".ranges");
    // Each kind of damage is made from these saved bytes, not from the file as it stands, so the
    // cases don't build on each other.
    const std::string good = read_all(lib), good_ranges = read_all(ranges);
    // Writing to a second file and renaming it leaves the old file's contents alone for as long as
    // they are mapped; overwriting in place would change code this process has loaded. Mode 0600
    // makes sure the step objects to the damaged bytes and not to the permissions.
    auto replace = [](const fs::path& p, const std::string& bytes) {
        const fs::path tmp = p.string() + ".new";
        write_text(tmp, bytes);
        ::chmod(tmp.c_str(), 0600);
        fs::rename(tmp, p);
    };
    const struct {
        const char* name;
        std::function<void()> spoil;
        const char* reason;  // in the step's line about it
    } damaged[] = {
        {"header overwritten", [&] { replace(lib, std::string(64, '\0') + good.substr(64)); },
         ": not an ELF shared object of this machine"},
        {"truncated", [&] { replace(lib, good.substr(0, good.size() / 2)); }, ": truncated section headers"},
        {"group-writable", [&] { ::chmod(lib.c_str(), 0620); }, ": writable by group or others"},
        {"a symbolic link",
         [&] {
             // The link's target holds the good bytes, so being a link is the only thing wrong.
             // The target name is relative and resolves in the library's own folder.
             replace(lib.parent_path() / "elsewhere.bin", good);
             fs::remove(lib);
             fs::create_symlink("elsewhere.bin", lib);
         },
         ": a symbolic link"},
        {"an export missing",
         [&] {
             // The renamed symbol keeps its length, "func_X01E0000", so all offsets in the file
             // stay valid and only the lookup fails. A failed ASSERT in here leaves just this
             // function; the test itself goes on to the run.
             std::string other = good;
             const size_t at = other.find("func_801E0000");
             ASSERT_NE(at, std::string::npos);
             other[at + 5] = 'X';  // the name in the dynamic string table
             replace(lib, other);
         },
         ": does not export func_801E0000"},
        {"another machine's",
         [&] {
             std::string other = good;
             other[18] = 0x28;  // e_machine: 32-bit ARM
             other[19] = 0;
             replace(lib, other);
         },
         ": not an ELF shared object of this machine"},
        {"a pair id its manifest lacks",
         [&] {
             const fs::path built = lib.parent_path() / "paired.so";
             ASSERT_TRUE(compile_library(R"(#include "psx_overlay_abi.h"
extern "C" {
uint32_t overlay_abi(void) { return 21u; }
void overlay_init(const OverlayHostApi*) {}
void overlay_flush_cycles(void) {}
uint64_t overlay_pair_id(void) { return 1; }
void func_801E0000(CpuContext* c) { c->pc = c->gpr[31]; }
}
)", built));
             // The library is built under another name and then moved into place, and that extra
             // file is deleted so the cache folder holds no second library. It has the function
             // and the other entry points, which leaves the pair id as the only mismatch.
             replace(lib, read_all(built));
             fs::remove(built);
         },
         ": has a pair id that its manifest lacks"},
        {"manifest damaged", [&] { replace(ranges, "F zz\n"); }, ".ranges: not a valid range manifest"},
        {"manifest naming a function twice",
         [&] {
             // The one function's entry and range lines once more.
             const size_t f = good_ranges.find("F ");
             ASSERT_NE(f, std::string::npos) << good_ranges;
             replace(ranges, good_ranges + good_ranges.substr(f));
         },
         ".ranges: not a valid range manifest"},
        {"manifest missing", [&] { fs::remove(ranges); }, ".ranges: does not exist"},
    };
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.name);
        d.spoil();
        // The first run must find the damage and build again; the second must accept the result
        // and skip it. A check that also refused fresh libraries would rebuild on every run and
        // fail the second pass.
        for (const bool again : {true, false}) {
            // Past any back-off: this process cannot register the library
            // again (it has it loaded), which counts as a failed run.
            g_fake_now += 300001;
            ASSERT_EQ(overlay_autocompile_start(), 1);
            ASSERT_TRUE(pump_until_idle());
            EXPECT_TRUE(has(status(), again ? "\"shard_ok\":1,\"shard_fail\":0,\"shard_skipped\":0"
                                            : "\"shard_ok\":0,\"shard_fail\":0,\"shard_skipped\":1"))
                << status();
            if (again) {
                const std::string tail = overlay_autocompile_parse_state().tail;
                EXPECT_TRUE(has(tail, "building " + lib.stem().string() + " again: ")) << tail;
                EXPECT_TRUE(has(tail, d.reason)) << tail;
                EXPECT_TRUE(has(tail, "PSX_SHARD_PUBLISHED " + lib.string())) << tail;
            }
        }
        // In place as a new one is published: a private regular file that
        // loads, with its manifest.
        struct stat st {};
        // Asks about the path itself without following a link; a plain stat would look through a
        // leftover symbolic link and report a regular file.
        ASSERT_EQ(::lstat(lib.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The manifest must come back byte for byte, also in the cases that damaged only the
        // library. The library itself is judged by loading it and looking up its function.
        EXPECT_EQ(read_all(ranges), good_ranges);
        OverlayModule m;
        std::string why;
        EXPECT_TRUE(overlay_module_open(cache.string(), lib.string(), &m, &why, nullptr)) << why;
        EXPECT_NE(overlay_module_symbol(m, "func_801E0000"), nullptr);
        overlay_module_close(&m);
    }
    fs::remove(lib.parent_path() / "elsewhere.bin");
}

// ---- the set-up worker's compile steps ----

TEST(AutocompileSetup, CommandChoiceMessagesAndSwitches) {
    // Cases with an empty backend expect gcc, which automatic choice gives only if a gcc is found,
    // so without one the table below can't hold.
    ASSERT_EQ(overlay_gcc_on_path(), 1) << "the machine's gcc is on PATH";
    const fs::path with = scratch("setup_with");
    write_script(with / "overlay_toolchain" / "python" / "python", "exit 0\n");
    const fs::path without = scratch("setup_without");
    struct Case {
        const char* what;
        bool toolchain;
        std::string backend, cmd, cmd_tcc;
        const char* env_cmd;  // null: unset
        const char* env_off;
        std::string want_command;  // "" none; "default:gcc" / "default:tcc"
        std::vector<std::string> messages;
        std::vector<std::string> absent;
    };
    // An empty configured command counts as not set. The gcc command isn't borrowed for tcc, the
    // environment's command replaces both the configured and the bundled one, and the off switch
    // wins over any command unless its value is "0". With nothing to compile with, the set-up must
    // stay silent.
    const Case cases[] = {
        {"nothing to compile with", false, "gcc", "", "", nullptr, nullptr, "", {}, {"tier", "autocompile"}},
        {"bundled toolchain", true, "", "", "", nullptr, nullptr, "default:gcc",
         {"gcc tier using bundled toolchain (", "overlay autocompile enabled (gcc); cache="}, {}},
        {"configured command", false, "", "my-step --x", "", nullptr, nullptr, "my-step --x",
         {"overlay autocompile enabled (gcc)"}, {"bundled"}},
        {"tcc ignores the gcc command", false, "tcc", "my-step", "", nullptr, nullptr, "",
         {"tcc tier active but no bundled toolchain at "}, {"enabled"}},
        {"tcc with its own command", false, "tcc", "my-step", "my-tcc-step", nullptr, nullptr, "my-tcc-step",
         {"overlay autocompile enabled (tcc)"}, {}},
        {"tcc with the bundled toolchain", true, "tcc", "", "", nullptr, nullptr, "default:tcc",
         {"tcc tier using bundled toolchain ("}, {}},
        {"environment command, switched off", true, "", "", "", "env-step", "1", "",
         {"overridden by environment", "autocompile disabled by environment"}, {"enabled"}},
        {"switch set to 0 keeps it on", false, "", "my-step", "", "env-step", "0", "env-step",
         {"overridden by environment", "overlay autocompile enabled"}, {"disabled"}},
    };
    for (const Case& c : cases) {
        overlay_autocompile_reset_for_test();
        const fs::path exe = c.toolchain ? with : without;
        OverlaySetupParams p;
        p.project_root = exe.string();
        p.backend = c.backend;
        p.has_autocompile_cmd = !c.cmd.empty();
        p.autocompile_cmd = c.cmd;
        p.has_autocompile_cmd_tcc = !c.cmd_tcc.empty();
        p.autocompile_cmd_tcc = c.cmd_tcc;
        if (c.env_cmd) ::setenv("PSX_OVERLAY_AUTOCOMPILE_CMD", c.env_cmd, 1);
        if (c.env_off) ::setenv("PSX_OVERLAY_AUTOCOMPILE_OFF", c.env_off, 1);
        // Output is captured around this one call, so the messages looked for, and those that must
        // be absent, come from the set-up alone.
        testing::internal::CaptureStdout();
        overlay_setup_compile(p, exe.string(), exe.string() + "/cache", exe.string() + "/caps.json");
        const std::string out = testing::internal::GetCapturedStdout();
        ::unsetenv("PSX_OVERLAY_AUTOCOMPILE_CMD");
        ::unsetenv("PSX_OVERLAY_AUTOCOMPILE_OFF");
        std::string want = c.want_command;
        OverlayCommandParts parts{(exe / "overlay_toolchain").string(), exe.string() + "/caps.json",
                                  exe.string() + "/cache", "", true};
        // The table can't spell out a default command, as it depends on the scratch folder's path,
        // so these markers are expanded here from the same folder, capture file and cache that
        // were passed to the set-up. The empty game.toml entry matches parameters that name none.
        if (want == "default:gcc") want = overlay_default_compile_command(parts, "gcc");
        if (want == "default:tcc") want = overlay_default_compile_command(parts, "tcc");
        EXPECT_EQ(overlay_compile_state().command, want) << c.what << "\n" << out;
        EXPECT_EQ(overlay_autocompile_configured(), want.empty() ? 0 : 1) << c.what;
        for (const std::string& m : c.messages) EXPECT_TRUE(has(out, m)) << c.what << ": " << m << "\n" << out;
        for (const std::string& m : c.absent) EXPECT_FALSE(has(out, m)) << c.what << ": " << m << "\n" << out;
        // The working directory is only compared when a command was installed.
        if (!want.empty()) {
            EXPECT_EQ(overlay_compile_state().cwd, exe.string()) << c.what;
        }
    }
    overlay_autocompile_reset_for_test();
}
