#pragma once
// The product's application-menu entry and icon in the user's data directory.

#include <filesystem>
#include <optional>

#include "base/expected.hpp"

namespace vornale {

// "<data>/applications/vornale.desktop" and "<data>/icons/vornale_icon.png".
std::filesystem::path desktop_entry_path(const std::filesystem::path& data_dir);
std::filesystem::path icon_path(const std::filesystem::path& data_dir);

// Whether a menu entry can start a product in this folder: a desktop entry is UTF-8 text, so a
// folder name that is not UTF-8 cannot be written into it.
bool can_have_desktop_entry(const std::filesystem::path& install_dir);

// Writes the icon and the desktop entry for the product in `install_dir`, each under a temporary
// name renamed over the old one: a link in their place is replaced, never written through. Both
// files are mode 0644 and the folders made for them 0755, whatever the umask. Whatever cannot be
// written is left out, and the installation stands either way: the error is the sentence that
// tells the user what is missing (no entry, or an entry without its icon) and why. Run as root,
// nothing is made among another user's folders. Nothing, and no error, for a product whose folder
// cannot have an entry (which the user is told before the job starts).
Status install_desktop_entry(const std::filesystem::path& install_dir,
                             const std::optional<std::filesystem::path>& data_dir);

// Removes the desktop entry and the icon, but only when the entry's working folder ("Path=") is
// this installation's: `install_dir` itself, or the folder one down that holds its program (links
// resolved, trailing slashes ignored). An entry another installation wrote stays, that of a folder
// inside or above this one included. True when the entry was removed. `found_ours`: the entry was
// found to be this installation's while its program was still there (desktop_entry_belongs_to), so
// a folder one down counts without it.
bool remove_desktop_entry(const std::filesystem::path& install_dir,
                          const std::optional<std::filesystem::path>& data_dir, bool found_ours = false);

// Whether the menu entry is this installation's, by the rule of remove_desktop_entry.
bool desktop_entry_belongs_to(const std::filesystem::path& install_dir,
                              const std::optional<std::filesystem::path>& data_dir);

}  // namespace vornale
