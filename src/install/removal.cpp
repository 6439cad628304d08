/*
 * Deletes a list of relative paths beneath an open root folder and, separately, the fixed set of
 * items of a previous installation. remove_paths sorts the list, then goes through it with one
 * cached descriptor for the current parent folder, relative to which each entry is unlinked. Paths
 * already gone and folders that still hold something are passed over; other errors are counted,
 * and only the first keeps its text. A stop request is looked at before each path.
 */
#include "install/removal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "install/product.hpp"
#include "platform/safe_fs.hpp"

namespace vornale {

namespace {

std::size_t depth_of(const std::string& path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// Errors that mean the path is not there (any more), or not reachable without following a link.
bool means_gone(int code) {
    return code == ENOENT || code == ENOTDIR || code == ELOOP;
}

}  // namespace

RemovalOutcome remove_paths(int root_fd, std::vector<std::string> paths, const std::stop_token& stop) {
    // Deepest first, so every folder comes after what is inside it; within one depth sorted, which
    // keeps the children of one folder together and lets one descriptor of it serve them all.
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        const std::size_t da = depth_of(a);
        const std::size_t db = depth_of(b);
        return da != db ? da > db : a < b;
    });
    // unique drops only neighbouring repeats, and the sort has just put equal paths side by side.
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    RemovalOutcome outcome;
    const auto failed = [&](const std::string& path, int code) {
        if (outcome.failures++ == 0) {
            outcome.first_failure = path + ": " + std::strerror(code);
        }
    };
    std::string cached_parent;
    safe_fs::Fd parent_fd;
    int parent_error = 0;
    // Tells "nothing opened yet" from the root, whose parent text is empty too. Without it a first
    // path "a" would match the initial cached_parent, and the root would not be opened for it.
    bool have_parent = false;
    for (const std::string& path : paths) {
        if (stop.stop_requested()) {
            outcome.stopped = true;
            break;
        }
        const std::size_t slash = path.rfind('/');
        const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
        const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
        if (!have_parent || cached_parent != parent) {
            auto opened = safe_fs::open_directory_beneath(root_fd, parent, false);
            parent_fd = opened ? std::move(*opened) : safe_fs::Fd();
            parent_error = opened ? 0 : opened.error().code;
            cached_parent = parent;
            have_parent = true;
        }
        if (!parent_fd) {
            // The kept error speaks for each further path of the same parent, without another
            // attempt to open it.
            if (!means_gone(parent_error)) {
                failed(path, parent_error);
            }
            continue;
        }
        if (unlinkat(parent_fd.get(), leaf.c_str(), 0) == 0 || errno == ENOENT) {
            continue;
        }
        int code = errno;
        // Linux answers EISDIR when a plain unlink meets a folder, and only then is removal as a
        // folder tried.
        if (code == EISDIR) {
            if (unlinkat(parent_fd.get(), leaf.c_str(), AT_REMOVEDIR) == 0) {
                continue;
            }
            code = errno;
            // A folder that is not empty holds something unlisted or not removable, so it stays
            // without counting as a failure.
            if (code == ENOENT || code == ENOTEMPTY || code == EEXIST) {
                continue;
            }
        }
        failed(path, code);
    }
    return outcome;
}

void remove_previous_install_items(int root_fd) {
    for (const std::string_view item : PREVIOUS_INSTALL_ITEMS) {
        const std::string name(item);
        if (item == "assets" || item == "licenses") {
            safe_fs::remove_tree(root_fd, name);
        } else {
            unlinkat(root_fd, name.c_str(), 0);
        }
    }
}

bool within_previous_install_items(const std::string& relative) {
    // For "assets/a.png" this is "assets". Without a slash find gives npos, and substr takes the
    // whole name.
    const std::string_view first = std::string_view(relative).substr(0, relative.find('/'));
    return std::find(PREVIOUS_INSTALL_ITEMS.begin(), PREVIOUS_INSTALL_ITEMS.end(), first) !=
           PREVIOUS_INSTALL_ITEMS.end();
}

}  // namespace vornale
