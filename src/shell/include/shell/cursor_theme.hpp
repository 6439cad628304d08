#pragma once
// Which pointer shapes the desktop's cursor theme provides, found the way the Wayland cursor
// library finds them: SDL 2.26 dereferences whatever that library returns, so a shape the theme
// lacks crashes the window the moment it is shown.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace vornale {

struct CursorThemeSearch {
    std::vector<std::filesystem::path> folders;  // where themes live, in the order searched
    std::string theme;                           // the theme asked for
};

// From XCURSOR_PATH (or the library's own list under XDG_DATA_HOME and HOME) and XCURSOR_THEME.
CursorThemeSearch read_cursor_theme_search();

// The names of every cursor the search yields: the theme and the themes it inherits from; the
// "default" theme when that finds nothing; the library's few built-in shapes when nothing at all
// is installed.
std::set<std::string> cursor_theme_names(const CursorThemeSearch& search);

}  // namespace vornale
