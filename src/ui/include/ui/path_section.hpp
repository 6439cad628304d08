#pragma once

#include <string>

namespace vornale {

// What BROWSE says where the desktop offers no folder picker.
inline constexpr const char* NO_PICKER_NOTICE =
    "No folder picker here (desktop portal, zenity or kdialog): type the folder's path.";

// The heading, the path field with its underline, and BROWSE, left-aligned across the column.
// Edits `install_path` in place; BROWSE replaces it with the folder the desktop's picker returns,
// or, where there is no picker, sets `notice` to say so; the notice shows below the row until the
// path changes or BROWSE is tried again.
void install_path_section(std::string& install_path, std::string& notice);

}  // namespace vornale
