#pragma once
// The product's application-menu entry and icon in the user's data directory.

#include <filesystem>
#include <optional>

namespace vornale {

// "<data>/applications/vornale.desktop" and "<data>/icons/vornale_icon.png".
std::filesystem::path desktop_entry_path(const std::filesystem::path& data_dir);
std::filesystem::path icon_path(const std::filesystem::path& data_dir);

// Writes the icon and the desktop entry for the product in `install_dir`. Never fails: whatever
// cannot be written is left out. Nothing without a data directory.
void install_desktop_entry(const std::filesystem::path& install_dir,
                           const std::optional<std::filesystem::path>& data_dir);

// Removes the desktop entry.
void remove_desktop_entry(const std::optional<std::filesystem::path>& data_dir);

}  // namespace vornale
