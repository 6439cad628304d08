#include "platform/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace vornale {

namespace {

std::optional<std::filesystem::path> home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        std::filesystem::path path(home);
        if (path.is_absolute()) {
            return path;
        }
        // Made absolute here, once: every path built on it (the default folder, the menu entry's
        // icon) must name the same place, wherever it is read. Without a working folder to take
        // it from, it names no place at all.
        std::error_code ec;
        const std::filesystem::path current = std::filesystem::current_path(ec);
        if (ec || !current.is_absolute()) {
            return std::nullopt;
        }
        path = (current / path).lexically_normal();
        if (path.has_relative_path() && !path.has_filename()) {
            path = path.parent_path();
        }
        return path;
    }
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

}  // namespace

UserDirs read_user_dirs() {
    UserDirs dirs;
    dirs.home = home_directory();
    if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home != nullptr && data_home[0] == '/') {
        dirs.data_dir = std::filesystem::path(data_home);
    } else if (dirs.home) {
        dirs.data_dir = *dirs.home / ".local/share";
    }
    if (const char* cache_home = std::getenv("XDG_CACHE_HOME"); cache_home != nullptr && cache_home[0] == '/') {
        dirs.cache_dir = std::filesystem::path(cache_home);
    } else if (dirs.home) {
        dirs.cache_dir = *dirs.home / ".cache";
    }
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
        dirs.temp_dir = tmp;
    }
    return dirs;
}

}  // namespace vornale
