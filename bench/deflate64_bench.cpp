// Deflate64 decoding speed against 7-Zip's own decoder, on the same archive in one run:
//   read_zip_directory + extract_deflate64_entry of every entry (CRC-32 checked, output dropped)
//   vs  7zz t (decodes every entry and checks its CRC-32, writes nothing)
// The archive (about 200 MB in 20 Deflate64 entries: text, incompressible data, machine code,
// float tables) is generated once into VORNALE_BENCH_DATA, else <build>/deflate64-bench-data.
// Besides wall time, each side's CPU time is counted (the machine may be shared).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/zip_directory.hpp"
#include "platform/spawn.hpp"

namespace {

namespace fs = std::filesystem;

// An empty VORNALE_BENCH_DATA counts as unset; taken literally, it would turn archive() into a
// bare file name in the current directory.
fs::path data_dir() {
    if (const char* dir = std::getenv("VORNALE_BENCH_DATA"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    return fs::path(VORNALE_BINARY_DIR) / "deflate64-bench-data";
}

fs::path archive() {
    return data_dir() / "deflate64.zip";
}

// Gives the exit code, or -1 when the program could not be started or waited for or was ended by a
// signal, so one comparison with 0 catches each of these.
int run(const std::string& program, const std::vector<std::string>& arguments) {
    const auto pid = vornale::spawn_program(program, arguments, {.search_path = true});
    if (!pid) {
        return -1;
    }
    const int status = vornale::wait_for_child(*pid);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Adds user and system time: 1 s + 250,000 us of user time and 0 s + 500,000 us of system time
// give 1.75. RUSAGE_CHILDREN covers only children that have been waited for.
double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_Deflate64_inflate64(benchmark::State& state) {
    const int fd = open(archive().c_str(), O_RDONLY | O_CLOEXEC);
    std::uint64_t bytes = 0;
    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    for (auto _ : state) {
        // Read again in each iteration, because 7zz has to read the directory on each of its runs
        // too.
        const auto directory = vornale::read_zip_directory(fd);
        if (!directory) {
            state.SkipWithError(directory.error().c_str());
            break;
        }
        for (const vornale::ZipDirectoryEntry& entry : *directory) {
            const vornale::Status s = vornale::extract_deflate64_entry(
                fd, entry, [&](std::span<const unsigned char> piece) -> vornale::Status {
                    // The sum runs on over the iterations, since SetBytesProcessed below takes the
                    // total of the whole run, not of one pass.
                    bytes += piece.size();
                    return {};
                });
            if (!s) {
                state.SkipWithError(s.error().c_str());
                break;
            }
        }
    }
    // kAvgIterations divides by the iteration count: 1.5 s of CPU time over 3 iterations is shown
    // as 500 ms.
    state.counters["cpu_ms"] =
        benchmark::Counter((cpu_seconds(RUSAGE_SELF) - cpu_before) * 1e3, benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    close(fd);
}

void BM_Deflate64_7zz_test(benchmark::State& state) {
    // 7zz works in a child process, so its CPU time is missing from RUSAGE_SELF and appears here
    // once run() has waited for it.
    const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    for (auto _ : state) {
        if (run("7zz", {"t", "-bd", "-bso0", "-bsp0", archive().string()}) != 0) {
            state.SkipWithError("7zz t failed");
            break;
        }
    }
    state.counters["cpu_ms"] =
        benchmark::Counter((cpu_seconds(RUSAGE_CHILDREN) - cpu_before) * 1e3, benchmark::Counter::kAvgIterations);
}

constexpr int ITERATIONS = 3;
// Real time is the basis because this process's own CPU time would leave out the work of the 7zz
// child; the fixed count makes both sides do the same number of passes.
BENCHMARK(BM_Deflate64_inflate64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(ITERATIONS);
BENCHMARK(BM_Deflate64_7zz_test)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(ITERATIONS);

// Prints the usual table and remembers each benchmark's median (or only) real and CPU time for
// the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const std::string name = run.run_name.function_name;
            // Without repetitions the single run is stored. With --benchmark_repetitions the first
            // repetition is stored, the later ones are passed over, and the median aggregate then
            // overwrites it.
            if (run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median" : !real_.contains(name)) {
                real_[name] = run.GetAdjustedRealTime();
                const auto cpu = run.counters.find("cpu_ms");
                cpu_[name] = cpu != run.counters.end() ? cpu->second.value : 0.0;
            }
        }
    }

    // A benchmark that was filtered out has no entry, and a zero divisor is refused, so such a
    // ratio prints no line. 400 ms against 500 ms prints 0.800, which is below the goal.
    void print_ratios(const char* mine, const char* theirs) const {
        const auto ratio = [&](const std::map<std::string, double>& times, const char* label) {
            const auto a = times.find(mine);
            const auto b = times.find(theirs);
            if (a != times.end() && b != times.end() && b->second > 0) {
                std::printf("  %-10s %6.3f   (%.0f ms / %.0f ms)\n", label, a->second / b->second, a->second,
                            b->second);
            }
        };
        ratio(real_, "wall time");
        ratio(cpu_, "CPU time");
    }

private:
    std::map<std::string, double> real_;
    std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
    if (!fs::exists(archive())) {
        std::printf("generating the benchmark archive in %s ...\n", data_dir().c_str());
        std::fflush(stdout);
        const std::string script = std::string(VORNALE_SOURCE_DIR) + "/bench/make_deflate64_bench_archive.py";
        // The script is told only the directory; the file name it writes has to agree with
        // archive(), or the archive would be generated again on every start.
        if (run("/usr/bin/python3", {script, data_dir().string()}) != 0) {
            std::fprintf(stderr, "could not generate the benchmark archive\n");
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\ninflate64 / 7zz t, medians (goal < 1.0):\n");
    reporter.print_ratios("BM_Deflate64_inflate64", "BM_Deflate64_7zz_test");
    benchmark::Shutdown();
    return 0;
}
