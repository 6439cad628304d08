#include "install/uninstall_job.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "install/install_job.hpp"
#include "install/receipt.hpp"
#include "install/product.hpp"
#include "install/shortcut.hpp"
#include "platform/safe_fs.hpp"

namespace vornale {

namespace {

std::size_t depth_of(const std::string& path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// Deepest first, so every directory comes after what is inside it; within one depth the paths
// are sorted, which keeps the children of one directory together and lets one descriptor of the
// parent serve them all.
void remove_recorded(int root, std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        const std::size_t da = depth_of(a);
        const std::size_t db = depth_of(b);
        return da != db ? da > db : a < b;
    });
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    std::string cached_parent;
    safe_fs::Fd parent_fd;
    bool have_parent = false;
    for (const std::string& path : paths) {
        const std::size_t slash = path.rfind('/');
        const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
        const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
        if (!have_parent || cached_parent != parent) {
            auto opened = safe_fs::open_directory_beneath(root, parent, false);
            parent_fd = opened ? std::move(*opened) : safe_fs::Fd();
            cached_parent = parent;
            have_parent = true;
        }
        if (parent_fd) {
            safe_fs::remove_entry(parent_fd.get(), leaf.c_str());
        }
    }
}

}  // namespace

void remove_installation(const std::filesystem::path& install_dir) {
    const auto root = safe_fs::open_root(install_dir);
    if (!root) {
        return;
    }
    if (auto recorded = read_receipt(root->get())) {
        remove_recorded(root->get(), std::move(*recorded));
        const std::string receipt(RECEIPT_NAME);
        unlinkat(root->get(), receipt.c_str(), 0);
    } else {
        remove_previous_install_items(root->get());
    }
    // Only when empty; a link in the directory's place is not removed either.
    rmdir(install_dir.c_str());
}

void run_uninstall_job(UninstallJob job, std::stop_token /*stop*/) {
    job.reporter.report(Extracting{0.1F});
    remove_desktop_entry(job.install_path, job.dirs.data_dir);
    job.reporter.report(Extracting{0.4F});
    remove_installation(job.install_path);
    job.reporter.report(Extracting{1.0F});
    job.reporter.report(Done{});
}

}  // namespace vornale
