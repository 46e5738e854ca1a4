// Cost of loading the translation tables at start-up: a table the size of
// the largest a load takes, and one near 30 MiB (384,981 entries), which a
// load leaves out instead of parsing for tens of seconds.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "xlate/xlate.h"

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = fs::temp_directory_path() / ("bench-xlate-tables-" + std::to_string(getpid()));
struct RemoveRoot {
    ~RemoveRoot() {
        std::error_code ec;
        fs::remove_all(kRoot, ec);
    }
} remove_root;

// A tables folder holding one file of `entries` entries of 81 bytes each.
fs::path make_tables(const std::string& name, int entries) {
    const fs::path dir = kRoot / name;
    fs::create_directories(dir / "translations");
    std::ofstream out(dir / "translations" / "table.toml", std::ios::binary);
    char row[128];
    for (int i = 0; i < entries; ++i) {
        std::snprintf(row, sizeof row, "[[entry]]\nsrc_hex = \"8140%08X\"\nen = \"translated line %08d of the tables\"\n",
                      i, i);
        out << row;
    }
    return dir;
}

void load(benchmark::State& state, const fs::path& dir) {
    XlateState& s = xlate_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.language = "en";
    s.directory = (dir / "translations").string();
    std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
    (void)quiet;
    for (auto _ : state) {
        xlate_load_tables();
        benchmark::DoNotOptimize(s.table.size());
    }
    state.counters["entries"] = static_cast<double>(s.table.size());
    state.counters["bytes"] = static_cast<double>(fs::file_size(dir / "translations" / "table.toml"));
}

// About 512 KiB: the most one load reads.
void BM_LoadTablesAtTheBudget(benchmark::State& state) {
    static const fs::path dir = make_tables("budget", 6400);
    load(state, dir);
}
BENCHMARK(BM_LoadTablesAtTheBudget)->Unit(benchmark::kMillisecond);

// 30 MiB: left out by its size.
void BM_LoadTablesNearTheOldCap(benchmark::State& state) {
    static const fs::path dir = make_tables("near_cap", 384981);
    load(state, dir);
}
BENCHMARK(BM_LoadTablesNearTheOldCap)->Unit(benchmark::kMillisecond);

}  // namespace
