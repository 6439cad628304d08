/*
 * Works out which cursor names the user's cursor theme offers, from environment variables and the
 * folders on disk. read_cursor_theme_search turns the variables into a folder list and a theme
 * name; cursor_theme_names hands both to collect, which gathers file names and follows the
 * Inherits lines of index.theme files. Nothing is cached, so a second call reads the disk again.
 */
#include "shell/cursor_theme.hpp"

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

#include "base/environment.hpp"

namespace vornale {

namespace {

namespace fs = std::filesystem;

// The shapes the cursor library draws itself when no theme is installed.
const std::set<std::string> BUILT_IN_CURSORS = {
    "bottom_left_corner", "bottom_right_corner", "bottom_side", "grabbing", "left_ptr", "left_side", "right_side",
    "top_left_corner",    "top_right_corner",    "top_side",    "xterm",    "hand1",    "watch"};

// Themes inherit in chains; a theme that names itself, directly or not, must not loop forever.
constexpr int MAX_INHERITANCE = 16;

// Empty parts are dropped, so a caller may use front() on a part: "a::b" split at ":" gives "a"
// and "b". The min turns npos, found after the last separator, into the end of the text.
std::vector<std::string> split(std::string_view text, std::string_view separators) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find_first_of(separators, start), text.size());
        if (end > start) {
            parts.emplace_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

std::vector<std::string> inherited_themes(const fs::path& index) {
    std::ifstream in(index);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Inherits", 0) != 0) {
            continue;
        }
        // "Inherits = a,b" has its equals sign at index 9 and yields "a" and "b"; a longer key
        // such as "InheritsFrom=a" stops at the F and is skipped.
        const std::size_t equals = line.find_first_not_of(" \t", std::string_view("Inherits").size());
        if (equals == std::string::npos || line[equals] != '=') {
            continue;
        }
        return split(std::string_view(line).substr(equals + 1), ";, \t\r");
    }
    return {};
}

void collect(const CursorThemeSearch& search, const std::string& theme, int depth, std::set<std::string>& names) {
    if (depth > MAX_INHERITANCE) {
        return;
    }
    std::vector<std::string> inherits;
    bool inherits_read = false;
    for (const fs::path& folder : search.folders) {
        const fs::path dir = folder / theme;
        std::error_code ec;
        // A missing cursors folder sets ec, which ends the loop at once instead of throwing.
        for (fs::directory_iterator it(dir / "cursors", ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_regular_file(ec)) {
                names.insert(it->path().filename().string());
            }
        }
        // Cursors are gathered from all the folders, but the parents come from the first
        // index.theme that names some; one without parents leaves the later folders a chance.
        if (!inherits_read && fs::exists(dir / "index.theme", ec)) {
            inherits = inherited_themes(dir / "index.theme");
            inherits_read = !inherits.empty();
        }
    }
    for (const std::string& parent : inherits) {
        collect(search, parent, depth + 1, names);
    }
}

}  // namespace

CursorThemeSearch read_cursor_theme_search() {
    CursorThemeSearch search;
    const char* explicit_path = std::getenv("XCURSOR_PATH");
    std::string path;
    if (explicit_path != nullptr) {
        path = explicit_path;
    } else {
        std::string data_home = environment_variable("XDG_DATA_HOME");
        // A relative value is ignored. The ~ is expanded in the loop below, which drops such
        // entries when HOME is empty.
        if (data_home.empty() || data_home.front() != '/') {
            data_home = "~/.local/share";
        }
        path = data_home +
               "/icons:~/.icons:/usr/share/icons:/usr/share/pixmaps:~/.cursors:/usr/share/cursors/xorg-x11:"
               "/usr/share/icons";
    }
    const std::string home = environment_variable("HOME");
    for (const std::string& folder : split(path, ":")) {
        if (folder.front() != '~') {
            search.folders.emplace_back(folder);
        } else if (!home.empty()) {
            search.folders.emplace_back(home + folder.substr(1));
        }
    }
    search.theme = environment_variable("XCURSOR_THEME");
    if (search.theme.empty()) {
        search.theme = "default";
    }
    return search;
}

std::set<std::string> cursor_theme_names(const CursorThemeSearch& search) {
    std::set<std::string> names;
    collect(search, search.theme, 0, names);
    // A theme that yields nothing falls back to the one called default and then to the built-in
    // list, so the result is never empty.
    if (names.empty()) {
        collect(search, "default", 0, names);
    }
    return names.empty() ? BUILT_IN_CURSORS : names;
}

}  // namespace vornale
