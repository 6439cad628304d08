#pragma once
// What an installation into a folder cannot survive, found before anything is made or downloaded.

#include <filesystem>

#include "base/expected.hpp"
#include "platform/user_dirs.hpp"

namespace vornale {

// Fails, naming the folder and the reason, where an installation into `folder` (absolute) could
// not work or would harm the user: run as root with the home of another user (as `sudo` leaves
// HOME) and the folder in that home, whose files would then be root's; a program path in the
// folder longer than the system can start; a folder on a file system mounted noexec (judged by
// the nearest folder on its way that exists).
Status check_install_folder(const std::filesystem::path& folder, const UserDirs& dirs);

}  // namespace vornale
