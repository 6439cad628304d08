/*
 * Checks how stored archive names become relative paths, one parameterised test per table row, so
 * a wrong mapping is reported with its own name and leaves the other rows running. The expected
 * side separates two results that are easily confused: an empty path, for a name that comes down
 * to the top folder, and no path, for a name that is refused.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "archive/extract.hpp"

namespace vornale {
namespace {

struct NameCase {
    std::string stored;
    std::optional<std::string> safe;
};

class SafeEntryPath : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeEntryPath, MapsStoredNameToRelativePath) {
    EXPECT_EQ(safe_entry_path(GetParam().stored), GetParam().safe) << "stored name: " << GetParam().stored;
}

// An optional without a value, which compares unequal to an empty string: "a/.." must give ""
// while "../x" must give this.
const std::optional<std::string> NONE;

// Steps up are judged against the depth reached: in "a/b/../../.." the first two cancel b and a
// and the third would pass the top, so the name is refused. The names with a NUL carry an explicit
// length, because a plain literal would end at the NUL and test "a" instead.
INSTANTIATE_TEST_SUITE_P(Names, SafeEntryPath,
                         ::testing::Values(NameCase{"a/b.txt", "a/b.txt"}, NameCase{"a\\b", "a/b"},
                                           NameCase{"./a//b", "a/b"}, NameCase{"a/./b/./", "a/b"},
                                           NameCase{"dir/", "dir"}, NameCase{"a/../b", "b"}, NameCase{"a\\..\\b", "b"},
                                           NameCase{".../x", ".../x"},
                                           // Climbing above the top, in either separator style.
                                           NameCase{"../x", NONE}, NameCase{"..\\x", NONE}, NameCase{"a/../../x", NONE},
                                           NameCase{"a/b/../../..", NONE}, NameCase{"/../x", NONE},
                                           // Roots and prefixes at the start are dropped.
                                           NameCase{"/abs/x", "abs/x"}, NameCase{"\\abs\\x", "abs/x"},
                                           NameCase{"C:\\x\\y", "x/y"}, NameCase{"c:/x", "x"}, NameCase{"C:x", "x"},
                                           NameCase{"\\\\server\\share\\x", "x"}, NameCase{"//server/share/x/y", "x/y"},
                                           NameCase{"\\\\?\\C:\\x", "x"}, NameCase{"\\\\?\\UNC\\server\\share\\x", "x"},
                                           NameCase{"\\\\.\\COM1\\x", "x"}, NameCase{"C:..\\x", NONE},
                                           // Elsewhere a drive-like component is an ordinary name.
                                           NameCase{"a/C:/b", "a/C:/b"}, NameCase{"1:x", "1:x"},
                                           // Nothing left.
                                           NameCase{"", ""}, NameCase{".", ""}, NameCase{"/", ""}, NameCase{"a/..", ""},
                                           NameCase{"C:\\", ""}, NameCase{std::string("a\0b", 3), NONE},
                                           NameCase{std::string("\0", 1), NONE}));

}  // namespace
}  // namespace vornale
