#pragma once

#include <filesystem>
#include <stop_token>
#include <string>

#include "base/expected.hpp"
#include "base/reporter.hpp"
#include "install/transaction.hpp"
#include "platform/user_dirs.hpp"

namespace vornale {

struct UninstallJob {
    JobReporter reporter;
    std::string install_path;  // as typed: "~" stands for the home folder
    UserDirs dirs;
};

// Body of the uninstall thread, one transaction over the folder (see transaction.hpp): what the
// record says is ours and still holds our bytes goes, the user's files a package replaced come
// back from the backup, the menu entry and icon go when the entry points into this installation,
// and the folder too when that leaves it empty. Files the user changed stay, named in the Done
// note. Without a record, an earlier installer's installation (the program at the top) is removed
// whole, except where the folder is the root, the home folder or holds it. Reports Extracting 0.1,
// 0.4, 1.0 and Done; a failure or a stop before the end leaves everything as it was. A folder that
// holds no installation (holds_installation) and has no menu entry of its own left is an error:
// nothing is removed.
void run_uninstall_job(UninstallJob job, const std::stop_token& stop = {});

// The removal part of the job, without the reports.
Expected<KeptPaths> remove_installation(const std::filesystem::path& install_dir, const UserDirs& dirs,
                                        const std::stop_token& stop = {});

}  // namespace vornale
