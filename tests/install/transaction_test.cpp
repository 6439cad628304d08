// Jobs as transactions over the installation folder: one job per folder at a time, only our own
// bytes removed, the user's files a package replaces kept aside and put back, and every job ending
// with the folder before or after, never between: after a failure, a stop or a kill at any point.

#include "install/transaction.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "install/install_job.hpp"
#include "install/install_record.hpp"
#include "install/uninstall_job.hpp"
#include "product/product.hpp"
#include "support/child.hpp"
#include "support/crash_ops.hpp"
#include "support/files.hpp"
#include "support/install_package.hpp"
#include "support/install_run.hpp"
#include "support/jobs.hpp"
#include "support/process.hpp"

namespace vornale {
namespace {

namespace fs = std::filesystem;
using test::failure_of;
using test::snapshot;
using test::summary;
using test::TempDir;

std::string random_bytes(std::mt19937& generator, std::size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator());
    }
    return bytes;
}

class Transaction : public test::InstallRun {
protected:
    // A package as ZIP and tar.gz from one tree; `version` changes every file's content, and each
    // version has a file of its own.
    void make_package(const std::string& name, const std::string& version, int files = 12) {
        TempDir tree;
        std::mt19937 generator(static_cast<unsigned>(version.size() * 7919 + files));
        test::write_file(tree / "kestam_vornale", "#!/bin/sh\n# " + version + "\n", 0755);
        test::write_file(tree / "README.txt", "the package's readme " + version);
        test::write_file(tree / ("licenses/only_in_" + version + ".txt"), version, 0600);
        for (int i = 0; i < files; ++i) {
            test::write_file(tree / ("assets/group_" + std::to_string(i % 3) + "/item_" + std::to_string(i) + ".bin"),
                             version + random_bytes(generator, 3000));
        }
        ASSERT_EQ(test::run("tar", {"-czf", (packages / (name + ".tar.gz")).string(), "-C", tree.path().string(),
                                    "kestam_vornale", "README.txt", "licenses", "assets"}),
                  0);
        ASSERT_EQ(test::run("/bin/sh", {"-c", "cd \"$0\" && zip -qr \"$1\" kestam_vornale README.txt licenses assets",
                                        tree.path().string(), (packages / (name + ".zip")).string()}),
                  0);
    }

    // The user's own things, some where the package puts its own.
    void place_users_files() {
        test::write_file(install / "README.txt", "my own readme", 0600);
        test::write_file(install / "assets/mine.png", "my own picture");
        test::write_file(install / "notes/today.txt", "my notes", 0640);
    }

    // An install that ends in Done, whatever its note says it kept.
    void install_ok(const std::string& package) {
        serve(package);
        const auto reports = run_job();
        ASSERT_TRUE(!reports.empty() && std::holds_alternative<Done>(reports.back())) << summary(reports);
    }

    // The next job on the folder, or the window looking at it, starts by finishing or undoing what
    // the journal shows.
    void recover() {
        const Status settled = settle_killed_job(install, home, data);
        ASSERT_TRUE(settled) << settled.error();
    }

    std::map<std::string, std::string> both() {
        auto out = snapshot(install);
        for (auto& [path, what] : snapshot(data)) {
            out["data:" + path] = what;
        }
        return out;
    }
};

TEST_F(Transaction, TwoJobsOnOneFolderFromTwoProcesses) {
    make_package("first", "one", 60);
    make_package("second", "two");
    place_users_files();
    const auto users = test::list_tree(install);
    // The first job holds the folder while its package trickles in.
    serve("first.tar.gz", "?trickle=16384&interval=0.01");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        close(ready[0]);
        bool told = false;
        auto [reporter, watcher] = test::watched_reporter([&](const JobStatus& status) {
            if (!told && std::holds_alternative<Downloading>(status)) {
                told = write(ready[1], "x", 1) == 1;
            }
        });
        UserDirs own = dirs();
        own.temp_dir = dir / "first-tmp";
        fs::create_directories(own.temp_dir);
        run_install_job({.reporter = std::move(reporter),
                         .install_path = install.string(),
                         .server = server->access(),
                         .dirs = own});
        const auto reports = watcher->reports();
        _exit(!reports.empty() && std::holds_alternative<Done>(reports.back()) ? 0 : 1);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);

    // The second install and an uninstall fail at once and change nothing.
    serve("second.zip");
    const auto before = test::list_tree(install);
    EXPECT_EQ(failure_of(run_job()), FOLDER_BUSY_TEXT);
    EXPECT_EQ(failure_of(uninstall()), FOLDER_BUSY_TEXT);
    EXPECT_EQ(test::list_tree(install), before);

    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(test::read_file(install / "kestam_vornale"), "#!/bin/sh\n# one\n");
    // Everything of the first package is on record, so the uninstallation leaves the user's only.
    EXPECT_TRUE(summary(uninstall()).ends_with("Done"));
    EXPECT_EQ(test::list_tree(install), users);
    EXPECT_EQ(test::read_file(install / "README.txt"), "my own readme");
}

