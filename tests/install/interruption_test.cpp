// Jobs that do not end the way they were meant to: stopped, killed, out of disk space or
// permissions. Whatever happens, what the installation put on disk stays on record, so an
// uninstallation leaves exactly the user's own files, and nothing of the job stays in TMPDIR.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "install/install_job.hpp"
#include "install/uninstall_job.hpp"
#include "product/product.hpp"
#include "server/download.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/install_run.hpp"
#include "support/process.hpp"

namespace vornale {
namespace {

using test::failure_of;
using test::summary;
using test::TempDir;

namespace fs = std::filesystem;

// The user's own things in the installation folder before any job: one of them inside a folder
// the package also uses.
const std::vector<std::string> USERS_TREE = {"assets", "assets/mine.png", "notes.txt"};

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        out += line + "\n";
    }
    return out;
}

struct Point {
    std::string label;
    std::string package;
    bool reinstall;
    std::string query;
    bool extracting;  // which reports to look at: Extracting (true) or Downloading
    // Extracting: the nth report with a fraction above 0. Downloading: the first report at or
    // past this percentage, as how much one report covers depends on the machine's pace.
    int at;
};

class Interruption : public test::InstallRun {
protected:
    // Whether the interrupted job left anything of an installation decides whether an
    // uninstallation has something to remove or refuses the folder.
    std::string uninstall_after_interruption() {
        const bool installed = holds_installation(install);
        const std::string reports = summary(uninstall());
        const std::string expected = installed ? "Extracting(0.1), Extracting(0.4), Extracting(1), Done"
                                               : "Failed(No VORNALE installation in " + install.string() + ")";
        return reports == expected ? "" : reports + " where " + expected + " was expected";
    }

    // A package of many files of incompressible data, as ZIP and as tar.gz, so that the download
    // comes in many pieces and the unpacking takes many entries.
    void make_many_file_package(int files = 240) {
        TempDir tree;
        std::mt19937 generator(11);
        test::write_file(tree / "kestam_vornale", "#!/bin/sh\n", 0755);
        for (int i = 0; i < files; ++i) {
            std::string content(4000, '\0');
            for (char& c : content) {
                c = static_cast<char>(generator());
            }
            test::write_file(tree / ("assets/group_" + std::to_string(i % 6) + "/item_" + std::to_string(i) + ".bin"),
                             content);
        }
        entries = files + 1;
        ASSERT_EQ(test::run("tar", {"-czf", (packages / "many.tar.gz").string(), "-C", tree.path().string(), "."}), 0);
        ASSERT_EQ(test::run("/bin/sh", {"-c", "cd \"$0\" && zip -qr \"$1\" kestam_vornale assets", tree.path().string(),
                                        (packages / "many.zip").string()}),
                  0);
    }

    void place_users_files() {
        test::write_file(install / "notes.txt", "the user's");
        test::write_file(install / "assets/mine.png", "the user's");
    }

    // The installation done before a reinstall.
    void install_first(const std::string& package) {
        serve(package);
        const auto reports = run_job();
        ASSERT_TRUE(summary(reports).ends_with("Done")) << summary(reports);
    }

    // Where a point of the tables starts from: the user's files, for a reinstall the earlier
    // installation, and the point's package on the server.
    void prepare(const Point& point) {
        fs::remove_all(install);
        place_users_files();
        if (point.reinstall) {
            install_first(point.package);
        }
        serve(point.package, point.query);
    }

    int entries = 0;
};

// The callback that acts once the job reaches the point.
test::ReportWatcher::Callback at_report(const Point& point, std::function<void()> action) {
    return [point, action = std::move(action), seen = 0](const JobStatus& status) mutable {
        if (point.extracting) {
            if (std::holds_alternative<Extracting>(status) && std::get<Extracting>(status).fraction > 0 &&
                ++seen == point.at) {
                action();
            }
        } else if (const auto* download = std::get_if<Downloading>(&status);
                   download != nullptr && seen == 0 && download->fraction * 100 >= static_cast<float>(point.at)) {
            seen = 1;
            action();
        }
    };
}

// A trickled download: the package arrives in pieces over about a second, so a fresh tar.gz
// install unpacks while it arrives.
constexpr const char* TRICKLE = "?trickle=16384&interval=0.01";

