/*
 * Answers questions about folders and their owners for paths that may not exist yet. The functions
 * share no state and report a failed lookup through an empty result or a substitute value.
 */
#include "platform/folder_facts.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace vornale {

namespace fs = std::filesystem;

// Climbs until both calls succeed: for "/opt/a/b" with only "/opt" present, the third try answers.
// A relative path ends at the empty path and gives nullopt.
std::optional<FolderFacts> nearest_existing_folder(const fs::path& path) {
    for (fs::path at = path; !at.empty(); at = at.parent_path()) {
        struct stat st {};
        struct statvfs vfs {};
        if (stat(at.c_str(), &st) == 0 && statvfs(at.c_str(), &vfs) == 0) {
            return FolderFacts{at, st.st_uid, (vfs.f_flag & ST_NOEXEC) != 0};
        }
        // The root is its own parent, so without this the loop would never end.
        if (at == at.parent_path()) {
            break;
        }
    }
    return std::nullopt;
}

std::optional<uid_t> owner_of(const fs::path& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return st.st_uid;
}

std::string user_name(uid_t uid) {
    const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && *found->pw_name != '\0') {
        return found->pw_name;
    }
    // An id without an account, such as 1234, reads "user 1234".
    return "user " + std::to_string(uid);
}

// Compares whole components after resolving links where possible: "/a/bc" is not within "/a/b",
// while a folder is within itself.
bool is_within(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    fs::path resolved_path = fs::weakly_canonical(path, ec);
    if (ec) {
        resolved_path = path.lexically_normal();
    }
    fs::path resolved_folder = fs::weakly_canonical(folder, ec);
    if (ec) {
        resolved_folder = folder.lexically_normal();
    }
    // "a/b/" and "a/b" are the same folder: an empty last component says nothing.
    auto components = [](const fs::path& p) {
        std::vector<fs::path> parts(p.begin(), p.end());
        while (!parts.empty() && parts.back().empty()) {
            parts.pop_back();
        }
        return parts;
    };
    const auto inner = components(resolved_path);
    const auto outer = components(resolved_folder);
    return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

}  // namespace vornale
