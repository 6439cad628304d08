/*
 * Works out where the product is or will be installed, which file starts it, and what a package's
 * name or address says about it. Typed folder text goes through resolve_install_path, whose
 * results all pass tidy_path; launch_product starts whatever locate_product_executable picks.
 * Nothing is kept between calls, so answers about the disk hold only for the moment they are
 * given.
 */
#include "product/product.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <system_error>

#include "base/text.hpp"
#include "platform/safe_fs.hpp"
#include "platform/spawn.hpp"

namespace vornale {

namespace {

// Follows links, so a link whose target is gone counts as absent.
bool metadata_readable(const std::filesystem::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::string> version_in_package_name(std::string_view file_name) {
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto is_alnum = [&](char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    for (std::size_t at = 0; at < file_name.size(); ++at) {
        // "v2.1" counts, as people write it; "x86_64" does not start a version.
        const bool starts =
            is_digit(file_name[at]) &&
            (at == 0 || !is_alnum(file_name[at - 1]) ||
             ((file_name[at - 1] == 'v' || file_name[at - 1] == 'V') && (at == 1 || !is_alnum(file_name[at - 2]))));
        if (!starts) {
            continue;
        }
        // Extends the run over digits, and over a dot only when a digit follows: in "app-10.4.zip"
        // it stops before ".zip" and holds "10.4".
        std::size_t end = at;
        std::size_t dots = 0;
        while (end < file_name.size()) {
            if (is_digit(file_name[end])) {
                ++end;
            } else if (file_name[end] == '.' && end + 1 < file_name.size() && is_digit(file_name[end + 1]) &&
                       is_digit(file_name[end - 1])) {
                ++dots;
                ++end;
            } else {
                break;
            }
        }
        // A bare number is not a version: the "64" of "x86_64" passes the start test but has no
        // dot.
        if (dots > 0) {
            return std::string(file_name.substr(at, end - at));
        }
        // The character that ended the run is no digit, so the loop's ++at can step over it
        // without missing a start. "app-v2-10.4.zip" drops "2" here and goes on to find "10.4".
        at = end;
    }
    return std::nullopt;
}

std::string default_install_path(const std::optional<std::filesystem::path>& home) {
    if (!home) {
        return std::string(INSTALL_PATH_WITHOUT_HOME);
    }
    std::string path = home->native();
    // A home of "/" already ends in a slash and gives "/KESTAM VORNALE".
    if (path.back() != '/') {
        path += '/';
    }
    path += DEFAULT_INSTALL_FOLDER;
    return to_valid_utf8(path);
}

namespace {

// Drops "." components, repeated slashes and a trailing slash. ".." stays: the folder before it
// may be a link, and only the kernel knows where its parent is.
std::filesystem::path tidy_path(const std::filesystem::path& path) {
    std::string text;
    const std::string& native = path.native();
    for (std::size_t at = 0; at < native.size();) {
        std::size_t end = native.find('/', at);
        if (end == std::string::npos) {
            end = native.size();
        }
        const std::string_view part(native.data() + at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        // Each kept part brings its own leading slash, so "/opt//a/./b/" becomes "/opt/a/b". A
        // relative path would come out absolute, which is why relative text is joined to a folder
        // first.
        text += '/';
        text += part;
    }
    // Nothing is left of "/" or "/./", which both mean the root.
    return text.empty() ? std::filesystem::path("/") : std::filesystem::path(text);
}

}  // namespace

Expected<std::filesystem::path> resolve_install_path(std::string_view text,
                                                     const std::optional<std::filesystem::path>& home,
                                                     const std::optional<std::filesystem::path>& working_dir) {
    if (text.empty()) {
        return fail(std::string("No installation folder was given."));
    }
    if (text == "~" || text.starts_with("~/")) {
        if (!home || home->empty()) {
            return fail("There is no home folder to stand for ~: " + std::string(text));
        }
        // Up to two characters is "~" or "~/", the home itself; for "~/apps" the text after the
        // slash is joined to it.
        return tidy_path(text.size() <= 2 ? *home : *home / std::string(text.substr(2)));
    }
    if (text.starts_with('~')) {
        // For "~user/x" the message names "~user"; without a slash, find gives npos and substr
        // takes the whole text.
        return fail("Only ~ and ~/ stand for a home folder, not " + std::string(text.substr(0, text.find('/'))) + ": " +
                    std::string(text));
    }
    if (text.starts_with('/')) {
        return tidy_path(std::string(text));
    }
    if (!working_dir || !working_dir->is_absolute()) {
        return fail("The working folder cannot be read, so a relative folder names nothing: " + std::string(text));
    }
    return tidy_path(*working_dir / std::string(text));
}

Expected<std::filesystem::path> resolve_install_path(std::string_view text,
                                                     const std::optional<std::filesystem::path>& home) {
    std::optional<std::filesystem::path> working_dir;
    // The working directory is read only for text that needs it. If that fails, working_dir stays
    // empty and the call below returns the error.
    if (!text.starts_with('/') && !text.starts_with('~') && !text.empty()) {
        std::error_code ec;
        if (auto current = std::filesystem::current_path(ec); !ec) {
            working_dir = std::move(current);
        }
    }
    return resolve_install_path(text, home, working_dir);
}

bool holds_installation(const std::filesystem::path& install_dir) {
    const auto root = safe_fs::open_root(install_dir);
    if (!root) {
        return false;
    }
    struct stat st {};
    const std::string executable(PRODUCT_EXECUTABLE_NAME);
    const std::string receipt(RECEIPT_NAME);
    // The receipt is looked at without following links, so a link of that name counts even when
    // its target is missing.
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
        // A folder that cannot be listed still gets the top-level default, so callers always
        // receive a path, though it may name no file.
        return {top, install_dir};
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        // Kept apart from ec, which steers the loop: an entry whose type cannot be read is skipped
        // and the listing goes on. is_directory follows links, hence the separate is_symlink test.
        std::error_code type_ec;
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

ArchiveKind archive_kind_for(std::string_view url) {
    if (url.find("windows_zip") != std::string_view::npos || url.find(".zip") != std::string_view::npos) {
        return ArchiveKind::Zip;
    }
    return ArchiveKind::TarGz;
}

const char* archive_file_name(ArchiveKind kind) {
    // data() is a valid C string here only because both constants are whole string literals, with
    // the terminator right after the view.
    return (kind == ArchiveKind::Zip ? ZIP_ARCHIVE_NAME : TAR_GZ_ARCHIVE_NAME).data();
}

}  // namespace vornale
