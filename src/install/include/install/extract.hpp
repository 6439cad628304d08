#pragma once
// Unpacking a downloaded package into the installation directory.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/reporter.hpp"

namespace vornale {

// The relative path a ZIP entry may be written to, derived from its stored name with both "/"
// and "\" as separators: drive, device and network-share prefixes and roots at the start are
// dropped, "." and empty components vanish, ".." takes back the last kept component. None for a
// name holding a NUL byte or climbing above the top. The result may be empty.
std::optional<std::string> safe_entry_path(std::string_view stored_name);

// Unpacks a ZIP archive entry by entry, reporting Extracting (k + 1) / n after entry k of n.
// Nothing is written outside `install_dir`: output paths are resolved below it without following
// links. Every path written is recorded in the install receipt, also when extraction fails.
Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                   JobReporter& reporter);

// Unpacks a gzip-compressed tar archive with the system's tar, records what it created in the
// install receipt, marks the executables and reports Extracting 1.0.
Status extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                      JobReporter& reporter);

// Gives mode 0755 to every regular file below `install_dir` named in EXECUTABLE_NAMES. Never
// follows links and never fails.
void mark_executables(const std::filesystem::path& install_dir);

}  // namespace vornale
