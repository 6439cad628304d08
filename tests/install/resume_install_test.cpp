// Install jobs whose download did not go through at once: killed, stopped or cut off, carried on by
// the next job on the folder; a server that sends the package anew half way; a checksum in the
// answer; and a package file the user already has. Whatever happened, the installed tree is the
// package's, byte for byte, and the kept bytes serve only their own folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "archive/extract.hpp"
#include "base/sha256.hpp"
#include "install/install_job.hpp"
#include "install/installation_info.hpp"
#include "server/download.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/install_run.hpp"
#include "support/process.hpp"

namespace vornale {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::failure_of;
using test::summary;

// Fixture that builds one source tree and packs it both as tar.gz and as zip, so every test can
// hold the installed folder against the tree the package was made from. The jobs, the server and
// the folders come from InstallRun; the helpers here answer three questions: is the tree the
// package's, what is still kept in the cache, and what the server was asked since a given moment.
class ResumedInstall : public test::InstallRun {
protected:
    ResumedInstall() {
        // The fixed seed gives the same bytes on every run. Random bytes hardly compress, so 120
        // files of 4000 bytes keep each package near 480,000 bytes, large enough to be broken off
        // half way.
        std::mt19937 generator(23);
        test::write_file(source / "kestam_vornale", "#!/bin/sh\n", 0755);
        for (int i = 0; i < 120; ++i) {
            std::string content(4000, '\0');
            for (char& c : content) {
                c = static_cast<char>(generator());
            }
            // The remainder spreads the files over four folders: item 5 goes to assets/part_1,
            // item 8 to assets/part_0.
            test::write_file(source / ("assets/part_" + std::to_string(i % 4) + "/item_" + std::to_string(i) + ".bin"),
                             content);
        }
        // EXPECT and not ASSERT, since a failing ASSERT returns from the function, which a
        // constructor does not allow.
        EXPECT_EQ(test::run("tar", {"-czf", (packages / "pkg.tar.gz").string(), "-C", source.path().string(), "."}), 0);
        // The shell takes the first argument after the script as $0 and the second as $1, so the
        // paths need no quoting of their own. The archive path must be absolute, because the
        // script has changed folder by the time zip reads it.
        EXPECT_EQ(test::run("/bin/sh", {"-c", "cd \"$0\" && zip -qr \"$1\" kestam_vornale assets",
                                        source.path().string(), (packages / "pkg.zip").string()}),
                  0);
    }

    // The installed tree without the installer's own entries, and whether every file holds exactly
    // the package's bytes.
    std::string differences_from_package(const fs::path& folder) const {
        // Paths are relative to the folder, so the filter drops only entries whose top-level name
        // starts with .vornale; one deeper down would count as a difference. The two lists are
        // compared as whole vectors and so rely on list_tree giving both in the same order.
        std::vector<std::string> installed;
        for (const std::string& path : test::list_tree(folder)) {
            if (!path.starts_with(".vornale")) {
                installed.push_back(path);
            }
        }
        if (installed != test::list_tree(source.path())) {
            return "the installed tree differs from the package's";
        }
        // The lists are equal by now, so each path exists on both sides. Folders are compared by
        // name only, files by content; the first mismatch is returned as text, and an empty string
        // means the trees agree.
        for (const std::string& path : installed) {
            if (fs::is_regular_file(source / path) &&
                test::read_file(folder / path) != test::read_file(source / path)) {
                return path + " differs";
            }
        }
        return "";
    }

    // The names are relative to the cache, so callers join them to it again before they open a
    // file.
    std::vector<std::string> kept_data() const {
        std::vector<std::string> found;
        for (const std::string& path : test::list_tree(cache)) {
            if (path.ends_with(".data")) {
                found.push_back(path);
            }
        }
        return found;
    }

    // The package's answers since `from` answers had been given.
    std::vector<test::Served> answers_since(std::size_t from) const {
        // The local copy gives both iterators the same vector. `from` must not exceed the number
        // of answers; callers take it from package_answers().size() before they start a job.
        const auto all = package_answers();
        return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
    }

