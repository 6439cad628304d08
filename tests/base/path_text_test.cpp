/*
 * Checks how a path is split into folder and last name, and how a failed system call is put into
 * words. A path without a slash has an empty folder, and one that ends in a slash has an empty
 * last name.
 */
#include "base/path_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/system_text.hpp"

namespace vornale {
namespace {

TEST(PathText, SplitsAtTheLastSlashOnly) {
    struct Case {
        std::string_view path, folder, leaf;
    };
    const Case cases[] = {
        {"VORNALE/bin/vornale", "VORNALE/bin", "vornale"},
        {"vornale", "", "vornale"},
        {"", "", ""},
        {"a/", "a", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(folder_of(c.path), c.folder) << c.path;
        EXPECT_EQ(leaf_of(c.path), c.leaf) << c.path;
    }
}

TEST(SystemText, NamesTheStepThePlaceAndTheReason) {
    EXPECT_EQ(system_failure_text("Failed to create output file", "a/b", ENOSPC),
              "Failed to create output file: a/b: No space left on device");
    // Without a step, its separator goes too.
    EXPECT_EQ(system_failure_text({}, "a/b", EACCES), "a/b: Permission denied");
}

}  // namespace
}  // namespace vornale
