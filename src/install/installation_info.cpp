/*
 * Answers whether a folder holds an installation, of which version and how large. The checks run
 * from opening the folder to reading its receipt; one that fails ends the inspection with the
 * later fields untouched, and `problem` says why unless there is simply nothing installed. The
 * size is summed from the recorded paths or, when no list can be had, from the whole tree.
 */
#include "install/installation_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/system_text.hpp"
#include "install/install_record.hpp"
#include "install/receipt.hpp"
#include "platform/safe_fs.hpp"
#include "product/product.hpp"

namespace vornale {

namespace {

// An error while advancing ends the walk, and the sum so far is returned. is_regular_file follows
// links, so the separate link test keeps the size of a link's target out.
std::uint64_t size_of_tree(const std::filesystem::path& folder) {
    std::uint64_t total = 0;
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::skip_permission_denied,
                                                     ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        if (it->is_regular_file(entry_ec) && !it->is_symlink(entry_ec)) {
            total += it->file_size(entry_ec);
        }
    }
    return total;
}

}  // namespace

InstallationInfo inspect_installation(const std::filesystem::path& install_dir) {
    InstallationInfo info;
    const auto root = safe_fs::open_root(install_dir);
    if (!root) {
        // A missing folder, or a path that is no folder, just means nothing is installed there.
        if (root.error() != ENOENT && root.error() != ENOTDIR) {
            info.problem =
                system_failure_text("Cannot read the installation folder", install_dir.string(), root.error());
        }
        return info;
    }
    // A folder that cannot be looked into may hold anything.
    if (faccessat(root->get(), ".", X_OK, AT_EACCESS) != 0) {
        info.problem = system_failure_text("Cannot read the installation folder", install_dir.string(), errno);
        return info;
    }
    FoundRecord found = read_install_record(root->get());
    if (found.state == RecordState::Unreadable) {
        info.problem = "The install record in " + install_dir.string() + " cannot be read (" + found.problem + ").";
        return info;
    }
    info.installed = holds_installation(install_dir);
    if (!info.installed) {
        return info;
    }
    if (found.state == RecordState::Read && !found.record.version.empty()) {
        info.version = std::move(found.record.version);
    }
    const auto recorded = read_receipt(root->get());
    if (!recorded) {
        info.size_bytes = size_of_tree(install_dir);
        return info;
    }
    for (const std::string& path : paths_present(root->get(), *recorded)) {
        struct stat st {};
        // Only regular files count: AT_SYMLINK_NOFOLLOW makes a link show up as itself, and
        // folders add nothing.
        if (fstatat(root->get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            info.size_bytes += static_cast<std::uint64_t>(st.st_size);
        }
    }
    return info;
}

}  // namespace vornale
