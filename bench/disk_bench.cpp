// Unpacking and removal of a product-sized package against the system's own tools, in one run:
//   ZIP:      extract_zip          vs  bsdtar -xf, unzip -q     (same archive)
//   tar.gz:   extract_tar_gz       vs  bsdtar -xf                (same archive)
//   receipt:  extract_zip, extract_tar_gz  vs  the same unpacking with no record kept
//   removal:  run_uninstall_job    vs  rm -rf                    (same installed tree)
//   transaction: install_package_file (stage, flushed journal, renames, flushed commit)
//             vs  extract_tar_gz (the same unpacking straight into the folder); a reinstall of
//             the same package vs the fresh installation, to the completion report and whole
// The package (about 3,500 files, 300 MB unpacked, Deflate) is generated once into the data
// directory: VORNALE_BENCH_DATA, else <build>/disk-bench-data. Every timed run starts with no
// dirty pages (sync while paused), into a fresh directory on the same file system.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/extract.hpp"
#include "base/channel.hpp"
#include "base/environment.hpp"
#include "base/job_status.hpp"
#include "base/waker.hpp"
#include "install/install_job.hpp"
#include "install/uninstall_job.hpp"
#include "install/unpack_policy.hpp"
#include "platform/confined_writer.hpp"
#include "platform/safe_fs.hpp"
#include "platform/spawn.hpp"
#include "product/product.hpp"
#include "support/install_package.hpp"
#include "support/unpack_into.hpp"

