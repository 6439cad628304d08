// Measures download_package against a loopback HTTPS server: throughput, with every progress
// report drained by a consumer thread the way the window would, and the peak resident memory
// during the download. Driven by download_bench.sh, which also times `curl -o` of the same file.
//
//   download_throughput --ca CA.pem --url URL [--runs N] [--memory WARM_URL]
//
// With --memory, a small download of WARM_URL on the same client comes first (as the query does
// in the install job), then the peak RSS of the main download is compared with the RSS before it.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.hpp"
#include "base/job_status.hpp"
#include "base/waker.hpp"
#include "platform/user_dirs.hpp"
#include "server/download.hpp"
#include "server/http_client.hpp"

namespace {

using namespace vornale;
using Clock = std::chrono::steady_clock;

class CountingRepaint final : public RepaintRequester {
public:
    void request_repaint() noexcept override { requests.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<long> requests{0};
};

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
            return std::strtol(line.c_str() + n + 1, nullptr, 10);
        }
    }
    return -1;
}

// Resets the peak-RSS mark (VmHWM) to the current RSS.
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct Drained {
    long downloading = 0;
    long extracting = 0;
    float last_downloaded_mib = 0.0F;
};

// Drains the job channel every few milliseconds, as a frame loop would, until the sender is gone.
Drained consume(Receiver<JobStatus>& receiver) {
    Drained drained;
    for (;;) {
        for (;;) {
            auto value = receiver.try_recv();
            if (!value) {
                if (value.error() == TryRecvError::Disconnected) {
                    return drained;
                }
                break;
            }
            if (const auto* d = std::get_if<Downloading>(&*value)) {
                ++drained.downloading;
                drained.last_downloaded_mib = d->downloaded_mib;
            } else if (std::holds_alternative<Extracting>(*value)) {
                ++drained.extracting;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
}

int run(const std::string& url, const std::string& ca, const std::string& warm_url) {
    const bool memory = !warm_url.empty();
    Expected<HttpClient> client = HttpClient::create({std::chrono::milliseconds(10000), ca});
    if (!client) {
        std::fprintf(stderr, "client: %s\n", client.error().c_str());
        return 1;
    }
    auto repaint = std::make_shared<CountingRepaint>();
    auto [sender, receiver] = make_channel<JobStatus>();
    std::optional<JobReporter> reporter(JobReporter(std::move(sender), repaint));
    // The program runs with TMPDIR pointing where the archive may go, as the installer does.
    const UserDirs dirs = read_user_dirs();
    Drained drained;
    std::thread consumer([&drained, rx = std::move(receiver)]() mutable { drained = consume(rx); });

    long rss_before = 0;
    if (memory) {
        // The install job reaches the download with a client that has already done its query
        // over the same connection; do the same so the baseline holds the TLS set-up.
        auto [warm_tx, warm_rx] = make_channel<JobStatus>();
        JobReporter warm_reporter(std::move(warm_tx), nullptr);
        if (auto warm = download_package(*client, warm_url, dirs.temp_dir, warm_reporter); !warm) {
            std::fprintf(stderr, "warm-up: %s\n", warm.error().c_str());
            reporter.reset();
            consumer.join();
            return 1;
        }
        rss_before = status_kib("VmRSS");
        reset_peak_rss();
    }

    const auto start = Clock::now();
    Expected<DownloadedPackage> package = download_package(*client, url, dirs.temp_dir, *reporter);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long rss_peak = memory ? status_kib("VmHWM") : 0;
    reporter.reset();  // lets the consumer see the end
    consumer.join();
    if (!package) {
        std::fprintf(stderr, "download: %s\n", package.error().c_str());
        return 1;
    }
    const auto bytes = static_cast<double>(std::filesystem::file_size(package->archive_path));
    std::printf("bytes %.0f seconds %.3f MiB/s %.1f reports %ld+%ld repaints %ld last_mib %.3f", bytes, seconds,
                bytes / seconds / 1048576.0, drained.downloading, drained.extracting, repaint->requests.load(),
                static_cast<double>(drained.last_downloaded_mib));
    if (memory) {
        std::printf(" rss_before_kib %ld rss_peak_kib %ld rss_growth_kib %ld", rss_before, rss_peak,
                    rss_peak - rss_before);
    }
    std::printf("\n");
    const bool complete = drained.extracting == 1 &&
                          static_cast<double>(drained.last_downloaded_mib) * 1048576.0 == bytes &&
                          // every report wakes the window, and so does the end of the job
                          drained.downloading + drained.extracting + 1 == repaint->requests.load();
    if (!complete) {
        std::fprintf(stderr, "not every report was drained\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string url;
    std::string ca;
    int runs = 1;
    std::string warm_url;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--url" && i + 1 < argc) {
            url = argv[++i];
        } else if (arg == "--ca" && i + 1 < argc) {
            ca = argv[++i];
        } else if (arg == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (arg == "--memory" && i + 1 < argc) {
            warm_url = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s --ca CA.pem --url URL [--runs N] [--memory WARM_URL]\n", argv[0]);
            return 2;
        }
    }
    if (url.empty()) {
        std::fprintf(stderr, "--url is required\n");
        return 2;
    }
    for (int i = 0; i < runs; ++i) {
        if (int rc = run(url, ca, warm_url); rc != 0) {
            return rc;
        }
    }
    return 0;
}
