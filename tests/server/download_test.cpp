#include "server/download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "product/product.hpp"
#include "server/query.hpp"
#include "support/distribution_server.hpp"
#include "support/jobs.hpp"
#include "support/process.hpp"

namespace vornale {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ArchiveKindFor, DecidedFromTheAddressText) {
    struct Case {
        const char* url;
        ArchiveKind kind;
    };
    const Case cases[] = {
        {"https://h/pkg/vornale_1.2.zip", ArchiveKind::Zip},
        {"https://h/pkg/vornale.zip?sig=abc&exp=1", ArchiveKind::Zip},
        {"https://h/builds.zip/vornale_linux", ArchiveKind::Zip},
        {"https://h/pkg/windows_zip", ArchiveKind::Zip},
        {"https://h/dl?format=windows_zip", ArchiveKind::Zip},
        {"https://h/dl?name=a.zip", ArchiveKind::Zip},
        {"https://h/pkg/vornale.tar.gz", ArchiveKind::TarGz},
        {"https://h/pkg/vornale.tgz", ArchiveKind::TarGz},
        {"https://h/pkg/vornale", ArchiveKind::TarGz},
        {"https://h/pkg/vornale.ZIP", ArchiveKind::TarGz},
        {"https://h/pkg/vornale.zi", ArchiveKind::TarGz},
        {"https://h/pkg/windowszip", ArchiveKind::TarGz},
        {"", ArchiveKind::TarGz},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(archive_kind_for(c.url), c.kind) << c.url;
    }
    EXPECT_STREQ(archive_file_name(ArchiveKind::Zip), "vornale_setup.zip");
    EXPECT_STREQ(archive_file_name(ArchiveKind::TarGz), "vornale_setup.tar.gz");
}

TEST(StatusWithReason, StandardPhraseOrUnknown) {
    EXPECT_EQ(status_with_reason(404), "404 Not Found");
    EXPECT_EQ(status_with_reason(500), "500 Internal Server Error");
    EXPECT_EQ(status_with_reason(302), "302 Found");
    EXPECT_EQ(status_with_reason(418), "418 I'm a teapot");
    EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
    EXPECT_EQ(status_with_reason(0), "0 <unknown status code>");
}

struct DownloadRun {
    Expected<DownloadedPackage> result;
    std::vector<JobStatus> reports;
    int repaints = 0;
};

using test::read_file;

std::string generated(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = test::generated_byte(i);
    }
    return data;
}

class DownloadPackage : public ::testing::Test {
protected:
    DownloadRun download(const std::string& url, std::chrono::milliseconds timeout = 2s) {
        Expected<HttpClient> client = HttpClient::create({timeout, server.ca_file()});
        EXPECT_TRUE(client);
        test::JobProbe probe;
        DownloadRun run{download_package(*client, url, temp_dir, probe.reporter), probe.drain(), 0};
        run.repaints = probe.repaint->count.load();
        return run;
    }

    std::vector<fs::path> temp_entries() const {
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(tmp.path())) {
            entries.push_back(entry.path());
        }
        return entries;
    }

    // Checks the reports of a successful download of `size` bytes and returns the piece sizes.
    static std::vector<std::size_t> check_reports(const DownloadRun& run, std::size_t size, bool length_announced) {
        EXPECT_EQ(run.repaints, static_cast<int>(run.reports.size()));
        EXPECT_FALSE(run.reports.empty());
        if (run.reports.empty()) {
            return {};
        }
        EXPECT_EQ(run.reports.back(), JobStatus(Extracting{0.0F}));
        std::vector<std::size_t> pieces;
        std::size_t so_far = 0;
        const float total_mib = length_announced ? static_cast<float>(size) / 1048576.0F : 0.0F;
        for (std::size_t i = 0; i + 1 < run.reports.size(); ++i) {
            const auto* d = std::get_if<Downloading>(&run.reports[i]);
            EXPECT_NE(d, nullptr) << describe(run.reports[i]);
            if (d == nullptr) {
                return pieces;
            }
            const auto bytes = static_cast<std::size_t>(d->downloaded_mib * 1048576.0F);
            pieces.push_back(bytes - so_far);
            so_far = bytes;
            EXPECT_EQ(d->total_mib, total_mib);
            EXPECT_EQ(d->fraction, length_announced ? static_cast<float>(bytes) / static_cast<float>(size) : 0.0F);
        }
        EXPECT_EQ(so_far, size);
        for (std::size_t piece : pieces) {
            EXPECT_GT(piece, 0U);
            EXPECT_LE(piece, DOWNLOAD_WRITE_BATCH);
        }
        return pieces;
    }

    test::TempDir tmp{"tmp"};
    fs::path temp_dir = tmp.path();
    test::DistributionServer server;
};

