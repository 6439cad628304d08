#pragma once
// The user's folders, read once from the environment at start and handed down from there.

#include <filesystem>
#include <optional>

namespace vornale {

struct UserDirs {
    // HOME when set and not empty (a relative one taken against the working folder; none when
    // that cannot be read), else the user database's home for the real user id.
    std::optional<std::filesystem::path> home;
    // XDG_DATA_HOME when it is an absolute path, else the home's ".local/share".
    std::optional<std::filesystem::path> data_dir;
    // TMPDIR when set and not empty, else /tmp.
    std::filesystem::path temp_dir = "/tmp";
    // XDG_CACHE_HOME when it is an absolute path, else the home's ".cache".
    std::optional<std::filesystem::path> cache_dir = std::nullopt;
};

UserDirs read_user_dirs();

}  // namespace vornale