    test::TempDir source{"package-source"};
};

// A Downloading report at or past `percent`: where the interruptions strike. One write is at most
// DOWNLOAD_WRITE_BATCH, about half the package: a report past 40 % is never the last.
bool past(const JobStatus& status, float percent) {
    // Reports of another kind give a null pointer and never count as past. The fraction runs on a
    // scale of 1: 0.5 becomes 50 and is past 40.
    const auto* download = std::get_if<Downloading>(&status);
    return download != nullptr && download->fraction * 100.0F >= percent;
}

// Each case runs two jobs on one folder. The first is broken off and must leave part of the
// package in the cache; the second must ask for exactly the missing rest, install the whole
// package and clear the cache.
TEST_F(ResumedInstall, AnInterruptedDownloadIsCarriedOnByTheNextJob) {
    enum class How { Killed, Stopped, Cut };
    struct Case {
        const char* name;
        const char* package;
        How how;
    };
    const std::vector<Case> cases = {
        {"zip, killed", "pkg.zip", How::Killed},         {"tar.gz, killed", "pkg.tar.gz", How::Killed},
        {"zip, window closed", "pkg.zip", How::Stopped}, {"tar.gz, window closed", "pkg.tar.gz", How::Stopped},
        {"zip, connection cut", "pkg.zip", How::Cut},    {"tar.gz, connection cut", "pkg.tar.gz", How::Cut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install);
        const std::uint64_t size = fs::file_size(packages / c.package);
        serve(c.package);
        // The first request arrives slowly (or breaks off half way); the next ones as they are.
        server->set_route(std::string("/packages/") + c.package,
                          c.how == How::Cut ? json{{"drop_at", size / 2}, {"times", 1}}
                                            : json{{"trickle", 16384}, {"interval", 0.005}, {"times", 1}});
        if (c.how == How::Killed) {
            // The kill has to strike a child, because SIGKILL ends the process that raises it and
            // would take the test along.
            const test::ChildOutcome outcome = test::run_in_child([&] {
                auto [reporter, watcher] = test::watched_reporter([](const JobStatus& status) {
                    if (past(status, 40.0F)) {
                        std::raise(SIGKILL);
                    }
                });
                run_install_job({.reporter = std::move(reporter),
                                 .install_path = install.string(),
                                 .create_shortcut = true,
                                 .server = server->access(),
                                 .dirs = dirs()});
                // Reached only if the job ended before any report passed 40 %; the text then shows
                // up in the failure message of the assertion below.
                return "the job ended: " + summary(watcher->reports());
            });
            ASSERT_TRUE(outcome.killed_by(SIGKILL)) << outcome.output;
            // A killed process runs no destructors, so what it left in the temp folder is dealt
            // with here, before the next job.
            remove_stale_temp_dirs(temp);
        } else {
            // The job holds a token of this source. Several reports may pass 40 %, but only the
            // first request_stop has an effect.
            std::stop_source stop;
            const auto reports = run_job({.on_report =
                                              [&stop, &c](const JobStatus& status) {
                                                  if (c.how == How::Stopped && past(status, 40.0F)) {
                                                      stop.request_stop();
                                                  }
                                              },
                                          .stop = stop.get_token()});
            // "Read failed: " is 13 characters long and the text after it may vary. "Cancelled."
            // has only 10, so here it must be the entire failure text.
            EXPECT_EQ(failure_of(reports).substr(0, 13), c.how == How::Stopped ? "Cancelled." : "Read failed: ")
                << summary(reports);
        }
        ASSERT_EQ(kept_data().size(), 1U);
        // Both bounds matter: with 0 bytes kept there would be nothing to carry on, and with all
        // of them no rest to ask for.
        const std::uint64_t kept = fs::file_size(cache / kept_data().front());
        ASSERT_GT(kept, 0U);
        ASSERT_LT(kept, size);

        const std::size_t before = package_answers().size();
        const auto reports = run_job();
        ASSERT_EQ(failure_of(reports), "") << summary(reports);
        const auto answers = answers_since(before);
        ASSERT_EQ(answers.size(), 1U);
        // The kept bytes are 0 to kept - 1, so the first missing offset is `kept` itself. With
        // 200,000 of 480,000 bytes kept, the request is "bytes=200000-", the answer a 206, and
        // 280,000 bytes are sent.
        EXPECT_EQ(answers[0].range, "bytes=" + std::to_string(kept) + "-");
        EXPECT_EQ(answers[0].status, 206);
        EXPECT_EQ(answers[0].sent, size - kept);
        const auto* first = std::get_if<Downloading>(&reports.front());
        ASSERT_NE(first, nullptr) << summary(reports);
        EXPECT_TRUE(first->resumed);
        // Exact equality is sound here: counts this small fit a float exactly, and dividing by a
        // power of two does not round. 262,144 kept bytes give 0.25.
        EXPECT_EQ(first->downloaded_mib, static_cast<float>(kept) / 1048576.0F);
        EXPECT_EQ(differences_from_package(install), "");
        // Installed: the kept bytes are gone.
        EXPECT_EQ(kept_data(), std::vector<std::string>{});
    }
}

// An interrupted job on one folder leaves bytes behind; a job on a second folder must neither use
// nor delete them, and the first folder's next job must still find them.
TEST_F(ResumedInstall, KeptBytesServeOnlyTheirOwnFolder) {
    const std::uint64_t size = fs::file_size(packages / "pkg.tar.gz");
    const fs::path other = dir / "home/ann/Elsewhere";
    serve("pkg.tar.gz");
    server->set_route("/packages/pkg.tar.gz", {{"drop_at", size / 2}, {"times", 1}});
    EXPECT_EQ(failure_of(run_job({.install_path = other.string()})).substr(0, 13), "Read failed: ");
    ASSERT_EQ(kept_data().size(), 1U);

    std::size_t before = package_answers().size();
    ASSERT_EQ(failure_of(run_job()), "");
    // No range means the download began at byte 0. Using at(0) makes a missing answer throw
    // instead of reading past the end.
    EXPECT_EQ(answers_since(before).at(0).range, std::nullopt);
    EXPECT_EQ(kept_data().size(), 1U);  // the other folder's, still there for it

    before = package_answers().size();
    ASSERT_EQ(failure_of(run_job({.install_path = other.string()})), "");
    EXPECT_TRUE(answers_since(before).at(0).range.has_value());
    EXPECT_EQ(differences_from_package(other), "");
    EXPECT_EQ(kept_data(), std::vector<std::string>{});
}

// Bytes that changed on disk (or were torn by a power cut) would fail every later job the same
// way: a package that does not unpack is not kept.
TEST_F(ResumedInstall, KeptBytesThatDoNotUnpackAreDropped) {
    const std::uint64_t size = fs::file_size(packages / "pkg.tar.gz");
    serve("pkg.tar.gz");
    server->set_route("/packages/pkg.tar.gz", {{"drop_at", size / 2}, {"times", 1}});
    EXPECT_EQ(failure_of(run_job()).substr(0, 13), "Read failed: ");
    ASSERT_EQ(kept_data().size(), 1U);
    {
        const std::string garbage(512, 'X');
        // Opening for both reading and writing keeps the existing content; writing alone would
        // truncate the file. Bytes 2000 to 2511 are overwritten and the length stays the same, so
        // only the content is wrong. The enclosing block closes the stream, which flushes it
        // before the next job reads the file.
        std::fstream kept(cache / kept_data().front(), std::ios::in | std::ios::out | std::ios::binary);
        kept.seekp(2000);
        kept.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    const std::string failure = failure_of(run_job());
    EXPECT_EQ(failure.substr(0, DAMAGED_TAR_GZ_TEXT.size()), DAMAGED_TAR_GZ_TEXT) << failure;
    EXPECT_FALSE(test::exists_no_follow(install));
    EXPECT_EQ(kept_data(), std::vector<std::string>{});

    // With the damaged bytes dropped, this job asks for the package from the start and succeeds;
    // had they stayed, it would have carried on from them again.
    const std::size_t before = package_answers().size();
    ASSERT_EQ(failure_of(run_job()), "");
    EXPECT_EQ(answers_since(before).at(0).range, std::nullopt);
    EXPECT_EQ(differences_from_package(install), "");
}

// With --retry, a server that ignores the range of the second request sends the whole package
// while the unpacker already has half of the first: the package is unpacked again, complete.
TEST_F(ResumedInstall, APackageSentAnewHalfWayIsUnpackedAnew) {
    for (const std::string package : {"pkg.zip", "pkg.tar.gz"}) {
        SCOPED_TRACE(package);
        fs::remove_all(install);
        const std::uint64_t size = fs::file_size(packages / package);
        serve(package);
        // The first answer breaks off at half the size. The second request carries a range, but
        // the reply is a 200 with the full body from byte 0: appended to the half already
        // received, it would make one and a half packages.
        server->set_route("/packages/" + package, {{"drop_at", size / 2}, {"times", 1}, {"ignore_range", true}});
        const std::size_t before = package_answers().size();
        // One retry puts both requests into the same job, so the restart happens while that job is
        // under way and not between two jobs.
        const auto reports = run_job({.retries = 1});
        ASSERT_EQ(failure_of(reports), "") << summary(reports);
        const auto answers = answers_since(before);
        ASSERT_EQ(answers.size(), 2U);
        EXPECT_TRUE(answers[1].range.has_value());
        EXPECT_EQ(answers[1].status, 200);
        EXPECT_EQ(differences_from_package(install), "");
    }
}

TEST_F(ResumedInstall, AChecksumInTheAnswerDecidesBeforeTheCommit) {
    const std::string package = test::read_file(packages / "pkg.zip");
    Sha256 hash;
    hash.update(package.data(), package.size());
    const std::string right = sha256_hex(hash.finish());
    // 64 hex digits form a well-formed SHA-256, so this value passes the parsing and fails only in
    // the comparison with the package.
    const std::string wrong = std::string(64, '0');
    serve("pkg.zip");
    const auto answer = [this](const std::string& digest) {
        // The adjacent literals join into one JSON object with the digest between the last quotes.
        // It is pasted in unescaped, so it must not contain a quote or a backslash.
        server->set_answer(200, R"({"success": true, "version": "1.0.0", "url": "https://{host}/packages/pkg.zip", )"
                                R"("sha256": ")" +
                                    digest + R"("})");
    };
    answer(wrong);
    EXPECT_EQ(failure_of(run_job()), checksum_mismatch_text(*parse_sha256_hex(wrong), *parse_sha256_hex(right)));
    EXPECT_FALSE(test::exists_no_follow(install));
    EXPECT_EQ(kept_data(), std::vector<std::string>{});