TEST_F(DownloadPackage, StreamsIntoAPrivateDirectoryWithAReportPerWrite) {
    const mode_t old_umask = ::umask(022);
    DownloadRun run = download(server.url("/generated/1000000/vornale_linux_2.0.tar.gz"));
    ::umask(old_umask);
    ASSERT_TRUE(run.result) << run.result.error();
    const DownloadedPackage& package = *run.result;
    EXPECT_EQ(package.kind, ArchiveKind::TarGz);
    EXPECT_EQ(package.archive_path.filename(), "vornale_setup.tar.gz");
    EXPECT_EQ(package.archive_path.parent_path(), package.temp_dir->path());
    EXPECT_EQ(package.temp_dir->path().parent_path(), tmp.path());
    EXPECT_EQ(fs::status(package.temp_dir->path()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(package.archive_path).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_TRUE(read_file(package.archive_path) == generated(1000000));
    check_reports(run, 1000000, true);

    // Letting go of the package removes the directory and everything in it.
    run.result = fail("released");
    EXPECT_TRUE(temp_entries().empty());
}

TEST_F(DownloadPackage, WithoutADeclaredLengthFractionAndTotalStayZero) {
    for (const char* mode : {"chunked=1", "no_length=1"}) {
        SCOPED_TRACE(mode);
        DownloadRun run = download(server.url("/generated/200000/pkg.zip?") + mode);
        ASSERT_TRUE(run.result) << run.result.error();
        EXPECT_EQ(run.result->kind, ArchiveKind::Zip);
        EXPECT_EQ(run.result->archive_path.filename(), "vornale_setup.zip");
        EXPECT_TRUE(read_file(run.result->archive_path) == generated(200000));
        check_reports(run, 200000, false);
    }
}

TEST_F(DownloadPackage, EmptyBodyGivesAnEmptyFileAndNoDownloadingReport) {
    DownloadRun run = download(server.url("/generated/0/pkg.zip"));
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(fs::file_size(run.result->archive_path), 0U);
    EXPECT_EQ(run.reports, std::vector<JobStatus>{Extracting{0.0F}});
    EXPECT_EQ(run.repaints, 1);
}

TEST_F(DownloadPackage, ServesARealFileThroughARedirectChain) {
    test::TempDir packages("packages");
    std::string content = generated(70000);
    content[12345] = 'x';
    std::ofstream(packages.path() / "vornale_linux.tar.gz", std::ios::binary) << content;
    test::DistributionServer files({.packages_dir = packages.path(), .package = std::nullopt, .version = std::nullopt});
    Expected<HttpClient> client = HttpClient::create({2s, files.ca_file()});
    ASSERT_TRUE(client);
    test::JobProbe probe;
    auto result =
        download_package(*client, files.url("/packages/vornale_linux.tar.gz?redirect=10"), temp_dir, probe.reporter);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->kind, ArchiveKind::TarGz);
    EXPECT_TRUE(read_file(result->archive_path) == content);
    EXPECT_EQ(files.requests().size(), 11U);
}

TEST_F(DownloadPackage, ErrorStatusesFailWithCodeAndPhraseAndLeaveNoFile) {
    struct Case {
        std::string query;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"status=404", "Server returned error: 404 Not Found"},
        {"status=500", "Server returned error: 500 Internal Server Error"},
        {"status=403&reason=Nope", "Server returned error: 403 Forbidden"},
        {"status=599", "Server returned error: 599 <unknown status code>"},
        {"status=301", "Server returned error: 301 Moved Permanently"},     // no Location to follow
        {"status=404&redirect=2", "Server returned error: 404 Not Found"},  // final status counts
        {"status=503&chunked=1", "Server returned error: 503 Service Unavailable"},
        // The body of an error answer is never read, so a stall in it does not matter.
        {"status=404&stall_at=0&stall=30", "Server returned error: 404 Not Found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        DownloadRun run = download(server.url("/generated/50000/pkg.zip?" + c.query), 1s);
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error(), c.message);
        EXPECT_TRUE(run.reports.empty());
        EXPECT_TRUE(temp_entries().empty());
    }
}

