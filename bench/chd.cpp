// Sequential read of a whole disc through the disc image code: the raw .bin
// against the same disc as a CHD, in each run both, with the ratio of their
// speeds (CHD / raw; the goal is at least 0.8). The disc (about 9 MiB: data
// sectors of mixed compressibility with intact parity, then CD audio) and
// its CHDs are made by the benchmark with chdman.
#include "devices/chd.h"
#include "devices/chd_internal.h"
#include "devices/disc_image.h"
#include "platform/process.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// 4,000 sectors of 2,352 bytes make 9,408,000 bytes. The cue sheet states the data/audio boundary
// as a time, so changing this count means changing that time too.
constexpr uint32_t kDataSectors = 3000;
constexpr uint32_t kAudioSectors = 1000;
constexpr uint32_t kSector = 2352;

// Packs two decimal digits into one byte, for v up to 99: 42 gives 4 * 16 + 2 = 0x42.
uint8_t bcd(uint32_t v) { return uint8_t((v / 10) * 16 + v % 10); }

std::vector<uint8_t> make_bin() {
    std::vector<uint8_t> bin(size_t(kDataSectors + kAudioSectors) * kSector, 0);
    // A fixed nonzero seed gives the same disc on every run; a xorshift generator started at zero
    // would stay at zero. The state carries on from one sector to the next, so the packed sectors
    // differ.
    uint32_t rng = 0x12345678;
    for (uint32_t n = 0; n < kDataSectors; ++n) {
        uint8_t* s = bin.data() + size_t(n) * kSector;
        // The sync pattern is 00, ten FF, 00; its last byte is already zero from the vector's
        // fill.
        s[0] = 0;
        std::memset(s + 1, 0xFF, 10);
        // Header addresses count from two seconds (150 sectors) before LBA 0, so sector 0 is
        // stamped 00:02:00 and sector 2999 (a = 3149) 00:41:74.
        const uint32_t a = n + 150;
        s[12] = bcd(a / 4500);
        s[13] = bcd((a / 75) % 60);
        s[14] = bcd(a % 75);
        s[15] = 2;
        // The subheader is stored twice, so both copies of the submode byte get the data bit. The
        // form bit stays clear, which means Form 1 with 2,048 user bytes from offset 24.
        s[18] = s[22] = 0x08;
        uint8_t* user = s + 24;
        switch (n % 3) {
            case 0:  // packed assets: close to incompressible
                for (uint32_t i = 0; i < 2048; ++i) {
                    rng ^= rng << 13;
                    rng ^= rng >> 17;
                    rng ^= rng << 5;
                    user[i] = uint8_t(rng);
                }
                break;
            case 1:  // tables and text
                // The 19-character text repeats, shifted up by one character code in each 256-byte
                // block, so matches are long but the sector is not one plain repeat.
                for (uint32_t i = 0; i < 2048; ++i) user[i] = uint8_t("KELVANE DEMO TABLE "[i % 19] + (i / 256));
                break;
            default:  // mostly empty
                for (uint32_t i = 0; i < 2048; i += 64) user[i] = uint8_t(n + i);
                break;
        }
        // Comes last because the parity is computed from the bytes written above.
        chd_ecc_generate(s);
    }
    for (uint32_t n = 0; n < kAudioSectors; ++n) {
        uint8_t* s = bin.data() + size_t(kDataSectors + n) * kSector;
        for (uint32_t i = 0; i < kSector / 4; ++i) {
            // Time runs on across sectors (588 stereo frames each), so the tones have no jump at a
            // sector boundary.
            const double t = double(n * (kSector / 4) + i) / 44100.0;
            const int16_t l = int16_t(8000 * std::sin(2 * M_PI * 440 * t));
            const int16_t r = int16_t(6000 * std::sin(2 * M_PI * 660 * t));
            std::memcpy(s + i * 4, &l, 2);
            std::memcpy(s + i * 4 + 2, &r, 2);
        }
    }
    return bin;
}