namespace {

namespace fs = std::filesystem;
using vornale::JobStatus;

// VORNALE_UNPACK_WRITER_THREAD set: the files are written on a thread of their own, for measuring
// that again.
bool writer_thread() {
    // An empty value counts as unset. The answer reaches the unpacker through
    // package_unpack_options in BM_unpack_without_record.
    return !vornale::environment_variable("VORNALE_UNPACK_WRITER_THREAD").empty();
}

// An empty VORNALE_BENCH_DATA is treated as unset, so the packages and the work tree, which is
// deleted with rm -rf, do not become relative to the current directory.
fs::path data_dir() {
    if (const char* dir = std::getenv("VORNALE_BENCH_DATA"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    return fs::path(VORNALE_BINARY_DIR) / "disk-bench-data";
}

fs::path zip_archive() {
    return data_dir() / "package.zip";
}
fs::path tar_archive() {
    return data_dir() / "package.tar.gz";
}
// Each benchmark passes a name of its own, so none starts on another's leftovers; all of them lie
// under "work", which main deletes in one go at the end.
fs::path work_dir(const std::string& name) {
    return data_dir() / "work" / name;
}

// Gives the exit code, or -1 when the program could not be started or waited for or was ended by a
// signal, so 0 is the only success.
int run(const std::string& program, const std::vector<std::string>& arguments) {
    const auto pid = vornale::spawn_program(program, arguments, {.search_path = true});
    if (!pid) {
        return -1;
    }
    const int status = vornale::wait_for_child(*pid);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Call this with the timer paused: deleting the previous iteration's tree and the sync can take
// long. The sync comes last so that pages dirtied by earlier work are not written back during the
// timed part.
void fresh_directory(const fs::path& dir) {
    run("rm", {"-rf", dir.string()});
    fs::create_directories(dir);
    sync();
}

struct Reports {
    std::size_t extracting = 0;
    // Overwritten by each Extracting report, so after draining it shows how far the progress got
    // by the end.
    float last_fraction = 0.0F;
};

// Stops at the first try_recv without a value, whether the channel is empty or closed, so it has
// to run after the job has returned; reports sent later would be missed. Reports of other kinds
// are taken out and not counted.
Reports drain(vornale::Receiver<JobStatus>& receiver) {
    Reports r;
    for (auto value = receiver.try_recv(); value; value = receiver.try_recv()) {
        if (const auto* e = std::get_if<vornale::Extracting>(&*value)) {
            ++r.extracting;
            r.last_fraction = e->fraction;
        }
    }
    return r;
}

std::size_t count_files(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // The && binds tighter than the ?:, so an entry adds 1 only if it is a regular file and
        // not the receipt, which is no part of the package. Directories add 0.
        n += entry.is_regular_file() && entry.path().filename() != ".vornale_receipt" ? 1 : 0;
    }
    return n;
}

// Prepares the tree that both removal benchmarks delete, so they work on the same contents. It
// exits the program on failure, because timing the removal of a missing or partial tree would give
// a meaningless ratio. Call it with the timer paused.
void install_zip_into(const fs::path& dir) {
    fresh_directory(dir);
    auto [sender, receiver] = vornale::make_channel<JobStatus>();
    vornale::JobReporter reporter(std::move(sender), nullptr);
    if (!vornale::test::extract_zip(zip_archive(), dir, reporter)) {
        std::fprintf(stderr, "setup extraction failed\n");
        std::exit(1);
    }
    // Writes the new tree out now, so that its write-back does not fall into the timed removal.
    sync();
}

void BM_Zip_extract_zip(benchmark::State& state) {
    const fs::path dir = work_dir("extract_zip");
    Reports reports;
    for (auto _ : state) {
        state.PauseTiming();
        fresh_directory(dir);
        auto [sender, receiver] = vornale::make_channel<JobStatus>();
        vornale::JobReporter reporter(std::move(sender), nullptr);
        state.ResumeTiming();
        const auto result = vornale::test::extract_zip(zip_archive(), dir, reporter);
        // Paused again so that checking the result and draining the channel stay out of the
        // measured time.
        state.PauseTiming();
        if (!result) {
            state.SkipWithError(result.error().c_str());
            break;
        }
        reports = drain(receiver);
        // The next iteration begins with PauseTiming, which needs a running timer, so each pause
        // has to be matched before the loop goes round.
        state.ResumeTiming();
    }
    const std::size_t files = count_files(dir);
    state.counters["entries"] = static_cast<double>(files);
    // Taken from the last iteration only, as `reports` is replaced each time: 3,500 reports for
    // 3,500 files give 1.0.
    state.counters["reports_per_entry"] = static_cast<double>(reports.extracting) / static_cast<double>(files);
    state.counters["last_fraction"] = reports.last_fraction;
}

void BM_Zip_bsdtar(benchmark::State& state) {
    const fs::path dir = work_dir("bsdtar");
    for (auto _ : state) {
        state.PauseTiming();
        fresh_directory(dir);
        state.ResumeTiming();
        // The time includes starting the process and waiting for its end, which the in-process
        // extract_zip does not have to pay.
        if (run("bsdtar", {"-xf", zip_archive().string(), "-C", dir.string()}) != 0) {
            state.SkipWithError("bsdtar failed");
            break;
        }
    }
}

void BM_Zip_unzip(benchmark::State& state) {
    const fs::path dir = work_dir("unzip");
    for (auto _ : state) {
        state.PauseTiming();
        fresh_directory(dir);
        state.ResumeTiming();
        if (run("unzip", {"-q", zip_archive().string(), "-d", dir.string()}) != 0) {
            state.SkipWithError("unzip failed");
            break;
        }
    }
}

void BM_TarGz_extract_tar_gz(benchmark::State& state) {
    const fs::path dir = work_dir("extract_tar_gz");
    for (auto _ : state) {
        state.PauseTiming();
        fresh_directory(dir);
        auto [sender, receiver] = vornale::make_channel<JobStatus>();
        vornale::JobReporter reporter(std::move(sender), nullptr);
        state.ResumeTiming();
        const auto result = vornale::test::extract_tar_gz(tar_archive(), dir, reporter);
        if (!result) {
            state.SkipWithError(result.error().c_str());
            break;
        }
    }
}

// When the last report of a job arrived: the job's Done, which the user sees as its end.
class LastReportClock final : public vornale::RepaintRequester {
public:
    // Each request overwrites the time, so after a job has returned last() belongs to its latest
    // one. steady_clock matches the clock BM_transaction takes its start from, which makes the two
    // subtractable.
    void request_repaint() noexcept override { last_ = std::chrono::steady_clock::now(); }
    std::chrono::steady_clock::time_point last() const { return last_; }

private:
    std::chrono::steady_clock::time_point last_{};
};

// The install job's transaction without the download: the package into a fresh folder, or over
// the same package installed before (`reinstall`). Timed to the call's return, or (`ToReport`) to
// its completion report, after which only what the commit set aside is deleted.
template <bool Reinstall, bool ToReport>
void BM_transaction(benchmark::State& state) {
    const fs::path dir = work_dir(Reinstall ? "transaction_reinstall" : "transaction");
    // Home and temporary directory point into the benchmark's data directory, so the run does not
    // work with the real user's directories.
    const vornale::UserDirs dirs{.home = data_dir() / "home", .data_dir = std::nullopt, .temp_dir = data_dir()};
    for (auto _ : state) {
        state.PauseTiming();
        fresh_directory(dir);
        auto [sender, receiver] = vornale::make_channel<JobStatus>();
        const auto clock = std::make_shared<LastReportClock>();
        vornale::JobReporter reporter(std::move(sender), clock);
        const vornale::ArchiveInput input{vornale::ArchiveKind::TarGz, tar_archive(), nullptr};
        // The first installation runs while the timer is paused and is synced, so that only the
        // second one over it is measured. It shares the reporter and so also sets the clock, but
        // the timed call's reports overwrite that.
        if (Reinstall) {
            if (!vornale::test::install_package_file(input, dir, dirs, vornale::test::Shortcut::Skip, reporter)) {
                state.SkipWithError("the first installation failed");
                break;
            }
            sync();
        }
        state.ResumeTiming();
        // Used only by the ToReport variants; the others are timed by the library between
        // ResumeTiming and the end of the iteration.
        const auto start = std::chrono::steady_clock::now();
        const auto result =
            vornale::test::install_package_file(input, dir, dirs, vornale::test::Shortcut::Skip, reporter);
        if (!result) {
            state.SkipWithError(result.error().c_str());
            break;
        }
        // Manual time replaces the library's own measurement: with the last report after 0.9 s and
        // the return after 1.1 s, 900 ms is recorded and the 0.2 s of deleting is left out. The
        // clock is read while `reporter` still exists, so a repaint requested when it is destroyed
        // cannot move the end.
        if (ToReport) {
            state.SetIterationTime(std::chrono::duration<double>(clock->last() - start).count());
        }
    }
}

// The same unpacking through the same writer, with a journal that keeps no record: what the
// write-ahead receipt costs is the difference.
template <vornale::ArchiveKind Kind>
void BM_unpack_without_record(benchmark::State& state) {
    // Kind is a template argument, so each archive format becomes a benchmark of its own with its
    // own directory, to be compared with BM_Zip_extract_zip or BM_TarGz_extract_tar_gz.
    const fs::path archive = Kind == vornale::ArchiveKind::Zip ? zip_archive() : tar_archive();
    const fs::path dir = work_dir(Kind == vornale::ArchiveKind::Zip ? "zip_no_record" : "tar_no_record");
    for (auto _ : state) {
        state.PauseTiming();
        fresh_directory(dir);
        auto [sender, receiver] = vornale::make_channel<JobStatus>();
        vornale::JobReporter reporter(std::move(sender), nullptr);
        state.ResumeTiming();
        // `root` owns the handle the writer works with, so it is declared first and is destroyed
        // after the writer. Opening it belongs to the timed part.
        auto root = vornale::safe_fs::open_root(dir);
        vornale::safe_fs::NoJournal journal;
        vornale::safe_fs::ConfinedWriter writer(root->get(), journal, std::string(vornale::PARTIAL_FILE_PREFIX));
        const auto result = vornale::unpack_archive({Kind, archive, nullptr}, writer, reporter,
                                                    vornale::package_unpack_options(writer_thread()));
        if (!result) {
            state.SkipWithError(result.error().c_str());
            break;
        }
    }
}

void BM_TarGz_bsdtar(benchmark::State& state) {
    const fs::path dir = work_dir("tar_bsdtar");
    for (auto _ : state) {
        state.PauseTiming();
        fresh_directory(dir);
        state.ResumeTiming();
        if (run("bsdtar", {"-xf", tar_archive().string(), "-C", dir.string()}) != 0) {
            state.SkipWithError("bsdtar failed");
            break;
        }
    }
}

void BM_Remove_uninstall_job(benchmark::State& state) {
    const fs::path dir = work_dir("uninstall");
    for (auto _ : state) {
        state.PauseTiming();
        // The job deletes the tree, so each iteration has to install it anew.
        install_zip_into(dir);
        auto [sender, receiver] = vornale::make_channel<JobStatus>();
        // Built before the timer resumes, so that only the job's run is measured. Its data
        // directory lies under "work" and goes away with it.
        vornale::UninstallJob job{vornale::JobReporter(std::move(sender), nullptr),
                                  dir.string(),
                                  {.home = std::nullopt, .data_dir = data_dir() / "work/xdg", .temp_dir = "/tmp"}};
        state.ResumeTiming();
        vornale::run_uninstall_job(std::move(job));
        state.PauseTiming();
        // The call hands back no result to test here, so the missing directory is the proof that
        // the removal took place.
        if (fs::exists(dir)) {
            state.SkipWithError("the installation was not removed");
            break;
        }
        state.ResumeTiming();
    }
}

void BM_Remove_rm_rf(benchmark::State& state) {
    const fs::path dir = work_dir("rm_rf");
    for (auto _ : state) {
        state.PauseTiming();
        install_zip_into(dir);
        state.ResumeTiming();
        run("rm", {"-rf", dir.string()});
    }
}

// The reported time is the mean of these iterations. A real median exists only when the program is
// run with --benchmark_repetitions, which repeats the whole set.
constexpr int ITERATIONS = 3;
BENCHMARK(BM_Zip_extract_zip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(ITERATIONS);
BENCHMARK(BM_Zip_bsdtar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(ITERATIONS);
BENCHMARK(BM_Zip_unzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(ITERATIONS);
BENCHMARK(BM_TarGz_extract_tar_gz)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(ITERATIONS);
BENCHMARK(BM_TarGz_bsdtar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(ITERATIONS);
// Name() replaces the template's spelling in the output and is also the key under which
// RatioReporter stores the time, so it must match the string given to print_ratio in main.
BENCHMARK(BM_unpack_without_record<vornale::ArchiveKind::Zip>)
    ->Name("BM_Zip_without_record")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(ITERATIONS);
BENCHMARK(BM_unpack_without_record<vornale::ArchiveKind::TarGz>)
    ->Name("BM_TarGz_without_record")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(ITERATIONS);
BENCHMARK(BM_transaction<false, false>)
    ->Name("BM_TarGz_transaction")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(ITERATIONS);
BENCHMARK(BM_transaction<true, false>)
    ->Name("BM_TarGz_transaction_reinstall")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(ITERATIONS);
// UseManualTime belongs with ToReport = true, the only case in which BM_transaction calls
// SetIterationTime; the variants with false are registered with UseRealTime.
BENCHMARK(BM_transaction<false, true>)
    ->Name("BM_TarGz_transaction_to_report")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(ITERATIONS);
BENCHMARK(BM_transaction<true, true>)
    ->Name("BM_TarGz_transaction_reinstall_to_report")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(ITERATIONS);
BENCHMARK(BM_Remove_uninstall_job)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(ITERATIONS);
BENCHMARK(BM_Remove_rm_rf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(ITERATIONS);

// Prints the usual table and remembers each benchmark's median (or only) real time for the
// ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // The bare function name leaves out suffixes such as the iteration count, so main can
            // look times up by the plain benchmark name.
            const std::string name = run.run_name.function_name;
            // A single run is stored when its name is new. With repetitions, the first one is
            // stored as a stopgap and the median aggregate overwrites it.
            if (run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median" : !medians_.contains(name)) {
                medians_[name] = run.GetAdjustedRealTime();
            }
        }
    }

    // Prints nothing if either benchmark was filtered out or the divisor is zero. 1,200 ms against
    // 1,000 ms prints 1.200. The goal is only text beside the ratio: it is not compared, and
    // missing it does not change the exit status.
    void print_ratio(const char* label, const char* mine, const char* theirs, const char* goal) const {
        const auto a = medians_.find(mine);
        const auto b = medians_.find(theirs);
        if (a != medians_.end() && b != medians_.end() && b->second > 0) {
            std::printf("%-44s %7.3f   (%.0f ms / %.0f ms; goal %s)\n", label, a->second / b->second, a->second,
                        b->second, goal);
        }
    }

private:
    std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    // One script call makes both archives, so it runs even if just one of them is missing.
    if (!fs::exists(zip_archive()) || !fs::exists(tar_archive())) {
        std::printf("generating the benchmark package in %s ...\n", data_dir().c_str());
        // Flushed before the long child process starts; otherwise buffered output could hold the
        // message back until the work is over.
        std::fflush(stdout);
        const std::string script = std::string(VORNALE_SOURCE_DIR) + "/bench/make_disk_bench_package.py";
        if (run("/usr/bin/python3", {script, data_dir().string()}) != 0) {
            std::fprintf(stderr, "could not generate the benchmark package\n");
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nratios of median real times:\n");
    reporter.print_ratio("extract_zip / bsdtar -xf", "BM_Zip_extract_zip", "BM_Zip_bsdtar", "< 1.0");
    reporter.print_ratio("extract_zip / unzip -q", "BM_Zip_extract_zip", "BM_Zip_unzip", "-");
    reporter.print_ratio("extract_tar_gz / bsdtar -xf", "BM_TarGz_extract_tar_gz", "BM_TarGz_bsdtar", "<= 1.0");
    reporter.print_ratio("extract_zip / same without a receipt", "BM_Zip_extract_zip", "BM_Zip_without_record",
                         "< 1.05");
    reporter.print_ratio("extract_tar_gz / same without a receipt", "BM_TarGz_extract_tar_gz",
                         "BM_TarGz_without_record", "< 1.05");
    // The divisor is extract_tar_gz, which is itself the dividend two lines earlier, so this ratio
    // shows only what the transaction adds to the unpacking.
    reporter.print_ratio("transaction / unpacking without it", "BM_TarGz_transaction", "BM_TarGz_extract_tar_gz",
                         "< 1.05");
    reporter.print_ratio("reinstall / fresh installation, to the report", "BM_TarGz_transaction_reinstall_to_report",
                         "BM_TarGz_transaction_to_report", "<= 1.1");
    reporter.print_ratio("reinstall / fresh installation, whole", "BM_TarGz_transaction_reinstall",
                         "BM_TarGz_transaction", "-");
    reporter.print_ratio("uninstall job / rm -rf", "BM_Remove_uninstall_job", "BM_Remove_rm_rf", "<= 1.2");
    // Only the unpacked trees are deleted; the two archives stay in the data directory, so the
    // next run can skip generating them.
    run("rm", {"-rf", (data_dir() / "work").string()});
    benchmark::Shutdown();
    return 0;
}
