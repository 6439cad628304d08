// The CRC-32 every unpacked byte goes through, against zlib's crc32() and libdeflate's on the same
// buffer: run with --benchmark_filter=. and compare the rates.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "base/crc32.hpp"

namespace {

std::vector<unsigned char> buffer(std::size_t size) {
    std::vector<unsigned char> data(size);
    std::mt19937 generator(1);
    for (unsigned char& byte : data) {
        byte = static_cast<unsigned char>(generator());
    }
    return data;
}

void BM_Zlib(benchmark::State& state) {
    const auto data = buffer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32(0, data.data(), static_cast<uInt>(data.size())));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Ours(benchmark::State& state) {
    const auto data = buffer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(vornale::crc32_update(0, data.data(), data.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.SetLabel(vornale::crc32_is_folded() ? "folded" : "by table");
}

void BM_Libdeflate(benchmark::State& state) {
    const auto data = buffer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(libdeflate_crc32(0, data.data(), data.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// An unpacker's output piece, and a whole small file.
BENCHMARK(BM_Zlib)->Arg(256 * 1024)->Arg(4096);
BENCHMARK(BM_Ours)->Arg(256 * 1024)->Arg(4096);
BENCHMARK(BM_Libdeflate)->Arg(256 * 1024)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