// Owns a temporary folder with the raw disc, its cue sheet and three CHDs of it. The process id in
// the folder's name keeps parallel runs apart.
struct Discs {
    fs::path dir, bin, chd_none, chd_cdzl, chd_default;
    Discs() {
        dir = fs::temp_directory_path() / ("kelvane_bench_chd_" + std::to_string(getpid()));
        fs::create_directories(dir);
        bin = dir / "disc.bin";
        const auto bytes = make_bin();
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before chdman reads it.
        std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   std::streamsize(bytes.size()));
        // 00:40:00 is 40 * 75 = sector 3000, which must equal kDataSectors.
        std::ofstream(dir / "disc.cue") << "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                        << "  TRACK 02 AUDIO\n    INDEX 01 00:40:00\n";
        chd_none = convert("none.chd", {"-c", "none"});
        chd_cdzl = convert("cdzl.chd", {"-c", "cdzl"});
        chd_default = convert("default.chd", {});
    }
    ~Discs() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // An empty `extra` leaves the choice of codecs to chdman. The path is returned even after a
    // failure, which is only printed here.
    fs::path convert(const std::string& name, std::vector<std::string> extra) {
        ProcessOptions o;
        o.argv = {KELVANE_CHDMAN, "createcd", "-i", (dir / "disc.cue").string(), "-o", (dir / name).string(), "-f"};
        o.argv.insert(o.argv.end(), extra.begin(), extra.end());
        o.output = ProcessOptions::Output::Null;
        if (!platform_process_run(o, {}).ok()) std::fprintf(stderr, "bench_chd: chdman failed for %s\n", name.c_str());
        return dir / name;
    }
};

// Built on the first call and shared by the three benchmarks, then removed at program exit.
const Discs& discs() {
    static Discs d;
    return d;
}

// Seconds to open `path` and read every raw sector in LBA order; 0 on a
// failed read.
double read_whole(const fs::path& path, uint64_t* checksum) {
    // The clock covers opening and closing the image as well as the reads.
    const auto t0 = std::chrono::steady_clock::now();
    DiscImage img;
    disc_image_init(&img);
    if (!disc_open(&img, path.string())) return 0;
    uint8_t sector[kSector];
    uint64_t sum = 0;
    const uint32_t total = disc_total_sectors(&img);
    for (uint32_t lba = 0; lba < total; ++lba) {
        if (!disc_read_raw_sector(&img, lba, sector)) {
            disc_image_destroy(&img);
            return 0;
        }
        // One byte per sector, at an offset that moves with the LBA, lets the two images be
        // compared at little cost to the timing.
        sum += sector[lba % kSector];
    }
    disc_image_destroy(&img);
    *checksum = sum;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A pointer to member names the CHD without needing a Discs object, so registering the benchmarks
// at start-up does not run chdman.
void BM_ChdAgainstRawBin(benchmark::State& state, const fs::path Discs::*chd) {
    chd_install_disc_reader();
    const Discs& d = discs();
    double raw_s = 0, chd_s = 0;
    for (auto _ : state) {
        uint64_t a = 0, b = 0;
        // Raw and CHD reads alternate within each iteration, so a slow spell of the machine tends
        // to touch both sums.
        const double r = read_whole(d.bin, &a);
        const double c = read_whole(d.*chd, &b);
        if (r == 0 || c == 0 || a != b) {
            state.SkipWithError("a disc did not read back the same");
            return;
        }
        raw_s += r;
        chd_s += c;
    }
    const double bytes = double(kDataSectors + kAudioSectors) * kSector * double(state.iterations());
    state.counters["raw_MB/s"] = bytes / raw_s / 1e6;
    state.counters["chd_MB/s"] = bytes / chd_s / 1e6;
    // Both sides read the same bytes, so the speed ratio is the inverse ratio of times: 0.5 s raw
    // against 0.625 s CHD gives 0.8.
    state.counters["ratio"] = raw_s / chd_s;
}
BENCHMARK_CAPTURE(BM_ChdAgainstRawBin, uncompressed, &Discs::chd_none)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_ChdAgainstRawBin, cdzl, &Discs::chd_cdzl)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_ChdAgainstRawBin, cdlz_cdzl_cdfl, &Discs::chd_default)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
