#include "install/install_job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "install/receipt.hpp"
#include "system/safe_fs.hpp"

namespace vornale {

namespace {

bool holds_installation(int root_fd) {
    struct stat st {};
    const std::string executable(PREVIOUS_INSTALL_ITEMS[1]);
    const std::string receipt(RECEIPT_NAME);
    return fstatat(root_fd, executable.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
           fstatat(root_fd, receipt.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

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

void prepare_install_dir(const std::filesystem::path& install_dir) {
    struct stat st {};
    if (stat(install_dir.c_str(), &st) != 0) {
        std::error_code ec;
        std::filesystem::create_directories(install_dir, ec);
        return;
    }
    if (const auto root = safe_fs::open_root(install_dir); root && holds_installation(root->get())) {
        remove_previous_install_items(root->get());
    }
}

}  // namespace vornale
