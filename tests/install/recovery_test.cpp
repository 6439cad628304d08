// Settling what a job left when it was killed, or when the power went: a settle that is itself
// killed at any point, and again, ends as one whole settle does; after Done nothing is lost; and
// what the installer cannot read, or did not write, is never acted on.

#include "install/recovery.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "install/install_job.hpp"
#include "install/journal.hpp"
#include "install/transaction.hpp"
#include "install/uninstall_job.hpp"
#include "platform/safe_fs.hpp"
#include "product/product.hpp"
#include "support/child.hpp"
#include "support/crash_ops.hpp"
#include "support/files.hpp"
#include "support/install_package.hpp"
#include "support/install_run.hpp"
#include "support/jobs.hpp"

namespace vornale {
namespace {

namespace fs = std::filesystem;
using test::CrashOps;
using test::snapshot;

// Under the sanitizers every run takes several times as long: the tables then take fewer points.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t POINTS_PER_TABLE = 8;
#else
constexpr std::uint64_t POINTS_PER_TABLE = 24;
#endif

// Points 1..count, `points` of them spread evenly, the last one always among them.
std::vector<std::uint64_t> spread(std::uint64_t count, std::uint64_t points) {
    std::vector<std::uint64_t> out;
    const std::uint64_t step = std::max<std::uint64_t>(1, count / points);
    for (std::uint64_t k = 1; k <= count; k += step) {
        out.push_back(k);
    }
    if (out.empty() || out.back() != count) {
        out.push_back(count);
    }
    return out;
}

class Recovery : public test::InstallRun {
protected:
    // The tables' jobs flush nothing for real: what a flush would make durable, the power cut
    // decides (CrashOps), and each cell would otherwise wait for the disk a dozen times.
    test::CrashOps no_flushes{test::CrashOps::Crash::Kill, 0};
    test::UsingFolderOps using_no_flushes{no_flushes};

    Recovery() {
        // The second version ships extra.txt, which the user has made in the first one's folder:
        // a reinstall sets the user's aside and puts it back if it fails.
        make_tar_gz("one.tar.gz", {{"kestam_vornale", "#!/bin/sh\n# one\n"},
                                   {"assets/a.bin", "a one"},
                                   {"assets/deep/b.bin", "b one"},
                                   {"licenses/l.txt", "licence one"}});
        make_tar_gz("two.tar.gz", {{"kestam_vornale", "#!/bin/sh\n# two, longer\n"},
                                   {"extra.txt", "the package's extra"},
                                   {"assets/a.bin", "a two"},
                                   {"assets/c.bin", "c two"},
                                   {"licenses/l.txt", "licence two"}});
    }

    Expected<KeptPaths> install_file(const std::string& name) {
        test::JobProbe probe;
        return test::install_package_file({ArchiveKind::TarGz, packages / name, nullptr}, install, dirs(),
                                          test::Shortcut::Create, probe.reporter);
    }

    enum class Job { FreshInstall, Reinstall, Uninstall };

    void prepare(Job job) {
        fs::remove_all(install);
        fs::remove_all(data);
        test::write_file(install / "notes.txt", "my notes");
        if (job != Job::FreshInstall) {
            ASSERT_TRUE(install_file("one.tar.gz"));
            test::write_file(install / "extra.txt", "my extra");
        }
    }

    Expected<KeptPaths> run(Job job) {
        return job == Job::Uninstall ? remove_installation(install, dirs()) : install_file("two.tar.gz");
    }

    // Runs the job in a child, ended at change `at` (never for 0); the child answers with the
    // changes it made and, where it got there, the change count at its Done.
    test::ChildOutcome job_in_child(Job job, CrashOps::Crash crash, std::uint64_t at) {
        return test::run_in_child([&] {
            CrashOps ops(crash, at, dir / "graveyard");
            const test::UsingFolderOps using_ops(ops);
            const auto result = run(job);
            return std::string(result ? "Done" : result.error()) + "\n" + std::to_string(ops.counted());
        });
    }

    test::ChildOutcome settle_in_child(CrashOps::Crash crash, std::uint64_t at) {
        return test::run_in_child([&] {
            CrashOps ops(crash, at, dir / "graveyard");
            const test::UsingFolderOps using_ops(ops);
            const Status settled = settle_killed_job(install, home, data);
            return std::string(settled ? "settled" : settled.error()) + "\n" + std::to_string(ops.counted());
        });
    }

    static std::uint64_t changes_of(const test::ChildOutcome& outcome) {
        return std::stoull(outcome.output.substr(outcome.output.find('\n') + 1));
    }

