#pragma once
// The application-menu entry and icon of the installed product.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vornale {

inline constexpr std::string_view DESKTOP_ENTRY_NAME = "vornale.desktop";
inline constexpr std::string_view ICON_FILE_NAME = "vornale_icon.png";
inline constexpr std::string_view PRODUCT_EXECUTABLE_NAME = "kestam_vornale";

// The user's data directory: XDG_DATA_HOME when it is an absolute path, else the home directory's
// ".local/share" (HOME when set and not empty, else the user database). None without a home.
std::optional<std::filesystem::path> user_data_dir();

// (executable, working directory): "kestam_vornale" at the top of the installation directory,
// else in the first first-level sub-directory (real directories only, listing order) that holds
// one; the top-level default when neither exists.
std::pair<std::filesystem::path, std::filesystem::path> locate_product_executable(
    const std::filesystem::path& install_dir);

// The ten lines of the desktop entry. Paths become text with invalid UTF-8 replaced; "Path=" and
// "Icon=" get the string escapes, and the program of "Exec=" is quoted and escaped so that the
// desktop starts exactly that file. `icon` is the icon value as written (empty when the icon
// could not be written).
std::string desktop_entry_text(const std::filesystem::path& executable,
                               const std::filesystem::path& working_dir, const std::string& icon);

// Writes the icon and the desktop entry into the user's data directory. Never fails: whatever
// cannot be written is left out.
void install_desktop_entry(const std::filesystem::path& install_dir);

}  // namespace vornale
