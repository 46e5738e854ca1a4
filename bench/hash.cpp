// Throughput of the two hashes over 2 MiB, the size of guest RAM.
#include "host/services/hash.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Bits 24 to 31 of the product become the byte, so i = 1 gives 0x9E and i = 2 gives 0x3C; the
// contents are the same on every run.
std::vector<uint8_t> make_buffer() {
    std::vector<uint8_t> v(2u << 20);
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 2654435761u >> 24);
    return v;
}

void BM_Crc32(benchmark::State& state) {
    auto buf = make_buffer();
    for (auto _ : state) benchmark::DoNotOptimize(hash_crc32(buf.data(), buf.size()));
    // Iterations times 2 MiB, which makes the library report bytes per second.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
BENCHMARK(BM_Crc32);

void BM_Sha256(benchmark::State& state) {
    auto buf = make_buffer();
    uint8_t digest[32];
    for (auto _ : state) {
        hash_sha256(buf.data(), buf.size(), digest);
        // The digest is otherwise unread, so this keeps the compiler from dropping the work.
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
BENCHMARK(BM_Sha256);

}  // namespace
