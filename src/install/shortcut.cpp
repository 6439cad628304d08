#include "install/shortcut.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "assets/assets.hpp"
#include "base/system_text.hpp"
#include "base/text.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/folder_facts.hpp"
#include "platform/safe_fs.hpp"
#include "product/product.hpp"

namespace vornale {

namespace {

namespace fs = std::filesystem;

// What the user's menu runs is only as safe as the files and folders it is read from: whatever the
// umask, nobody else may write them.
constexpr mode_t MENU_FILE_MODE = 0644;
constexpr mode_t MENU_FOLDER_MODE = 0755;

// Puts `content` at `folder`/`name` by rename from a hidden temporary beside it; the error number
// when it could not.
int replace_in(const fs::path& folder, std::string_view name, std::string_view content) {
    const safe_fs::Fd dir(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return errno;
    }
    const std::string final_name(name);
    return safe_fs::replace_file(dir.get(), final_name, content, "." + final_name + ".new", MENU_FILE_MODE);
}

// Makes `folder` and its missing parents; folders that were there keep their modes. The error
// number when it could not.
int make_folders(const fs::path& folder) {
    std::vector<fs::path> missing;
    for (fs::path at = folder; !at.empty() && at != at.parent_path(); at = at.parent_path()) {
        struct stat st {};
        if (stat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                return ENOTDIR;
            }
            break;
        }
        if (errno != ENOENT) {
            return errno;
        }
        missing.push_back(at);
    }
    std::reverse(missing.begin(), missing.end());
    for (const fs::path& at : missing) {
        if (mkdir(at.c_str(), MENU_FOLDER_MODE) != 0 && errno != EEXIST) {
            return errno;
        }
    }
    return 0;
}

// Run as root with another user's home (as sudo leaves HOME), whatever the installer made in that
// user's folders would be root's, and the user could neither replace nor remove it. The user's
// name where that is so.
std::optional<std::string> foreign_owner(const fs::path& folder) {
    if (geteuid() != 0) {
        return std::nullopt;
    }
    const auto facts = nearest_existing_folder(folder);
    if (!facts || facts->owner == 0) {
        return std::nullopt;
    }
    return facts->existing.string() + " belongs to " + user_name(facts->owner);
}

// Makes `folder` for one of the menu's files; why not, where it cannot be.
std::optional<std::string> prepare_folder(const fs::path& folder) {
    if (auto owner = foreign_owner(folder)) {
        return owner;
    }
    if (const int error = make_folders(folder); error != 0) {
        return system_error_text(error);
    }
    return std::nullopt;
}

std::string no_entry_text(const fs::path& entry, const std::string& reason) {
    return "No applications-menu entry was made: " + to_valid_utf8(entry.native()) + ": " + reason + ".";
}

// The value of the "Path=" line, its string escapes undone; empty when there is none.
std::string working_folder_of(std::string_view entry) {
    std::size_t at = 0;
    while (at < entry.size()) {
        std::size_t end = entry.find('\n', at);
        if (end == std::string_view::npos) {
            end = entry.size();
        }
        const std::string_view line = entry.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with("Path=")) {
            continue;
        }
        std::string value;
        for (std::size_t i = 5; i < line.size(); ++i) {
            if (line[i] != '\\' || i + 1 == line.size()) {
                value += line[i];
                continue;
            }
            switch (line[++i]) {
                case 'n':
                    value += '\n';
                    break;
                case 't':
                    value += '\t';
                    break;
                case 'r':
                    value += '\r';
                    break;
                case 's':
                    value += ' ';
                    break;
                default:
                    value += line[i];
            }
        }
        return value;
    }
    return {};
}

