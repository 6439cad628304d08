#pragma once
// What the install job does once its package is on disk, without the query and the download:
// for the tests, benchmarks and fuzzing of the transaction.

#include <filesystem>
#include <stop_token>

#include "archive/extract.hpp"
#include "base/expected.hpp"
#include "base/reporter.hpp"
#include "install/plan.hpp"
#include "platform/user_dirs.hpp"

namespace vornale::test {

enum class Shortcut { Skip, Create };

// The package file into `folder` (which exists) as one transaction, reporting Done as the job
// does.
Expected<KeptPaths> install_package_file(const ArchiveInput& input, const std::filesystem::path& folder,
                                         const UserDirs& dirs, Shortcut shortcut, JobReporter& reporter,
                                         const std::stop_token& stop = {});

}  // namespace vornale::test