TEST_F(DownloadPackage, HttpsOnlyBeforeAndAfterRedirects) {
    const std::vector<std::string> urls = {
        "http://" + server.host() + "/generated/1000/pkg.zip",
        server.url("/generated/1000/pkg.zip?redirect_to=http://{host}/generated/1000/pkg.zip"),
        server.url("/generated/1000/pkg.zip?redirect=1&redirect_to=ftp://{host}/pkg.zip"),
    };
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        DownloadRun run = download(url);
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().rfind("Download failed to start: ", 0), 0U) << run.result.error();
        EXPECT_NE(run.result.error().find("not supported"), std::string::npos) << run.result.error();
        EXPECT_TRUE(temp_entries().empty());
    }
    DownloadRun too_many = download(server.url("/generated/1000/pkg.zip?redirect=11"));
    ASSERT_FALSE(too_many.result);
    EXPECT_EQ(too_many.result.error().rfind("Download failed to start: ", 0), 0U);
}

TEST_F(DownloadPackage, SilenceTimesOutButASlowTrickleDoesNot) {
    struct Case {
        std::string query;
        std::string message;  // empty: succeeds
        std::size_t size = 100000;
    };
    const std::vector<Case> cases = {
        {"stall_head=30", "Download failed to start: Timeout was reached"},
        {"drip_head=20&drip_interval=0.25", "Download failed to start: Timeout was reached"},
        {"stall_at=40000&stall=30", "Read failed: Timeout was reached"},
        {"chunked=1&stall_at=40000&stall=30", "Read failed: Timeout was reached"},
        {"drop_head=1", "Download failed to start: "},
        {"drop_at=40000", "Read failed: "},
        {"chunked=1&drop_at=40000", "Read failed: "},
        // 8 KB steps 0.3 s apart: the whole body takes twice the 1 s time-out.
        {"trickle=8192&interval=0.3", "", 60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        DownloadRun run = download(server.url("/generated/" + std::to_string(c.size) + "/pkg.zip?" + c.query), 1s);
        if (c.message.empty()) {
            ASSERT_TRUE(run.result) << run.result.error();
            EXPECT_TRUE(read_file(run.result->archive_path) == generated(c.size));
            continue;
        }
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().substr(0, c.message.size()), c.message);
        EXPECT_GT(run.result.error().size(), std::string_view("Read failed: ").size());
        // A failed download removes its partial archive at once.
        EXPECT_TRUE(temp_entries().empty());
        if (c.message.starts_with("Read failed")) {
            // The body had begun: progress was reported, but never the change of stage.
            ASSERT_FALSE(run.reports.empty());
            EXPECT_TRUE(std::holds_alternative<Downloading>(run.reports.back()));
        }
    }
}

// Connecting has its own bound, the connect time-out; the wait for the head begins when the
// request goes out, so a slow handshake takes nothing from it.
TEST_F(DownloadPackage, ASlowHandshakeLeavesTheWholeTimeOutForTheHead) {
    server.set_route("(handshake)", {{"stall_handshake", 1.2}});
    DownloadRun run = download(server.url("/generated/1000/pkg.zip?stall_head=1.2"), 2s);
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(read_file(run.result->archive_path), generated(1000));
}

// A stop ends the transfer where it stands, also while the client waits on a silent server (the
// time-out here is far longer than the test may take), and leaves nothing behind; a reader
// following the download learns that it broke.
TEST_F(DownloadPackage, AStopEndsTheTransferAtOnceAndLeavesNothing) {
    for (const std::string query : {"stall_at=40000&stall=60", "stall_head=60", "trickle=8192&interval=0.05"}) {
        SCOPED_TRACE(query);
        Expected<HttpClient> client = HttpClient::create({std::chrono::seconds(60), server.ca_file()});
        ASSERT_TRUE(client);
        const std::string path = "/generated/200000/pkg.tar.gz?" + query;
        std::stop_source stop;
        auto [reporter, watcher] = test::watched_reporter([&](const JobStatus& status) {
            if (std::holds_alternative<Downloading>(status)) {
                stop.request_stop();
            }
        });
        // Before the head there is no report to stop at: the stop comes once the server has the request.
        std::thread stop_when_asked([&] {
            while (!stop.stop_requested()) {
                const auto requests = server.requests();
                if (std::find(requests.begin(), requests.end(), path) != requests.end() &&
                    query.starts_with("stall_head")) {
                    stop.request_stop();
                }
                std::this_thread::sleep_for(10ms);
            }
        });
        PackageStream stream;
        const auto result = download_package(*client, server.url(path), temp_dir, reporter, stop.get_token(), &stream);
        stop.request_stop();
        stop_when_asked.join();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), CANCELLED_TEXT);
        EXPECT_TRUE(temp_entries().empty());
        EXPECT_EQ(stream.wait_beyond(0, {}).state, PackageStream::State::Broken);
    }
}

