// The package inflater (codes decoded bit by bit, no lookup tables) against
// zlib's table-driven inflate, over 1 MiB of text-like and of random data.
#include "mods/mod_zip.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace {

// The fixed seed makes both benchmarks build identical data for the same argument, so their rates
// compare directly.
std::vector<uint8_t> make_data(bool text) {
    std::mt19937 rng(1);
    std::vector<uint8_t> d(1u << 20);
    static const char kWords[][8] = {"mod ", "patch ", "disc ", "sector ", "\n", "guard ", "0x1F "};
    // There is no increment here: each branch advances i itself, by one random byte or by a whole
    // word.
    for (size_t i = 0; i < d.size();) {
        if (!text) {
            d[i++] = uint8_t(rng());
            continue;
        }
        // The size check cuts the last word short when it would run past 1 MiB.
        for (const char* w = kWords[rng() % 7]; *w && i < d.size(); ++w) d[i++] = uint8_t(*w);
    }
    return d;
}

std::vector<uint8_t> deflate_raw(const std::vector<uint8_t>& data) {
    z_stream z{};
    // Negative window bits select raw deflate, with a 32 KiB window and no zlib header or
    // checksum; the inflate side must use -15 too.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // With room for the worst case, the single Z_FINISH call below can complete the stream.
    std::vector<uint8_t> out(deflateBound(&z, data.size()));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = uInt(data.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

void BM_ModInflate(benchmark::State& state) {
    const std::vector<uint8_t> data = make_data(state.range(0) != 0);
    const std::vector<uint8_t> packed = deflate_raw(data);
    std::vector<uint8_t> out;
    for (auto _ : state) {
        if (!zip_inflate_raw(packed.data(), packed.size(), data.size(), &out)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    // The rate counts unpacked bytes, not packed ones, so text and random runs share one scale.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
// Argument 1 is text, 0 random bytes; those hardly compress, so deflate mostly stores them and few
// codes are decoded.
BENCHMARK(BM_ModInflate)->Arg(1)->Arg(0);

void BM_ZlibInflate(benchmark::State& state) {
    const std::vector<uint8_t> data = make_data(state.range(0) != 0);
    const std::vector<uint8_t> packed = deflate_raw(data);
    std::vector<uint8_t> out(data.size());
    for (auto _ : state) {
        // A stream ends after one pass, so each iteration sets up and frees its own, and that cost
        // is timed.
        z_stream z{};
        inflateInit2(&z, -15);
        z.next_in = const_cast<Bytef*>(packed.data());
        z.avail_in = uInt(packed.size());
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        // Z_STREAM_END comes back only once the whole stream has been decoded into the exactly
        // sized output.
        if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("decode failed");
        inflateEnd(&z);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_ZlibInflate)->Arg(1)->Arg(0);

}  // namespace
