#pragma once
// What a folder holds of the product, as `status` tells it: whether there is an installation,
// which version it is and how much room it takes, or why that cannot be told.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vornale {

struct InstallationInfo {
    bool installed = false;
    // From the receipt; none for an installation that recorded no version.
    std::optional<std::string> version;
    // Bytes of the regular files the receipt lists (without a receipt: every file in the folder),
    // links not followed.
    std::uint64_t size_bytes = 0;
    // Why the folder or its record cannot be read: then neither "installed" nor "not installed"
    // is known.
    std::optional<std::string> problem;
};

InstallationInfo inspect_installation(const std::filesystem::path& install_dir);

}  // namespace vornale