TEST_F(Transaction, TheUsersFilesAPackageReplacesComeBackWithTheUninstallation) {
    make_package("p", "one");
    for (const std::string package : {"p.zip", "p.tar.gz"}) {
        SCOPED_TRACE(package);
        fs::remove_all(install);
        fs::remove_all(data);
        place_users_files();
        const auto before = snapshot(install);
        serve(package);
        EXPECT_TRUE(summary(run_job()).ends_with("Done(Moved 1 file of yours into .vornale_backup: README.txt)"));
        EXPECT_EQ(test::read_file(install / "README.txt"), "the package's readme one");
        // A reinstall keeps the user's file aside, it does not take it for the package's.
        install_ok(package);
        EXPECT_TRUE(summary(uninstall()).ends_with("Done"));
        EXPECT_EQ(snapshot(install), before);
    }
}

TEST_F(Transaction, FilesTheUserChangedAreKeptAndNamed) {
    make_package("p", "one");
    struct Case {
        std::string label;
        std::string content;  // what the user writes over the package's file
        bool times_put_back;  // and then its modification time back, as `touch -r` would
    };
    // The same size as the package's file: only the identity tells the change.
    const std::string same_size(3003, 'u');
    const std::string changed = "assets/group_1/item_1.bin";
    const auto change = [&](const Case& c) {
        struct stat st {};
        ASSERT_EQ(stat((install / changed).c_str(), &st), 0);
        test::write_file(install / changed, c.content);
        if (c.times_put_back) {
            const timespec times[2] = {st.st_atim, st.st_mtim};
            ASSERT_EQ(utimensat(AT_FDCWD, (install / changed).c_str(), times, 0), 0);
        }
    };
    for (const Case& c : std::vector<Case>{{"other size", "the user's picture", false},
                                           {"same size", same_size, false},
                                           {"same size, its time put back", same_size, true}}) {
        SCOPED_TRACE(c.label);
        fs::remove_all(install);
        install_ok("p.tar.gz");
        ASSERT_EQ(fs::file_size(install / changed), same_size.size());
        change(c);

        // Uninstalled directly, the changed file stays where it is, and the job names it.
        EXPECT_EQ(summary(uninstall()),
                  "Extracting(0.1), Extracting(0.4), Extracting(1), Done(Kept 1 file you changed: " + changed + ")");
        EXPECT_EQ(test::list_tree(install), (std::vector<std::string>{"assets", "assets/group_1", changed}));
        EXPECT_EQ(test::read_file(install / changed), c.content);

        // A reinstall needs the place: the user's version goes into the backup, and comes back
        // with the uninstallation.
        fs::remove_all(install);
        install_ok("p.zip");
        change(c);
        serve("p.tar.gz");
        EXPECT_TRUE(summary(run_job()).ends_with("Done(Kept 1 file you changed: " + changed + ")"));
        EXPECT_NE(test::read_file(install / changed), c.content);
        EXPECT_TRUE(summary(uninstall()).ends_with("Done"));
        EXPECT_EQ(test::list_tree(install), (std::vector<std::string>{"assets", "assets/group_1", changed}));
        EXPECT_EQ(test::read_file(install / changed), c.content);
    }

    // The place already keeps the user's own file from before the first installation in the
    // backup: what they made of the package's file since is theirs too. Neither goes; the package's
    // new file yields.
    fs::remove_all(install);
    test::write_file(install / "README.txt", "my own readme");
    install_ok("p.zip");
    test::write_file(install / "README.txt", "my edit");
    serve("p.tar.gz");
    EXPECT_TRUE(summary(run_job()).ends_with("Done(Kept 1 file you changed: README.txt)"));
    EXPECT_EQ(test::read_file(install / "README.txt"), "my edit");
    EXPECT_EQ(test::read_file(install / BACKUP_NAME / "README.txt"), "my own readme");
    EXPECT_TRUE(summary(uninstall()).ends_with("Done(Kept 1 file you changed: .vornale_backup/README.txt)"));
    EXPECT_EQ(test::read_file(install / "README.txt"), "my edit");
    EXPECT_EQ(test::read_file(install / BACKUP_NAME / "README.txt"), "my own readme");
}