// An absolute path with its links resolved as far as it exists, without "." or ".." and without a
// trailing slash.
std::string resolved_text(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) {
        absolute = path;
    }
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    std::string text = (ec ? absolute.lexically_normal() : resolved).string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// The same folder: by identity while both exist, else by resolved name while neither does.
bool same_folder(const fs::path& a, const fs::path& b) {
    struct stat sa {};
    struct stat sb {};
    const bool a_exists = stat(a.c_str(), &sa) == 0;
    const bool b_exists = stat(b.c_str(), &sb) == 0;
    if (a_exists || b_exists) {
        return a_exists && b_exists && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    return resolved_text(a) == resolved_text(b);
}

bool holds_receipt(const fs::path& folder) {
    struct stat st {};
    return lstat((folder / RECEIPT_NAME).c_str(), &st) == 0;
}

// Whether the entry's working folder is this installation's own: the installation folder itself,
// or the folder one down that holds its program when it is not at the top. A folder beside it,
// above it or one down with an installation of its own belongs to another installation.
bool belongs_to(const std::string& working_folder, const fs::path& install_dir, bool found_ours) {
    if (working_folder.empty()) {
        return false;
    }
    const fs::path folder(working_folder);
    if (same_folder(folder, install_dir)) {
        return true;
    }
    // An entry an earlier version wrote for a folder whose name is not UTF-8 holds the name with
    // its bad bytes replaced.
    const std::string install_text = resolved_text(install_dir);
    if (to_valid_utf8(install_text) != install_text && resolved_text(folder) == to_valid_utf8(install_text)) {
        return true;
    }
    if (found_ours) {
        return same_folder(fs::path(resolved_text(folder)).parent_path(), install_dir);
    }
    const fs::path program_folder = locate_product_executable(install_dir).second;
    return !same_folder(program_folder, install_dir) && same_folder(folder, program_folder) && !holds_receipt(folder);
}

std::optional<std::string> read_small_file(const fs::path& folder, std::string_view name) {
    const safe_fs::Fd dir(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return std::nullopt;
    }
    const std::string file_name(name);
    const safe_fs::Fd fd(openat(dir.get(), file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    std::string text(std::size_t{64} * 1024, '\0');
    const ssize_t got = read(fd.get(), text.data(), text.size());
    if (got < 0) {
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(got));
    return text;
}

}  // namespace

bool can_have_desktop_entry(const fs::path& install_dir) {
    return is_valid_utf8(install_dir.native());
}

fs::path desktop_entry_path(const fs::path& data_dir) {
    return data_dir / "applications" / DESKTOP_ENTRY_NAME;
}

fs::path icon_path(const fs::path& data_dir) {
    return data_dir / "icons" / ICON_FILE_NAME;
}

Status install_desktop_entry(const fs::path& install_dir, const std::optional<fs::path>& data_dir) {
    if (!data_dir) {
        return fail(std::string("No applications-menu entry was made: there is no home folder to hold it."));
    }
    auto [executable, working_dir] = locate_product_executable(install_dir);
    if (!can_have_desktop_entry(install_dir) || !can_have_desktop_entry(working_dir)) {
        // Said before the job started, where the folder was chosen.
        return {};
    }
    const fs::path entry = desktop_entry_path(*data_dir);
    if (auto problem = prepare_folder(entry.parent_path())) {
        return fail(no_entry_text(entry, *problem));
    }
    // The desktop starts the entry from its own working directory, so a relative installation
    // path has to be made absolute against the installer's.
    std::error_code ec;
    if (auto absolute = fs::absolute(executable, ec); !ec) {
        executable = std::move(absolute);
    }
    if (auto absolute = fs::absolute(working_dir, ec); !ec) {
        working_dir = std::move(absolute);
    }

    std::string icon;
    const fs::path icon_file = icon_path(*data_dir);
    std::optional<std::string> icon_problem = prepare_folder(icon_file.parent_path());
    if (!icon_problem) {
        const auto icon_bytes = assets::icon_png();
        const int error =
            replace_in(icon_file.parent_path(), ICON_FILE_NAME,
                       std::string_view(reinterpret_cast<const char*>(icon_bytes.data()), icon_bytes.size()));
        if (error == 0) {
            icon = to_valid_utf8(icon_file.native());
        } else {
            icon_problem = system_error_text(error);
        }
    }
    const std::string text = desktop_entry_text({
        .name = std::string(PRODUCT_NAME),
        .comment = std::string(PRODUCT_COMMENT),
        .program = executable,
        .working_dir = working_dir,
        .icon = icon,
        .categories = std::string(PRODUCT_CATEGORIES),
        .startup_wm_class = std::string(PRODUCT_WM_CLASS),
    });
    if (const int error = replace_in(entry.parent_path(), DESKTOP_ENTRY_NAME, text); error != 0) {
        return fail(no_entry_text(entry, system_error_text(error)));
    }
    if (icon_problem) {
        return fail("The applications-menu entry has no icon: " + to_valid_utf8(icon_file.native()) + ": " +
                    *icon_problem + ".");
    }
    return {};
}

bool desktop_entry_belongs_to(const fs::path& install_dir, const std::optional<fs::path>& data_dir) {
    if (!data_dir) {
        return false;
    }
    const auto entry = read_small_file(*data_dir / "applications", DESKTOP_ENTRY_NAME);
    return entry && belongs_to(working_folder_of(*entry), install_dir, false);
}

bool remove_desktop_entry(const fs::path& install_dir, const std::optional<fs::path>& data_dir, bool found_ours) {
    if (!data_dir) {
        return false;
    }
    const auto entry = read_small_file(*data_dir / "applications", DESKTOP_ENTRY_NAME);
    if (!entry || !belongs_to(working_folder_of(*entry), install_dir, found_ours)) {
        return false;
    }
    const bool removed = unlink(desktop_entry_path(*data_dir).c_str()) == 0;
    unlink(icon_path(*data_dir).c_str());
    return removed;
}

}  // namespace vornale
