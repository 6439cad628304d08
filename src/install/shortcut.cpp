#include "install/shortcut.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <system_error>

#include "assets/assets.hpp"
#include "base/text.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/safe_fs.hpp"
#include "product/product.hpp"

namespace vornale {

namespace {

namespace fs = std::filesystem;

// Puts `content` at `folder`/`name` by rename from a hidden temporary beside it.
bool replace_in(const fs::path& folder, std::string_view name, std::string_view content) {
    const safe_fs::Fd dir(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return false;
    }
    const std::string final_name(name);
    return safe_fs::replace_file(dir.get(), final_name, content, "." + final_name + ".new") == 0;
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

void install_desktop_entry(const fs::path& install_dir, const std::optional<fs::path>& data_dir) {
    if (!data_dir) {
        return;
    }
    auto [executable, working_dir] = locate_product_executable(install_dir);
    if (!can_have_desktop_entry(install_dir) || !can_have_desktop_entry(working_dir)) {
        return;
    }
    std::error_code ec;
    fs::create_directories(*data_dir / "applications", ec);
    // The desktop starts the entry from its own working directory, so a relative installation
    // path has to be made absolute against the installer's.
    if (auto absolute = fs::absolute(executable, ec); !ec) {
        executable = std::move(absolute);
    }
    if (auto absolute = fs::absolute(working_dir, ec); !ec) {
        working_dir = std::move(absolute);
    }

    std::string icon;
    fs::create_directories(*data_dir / "icons", ec);
    const auto icon_bytes = assets::icon_png();
    if (replace_in(*data_dir / "icons", ICON_FILE_NAME,
                   std::string_view(reinterpret_cast<const char*>(icon_bytes.data()), icon_bytes.size()))) {
        icon = to_valid_utf8(icon_path(*data_dir).native());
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
    replace_in(*data_dir / "applications", DESKTOP_ENTRY_NAME, text);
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