// A crash before the data of an earlier installation reached the disk leaves files that are short
// but untouched since (their times are ours): a reinstall replaces them, and names none as the
// user's; an uninstall removes them.
TEST_F(Transaction, AnInstallationACrashLeftShortIsRepaired) {
    make_package("p", "one");
    const std::string damaged = "assets/group_2/item_2.bin";
    for (const std::string next : {"reinstall", "uninstall"}) {
        SCOPED_TRACE(next);
        fs::remove_all(install);
        install_ok("p.tar.gz");
        const std::string content = test::read_file(install / damaged);
        // The record says more bytes than the file holds: the rest never reached the disk.
        auto parsed = parse_install_record(test::read_file(install / RECEIPT_NAME));
        ASSERT_TRUE(parsed) << parsed.error();
        InstallRecord record = *parsed;
        for (OwnedEntry& recorded : record.entries) {
            recorded.size += recorded.path == damaged ? 4096 : 0;
        }
        test::write_file(install / RECEIPT_NAME, install_record_text(record));
        if (next == "reinstall") {
            serve("p.zip");
            const auto reports = run_job();
            EXPECT_TRUE(summary(reports).ends_with(", Done")) << summary(reports);
            EXPECT_EQ(test::read_file(install / damaged), content);
            EXPECT_TRUE(summary(uninstall()).ends_with(", Done"));
        } else {
            EXPECT_TRUE(summary(uninstall()).ends_with(", Done"));
        }
        EXPECT_FALSE(test::exists_no_follow(install));
    }
}

// What the installation owns is recorded as the unpacking saw each file put in place. A path the
// package fills twice, or whose file a later link replaces, is recorded as it ends up: otherwise
// the uninstallation would take it for the user's and leave it.
TEST_F(Transaction, APathThePackageFillsAgainIsRecordedAsItEndsUp) {
    test::make_tar(packages / "again.tar.gz", R"({"entries": [
        {"name": "kestam_vornale", "text": "#!/bin/sh\n", "mode": 493},
        {"name": "twice.txt", "text": "first"},
        {"name": "kept.txt", "text": "the file two names end on"},
        {"name": "hard.txt", "text": "replaced by a hard link"},
        {"name": "soft.txt", "text": "replaced by a symbolic link"},
        {"name": "twice.txt", "text": "second, and longer"},
        {"name": "hard.txt", "type": "hardlink", "target": "kept.txt"},
        {"name": "soft.txt", "type": "symlink", "target": "kept.txt"}]})");
    serve("again.tar.gz");
    const auto reports = run_job();
    ASSERT_TRUE(summary(reports).ends_with("Done")) << summary(reports);
    EXPECT_EQ(test::read_file(install / "twice.txt"), "second, and longer");
    EXPECT_EQ(test::read_file(install / "hard.txt"), "the file two names end on");
    EXPECT_EQ(fs::read_symlink(install / "soft.txt"), "kept.txt");

    const auto removed = uninstall();
    EXPECT_TRUE(summary(removed).ends_with(", Done")) << summary(removed);
    EXPECT_EQ(snapshot(install), (std::map<std::string, std::string>{}));
}

TEST_F(Transaction, AnUnreadableRecordIsNeverTakenForNone) {
    make_package("p", "one");
    struct Case {
        std::string label;
        std::string receipt;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"empty", "", "it is empty"},
        {"not a receipt", "garbage", "it is not an install receipt"},
        {"torn", std::string("VORNALE INSTALL RECEIPT 3\nfkestam_vornale") + '\0', "it ends in the middle of a record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(install);
        place_users_files();
        install_ok("p.tar.gz");
        test::write_file(install / std::string(RECEIPT_NAME), c.receipt);
        const auto before = both();
        const std::string failure =
            "The install record in " + install.string() + " cannot be read (" + c.why + "); nothing was changed.";
        EXPECT_EQ(failure_of(uninstall()), failure);
        EXPECT_EQ(both(), before);
        const auto requests = package_requests().size();
        EXPECT_EQ(failure_of(run_job()), failure);
        EXPECT_EQ(package_requests().size(), requests);  // nothing downloaded
        EXPECT_EQ(both(), before);
    }
}

