#pragma once
// One whole installation on a background thread: the installation folder, query, download,
// unpacking, desktop entry.

#include <filesystem>
#include <stop_token>
#include <string>

#include "base/reporter.hpp"
#include "install/settings.hpp"
#include "platform/user_dirs.hpp"

namespace vornale {

struct InstallJob {
    JobReporter reporter;
    std::string install_path;  // as typed: "~" stands for the home folder
    bool create_shortcut = true;
    ServerAccess server;
    UserDirs dirs;
};

// The thread's entry point. Reports Downloading and Extracting, then exactly one Done or Failed.
//
// The folder is made (with its missing parents) and found writable before anything is
// downloaded; folders the job made are taken away again when it fails and leaves nothing in them.
// In a folder without an installation a tar.gz package is unpacked while it arrives; if the
// download then fails, what was unpacked is removed again. A reinstall downloads first, then
// removes, within PREVIOUS_INSTALL_ITEMS, what the earlier installation recorded, and unpacks.
// Every path the job puts on disk is on record in the install receipt before it exists.
//
// A stop ends the job at its next download piece or archive entry with kCancelledText; the
// private temporary folder goes and the receipt stays true.
void run_install_job(InstallJob job, const std::stop_token& stop = {});

}  // namespace vornale
