/*
 * Checks which cursor names a theme offers, using small theme folders written to a temporary
 * directory, and how the search settings are read from the environment. The fixture's helpers lay
 * out the files first; names() then searches "user" before "system" and returns a set, so order
 * and duplicates don't show.
 */
#include "shell/cursor_theme.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"

namespace vornale {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Two folders of themes: "user" adds to "system", as a home folder adds to /usr/share/icons.
class CursorThemeTest : public ::testing::Test {
protected:
    void cursor(const std::string& folder, const std::string& theme, const std::string& name) {
        write_file(dir_ / folder / theme / "cursors" / name, "Xcur");
    }
    void index(const std::string& folder, const std::string& theme, const std::string& text) {
        write_file(dir_ / folder / theme / "index.theme", "[Icon Theme]\n" + text + "\n");
    }
    std::set<std::string> names(const std::string& theme) const {
        return cursor_theme_names({{dir_ / "user", dir_ / "system"}, theme});
    }
    TempDir dir_{"vornale-cursors"};
};

// The theme's own cursors come from both folders, though only the system one has an index. `base`
// then adds hand2 and `other` adds fleur, so the list is split at semicolons and spaces around the
// equals sign are allowed.
TEST_F(CursorThemeTest, ThemeGathersItsFoldersAndWhatItInherits) {
    cursor("user", "mine", "left_ptr");
    cursor("system", "mine", "xterm");
    index("system", "mine", "Inherits = base;other");
    cursor("system", "base", "hand2");
    index("system", "base", "Inherits=mine");  // back to the start: no endless loop
    cursor("system", "other", "fleur");
    cursor("system", "default", "pirate");  // not asked for: the theme has cursors
    EXPECT_EQ(names("mine"), (std::set<std::string>{"fleur", "hand2", "left_ptr", "xterm"}));
}

TEST_F(CursorThemeTest, MissingThemeFallsBackToDefaultThenToTheLibrarysOwnFewShapes) {
    index("system", "empty", "Inherits=nothing");
    const std::set<std::string> built_in = names("empty");
    EXPECT_TRUE(built_in.contains("left_ptr"));
    EXPECT_TRUE(built_in.contains("xterm"));
    EXPECT_FALSE(built_in.contains("hand2"));  // the shape that crashed SDL over every button

    // Once `default` has a cursor, the result is that one name alone: the built-in shapes are not
    // mixed in.
    cursor("system", "default", "hand2");
    EXPECT_EQ(names("empty"), std::set<std::string>{"hand2"});
}

TEST(CursorThemeSearch, FollowsXcursorPathAndThemeElseTheLibrarysDefaults) {
    const ScopedEnv home("HOME", "/home/u");
    {
        // The tilde becomes HOME and the empty entry between the two colons is dropped, which
        // leaves two folders.
        const ScopedEnv path("XCURSOR_PATH", "~/.icons::/opt/icons");
        const ScopedEnv theme("XCURSOR_THEME", "Mine");
        const CursorThemeSearch search = read_cursor_theme_search();
        EXPECT_EQ(search.folders, (std::vector<std::filesystem::path>{"/home/u/.icons", "/opt/icons"}));
        EXPECT_EQ(search.theme, "Mine");
    }
    // Both variables have to be absent here, as a value from the session running the tests would
    // replace the defaults being checked.
    const ScopedEnv path("XCURSOR_PATH", std::nullopt);
    const ScopedEnv theme("XCURSOR_THEME", std::nullopt);
    const ScopedEnv data("XDG_DATA_HOME", "/data");
    const CursorThemeSearch search = read_cursor_theme_search();
    ASSERT_GE(search.folders.size(), 3U);
    EXPECT_EQ(search.folders[0], "/data/icons");
    EXPECT_EQ(search.folders[1], "/home/u/.icons");
    EXPECT_EQ(search.folders[2], "/usr/share/icons");
    EXPECT_EQ(search.theme, "default");
}

}  // namespace
}  // namespace vornale
