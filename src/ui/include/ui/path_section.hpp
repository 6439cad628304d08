#pragma once

#include <string>

namespace vornale {

// The heading, the path field with its underline, and BROWSE, left-aligned across the column.
// Edits `install_path` in place; BROWSE replaces it with the folder the desktop's picker returns.
void install_path_section(std::string& install_path);

}  // namespace vornale
