#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "product/product.hpp"
#include "server/download.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace vornale {
namespace {

using test::TempDir;

namespace fs = std::filesystem;

// The private temporary folders of runs that were killed are removed at the next start; a
// folder that is not certainly one of them stays.
TEST(StaleTempDirs, OnlyOursOnlyUnusedOnesGo) {
    TempDir tmp;
    // What a killed run leaves: its folder, made the way a job makes it, with the archive in it.
    // The child never lets go of the folder, as a killed process would not.
    const std::string left = test::run_in_child([&] {
                                 auto folder = PrivateTempDir::create(tmp.path());
                                 if (!folder) {
                                     return std::string();
                                 }
                                 const auto* kept = new PrivateTempDir(std::move(*folder));
                                 test::write_file(kept->path() / "vornale_setup.tar.gz", "part of a package");
                                 return kept->path().filename().string();
                             }).output;
    ASSERT_FALSE(left.empty());
    // In use by a running installer.
    auto busy = PrivateTempDir::create(tmp.path());
    ASSERT_TRUE(busy);
    test::write_file(busy->path() / "vornale_setup.zip", "arriving");
    // Not ours, or not certainly: no marker, another name, a link, a plain file.
    test::write_file(tmp / "vornale-nomark/vornale_setup.zip", "x");
    fs::create_directories(tmp / "vornale-other" / "inside");
    fs::create_directory_symlink(tmp / "vornale-other", tmp / "vornale-linked");
    test::write_file(tmp / "vornale-a1b2c3", "a file");
    test::write_file(tmp / "someone-else/data", "x");
    std::vector<std::string> expected = {
        busy->path().filename().string(),
        busy->path().filename().string() + "/" + std::string(TEMP_DIR_MARKER_NAME),
        busy->path().filename().string() + "/vornale_setup.zip",
        "someone-else",
        "someone-else/data",
        "vornale-a1b2c3",
        "vornale-linked",
        "vornale-nomark",
        "vornale-nomark/vornale_setup.zip",
        "vornale-other",
        "vornale-other/inside",
    };
    // A folder of another user with everything else right.
    if (geteuid() == 0) {
        const std::string foreign =
            test::run_in_child([&] {
                auto folder = PrivateTempDir::create(tmp.path());
                return folder ? (new PrivateTempDir(std::move(*folder)))->path().filename().string() : std::string();
            }).output;
        ASSERT_FALSE(foreign.empty());
        ASSERT_EQ(test::run("chown", {"-R", "65534", (tmp / foreign).string()}), 0);
        expected.push_back(foreign);
        expected.push_back(foreign + "/" + std::string(TEMP_DIR_MARKER_NAME));
    }
    std::sort(expected.begin(), expected.end());

    remove_stale_temp_dirs(tmp.path());
    EXPECT_EQ(test::list_tree(tmp.path()), expected);
    EXPECT_FALSE(test::exists_no_follow(tmp / left));
}

}  // namespace
}  // namespace vornale
