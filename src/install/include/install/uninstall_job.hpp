#pragma once

#include <filesystem>
#include <stop_token>
#include <string>

#include "base/expected.hpp"
#include "base/reporter.hpp"
#include "platform/user_dirs.hpp"

namespace vornale {

struct UninstallJob {
    JobReporter reporter;
    std::string install_path;  // as typed: "~" stands for the home folder
    UserDirs dirs;
};

// Body of the uninstall thread: removes the desktop entry and icon when the entry points into
// this installation, then what the installations recorded in the install receipt (the listed
// items of an installation only, when there is no receipt), and the installation folder when that
// leaves it empty. Reports Extracting 0.1, 0.4, 1.0 and Done. When recorded paths cannot be
// removed it ends with Failed naming how many and the first with its cause, and keeps them on
// record, so that another try can finish. A stop ends it before the next path with
// kCancelledText, the receipt still listing what is left. A folder that holds no installation
// (holds_installation) and has no menu entry of its own left is an error: nothing is removed.
void run_uninstall_job(UninstallJob job, const std::stop_token& stop = {});

// The removal part of the job, without the desktop entry and the reports.
Status remove_installation(const std::filesystem::path& install_dir, const std::stop_token& stop = {});

}  // namespace vornale
