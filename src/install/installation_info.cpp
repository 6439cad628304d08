#include "install/installation_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>

#include "install/install_record.hpp"
#include "install/receipt.hpp"
#include "platform/safe_fs.hpp"
#include "product/product.hpp"

namespace vornale {

namespace {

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
    info.installed = holds_installation(install_dir);
    if (!info.installed) {
        return info;
    }
    const auto root = safe_fs::open_root(install_dir);
    if (!root) {
        return info;
    }
    InstallRecord record;
    std::string why;
    if (read_install_record(root->get(), record, why) == RecordState::Read && !record.version.empty()) {
        info.version = std::move(record.version);
    }
    const auto recorded = read_receipt(root->get());
    if (!recorded) {
        info.size_bytes = size_of_tree(install_dir);
        return info;
    }
    for (const std::string& path : paths_present(root->get(), *recorded)) {
        struct stat st {};
        if (fstatat(root->get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            info.size_bytes += static_cast<std::uint64_t>(st.st_size);
        }
    }
    return info;
}

}  // namespace vornale
