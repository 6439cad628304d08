// A ZIP entry of a few MiB that has fully arrived, inflated whole: zlib's streaming inflate (what
// the unpacker uses) against libdeflate's one-shot decompressor, on the same raw deflate data.
// The content is a mix that compresses as a program's files do (text and machine code alike).
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

// The fixed seed gives the same bytes on every run, so both benchmarks decode identical data.
// About one draw in four adds a random byte, the others a whole word.
std::vector<unsigned char> content(std::size_t size) {
    std::vector<unsigned char> data;
    data.reserve(size);
    std::mt19937 generator(7);
    const char* words[] = {"install ", "folder ", "version ", "package ", "window ", "0x7f45 ", "\n", "mov eax, "};
    while (data.size() < size) {
        if (generator() % 4 == 0) {
            data.push_back(static_cast<unsigned char>(generator()));
        } else {
            // The size check inside the loop cuts the last word short, so the result is exactly
            // size bytes long.
            for (const char* at = words[generator() % 8]; *at != '\0' && data.size() < size; ++at) {
                data.push_back(static_cast<unsigned char>(*at));
            }
        }
    }
    return data;
}

// Window bits of -15 give raw deflate with no zlib header or trailer; the decoder must be set up
// with the same negative value.
std::vector<unsigned char> raw_deflate(const std::vector<unsigned char>& in) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // The bound is taken after deflateInit2 because it depends on the stream's settings; with that
    // much room a single Z_FINISH call can complete.
    std::vector<unsigned char> out(deflateBound(&z, in.size()));
    z.next_in = const_cast<unsigned char*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// plain must stay declared before packed: members are initialised in declaration order, and packed
// is compressed from plain.
struct Entry {
    std::vector<unsigned char> plain;
    std::vector<unsigned char> packed;
    explicit Entry(std::size_t size) : plain(content(size)), packed(raw_deflate(plain)) {}
};

// As the unpacker inflates: into a window of 256 KiB at a time.
void BM_ZlibStream(benchmark::State& state) {
    const Entry entry(static_cast<std::size_t>(state.range(0)));
    std::vector<unsigned char> piece(256 * 1024);
    for (auto _ : state) {
        // Setting up and ending the stream fall inside the timed loop, while the libdeflate
        // benchmark reuses one decompressor.
        z_stream z{};
        inflateInit2(&z, -15);
        z.next_in = const_cast<unsigned char*>(entry.packed.data());
        z.avail_in = static_cast<uInt>(entry.packed.size());
        int result = Z_OK;
        // Each pass overwrites the same window: 4 MiB needs at least 16 passes, 64 KiB fits in
        // one. An error code also ends the loop.
        while (result == Z_OK) {
            z.next_out = piece.data();
            z.avail_out = static_cast<uInt>(piece.size());
            result = inflate(&z, Z_NO_FLUSH);
            benchmark::DoNotOptimize(piece.data());
        }
        // total_out adds up over all passes. SkipWithError does not leave the loop body, so
        // inflateEnd still runs.
        if (result != Z_STREAM_END || z.total_out != entry.plain.size()) {
            state.SkipWithError("zlib");
        }
        inflateEnd(&z);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_LibdeflateWhole(benchmark::State& state) {
    const Entry entry(static_cast<std::size_t>(state.range(0)));
    std::vector<unsigned char> out(entry.plain.size());
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        std::size_t got = 0;
        // Because got is passed, a shorter output still counts as success, hence the separate
        // length check.
        if (libdeflate_deflate_decompress(d, entry.packed.data(), entry.packed.size(), out.data(), out.size(), &got) !=
                LIBDEFLATE_SUCCESS ||
            got != entry.plain.size()) {
            state.SkipWithError("libdeflate");
        }
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_decompressor(d);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_ZlibStream)->Arg(64 * 1024)->Arg(1024 * 1024)->Arg(4 * 1024 * 1024);
BENCHMARK(BM_LibdeflateWhole)->Arg(64 * 1024)->Arg(1024 * 1024)->Arg(4 * 1024 * 1024);

}  // namespace

BENCHMARK_MAIN();
