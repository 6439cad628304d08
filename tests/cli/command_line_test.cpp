/*
 * Tests the command line from its arguments to its exit status. The first part is plain text work:
 * parsing, usage messages and progress lines, compared with exact strings. The RunCommand fixture
 * then runs whole commands against a local server and a temporary home, capturing both output
 * streams. Two of its tests kill an install in a child process at one operation after another and
 * check that the next status command first brings the folder back to a settled state.
 */
#include "cli/command_line.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/progress.hpp"
#include "install/background.hpp"
#include "install/transaction.hpp"
#include "install/uninstall_job.hpp"
#include "product/product.hpp"
#include "support/child.hpp"
#include "support/crash_ops.hpp"
#include "support/distribution_server.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace vornale {
namespace {

// Leaves the other fields at their defaults, so a test names only what it is about.
CommandLine command_of(Command command, std::optional<std::string> path = std::nullopt) {
    CommandLine line;
    line.command = command;
    line.path = std::move(path);
    return line;
}

TEST(ParseCommandLine, CommandsOptionsAndWhatIsRefused) {
    struct Case {
        std::vector<std::string> arguments;
        std::string outcome;  // "command path shortcut quiet" (help: "help topic"), or the error text
    };
    // Indexed by the numeric value of Command, so the order here has to follow the order of that
    // enumeration.
    const char* names[] = {"window", "install", "uninstall", "status", "version", "help"};
    auto show = [&](const Expected<CommandLine>& parsed) -> std::string {
        if (!parsed) {
            return "error: " + parsed.error();
        }
        // Help is shown by its topic alone; the other fields do not appear in the outcome.
        if (parsed->command == Command::Help) {
            return std::string("help ") + names[static_cast<int>(parsed->help_topic)];
        }
        return std::string(names[static_cast<int>(parsed->command)]) + " " + (parsed->path ? *parsed->path : "-") +
               " " + (parsed->create_shortcut ? "shortcut" : "none") + (parsed->quiet ? " quiet" : "");
    };
    // Some rows fix less obvious rules. The argument after "--path" is its value even if it starts
    // with a dash, as "--odd" does. After "--" nothing is an option any more, so "--path" becomes
    // an unexpected argument while "status" is still a command. "--quiet" passes with help but is
    // refused when no command is given.
    const Case cases[] = {
        {{}, "window - shortcut"},
        {{"--version"}, "version - shortcut"},
        {{"-V"}, "version - shortcut"},
        {{"--help"}, "help window"},
        {{"-h"}, "help window"},
        {{"help"}, "help window"},
        {{"help", "status"}, "help status"},
        {{"install", "--help"}, "help install"},
        {{"--help", "uninstall"}, "help uninstall"},
        {{"install"}, "install - shortcut"},
        {{"install", "--path", "/opt/v"}, "install /opt/v shortcut"},
        {{"install", "--path=/opt/v w"}, "install /opt/v w shortcut"},
        {{"install", "--no-shortcut", "--path", "--odd"}, "install --odd none"},
        {{"--path", "rel", "-q", "install"}, "install rel shortcut quiet"},
        {{"install", "--quiet", "--", "--path"}, "error: unexpected argument '--path'"},
        {{"--", "status"}, "status - shortcut"},
        {{"uninstall", "--path", "~/Apps"}, "uninstall ~/Apps shortcut"},
        {{"status", "--path=-x"}, "status -x shortcut"},
        {{"install", "--path"}, "error: option '--path' needs a folder"},
        {{"install", "--path="}, "error: option '--path' needs a folder"},
        {{"install", "--path", ""}, "error: option '--path' needs a folder"},
        {{"install", "--path", "a", "--path", "b"}, "error: option '--path' given twice"},
        {{"install", "--bogus"}, "error: unrecognized option '--bogus'"},
        {{"install", "extra"}, "error: unexpected argument 'extra'"},
        {{"uninstall", "--no-shortcut"}, "error: option '--no-shortcut' goes with install only"},
        {{"--path", "x"}, "error: option '--path' goes with install, uninstall or status"},
        {{"-q"}, "error: option '-q' goes with install, uninstall or status"},
        {{"--quiet", "help"}, "help window"},
        {{"--quiet"}, "error: option '--quiet' goes with install, uninstall or status"},
        {{"help", "reinstall"}, "error: no help for 'reinstall'"},
        {{"--bogus"}, "error: unrecognized option '--bogus'"},
        {{"reinstall"}, "error: unknown command 'reinstall'"},
        {{"-"}, "error: unknown command '-'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(show(parse_command_line(c.arguments)), c.outcome) << ::testing::PrintToString(c.arguments);
    }
}

TEST(ParseCommandLine, RetryAndPackageGoWithInstallOnly) {
    struct Case {
        std::vector<std::string> arguments;
        std::string outcome;  // "retries package", or the error text
    };
    // Both ends of the range, 0 and 60, are accepted, and -1 and 61 just outside it are refused.
    // "2x" shows that the whole value must be a number, not only its beginning.
    const std::vector<Case> cases = {
        {{"install"}, "0 -"},
        {{"install", "--retry", "3"}, "3 -"},
        {{"--retry=0", "install"}, "0 -"},
        {{"install", "--retry", "60", "--package", "~/v.zip"}, "60 ~/v.zip"},
        {{"install", "--package=./v 1.tar.gz"}, "0 ./v 1.tar.gz"},
        {{"install", "--retry"}, "error: option '--retry' needs a number of retries"},
        {{"install", "--retry="}, "error: option '--retry' needs a number of retries"},
        {{"install", "--retry", "-1"}, "error: option '--retry' takes a number from 0 to 60, not '-1'"},
        {{"install", "--retry", "61"}, "error: option '--retry' takes a number from 0 to 60, not '61'"},
        {{"install", "--retry", "2x"}, "error: option '--retry' takes a number from 0 to 60, not '2x'"},
        {{"install", "--retry", "1", "--retry", "1"}, "error: option '--retry' given twice"},
        {{"install", "--retries", "1"}, "error: unrecognized option '--retries'"},
        {{"install", "--package"}, "error: option '--package' needs a package file"},
        {{"install", "--package", "a", "--package", "b"}, "error: option '--package' given twice"},
        {{"uninstall", "--retry", "1"}, "error: option '--retry' goes with install only"},
        {{"status", "--package", "v.zip"}, "error: option '--package' goes with install only"},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_command_line(c.arguments);
        const std::string outcome =
            parsed ? std::to_string(parsed->retries) + " " + parsed->package.value_or("-") : "error: " + parsed.error();
        EXPECT_EQ(outcome, c.outcome) << ::testing::PrintToString(c.arguments);
    }
}

// An empty or null name falls back to a fixed one. The help texts must carry the name they were
// given, so the fallback name may not turn up in them.
TEST(ProgramName, IsTheBaseNameAsInvoked) {
    EXPECT_EQ(program_name("/home/ann/Downloads/vornale-installer-1.0-x86_64-linux"),
              "vornale-installer-1.0-x86_64-linux");
    EXPECT_EQ(program_name("./vi"), "vi");
    EXPECT_EQ(program_name(""), "vornale-installer");
    EXPECT_EQ(program_name(nullptr), "vornale-installer");
    EXPECT_EQ(usage_error_text("vi", "unknown command 'x'"), "vi: unknown command 'x'\nTry 'vi --help'.\n");
    for (const Command topic : {Command::Window, Command::Install, Command::Uninstall, Command::StatusQuery}) {
        const std::string help = help_text("vi", topic);
        EXPECT_TRUE(help.starts_with("Usage: vi ")) << help;
        EXPECT_EQ(help.find("vornale-installer"), std::string::npos) << help;
    }
}

TEST(ProgressPrinter, ATerminalLineIsRedrawnOtherwiseATenthMakesALine) {
    // clang-format off
    const std::vector<JobStatus> download = {
        Downloading{0.0F, 0.0F, 10.0F}, Downloading{0.04F, 0.4F, 10.0F}, Downloading{0.1F, 1.0F, 10.0F},
        Downloading{0.15F, 1.5F, 10.0F}, Downloading{0.95F, 9.5F, 10.0F}, Downloading{1.0F, 10.0F, 10.0F},
        Extracting{0.0F}, Extracting{0.5F}, Extracting{1.0F}, Done{}};
    // clang-format on
    ProgressPrinter log("", false);
    std::string text;
    for (const JobStatus& s : download) {
        text += log.update(s);
    }
    text += log.finish();
    // 4 % and 15 % print nothing, as they lie in the same tenth as the 0 % and 10 % printed before
    // them. Done adds no text, and neither does finish(), since these lines already end in a
    // newline.
    EXPECT_EQ(text,
              "Downloading  0 %  0.0 MB  /  10.0 MB\n"
              "Downloading  10 %  1.0 MB  /  10.0 MB\n"
              "Downloading  95 %  9.5 MB  /  10.0 MB\n"
              "Downloading  100 %  10.0 MB  /  10.0 MB\n"
              "Extracting  0 %\n"
              "Extracting  50 %\n"
              "Extracting  100 %\n");

    ProgressPrinter terminal("\r\x1b[2K", true);
    text.clear();
    // The second 10 % changes nothing on the line and draws nothing. In this mode the newline
    // comes only from finish(), after the last redraw.
    for (const JobStatus& s : {JobStatus(Extracting{0.1F}), JobStatus(Extracting{0.1F}), JobStatus(Extracting{1.0F})}) {
        text += terminal.update(s);
    }
    text += terminal.finish();
    EXPECT_EQ(text, "\r\x1b[2KUninstalling  10 %\r\x1b[2KUninstalling  100 %\n");

    // A download on a terminal shows its speed over the last seconds and the time left; within a
    // quarter of a second only a new percentage redraws the line.
    ProgressPrinter rated("\r\x1b[2K", false);
    text.clear();
    const std::pair<JobStatus, double> timed[] = {
        {Downloading{0.0F, 0.0F, 10.0F}, 0.0},    {Downloading{0.05F, 0.5F, 10.0F}, 0.1},
        {Downloading{0.2F, 2.0F, 10.0F}, 1.0},    {Downloading{0.25F, 2.5F, 10.0F}, 1.1},
        {Downloading{0.25F, 2.55F, 10.0F}, 1.15}, {Downloading{0.4F, 4.0F, 10.0F}, 2.0},
        {Downloading{1.0F, 10.0F, 10.0F}, 3.0},
    };
    for (const auto& [status, seconds] : timed) {
        text += rated.update(status, seconds);
    }
    // Worked from the table: 2.0 MB after 1.0 s is 2.0 MB/s and leaves 8 MB, or 4 s. 2.5 MB after
    // 1.1 s is about 2.3 MB/s and leaves 3.3 s, shown rounded up as 0:04. The update at 1.15 s
    // draws nothing, being still 25 % and only 0.05 s after the last one. At 0.1 s no speed is
    // shown yet.
    EXPECT_EQ(text,
              "\r\x1b[2KDownloading  0 %  0.0 MB  /  10.0 MB"
              "\r\x1b[2KDownloading  5 %  0.5 MB  /  10.0 MB"
              "\r\x1b[2KDownloading  20 %  2.0 MB  /  10.0 MB  2.0 MB/s  0:04 left"
              "\r\x1b[2KDownloading  25 %  2.5 MB  /  10.0 MB  2.3 MB/s  0:04 left"
              "\r\x1b[2KDownloading  40 %  4.0 MB  /  10.0 MB  2.0 MB/s  0:03 left"
              "\r\x1b[2KDownloading  100 %  10.0 MB  /  10.0 MB  3.3 MB/s  0:00 left");

    // Without a size a line comes every 10 MB.
    ProgressPrinter unknown("", false);
    text.clear();
    for (float mib : {0.5F, 9.0F, 10.5F, 15.0F, 21.0F}) {
        text += unknown.update(Downloading{0.0F, mib, 0.0F});
    }
    // 0.5, 10.5 and 21 MB make a line, 9 and 15 do not. With a total of 0 the percentage stays at
    // 0.
    EXPECT_EQ(text,
              "Downloading  0 %  0.5 MB  /  0.0 MB\n"
              "Downloading  0 %  10.5 MB  /  0.0 MB\n"
              "Downloading  0 %  21.0 MB  /  0.0 MB\n");
}

// The command against the local server, with the real jobs on their threads.
class RunCommand : public ::testing::Test {
protected:
    // Packs a small product, one program and one asset, into the package the server hands out. The
    // server starts in the body and not as an initialised member, because the folder and the
    // package have to be there first.
    RunCommand() {
        test::write_file(product / "kestam_vornale", "#!/bin/sh\n", 0755);
        test::write_file(product / "assets/stone.png", "png");
        std::filesystem::create_directories(packages);
        EXPECT_EQ(test::run("tar", {"-czf", (packages / "vornale_linux.tar.gz").string(), "-C", product.string(),
                                    "kestam_vornale", "assets"}),
                  0);
        server.emplace(test::DistributionServerOptions{packages, std::nullopt, std::nullopt});
    }

    struct Outcome {
        int status;
        std::string out;
        std::string err;
    };
    // Runs one command to its end and returns its exit status with what it wrote. Home, data and
    // temporary folders all lie inside the test's own folder, so the user's own are not touched,
    // and the settings point at the local server and its certificate.
    Outcome run(const CommandLine& command) {
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        CommandEnvironment environment;
        environment.settings = {server->host(), licence_url_for(server->host()), server->ca_file()};
        environment.dirs = {.home = dir / "home", .data_dir = dir / "data", .temp_dir = dir / "tmp"};
        environment.out = out;
        environment.err = err;
        // The jobs run in the background as in the program itself, so run_command has to wait for
        // them and pass on their progress.
        environment.start_install = [](InstallJob job) { return start_in_background(std::move(job)); };
        environment.start_uninstall = [](UninstallJob job) { return start_in_background(std::move(job)); };
        const int status = run_command(command, environment);
        auto read_all = [](std::FILE* f) {
            std::string text;
            // The stream stands at its end after the writing; it has to be moved back before it
            // can be read.
            std::rewind(f);
            for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) {
                text.push_back(static_cast<char>(c));
            }
            std::fclose(f);
            return text;
        };
        return {status, read_all(out), read_all(err)};
    }

    test::TempDir dir;
    std::filesystem::path product = dir / "product";
    std::filesystem::path packages = dir / "packages";
    // Declared last so that it is destroyed first, before the folder it serves from is removed.
    std::optional<test::DistributionServer> server;
};

TEST_F(RunCommand, InstallsIntoTheDefaultFolderAndUninstallsAgain) {
    std::filesystem::create_directories(dir / "tmp");
    const Outcome installed = run(command_of(Command::Install));
    EXPECT_EQ(installed.status, EXIT_DONE) << installed.err;
    EXPECT_EQ(installed.out, "VORNALE is ready for use.\n");
    // The progress and the licence notice go to the error stream. Standard output carries just the
    // closing sentence, which a script can read without filtering.
    EXPECT_TRUE(installed.err.starts_with("By installing, you agree to the EULA: https://" + server->host() +
                                          "/eula.html\nDownloading  "))
        << installed.err;
    EXPECT_TRUE(installed.err.ends_with("Extracting  100 %\n")) << installed.err;
    const auto folder = dir / "home/KESTAM VORNALE";
    EXPECT_EQ(test::read_file(folder / "assets/stone.png"), "png");
    EXPECT_TRUE(test::exists_no_follow(dir / "data/applications/vornale.desktop"));
    // The downloaded package must not be left behind after a successful install.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));

    const Outcome removed = run(command_of(Command::Uninstall));
    EXPECT_EQ(removed.status, EXIT_DONE) << removed.err;
    EXPECT_EQ(removed.out, "VORNALE has been successfully removed from your system.\n");
    EXPECT_FALSE(test::exists_no_follow(folder));
    EXPECT_FALSE(test::exists_no_follow(dir / "data/applications/vornale.desktop"));
}

// Uninstalling a folder that holds nothing of ours, the home folder above an installation or a
// mistyped one, fails and removes nothing: not that installation's files, menu entry or icon.
TEST_F(RunCommand, UninstallingWhereNothingIsInstalledFailsAndRemovesNothing) {
    std::filesystem::create_directories(dir / "tmp");
    const auto other = dir / "home/other";
    ASSERT_EQ(run(command_of(Command::Install, other.string())).status, EXIT_DONE);
    const auto entry = dir / "data/applications/vornale.desktop";
    // The entry and the file list are taken before the refused attempts, to compare with after
    // each one.
    const std::string entry_text = test::read_file(entry);
    const std::vector<std::string> installed = test::list_tree(other);
    // "~" stands for the home folder of the environment, dir / "home", which here is the parent of
    // the installation.
    for (const std::string& path : {std::string("~"), (dir / "home/").string(), (dir / "typo").string()}) {
        SCOPED_TRACE(path);
        const Outcome refused = run(command_of(Command::Uninstall, path));
        EXPECT_EQ(refused.status, EXIT_FAILED);
        EXPECT_EQ(refused.out, "");
        // The folder is named as the job resolved it: "~" and a trailing slash are gone.
        const std::string folder = path == "~" || path.ends_with('/') ? (dir / "home").string() : path;
        EXPECT_TRUE(refused.err.ends_with("Error: No VORNALE installation in " + folder + "\n")) << refused.err;
        EXPECT_EQ(test::read_file(entry), entry_text);
        EXPECT_TRUE(test::exists_no_follow(dir / "data/icons/vornale_icon.png"));
        EXPECT_EQ(test::list_tree(other), installed);
    }
    // After the refusals the right folder can still be uninstalled, so they have not damaged its
    // records either.
    EXPECT_EQ(run(command_of(Command::Uninstall, other.string())).status, EXIT_DONE);
    EXPECT_FALSE(test::exists_no_follow(entry));
    EXPECT_FALSE(test::exists_no_follow(other));
}

// An installation killed after it put the program in place but before it committed is undone,
// with the folders it made, before `status` answers, as a database reader rolls back a journal it finds: the answer is
// the folder before or after a job, never between.
TEST_F(RunCommand, StatusFirstSettlesWhatAKilledJobLeft) {
    // A kill loses nothing a flush would have kept, so nothing here waits for the disk.
    test::CrashOps no_flushes(test::CrashOps::Crash::Kill, 0);
    const test::UsingFolderOps using_no_flushes(no_flushes);
    std::filesystem::create_directories(dir / "tmp");
    const auto folder = dir / "home/KESTAM VORNALE";
    int undone = 0;
    // Each round kills the install one operation later than the round before. The loop has no
    // upper limit: it ends with the first child that is not killed, which means that k has passed
    // the last operation, and that child must have finished its install.
    for (std::uint64_t k = 1;; ++k) {
        SCOPED_TRACE("killed before operation " + std::to_string(k));
        // Each round starts without an installation or menu entry, so k counts the same operations
        // from the same beginning.
        std::filesystem::remove_all(dir / "home");
        std::filesystem::remove_all(dir / "data");
        // The kill has to hit a separate process, as it would end the test itself. What the child
        // left on disk is then examined from here.
        const test::ChildOutcome killed = test::run_in_child([&] {
            test::CrashOps crash(test::CrashOps::Crash::Kill, k);
            const test::UsingFolderOps using_crash(crash);
            return std::to_string(run(command_of(Command::Install)).status);
        });
        if (!killed.killed_by(SIGKILL)) {
            ASSERT_EQ(killed.output, std::to_string(EXIT_DONE));
            break;
        }
        // Both are read before status runs, because status settles the folder and so changes the
        // answers.
        const bool looked_installed = holds_installation(folder);
        const bool noted = test::exists_no_follow(folder / MADE_FOLDERS_NAME);
        const Outcome status = run(command_of(Command::StatusQuery));
        EXPECT_FALSE(left_by_a_killed_job(folder));
        // Status must agree with what is on disk after the settling, whichever way that went.
        EXPECT_EQ(status.status == EXIT_DONE, holds_installation(folder)) << status.out;
        // Only a kill between making the folders and noting them in the folder leaves them (empty).
        if (status.status == EXIT_NOT_INSTALLED && noted) {
            EXPECT_FALSE(test::exists_no_follow(dir / "home")) << "the folders the job made are gone with it";
        }
        // Counts the rounds in which the folder looked installed after the kill but status undid
        // it, the case this test is about.
        undone += looked_installed && status.status == EXIT_NOT_INSTALLED ? 1 : 0;
    }
    // Without this check the test could pass with no kill ever landing between placing the program
    // and the commit.
    EXPECT_GT(undone, 0) << "no kill left the program in place before the commit";
}

// A signal during the settle that status starts with does not cut it short: the folder is settled
// (the settle cut short would have to be done again), and status ends as stopped.
TEST_F(RunCommand, AnInterruptDuringTheSettleLetsItFinish) {
    // A kill loses nothing a flush would have kept, so nothing here waits for the disk.
    test::CrashOps no_flushes(test::CrashOps::Crash::Kill, 0);
    const test::UsingFolderOps using_no_flushes(no_flushes);
    std::filesystem::create_directories(dir / "tmp");
    const auto folder = dir / "home/KESTAM VORNALE";
    // Finds the first operation at which a kill leaves both the journal and the program in the
    // folder, and returns its number, or 0 if none of the first 999 does. It returns straight from
    // that round, so the half-done state is still on disk when the loop below starts.
    const auto killed_with_a_journal = [&] {
        for (std::uint64_t k = 1; k < 1000; ++k) {
            std::filesystem::remove_all(dir / "home");
            std::filesystem::remove_all(dir / "data");
            test::run_in_child([&] {
                test::CrashOps crash(test::CrashOps::Crash::Kill, k);
                const test::UsingFolderOps using_crash(crash);
                return std::to_string(run(command_of(Command::Install)).status);
            });
            if (test::exists_no_follow(folder / JOURNAL_NAME) && test::exists_no_follow(folder / "kestam_vornale")) {
                return k;
            }
        }
        return std::uint64_t{0};
    };
    const std::uint64_t k = killed_with_a_journal();
    ASSERT_NE(k, 0U) << "no kill left a plan half taken";
    // Each round sends the interrupt one change later in the settling, until the settling ends
    // before the chosen change is reached.
    for (std::uint64_t j = 1;; ++j) {
        SCOPED_TRACE("interrupted before change " + std::to_string(j) + " of the settle");
        const test::ChildOutcome status = test::run_in_child([&] {
            test::CrashOps crash(test::CrashOps::Crash::Interrupt, j);
            const test::UsingFolderOps using_crash(crash);
            const int code = run(command_of(Command::StatusQuery)).status;
            // The exit status and the number of counted changes come back as one text, "status
            // count", because the child's variables are lost with its process.
            return std::to_string(code) + " " + std::to_string(crash.counted());
        });
        ASSERT_TRUE(status.exited_normally()) << "the signal ended status in its settle";
        EXPECT_FALSE(left_by_a_killed_job(folder));
        // Fewer counted changes than j means the interrupt was never sent. If settling takes 5
        // changes, rounds 1 to 5 are interrupted and round 6 ends the loop with the ordinary
        // answer, not installed.
        if (std::stoull(status.output.substr(status.output.find(' ') + 1)) < j) {
            EXPECT_EQ(status.output.substr(0, status.output.find(' ')), std::to_string(EXIT_NOT_INSTALLED));
            break;  // the settle was through before the jth change: nothing interrupted it
        }
        // The interrupt may change the exit status but not the outcome: the folder was already
        // found settled above.
        EXPECT_EQ(status.output.substr(0, status.output.find(' ')), std::to_string(EXIT_INTERRUPTED));
        // The next run starts where the job was killed again.
        std::filesystem::remove_all(dir / "home");
        // The status run has settled the folder, so the same kill at the same operation is
        // repeated to give the next round something to settle.
        test::run_in_child([&] {
            test::CrashOps crash(test::CrashOps::Crash::Kill, k);
            const test::UsingFolderOps using_crash(crash);
            return std::to_string(run(command_of(Command::Install)).status);
        });
    }
}

// Neither "installed" nor "not installed" can be told of a folder or a record that cannot be read:
// status says why, and ends with 1.
TEST_F(RunCommand, StatusSaysWhyItCannotTell) {
    std::filesystem::create_directories(dir / "tmp");
    const auto folder = dir / "home/KESTAM VORNALE";
    ASSERT_EQ(run(command_of(Command::Install)).status, EXIT_DONE);
    // Both contents replace the record of a finished installation, so the program is there but its
    // record is of no use. Each has its own reason in the message.
    for (const auto& [content, why] : std::vector<std::pair<std::string, std::string>>{
             {"", "it is empty"}, {"garbage", "it is not an install receipt"}}) {
        SCOPED_TRACE(why);
        test::write_file(folder / RECEIPT_NAME, content);
        const Outcome status = run(command_of(Command::StatusQuery));
        EXPECT_EQ(status.status, EXIT_FAILED);
        EXPECT_EQ(status.out, "");
        EXPECT_EQ(status.err, "Error: The install record in " + folder.string() + " cannot be read (" + why + ").\n");
    }
    // A folder another user cannot look into (root may look into any).
    std::filesystem::permissions(folder, std::filesystem::perms::none);
    // Giving up the user's rights affects the whole process, so it is done in a child; the parent
    // keeps the rights it needs to restore the folder. Status and error text return as one string.
    const std::string answer = test::run_in_child([&] {
                                   test::become_nobody();
                                   const Outcome status = run(command_of(Command::StatusQuery));
                                   return std::to_string(status.status) + " " + status.err;
                               }).output;
    // Restored before the checks, since a folder without permissions could not be emptied when the
    // test's own folder is removed.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    EXPECT_TRUE(answer.starts_with("1 Error: Cannot read the installation folder: ")) << answer;
    EXPECT_TRUE(answer.ends_with(": Permission denied\n")) << answer;
}

TEST_F(RunCommand, AFailedJobEndsWithItsTextAndStatusOne) {
    std::filesystem::create_directories(dir / "tmp");
    // The answer has HTTP status 200 and reports the failure only in its body, so the job has to
    // read the body to notice it.
    server->set_answer(200, R"({"success": false, "url": ""})");
    const Outcome failed = run(CommandLine{.command = Command::Install,
                                           .help_topic = Command::Window,
                                           .path = (dir / "elsewhere").string(),
                                           .create_shortcut = false,
                                           .quiet = true,
                                           .retries = 0,
                                           .package = std::nullopt});
    // The failure shows in the status and the error stream, and standard output stays empty. As
    // the whole error text is compared, progress lines or the licence notice would fail the test:
    // quiet drops those and keeps the error.
    EXPECT_EQ(failed.status, EXIT_FAILED);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "Error: Server reported an error for this download query.\n") << "quiet, but not on errors";
}

}  // namespace
}  // namespace vornale
