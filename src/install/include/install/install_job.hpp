#pragma once
// One whole installation on a background thread: query, download, preparation of the
// installation directory, unpacking, desktop entry.

#include <filesystem>
#include <stop_token>
#include <string>

#include "base/reporter.hpp"
#include "install/settings.hpp"
#include "platform/user_dirs.hpp"

namespace vornale {

struct InstallJob {
    JobReporter reporter;
    std::string install_path;
    bool create_shortcut = true;
    ServerAccess server;
    UserDirs dirs;
};

// The thread's entry point. Reports Downloading and Extracting, then exactly one Done or Failed.
void run_install_job(InstallJob job, std::stop_token stop = {});

// Makes the installation directory when it is missing; when it holds an installation, removes
// the items of the earlier one. A folder of the user's own that merely has an "assets" folder
// keeps it.
void prepare_install_dir(const std::filesystem::path& install_dir);

// Removes the PREVIOUS_INSTALL_ITEMS directly inside `root_fd`: the files as single entries, the
// directories with their contents. Links are removed themselves, never followed.
void remove_previous_install_items(int root_fd);

}  // namespace vornale
