/*
 * Turns user text into an installation path, recognises an existing installation and finds the
 * program in it to launch. A typed path goes through resolve_install_path, which accepts only full
 * paths and the ~ forms. The program is looked for at the top of the folder and then one level
 * down, and launch_product hands on whatever path that search returns, even the fallback for when
 * nothing was found.
 */
#include "install/product.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>

#include "base/text.hpp"
#include "platform/safe_fs.hpp"
#include "platform/spawn.hpp"

namespace vornale {

namespace {

// stat follows links, so a link whose target is gone counts as no program.
bool metadata_readable(const std::filesystem::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string default_install_path(const std::optional<std::filesystem::path>& home) {
    if (!home) {
        return std::string(INSTALL_PATH_WITHOUT_HOME);
    }
    std::string path = home->native();
    if (path.back() != '/') {
        path += '/';
    }
    path += DEFAULT_INSTALL_FOLDER;
    return to_valid_utf8(path);
}

Expected<std::filesystem::path> resolve_install_path(std::string_view text,
                                                     const std::optional<std::filesystem::path>& home) {
    if (text == "~" || text.starts_with("~/")) {
        if (!home || home->empty()) {
            return fail("There is no home folder to stand for ~: " + std::string(text));
        }
        // Both "~" and "~/" mean the home itself; "~/apps" loses its first two characters and
        // gives apps inside the home.
        return text.size() <= 2 ? *home : *home / std::string(text.substr(2));
    }
    if (!text.starts_with('/')) {
        return fail("The installation folder must be a full path, starting with / or ~: " + std::string(text));
    }
    return std::filesystem::path(std::string(text));
}

bool holds_installation(const std::filesystem::path& install_dir) {
    const auto root = safe_fs::open_root(install_dir);
    if (!root) {
        return false;
    }
    struct stat st {};
    const std::string executable(PRODUCT_EXECUTABLE_NAME);
    const std::string receipt(RECEIPT_NAME);
    // Either one is enough. The program may be a link if its target exists, while a receipt counts
    // even as a dangling link.
    return fstatat(root->get(), executable.c_str(), &st, 0) == 0 ||
           fstatat(root->get(), receipt.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::pair<std::filesystem::path, std::filesystem::path> locate_product_executable(
    const std::filesystem::path& install_dir) {
    std::filesystem::path top = install_dir / PRODUCT_EXECUTABLE_NAME;
    if (metadata_readable(top)) {
        return {top, install_dir};
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(install_dir, ec);
    if (ec) {
        return {top, install_dir};
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        std::error_code type_ec;
        // is_directory follows links, so linked folders have to be ruled out separately.
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) {
            continue;
        }
        std::filesystem::path candidate = it->path() / PRODUCT_EXECUTABLE_NAME;
        if (metadata_readable(candidate)) {
            return {candidate, it->path()};
        }
    }
    return {top, install_dir};
}

bool launch_product(const std::filesystem::path& install_dir) {
    return launch_detached(locate_product_executable(install_dir).first.string());
}

}  // namespace vornale
