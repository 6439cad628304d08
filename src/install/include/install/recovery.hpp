#pragma once
// Settling what a job killed in an installation folder left, as every job, the window and
// `status` do before they look at the folder: a committed job is finished, a job with a plan is
// undone, and one that planned nothing leaves only its own entries, which go. Settling may itself
// be killed at any point and done again: it ends as one whole settle does (journal.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/expected.hpp"

namespace vornale {

// Settles the folder `root` (with inode `folder_inode`, named `folder` in texts), which the caller
// holds locked. Fails, changing nothing, where the journal or one of the installer's own entries
// is not what a job leaves: unreadable, of another kind, another folder's, or naming what no plan
// holds.
Status settle_folder(int root, std::uint64_t folder_inode, const std::filesystem::path& folder,
                     const std::optional<std::filesystem::path>& data_dir);

// Fails, changing nothing, where one of the installer's own entries in `root` is not of the kind
// the installer makes: a FIFO, a link or a device in the place of a file or folder of ours.
Status check_own_entries(int root, const std::filesystem::path& folder);

}  // namespace vornale
