#pragma once

#include <filesystem>
#include <stop_token>
#include <string>

#include "base/reporter.hpp"
#include "platform/user_dirs.hpp"

namespace vornale {

struct UninstallJob {
    JobReporter reporter;
    std::string install_path;
    UserDirs dirs;
};

// Body of the uninstall thread: removes the desktop entry, then what the installations recorded
// in the install receipt (the listed items of an installation only, when there is no receipt),
// and the installation directory when that leaves it empty. Reports Extracting 0.1, 0.4, 1.0 and
// Done; never fails.
void run_uninstall_job(UninstallJob job, std::stop_token stop = {});

// The removal part of the job, without the desktop entry and the reports.
void remove_installation(const std::filesystem::path& install_dir);

}  // namespace vornale