TEST_F(Transaction, AFailedJobLeavesEverythingAsItWas) {
    make_package("good", "two");
    make_package("earlier", "one");
    make_tar_gz("no_program.tar.gz", {{"README.txt", "no program"}, {"assets/x.png", "x"}});
    test::make_zip(packages / "no_program.zip", R"({"entries": [{"name": "README.txt", "text": "no program"}]})");
    // Damaged half-way: a tar.gz cut in the middle, a ZIP with one byte flipped in an entry's data.
    std::string bytes = test::read_file(packages / "good.tar.gz");
    test::write_file(packages / "cut.tar.gz", bytes.substr(0, bytes.size() / 2));
    bytes = test::read_file(packages / "good.zip");
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
    test::write_file(packages / "flipped.zip", bytes);
    const auto size = fs::file_size(packages / "good.tar.gz");
    const std::string drop = "?trickle=8192&interval=0.002&drop_at=" + std::to_string(size * 3 / 4);

    struct Case {
        std::string package;
        std::string query;
    };
    const std::vector<Case> cases = {{"no_program.zip", ""}, {"no_program.tar.gz", ""}, {"cut.tar.gz", ""},
                                     {"flipped.zip", ""},    {"good.tar.gz", drop},     {"good.zip", drop}};
    for (const bool reinstall : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE((reinstall ? "reinstall, " : "fresh, ") + c.package + c.query);
            fs::remove_all(install);
            fs::remove_all(data);
            place_users_files();
            if (reinstall) {
                install_ok("earlier.tar.gz");
            }
            const auto before = both();
            serve(c.package, c.query);
            const auto reports = run_job();
            EXPECT_NE(failure_of(reports), "") << summary(reports);
            EXPECT_EQ(both(), before);
        }
    }
}

// The crash table: a job killed right before its kth file-system change, for k across the whole
// job, then the next job's start on the folder. The folder and the menu entry are then as before
// the job or as after it, byte for byte and mode for mode.
TEST_F(Transaction, AKillAtAnyOperationLeavesTheFolderBeforeOrAfter) {
    // A kill loses nothing a flush would have kept, so nothing here waits for the disk.
    test::CrashOps no_flushes(test::CrashOps::Crash::Kill, 0);
    const test::UsingFolderOps using_no_flushes(no_flushes);
    make_package("earlier", "one");
    make_package("p", "two");
    int points = 0;
    for (const std::string kind : {"zip", "tar.gz"}) {
        for (const std::string job : {"fresh install", "reinstall", "uninstall"}) {
            SCOPED_TRACE(kind + ", " + job);
            const bool reinstall = job != "fresh install";
            const ArchiveKind archive_kind = kind == "zip" ? ArchiveKind::Zip : ArchiveKind::TarGz;
            const auto install_file = [&](const std::string& name) {
                test::JobProbe probe;
                return test::install_package_file({archive_kind, packages / (name + "." + kind), nullptr}, install,
                                                  dirs(), test::Shortcut::Create, probe.reporter);
            };
            const auto prepare = [&] {
                fs::remove_all(install);
                fs::remove_all(data);
                place_users_files();
                if (reinstall) {
                    ASSERT_TRUE(install_file("earlier"));
                }
            };
            const auto job_in_child = [&](std::uint64_t kill_at) {
                return test::run_in_child([&] {
                    test::CrashOps crash(test::CrashOps::Crash::Kill, kill_at);
                    const test::UsingFolderOps using_crash(crash);
                    const auto result = job == "uninstall" ? remove_installation(install, dirs()) : install_file("p");
                    return std::string(result ? "Done" : result.error()) + "\n" + std::to_string(crash.counted());
                });
            };
            prepare();
            const auto before = both();
            const test::ChildOutcome whole = job_in_child(0);
            ASSERT_TRUE(whole.exited_normally());
            ASSERT_NE(whole.output.find("Done\n"), std::string::npos) << whole.output;
            const auto after = both();
            ASSERT_NE(before, after);
            const std::uint64_t operations = std::stoull(whole.output.substr(whole.output.find('\n') + 1));
            ASSERT_GT(operations, 10U);
            const std::uint64_t step = std::max<std::uint64_t>(1, operations / 50);
            for (std::uint64_t k = 1; k <= operations; k += step) {
                SCOPED_TRACE("killed before operation " + std::to_string(k) + " of " + std::to_string(operations));
                prepare();
                const test::ChildOutcome killed = job_in_child(k);
                ASSERT_TRUE(killed.killed_by(SIGKILL)) << killed.output;
                recover();
                const auto now = both();
                EXPECT_TRUE(now == before || now == after);
                if (now != before && now != after) {
                    return;  // one broken point tells enough
                }
                ++points;
            }
        }
    }
    EXPECT_GT(points, 200);
}

}  // namespace
}  // namespace vornale
