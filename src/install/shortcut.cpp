#include "install/shortcut.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <span>
#include <string>
#include <system_error>

#include "assets/assets.hpp"
#include "base/text.hpp"
#include "install/product.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/safe_fs.hpp"

namespace vornale {

namespace {

bool write_whole_file(const std::filesystem::path& path, std::span<const unsigned char> bytes) {
    safe_fs::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) {
        return false;
    }
    const bool written = safe_fs::write_all(fd.get(), bytes.data(), bytes.size()) == 0;
    return close(fd.release()) == 0 && written;
}

}  // namespace

std::filesystem::path desktop_entry_path(const std::filesystem::path& data_dir) {
    return data_dir / "applications" / DESKTOP_ENTRY_NAME;
}

std::filesystem::path icon_path(const std::filesystem::path& data_dir) {
    return data_dir / "icons" / ICON_FILE_NAME;
}

void install_desktop_entry(const std::filesystem::path& install_dir,
                           const std::optional<std::filesystem::path>& data_dir) {
    if (!data_dir) {
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(*data_dir / "applications", ec);

    auto [executable, working_dir] = locate_product_executable(install_dir);
    // The desktop starts the entry from its own working directory, so a relative installation
    // path has to be made absolute against the installer's.
    if (auto absolute = std::filesystem::absolute(executable, ec); !ec) {
        executable = std::move(absolute);
    }
    if (auto absolute = std::filesystem::absolute(working_dir, ec); !ec) {
        working_dir = std::move(absolute);
    }

    std::string icon;
    std::filesystem::create_directories(*data_dir / "icons", ec);
    if (write_whole_file(icon_path(*data_dir), assets::icon_png())) {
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
    write_whole_file(desktop_entry_path(*data_dir),
                     std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

void remove_desktop_entry(const std::optional<std::filesystem::path>& data_dir) {
    if (data_dir) {
        unlink(desktop_entry_path(*data_dir).c_str());
    }
}

}  // namespace vornale