TEST_F(Interruption, AKilledInstallLeavesEverythingItPutThereOnRecord) {
    make_many_file_package();
    const std::vector<Point> points = {
        // Both kinds of package are unpacked as they arrive: how many fractions are reported
        // after the download depends on how far the unpacking got during it.
        {"zip, downloading", "many.zip", false, TRICKLE, false, 5},
        {"zip, late in the download", "many.zip", false, TRICKLE, false, 65},
        {"zip, at the first unpacking report", "many.zip", false, "", true, 1},
        {"tar.gz fresh, early in the download", "many.tar.gz", false, TRICKLE, false, 5},
        {"tar.gz fresh, late in the download", "many.tar.gz", false, TRICKLE, false, 65},
        {"tar.gz fresh, at the first unpacking report", "many.tar.gz", false, TRICKLE, true, 1},
        {"tar.gz reinstall, first entry", "many.tar.gz", true, "", true, 1},
        {"tar.gz reinstall, half way", "many.tar.gz", true, "", true, 100},
        {"zip reinstall, late in the download", "many.zip", true, TRICKLE, false, 65},
    };
    for (const Point& point : points) {
        SCOPED_TRACE(point.label);
        prepare(point);
        const test::ChildOutcome outcome = test::run_in_child([&] {
            auto [reporter, watcher] = test::watched_reporter(at_report(point, [] { std::raise(SIGKILL); }));
            run_install_job({.reporter = std::move(reporter),
                             .install_path = install.string(),
                             .create_shortcut = true,
                             .server = server->access(),
                             .dirs = dirs()},
                            {});
            return "the job ended: " + summary(watcher->reports());
        });
        ASSERT_TRUE(outcome.killed_by(SIGKILL)) << outcome.output;

        // The next start clears what the killed run left in TMPDIR; an uninstallation then finds
        // everything the job made.
        remove_stale_temp_dirs(temp);
        EXPECT_EQ(test::list_tree(temp), std::vector<std::string>{});
        EXPECT_EQ(uninstall_after_interruption(), "");
        EXPECT_EQ(test::list_tree(install), USERS_TREE);
        EXPECT_FALSE(test::exists_no_follow(entry));
    }
}

TEST_F(Interruption, AStopEndsTheJobAtItsNextPieceOrEntry) {
    make_many_file_package();
    const std::vector<Point> points = {
        {"zip, downloading", "many.zip", false, TRICKLE, false, 5},
        {"tar.gz fresh, downloading and unpacking", "many.tar.gz", false, TRICKLE, false, 35},
        // The server stops sending; the job's client would wait its whole time-out for more.
        {"a stalled transfer", "many.zip", false, "?stall_at=65536&stall=60", false, 0},
        // A ZIP package is unpacked as it arrives, so its first report of a fraction may already be
        // its last: a stop then still comes before the commit.
        {"zip, unpacking", "many.zip", false, "", true, 1},
        {"tar.gz reinstall, unpacking", "many.tar.gz", true, "", true, 5},
    };
    for (const Point& point : points) {
        SCOPED_TRACE(point.label);
        prepare(point);
        std::stop_source stop;
        const auto reports = run_job({.on_report = at_report(point, [&stop] { stop.request_stop(); }),
                                      .stop = stop.get_token(),
                                      .timeout = std::chrono::milliseconds(8000)});
        EXPECT_EQ(failure_of(reports), CANCELLED_TEXT) << summary(reports);

        EXPECT_EQ(uninstall_after_interruption(), "");
        EXPECT_EQ(test::list_tree(install), USERS_TREE);
    }
}

TEST_F(Interruption, AStoppedUninstallKeepsItsRecordAndCanBeRepeated) {
    make_many_file_package(10);
    install_first("many.tar.gz");
    const auto before = test::list_tree(install);
    std::stop_source stop;
    auto [reporter, watcher] = test::watched_reporter([&](const JobStatus& status) {
        if (status == JobStatus{Extracting{0.4F}}) {
            stop.request_stop();
        }
    });
    run_uninstall_job({.reporter = std::move(reporter), .install_path = install.string(), .dirs = dirs()},
                      stop.get_token());
    EXPECT_EQ(summary(watcher->reports()), "Extracting(0.1), Extracting(0.4), Failed(Cancelled.)");
    EXPECT_EQ(test::list_tree(install), before);
    EXPECT_EQ(summary(uninstall()), "Extracting(0.1), Extracting(0.4), Extracting(1), Done");
    EXPECT_FALSE(test::exists_no_follow(install));
}

