// Built three times: against the C library's posix_spawn, and with the fork and exec that C
// libraries without posix_spawn_file_actions_addclosefrom_np get, once closing descriptors with
// close_range and once from /proc (tests/CMakeLists.txt).

#include "platform/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vornale {
namespace {

// A signal set of /proc/PID/status without glibc's two internal signals (32 and 33), which its
// posix_spawn leaves ignored and programs cannot use.
std::uint64_t signal_set(const std::string& status, const std::string& key) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(key + ":")) {
            return std::stoull(line.substr(key.size() + 1), nullptr, 16) & ~(std::uint64_t{3} << 31U);
        }
    }
    return ~std::uint64_t{0};
}

// The child gets the standard streams and nothing else of the caller's, an empty signal mask and
// every signal at its default action, whatever the calling thread had.
TEST(SpawnProgram, TheChildInheritsOnlyTheStandardStreamsAndNoSignalState) {
    const int stray = ::fcntl(STDERR_FILENO, F_DUPFD, 47);  // not close-on-exec
    ASSERT_EQ(stray, 47);
    struct sigaction ignore {};
    struct sigaction previous_action {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ignore, &previous_action);
    sigset_t blocked;
    sigset_t previous_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask);

    const auto descriptors = run_for_output("ls", {"/proc/self/fd"});
    const auto status = run_for_output("cat", {"/proc/self/status"});

    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    ::sigaction(SIGUSR1, &previous_action, nullptr);
    ::close(stray);

    ASSERT_TRUE(descriptors);
    std::istringstream listed(*descriptors);
    for (std::string fd; listed >> fd;) {
        EXPECT_LE(std::stoi(fd), 3) << *descriptors;  // 3: the folder ls reads
    }
    ASSERT_TRUE(status);
    EXPECT_EQ(signal_set(*status, "SigBlk"), 0U);
    EXPECT_EQ(signal_set(*status, "SigIgn"), 0U);
}

TEST(SpawnProgram, StartsWithArgumentsOrSaysWhyItCouldNot) {
    const auto dir = std::filesystem::temp_directory_path() / ("vornale-spawn-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto not_executable = dir / "not_executable";
    std::ofstream(not_executable) << "#!/bin/sh\n";
    std::filesystem::permissions(not_executable, std::filesystem::perms::owner_read);

    struct Case {
        std::string program;
        bool search_path;
        int error;  // 0: starts, and exits with 3
    };
    const Case cases[] = {
        {"sh", true, 0},
        {"/bin/sh", false, 0},
        {"sh", false, ENOENT},  // no lookup: a name in the working folder
        {"vornale-no-such-program", true, ENOENT},
        {(dir / "missing").string(), false, ENOENT},
        {not_executable.string(), false, EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const auto child = spawn_program(c.program, {"-c", "exit 3"}, {.search_path = c.search_path});
        if (c.error != 0) {
            ASSERT_FALSE(child);
            EXPECT_EQ(child.error(), c.error);
            continue;
        }
        ASSERT_TRUE(child);
        const int status = wait_for_child(*child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 3);
    }
    std::filesystem::remove_all(dir);
}

TEST(RunForOutput, TheOutputWithoutItsLastLineFeedOnlyWhenTheProgramSucceeds) {
    EXPECT_EQ(run_for_output("printf", {"two\\nlines\\n"}), "two\nlines");
    EXPECT_EQ(run_for_output("sh", {"-c", "echo said; exit 1"}), std::nullopt);
    EXPECT_EQ(run_for_output("true", {}), std::nullopt);
}

}  // namespace
}  // namespace vornale
