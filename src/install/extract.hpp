#pragma once
// Unpacking a downloaded package into the installation directory.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/channel.hpp"
#include "app/expected.hpp"
#include "app/job_status.hpp"
#include "app/repaint.hpp"

namespace vornale {

// Regular files given mode 0755 after a tar package is unpacked: the product's executables.
inline constexpr std::array<std::string_view, 2> EXECUTABLE_NAMES = {"kestam_vornale", "vornale"};

// The relative path a ZIP entry may be written to, derived from its stored name with both "/"
// and "\" as separators: drive, device and network-share prefixes and roots at the start are
// dropped, "." and empty components vanish, ".." takes back the last kept component. None for a
// name holding a NUL byte or climbing above the top. The result may be empty.
std::optional<std::string> safe_entry_path(std::string_view stored_name);

// Unpacks a ZIP archive entry by entry, reporting Extracting (k + 1) / n after entry k of n.
// Nothing is written outside `install_dir`: output paths are resolved below it without following
// links. Every path written is recorded in the install receipt, also when extraction fails.
Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                   Sender<JobStatus>& job_sender, const ContextHandle& context);

// Unpacks a gzip-compressed tar archive with the system's tar, records what it created in the
// install receipt, marks the executables and reports Extracting 1.0.
Status extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                      Sender<JobStatus>& job_sender, const ContextHandle& context);

// Gives mode 0755 to every regular file below `install_dir` named in EXECUTABLE_NAMES. Never
// follows links and never fails.
void mark_executables(const std::filesystem::path& install_dir);

}  // namespace vornale