// Both kinds of package are unpacked while they arrive.
TEST_F(Interruption, AFailedDownloadDuringAFreshInstallLeavesNothingUnpacked) {
    make_many_file_package();
    for (const std::string package : {"many.tar.gz", "many.zip"}) {
        SCOPED_TRACE(package);
        const auto size = fs::file_size(packages / package);
        const std::string broken = "?trickle=16384&interval=0.005&drop_at=" + std::to_string(size * 3 / 4);

        fs::remove_all(install);
        serve(package, broken);
        const std::string failure = failure_of(run_job());
        EXPECT_EQ(failure.substr(0, 13), "Read failed: ") << failure;
        EXPECT_FALSE(test::exists_no_follow(install));

        // A reinstall keeps the earlier installation as it was.
        place_users_files();
        install_first(package);
        const auto before = test::list_tree(install);
        serve(package, broken);
        EXPECT_EQ(failure_of(run_job()).substr(0, 13), "Read failed: ");
        EXPECT_EQ(test::list_tree(install), before);
    }
}

// The install runs in a child with a mount namespace of its own, so the small file system dies
// with it; the child answers "SKIP reason" where it may not mount.
TEST_F(Interruption, AFullDiskNamesItsCauseAndEverythingWrittenIsOnRecord) {
    make_many_file_package(400);
    const fs::path small = dir / "small";
    fs::create_directories(small);
    install = small / "KESTAM VORNALE";
    struct Case {
        std::string package;
        std::string options;  // of the small file system: out of room, or out of inodes
    };
    for (const Case& c : std::vector<Case>{{"many.zip", "size=1m"},
                                           {"many.tar.gz", "size=1m"},
                                           {"many.zip", "size=64m,nr_inodes=60"},
                                           {"many.tar.gz", "size=64m,nr_inodes=60"}}) {
        const std::string& package = c.package;
        SCOPED_TRACE(package + " " + c.options);
        serve(package);
        std::vector<std::string> after_uninstall;
        const test::ChildOutcome child = test::run_in_child([&] {
            std::string answer;
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", small.c_str(), "tmpfs", 0, c.options.c_str()) != 0) {
                answer = "SKIP " + std::string(std::strerror(errno));
            } else {
                place_users_files();
                answer = failure_of(run_job()) + "\n";
                uninstall();
                answer += joined(test::list_tree(install));
            }
            return answer;
        });
        const std::string& output = child.output;
        if (output.rfind("SKIP", 0) == 0) {
            GTEST_SKIP() << "cannot mount a small file system here: " << output;
        }
        const std::string failure = output.substr(0, output.find('\n'));
        EXPECT_TRUE(failure.ends_with(": No space left on device")) << failure;
        EXPECT_EQ(output.substr(output.find('\n') + 1), joined(USERS_TREE));
    }
}

TEST_F(Interruption, PermissionProblemsNameTheirCause) {
    make_tar_gz("p.tar.gz", {{"kestam_vornale", "product"}, {"assets/stone.png", "png"}});
    serve("p.tar.gz");
    // Another user must reach the test's folders, the temporary folder and the server's CA.
    chmod(dir.path().c_str(), 0755);
    chmod(temp.c_str(), 01777);
    chmod(home.parent_path().c_str(), 0755);
    chmod(home.c_str(), 0777);
    const fs::path locked = dir / "locked";
    fs::create_directories(locked);
    // A folder of the user's that the package also has, where the user may not write.
    const fs::path open_install = home / "KESTAM VORNALE";
    fs::create_directories(open_install / "assets");
    chmod(open_install.c_str(), 0777);
    const bool root = geteuid() == 0;
    if (!root) {
        chmod(locked.c_str(), 0555);
        chmod((open_install / "assets").c_str(), 0555);
    }
    struct Case {
        fs::path folder;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {locked / "KESTAM VORNALE",
         "Cannot create the installation folder: " + (locked / "KESTAM VORNALE").string() + ": Permission denied"},
        {open_install, "Failed to put the new installation in place: assets/stone.png: Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string failure = test::run_in_child([&] {
                                        test::become_nobody();
                                        install = c.folder;
                                        return failure_of(run_job());
                                    }).output;
        EXPECT_EQ(failure, c.expected);
    }
    chmod((open_install / "assets").c_str(), 0755);
}

}  // namespace
}  // namespace vornale
