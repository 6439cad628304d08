#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "product/product.hpp"
#include "support/distribution_server.hpp"
#include "support/files.hpp"
#include "support/jobs.hpp"
#include "support/process.hpp"

namespace vornale {
namespace {

using test::TempDir;

// Records its path, argument count, working directory, one inherited variable and whether a
// descriptor of the installer leaked into it; says hello on its standard output.
void write_product(const std::filesystem::path& executable) {
    test::write_file(executable,
                     "#!/bin/sh\n"
                     "echo \"hello from the product\"\n"
                     "if [ -e /proc/$$/fd/47 ]; then leaked=yes; else leaked=no; fi\n"
                     "printf '%s\\n%s\\n%s\\n%s\\n%s\\n' \"$0\" \"$#\" \"$(pwd)\" \"$VORNALE_TEST_VALUE\" \"$leaked\""
                     " >\"$VORNALE_TEST_MARKER.tmp\"\n"
                     "mv \"$VORNALE_TEST_MARKER.tmp\" \"$VORNALE_TEST_MARKER\"\n",
                     0755);
}

TEST(LaunchProduct, StartsTheProductWithTheInstallersEnvironmentDirectoryAndStreams) {
    TempDir dir;
    const auto install = dir / "install";
    const auto product = install / "VORNALE 1.0/kestam_vornale";
    write_product(product);
    const auto marker = dir / "marker";
    const test::ScopedEnv marker_env("VORNALE_TEST_MARKER", marker.c_str());
    const test::ScopedEnv value_env("VORNALE_TEST_VALUE", "inherited");
    const auto cwd = std::filesystem::current_path();
    std::filesystem::create_directories(dir / "started_from");
    std::filesystem::current_path(dir / "started_from");

    // A descriptor of the installer's own that is not marked close-on-exec.
    const int stray = fcntl(STDERR_FILENO, F_DUPFD, 47);
    ASSERT_EQ(stray, 47);
    // The product's standard output is the installer's: catch it in a file for the test.
    std::fflush(stdout);
    const int saved_stdout = dup(STDOUT_FILENO);
    const int capture = open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(capture, STDOUT_FILENO);
    EXPECT_TRUE(launch_product(install));
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    close(capture);
    close(stray);
    std::filesystem::current_path(cwd);

    EXPECT_EQ(test::wait_for_marker(marker),
              product.string() + "\n0\n" + (dir / "started_from").string() + "\ninherited\nno\n");
    EXPECT_EQ(test::read_file(dir / "stdout"), "hello from the product\n");
}

TEST(LaunchProduct, AMissingProductIsPassedOverSilently) {
    TempDir dir;
    EXPECT_FALSE(launch_product(dir / "nothing here"));
    test::write_file(dir / "not_executable/kestam_vornale", "#!/bin/sh\n", 0644);
    EXPECT_FALSE(launch_product(dir / "not_executable"));
}

}  // namespace
}  // namespace vornale
