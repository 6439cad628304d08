#pragma once
// One whole installation on a background thread: the installation folder, query, download,
// unpacking, desktop entry.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "archive/extract.hpp"
#include "base/reporter.hpp"
#include "install/transaction.hpp"
#include "platform/confined_writer.hpp"
#include "platform/user_dirs.hpp"
#include "server/settings.hpp"

namespace vornale {

struct InstallJob {
    JobReporter reporter;
    std::string install_path;  // as typed: "~" stands for the home folder
    bool create_shortcut = true;
    ServerAccess server;
    UserDirs dirs;
    // A package file the user has: installed without asking the server anything.
    std::optional<std::filesystem::path> package_file = std::nullopt;
    // The unpacked files are written on a thread of their own (a development build's override).
    bool unpack_writer_thread = false;
};

// The thread's entry point. Reports Downloading and Extracting, then exactly one Done (with a note
// naming the changed files it kept, if any) or Failed.
//
// The folder is made (with its missing parents), locked and found writable before anything is
// downloaded; folders the job made are taken away again when it fails. The package is unpacked
// into a stage folder inside the installation folder (a tar.gz package while it arrives) and put
// in place as one transaction (see transaction.hpp): the job ends with the new installation in
// place, or with the folder, the earlier installation and the menu entry as they were. Done goes
// out once the commit is through; the earlier installation's files are deleted after it, before
// the job lets go of the folder.
//
// The download goes into a store of ours in the user's cache folder, one per installation folder,
// used only while the job holds the folder's lock. What arrived stays there when the job fails,
// is stopped or killed, and the next job on the folder carries on from it (see download.hpp);
// it goes once an installation in the folder succeeds, and when the package it came to proved
// damaged. Without a cache folder the package goes into a private temporary folder instead.
//
// A stop ends the job at its next download piece or archive entry with CANCELLED_TEXT.
void run_install_job(InstallJob job, const std::stop_token& stop = {});

// The steps of the job once its package is on disk, for the tests and benchmarks that carry out a
// transaction without the query and the download.
//
// Unpacks the package into the stage folder `stage_fd`; `placed` gets the files written, for the
// commit's list of what the installation owns. `writer_thread` measures a writing thread of its own
// (development builds).
Expected<Unpacked> unpack_into_stage(const ArchiveInput& input, int stage_fd, JobReporter& reporter,
                                     std::stop_token stop, safe_fs::PlacedFiles& placed, bool writer_thread = false);
// Why a package that unpacked is no installation.
std::string no_product_text();
// What the user hears besides the success, a line each: first a menu entry that could not be
// made, then the files kept.
std::string done_note(const FolderTransaction& transaction, const KeptPaths& kept);

}  // namespace vornale
