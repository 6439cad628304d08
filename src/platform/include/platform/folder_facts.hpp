#pragma once
// What the file system tells about a folder that may not exist yet, judged by the nearest folder
// on its way that does: a job checks there, before it makes anything, whether what it is about
// to make can work and whose it would be among.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vornale {

struct FolderFacts {
    std::filesystem::path existing;  // `path` itself, or its nearest ancestor that exists
    uid_t owner = 0;
    bool noexec = false;  // on a file system mounted without the right to start programs
};

// The facts of `path`, links followed; none where not even the root can be looked at.
std::optional<FolderFacts> nearest_existing_folder(const std::filesystem::path& path);

// The owner of `path` (links followed), if it exists.
std::optional<uid_t> owner_of(const std::filesystem::path& path);

// The user's name in the user database, or the number where the database does not know it.
std::string user_name(uid_t uid);

// Whether `path` is `folder` or lies inside it, both with their links resolved as far as they
// exist.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace vornale
