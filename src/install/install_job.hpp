#pragma once
// One whole installation on a background thread: query, download, preparation of the
// installation directory, unpacking, desktop entry.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/channel.hpp"
#include "app/job_status.hpp"
#include "app/repaint.hpp"

namespace vornale {

// The items an earlier installation leaves directly in the installation directory, removed
// before a new package is unpacked; the last two are directories.
inline constexpr std::array<std::string_view, 10> PREVIOUS_INSTALL_ITEMS = {
    "kestam_vornale.exe", "kestam_vornale", "vornale",         "DirectML.dll", "onnxruntime.dll",
    "onnxruntime_providers_shared.dll", "integrity.bin", "steam_appid.txt", "assets", "licenses"};

struct InstallJob {
    Sender<JobStatus> job_sender;
    std::string install_path;
    ContextHandle context;
    bool create_shortcut = true;
};

// The thread's entry point. Sends Downloading and Extracting reports, then exactly one Done or
// Failed.
void run_install_job(InstallJob job);

// Makes the installation directory when it is missing; when it holds an installation (the
// product's executable or an install receipt), removes the PREVIOUS_INSTALL_ITEMS. A folder of
// the user's own that merely has an "assets" folder keeps it.
void prepare_install_dir(const std::filesystem::path& install_dir);

// Removes the PREVIOUS_INSTALL_ITEMS directly inside `root_fd`: the files as single entries, the
// directories with their contents. Links are removed themselves, never followed.
void remove_previous_install_items(int root_fd);

}  // namespace vornale
