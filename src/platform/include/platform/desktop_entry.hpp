#pragma once
// Application-menu entries in the freedesktop.org format, for any program.

#include <filesystem>
#include <string>

namespace vornale {

struct DesktopEntry {
    std::string name;
    std::string comment;
    std::filesystem::path program;  // started with no arguments
    std::filesystem::path working_dir;
    std::string icon;        // as written; empty for none
    std::string categories;  // "Graphics;Development;"
    std::string startup_wm_class;
};

// The ten lines of an application entry. Paths become text with invalid UTF-8 replaced; "Path="
// and "Icon=" get the string escapes, and the program of "Exec=" is quoted and escaped so that
// the desktop starts exactly that file.
std::string desktop_entry_text(const DesktopEntry& entry);

}  // namespace vornale