    answer(right);
    ASSERT_EQ(failure_of(run_job()), "");
    EXPECT_EQ(differences_from_package(install), "");

    answer("not a checksum");
    // rfind with position 0 can match only at the very start, so this checks how the text begins.
    // The answer is refused while it is parsed, unlike the well-formed but wrong digest above.
    EXPECT_EQ(failure_of(run_job()).rfind("Failed to parse version response: field \"sha256\"", 0), 0U);
}

TEST_F(ResumedInstall, APackageFileOfTheUsersGoesThroughTheSameTransactionWithoutAServer) {
    fs::copy_file(packages / "pkg.zip", dir / "vornale-2.3.1-linux.zip");
    fs::copy_file(packages / "pkg.tar.gz", dir / "vornale_linux.tar.gz");
    // A zip keeps its central directory at the end, so the first 100,000 bytes of a package
    // several times that size lack it.
    test::write_file(dir / "cut.zip", test::read_file(packages / "pkg.zip").substr(0, 100000));
    struct Case {
        fs::path file;
        std::string failure;  // empty: installed
        // Expected from the file name alone: vornale-2.3.1-linux.zip carries 2.3.1, while
        // vornale_linux.tar.gz carries none and leaves the version unset.
        std::optional<std::string> version;
    };
    const std::vector<Case> cases = {
        {dir / "vornale-2.3.1-linux.zip", "", "2.3.1"},
        {dir / "vornale_linux.tar.gz", "", std::nullopt},
        {dir / "cut.zip", "Failed to", std::nullopt},
        {dir / "missing.zip",
         "Cannot read the package " + (dir / "missing.zip").string() + ": No such file or directory", std::nullopt},
        {dir.path(), "Cannot read the package " + dir.path().string() + ": Is a directory", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.string());
        // Each case starts without an installation, otherwise the tree of an earlier success would
        // still be there when a failing case checks that nothing was installed.
        fs::remove_all(install);
        const auto reports = run_job({.package_file = c.file});
        // Only as many characters as the expected text has are compared, so "Failed to" accepts
        // whatever reason follows it.
        EXPECT_EQ(failure_of(reports).substr(0, c.failure.size()), c.failure) << summary(reports);
        if (c.failure.empty()) {
            EXPECT_EQ(differences_from_package(install), "");
            EXPECT_EQ(inspect_installation(install).version, c.version);
            EXPECT_TRUE(test::exists_no_follow(entry));
        } else {
            EXPECT_FALSE(test::exists_no_follow(install));
        }
    }
    // This test never calls serve, so the optional is still empty after jobs that installed
    // successfully.
    EXPECT_FALSE(server.has_value()) << "no server was needed";
}

}  // namespace
}  // namespace vornale