TEST_F(DownloadPackage, MissingTempDirectoryFailsToCreateTheFile) {
    temp_dir = tmp.path() / "does-not-exist";
    DownloadRun run = download(server.url("/generated/1000/pkg.tar.gz"));
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), "Failed to create temp file: " + temp_dir.string() + ": No such file or directory");
    EXPECT_TRUE(run.reports.empty());
}

TEST_F(DownloadPackage, PlantedLinkAtTheFixedNameIsLeftAlone) {
    test::TempDir elsewhere("victim");
    const fs::path victim = elsewhere.path() / "precious.txt";
    std::ofstream(victim) << "keep me";
    for (const char* name : {"vornale_setup.zip", "vornale_setup.tar.gz"}) {
        fs::create_symlink(victim, tmp.path() / name);
    }
    {
        DownloadRun zip = download(server.url("/generated/300000/pkg.zip"));
        ASSERT_TRUE(zip.result) << zip.result.error();
        DownloadRun tar = download(server.url("/generated/300000/pkg.tar.gz"));
        ASSERT_TRUE(tar.result) << tar.result.error();
        EXPECT_NE(zip.result->temp_dir->path(), tar.result->temp_dir->path());
        EXPECT_TRUE(read_file(zip.result->archive_path) == generated(300000));
        EXPECT_EQ(read_file(victim), "keep me");
    }
    for (const char* name : {"vornale_setup.zip", "vornale_setup.tar.gz"}) {
        EXPECT_TRUE(fs::is_symlink(tmp.path() / name));
        EXPECT_EQ(fs::read_symlink(tmp.path() / name), victim);
    }
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_EQ(temp_entries().size(), 2U);  // the two planted links, nothing of ours
}

TEST_F(DownloadPackage, RemovalDoesNotFollowLinksInsideThePrivateDirectory) {
    test::TempDir elsewhere("outside");
    std::ofstream(elsewhere.path() / "file") << "outside";
    {
        DownloadRun run = download(server.url("/generated/1000/pkg.zip"));
        ASSERT_TRUE(run.result) << run.result.error();
        // Something extracted next to the archive may be a link out of the directory.
        fs::create_directory_symlink(elsewhere.path(), run.result->temp_dir->path() / "link");
    }
    EXPECT_TRUE(temp_entries().empty());
    EXPECT_EQ(read_file(elsewhere.path() / "file"), "outside");
}

TEST_F(DownloadPackage, GoesOnWhenTheWindowStoppedListening) {
    Expected<HttpClient> client = HttpClient::create({2s, server.ca_file()});
    ASSERT_TRUE(client);
    test::JobProbe probe;
    { Receiver<JobStatus> gone = std::move(probe.receiver); }
    auto result = download_package(*client, server.url("/generated/100000/pkg.zip"), temp_dir, probe.reporter);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(fs::file_size(result->archive_path), 100000U);
    EXPECT_GT(probe.repaint->count.load(), 1);
}

TEST_F(DownloadPackage, FileWriteFailureIsReported) {
    DownloadRun run = [&] {
        const test::ScopedFileSizeLimit limit(50000);
        return download(server.url("/generated/200000/pkg.zip"));
    }();
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), "Failed to write to temp file: File too large");
    EXPECT_TRUE(temp_entries().empty());
}

TEST_F(DownloadPackage, TheQueryClientCarriesOnIntoTheDownload) {
    server.set_route(
        "/api/get_download_url.php",
        {{"body", R"({"success":true,"url":"https://{host}/generated/123456/vornale_linux.zip?redirect=1"})"}});
    auto location = fetch_download_url(server.access(2s));
    ASSERT_TRUE(location) << location.error();
    test::JobProbe probe;
    auto result = download_package(location->client, location->url, temp_dir, probe.reporter);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->kind, ArchiveKind::Zip);
    EXPECT_EQ(fs::file_size(result->archive_path), 123456U);
}

}  // namespace
}  // namespace vornale
