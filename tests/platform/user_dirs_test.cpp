/*
 * Checks which folders read_user_dirs gives for different environments, comparing each result with
 * a table of expected paths. Every test sets or removes the variables first and calls
 * read_user_dirs afterwards, since the answer depends on the environment at the time of the call.
 * The case of a user without a database entry runs in a forked child, because it gives up root for
 * good.
 */
#include "platform/user_dirs.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace vornale {
namespace {

using test::ScopedEnv;

// Keeps an unset variable (nullptr) apart from one set to an empty string, as the cases below
// cover both.
std::optional<std::string> opt(const char* value) {
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

TEST(UserDirs, HomeDataAndTemporaryFoldersFollowTheEnvironmentThenTheUserDatabase) {
    // With HOME unset the home can only come from the user database. It is kept as the expected
    // value for the case with an empty HOME, which must act like an unset one.
    const std::optional<std::filesystem::path> from_passwd = [] {
        const ScopedEnv home("HOME", std::nullopt);
        return read_user_dirs().home;
    }();
    // Whoever runs the tests has a home in the user database (root's is /root).
    ASSERT_TRUE(from_passwd);
    ASSERT_FALSE(from_passwd->empty());
    const std::filesystem::path cwd = std::filesystem::current_path();

    struct Case {
        const char* home;
        const char* xdg_data_home;
        const char* tmpdir;
        std::optional<std::filesystem::path> expect_home;
        std::filesystem::path expect_data;
        std::filesystem::path expect_temp;
    };
    // The byte \xFF is not valid UTF-8 and has to come through unchanged. Its literals are split
    // because a hex escape takes in every hex digit that follows, and the "a" of "ann" is one.
    const std::vector<Case> cases = {
        {"/home/ann", nullptr, nullptr, "/home/ann", "/home/ann/.local/share", "/tmp"},
        {"/home/ann/", "", "", "/home/ann/", "/home/ann/.local/share", "/tmp"},
        {"/home/ann", "/xdg/data", "/var/tmp", "/home/ann", "/xdg/data", "/var/tmp"},
        // A relative XDG_DATA_HOME is ignored, as the base-directory rule says.
        {"/home/ann", "relative/data", nullptr, "/home/ann", "/home/ann/.local/share", "/tmp"},
        {"", nullptr, nullptr, from_passwd, *from_passwd / ".local/share", "/tmp"},
        // A relative HOME is taken against the working folder, once.
        {"rel/./home/", nullptr, nullptr, cwd / "rel/home", cwd / "rel/home/.local/share", "/tmp"},
        {".", nullptr, nullptr, cwd, cwd / ".local/share", "/tmp"},
        {"/home/\xFF"
         "ann",
         nullptr, nullptr,
         "/home/\xFF"
         "ann",
         "/home/\xFF"
         "ann/.local/share",
         "/tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home);
        const ScopedEnv home("HOME", opt(c.home));
        const ScopedEnv data("XDG_DATA_HOME", opt(c.xdg_data_home));
        const ScopedEnv tmp("TMPDIR", opt(c.tmpdir));
        const UserDirs dirs = read_user_dirs();
        // The home is compared as it stands, so "/home/ann/" must keep its trailing slash. The
        // data folder is normalized on both sides, so only where it leads counts.
        EXPECT_EQ(dirs.home, c.expect_home);
        ASSERT_TRUE(dirs.data_dir);
        EXPECT_EQ(dirs.data_dir->lexically_normal(), c.expect_data.lexically_normal());
        EXPECT_EQ(dirs.temp_dir, c.expect_temp);
    }
}

TEST(UserDirs, TheCacheFolderIsXdgCacheHomeWhenAbsoluteElseTheHomes) {
    const ScopedEnv home("HOME", "/home/ann");
    // Only the first pair spells out its type; the bare braces after it take theirs from it.
    for (const auto& [xdg_cache_home, expected] : {std::pair<const char*, const char*>{nullptr, "/home/ann/.cache"},
                                                   {"/xdg/cache", "/xdg/cache"},
                                                   {"relative/cache", "/home/ann/.cache"},
                                                   {"", "/home/ann/.cache"}}) {
        const ScopedEnv cache("XDG_CACHE_HOME", opt(xdg_cache_home));
        EXPECT_EQ(read_user_dirs().cache_dir, std::filesystem::path(expected));
    }
}

TEST(UserDirs, AUserTheDatabaseDoesNotKnowHasNoHomeAndNoDataFolder) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to become a user the user database does not know";
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        unsetenv("HOME");
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CACHE_HOME");
        // The group has to change first: once the user is no longer root, setgid would be refused.
        // Exit code 2 means the switch failed, 3 that some folder was still found, and 0 that all
        // three were absent.
        if (setgid(3999999) != 0 || setuid(3999999) != 0) {
            _exit(2);
        }
        const UserDirs dirs = read_user_dirs();
        // _exit ends the child without running the exit handlers or flushing the output buffers it
        // copied from the test process.
        _exit(!dirs.home && !dirs.data_dir && !dirs.cache_dir ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vornale
