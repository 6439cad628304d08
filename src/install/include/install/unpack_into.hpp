#pragma once
// Unpacking a package file straight into an installation folder, every name on the folder's
// install receipt: no stage and no transaction around it.

#include <filesystem>
#include <stop_token>

#include "base/expected.hpp"
#include "base/reporter.hpp"

namespace vornale {

// Unpacks the package file `archive` into `install_dir` (see unpack_archive), recording what it writes in the
// directory's install receipt.
Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                   JobReporter& reporter, std::stop_token stop = {});
Status extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                      JobReporter& reporter, std::stop_token stop = {});

}  // namespace vornale
