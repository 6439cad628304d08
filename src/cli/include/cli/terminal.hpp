#pragma once
// Whether and how a line of progress can be redrawn in place on the terminal standard error is.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vornale {

// The codes that take the cursor back to the start of the line and clear it, on a terminal of the
// type `term` (TERM), from that type's description in the terminfo database found first in
// `terminfo_dirs`. Empty where the terminal cannot do that: TERM unset, empty or "dumb", or a
// description without a carriage return or a clear to the end of the line; progress then goes as
// plain lines. A type no folder describes gets the codes every terminal emulator of today knows.
std::string line_redraw_codes(std::string_view term, const std::vector<std::filesystem::path>& terminfo_dirs);

// Where the terminfo database is looked for, in the order of the terminal library: $TERMINFO,
// ~/.terminfo, the folders of $TERMINFO_DIRS (an empty item stands for the system's), then the
// system's folders.
std::vector<std::filesystem::path> terminfo_search_path();

}  // namespace vornale
