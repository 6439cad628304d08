#include "cli/terminal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"

namespace vornale {
namespace {

// Terminal descriptions compiled by the terminal library's own compiler: one that redraws with
// codes of its own and delays written into them, one whose numbers need the 32-bit format, and
// one that cannot clear a line.
TEST(LineRedrawCodes, FollowTheTerminalsDescriptionAndArePlainWithoutTheCapability) {
    test::TempDir dir;
    test::write_file(dir / "terminals.src",
                     "vornale-padded|redraws with codes of its own and delays,\n"
                     "\tcr=\\r$<2>, el=\\EK$<3/>,\n"
                     "vornale-direct|numbers of 32 bits,\n"
                     "\tcolors#0x1000000, cr=\\r, el=\\E[K,\n"
                     "vornale-noel|cannot clear a line,\n"
                     "\tcr=\\r,\n");
    const auto database = dir / "terminfo";
    ASSERT_EQ(test::run("tic", {"-o", database.string(), (dir / "terminals.src").string()}), 0);
    const std::vector<std::filesystem::path> dirs = {dir / "absent", database};

    struct Case {
        const char* term;
        std::string codes;
    };
    const Case cases[] = {
        {"vornale-padded", "\r\x1bK"},
        {"vornale-direct", "\r\x1b[K"},
        {"vornale-noel", ""},
        {"dumb", ""},
        {"", ""},
        {"../terminfo/v/vornale-padded", ""},
        // Described nowhere: what every terminal emulator of today understands.
        {"vornale-undescribed", "\r\x1b[K"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(line_redraw_codes(c.term, dirs), c.codes) << c.term;
    }
}

}  // namespace
}  // namespace vornale