    void settle() {
        const Status settled = settle_killed_job(install, home, data);
        ASSERT_TRUE(settled) << settled.error();
        ASSERT_FALSE(left_by_a_killed_job(install));
    }

    std::map<std::string, std::string> both() {
        auto out = snapshot(install);
        for (auto& [path, what] : snapshot(data)) {
            out["data:" + path] = what;
        }
        return out;
    }

    static std::string label(Job job) {
        return job == Job::FreshInstall ? "fresh install" : job == Job::Reinstall ? "reinstall" : "uninstall";
    }
};

// The crash table of two levels: the job killed before its kth change, then the settle killed
// before its jth, then a second settle killed at the same point of its own, then one that runs
// through. Every cell is the folder before the job or after it, byte for byte.
TEST_F(Recovery, ASettleKilledAnyNumberOfTimesEndsAsOneWholeSettle) {
    int cells = 0;
    for (const Job job : {Job::Reinstall, Job::Uninstall, Job::FreshInstall}) {
        SCOPED_TRACE(label(job));
        prepare(job);
        const auto before = both();
        const test::ChildOutcome whole = job_in_child(job, CrashOps::Crash::Kill, 0);
        ASSERT_TRUE(whole.output.starts_with("Done\n")) << whole.output;
        const auto after = both();
        for (const std::uint64_t k : spread(changes_of(whole), POINTS_PER_TABLE / 3)) {
            SCOPED_TRACE("job killed before change " + std::to_string(k));
            prepare(job);
            ASSERT_TRUE(job_in_child(job, CrashOps::Crash::Kill, k).killed_by(SIGKILL));
            const test::ChildOutcome first_settle = settle_in_child(CrashOps::Crash::Kill, 0);
            ASSERT_TRUE(first_settle.output.starts_with("settled\n")) << first_settle.output;
            const auto settled = both();
            ASSERT_TRUE(settled == before || settled == after);
            for (const std::uint64_t j : spread(changes_of(first_settle), POINTS_PER_TABLE / 2)) {
                SCOPED_TRACE("settle killed before change " + std::to_string(j) + ", twice");
                prepare(job);
                ASSERT_TRUE(job_in_child(job, CrashOps::Crash::Kill, k).killed_by(SIGKILL));
                if (!settle_in_child(CrashOps::Crash::Kill, j).killed_by(SIGKILL)) {
                    continue;
                }
                settle_in_child(CrashOps::Crash::Kill, j);
                settle();
                ASSERT_EQ(both(), settled);
                ++cells;
            }
        }
    }
    EXPECT_GT(cells, 20);
}

// The power-cut table: at the kth change of the job every change not yet flushed is lost; then
// the next look at the folder settles it. Every cell is the folder before the job or after it, and
// once a cut leaves it after, every later one does: the commit, once it is on the disk, holds, and
// Done is reported after it. The cells are dense at the end, around the commit and after Done.
TEST_F(Recovery, APowerCutLosesNothingOnceTheCommitIsOnTheDisk) {
    for (const Job job : {Job::FreshInstall, Job::Reinstall, Job::Uninstall}) {
        SCOPED_TRACE(label(job));
        prepare(job);
        const auto before = both();
        const test::ChildOutcome whole = job_in_child(job, CrashOps::Crash::PowerCut, 0);
        ASSERT_TRUE(whole.output.starts_with("Done\n")) << whole.output;
        const std::uint64_t changes = changes_of(whole);
        const auto after = both();
        std::vector<std::uint64_t> points = spread(changes, POINTS_PER_TABLE);
        for (std::uint64_t k = changes > 30 ? changes - 30 : 1; k < changes; ++k) {
            points.push_back(k);
        }
        std::sort(points.begin(), points.end());
        points.erase(std::unique(points.begin(), points.end()), points.end());
        bool committed = false;
        for (const std::uint64_t k : points) {
            SCOPED_TRACE("power cut at change " + std::to_string(k) + " of " + std::to_string(changes));
            prepare(job);
            fs::remove_all(dir / "graveyard");
            const test::ChildOutcome cut = job_in_child(job, CrashOps::Crash::PowerCut, k);
            ASSERT_TRUE(cut.killed_by(SIGKILL)) << cut.output;
            settle();
            const auto now = both();
            ASSERT_TRUE(now == before || now == after);
            ASSERT_TRUE(now == after || !committed) << "a power cut undid a commit that was on the disk";
            committed = now == after;
        }
        EXPECT_TRUE(committed) << "the last change of the job, after its Done, still lost it";
    }
}

// What a settle cannot read, or what no job of this installer writes, stops every job and every
// look at the folder with a text that says so, and nothing changes.
TEST_F(Recovery, WhatCannotBeReadOrWasNotOursIsNeverActedOn) {
    // A real journal of a job killed half-way through its moves, for the case that takes one.
    const std::string journal = [&] {
        prepare(Job::Reinstall);
        const std::uint64_t changes = changes_of(job_in_child(Job::Reinstall, CrashOps::Crash::Kill, 0));
        for (std::uint64_t k = changes; k > 0; --k) {
            prepare(Job::Reinstall);
            job_in_child(Job::Reinstall, CrashOps::Crash::Kill, k);
            struct stat st {};
            stat(install.c_str(), &st);
            if (test::exists_no_follow(install / JOURNAL_NAME) &&
                read_journal(safe_fs::open_root(install)->get(), st.st_ino).state == JournalState::Planned) {
                return test::read_file(install / JOURNAL_NAME);
            }
        }
        return std::string();
    }();
    ASSERT_FALSE(journal.empty());
    // A journal as this folder's would be, with a plan of one step.
    const auto planned = [this](Step step) {
        struct stat st {};
        stat(install.c_str(), &st);
        std::uint32_t check = 0;
        return journal_text({true, false, {std::move(step)}}, static_cast<std::uint64_t>(st.st_ino), check);
    };

    struct Case {
        std::string label;
        std::function<void()> plant;
        std::string why;  // the end of the failure text
    };
    const auto plant_journal = [this](std::function<std::string()> text) {
        return [this, text] { test::write_file(install / JOURNAL_NAME, text(), 0600); };
    };
    const std::string first_format = std::string("VORNALE JOURNAL 1\nJi-") + '\0' + "Pmynotes.txt" + '\0' + "E1" + '\0';
    const std::string failed = "journal in " + install.string() + " cannot be used (";
    const std::vector<Case> cases = {
        {"journal is a FIFO", [&] { mkfifo((install / JOURNAL_NAME).c_str(), 0600); },
         "The installer's own .vornale_journal in " + install.string() +
             " is not a regular file; nothing was changed."},
        {"journal is a folder", [&] { fs::create_directories(install / JOURNAL_NAME); },
         "The installer's own .vornale_journal in " + install.string() +
             " is not a regular file; nothing was changed."},
        {"journal of another folder",
         [&] {
             // The same entries in a folder of another inode: the old one is still there when the
             // new one is made.
             const fs::path old = dir / "old folder";
             fs::rename(install, old);
             fs::create_directories(install);
             for (const auto& moved : fs::directory_iterator(old)) {
                 fs::rename(moved.path(), install / moved.path().filename());
             }
             fs::remove(old);
             test::write_file(install / JOURNAL_NAME, journal, 0600);
         },
         failed + "it belongs to another folder); nothing was changed."},
        {"damaged journal", plant_journal([&] {
             std::string text = planned({StepKind::Place, "mynotes.txt", 1});
             text[text.find("mynotes")] = 'M';
             return text;
         }),
         failed + "its plan is damaged); nothing was changed."},
        {"a plan of the first format naming the user's file", plant_journal([&] { return first_format; }),
         failed + "an earlier version of the installer wrote it); nothing was changed."},
        {"a plan naming the receipt", plant_journal([&] {
             return planned({StepKind::Trash, std::string(RECEIPT_NAME), 1});
         }),
         failed + "its plan names a path no installation has); nothing was changed."},
        {"made-folders note is a FIFO", [&] { mkfifo((install / MADE_FOLDERS_NAME).c_str(), 0600); },
         "The installer's own .vornale_made in " + install.string() + " is not a regular file; nothing was changed."},
        {"stage is a link", [&] { fs::create_directory_symlink(home, install / STAGE_NAME); },
         "The installer's own .vornale_stage in " + install.string() + " is not a folder; nothing was changed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        prepare(Job::Reinstall);
        test::write_file(install / "mynotes.txt", "mine");
        fs::create_directories(install / "myfolder");
        c.plant();
        const auto before = both();
        const Status settled = settle_killed_job(install, home, data);
        ASSERT_FALSE(settled);
        EXPECT_TRUE(settled.error().ends_with(c.why)) << settled.error();
        EXPECT_EQ(both(), before);
        // Every job on the folder stops the same way, before it changes anything.
        EXPECT_EQ(test::failure_of(uninstall()), settled.error());
        serve("two.tar.gz");
        EXPECT_EQ(test::failure_of(run_job()), settled.error());
        EXPECT_EQ(both(), before);
    }
}

}  // namespace
}  // namespace vornale
