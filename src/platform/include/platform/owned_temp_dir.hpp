#pragma once
// Private working folders in a shared temporary directory that survive no owner: each holds a
// marker file its owner keeps locked for as long as it uses the folder, so a later run can tell
// a folder whose owner was killed from one that is in use.

#include <filesystem>
#include <string_view>

#include "base/expected.hpp"
#include "platform/safe_fs.hpp"

namespace vornale {

class OwnedTempDir {
public:
    // A folder only this user can enter (mode 0700), made in `parent` under a unique name from
    // `pattern` (ending in "XXXXXX", as mkdtemp takes it), with the marker `marker_name` inside,
    // locked from the moment it exists. The error text is the system's description.
    static Expected<OwnedTempDir, int> create(const std::filesystem::path& parent, std::string_view pattern,
                                              std::string_view marker_name);

    OwnedTempDir(OwnedTempDir&& other) noexcept;
    OwnedTempDir& operator=(OwnedTempDir&& other) noexcept;
    OwnedTempDir(const OwnedTempDir&) = delete;
    OwnedTempDir& operator=(const OwnedTempDir&) = delete;
    // Removes the folder with everything in it; links inside are removed, never followed.
    ~OwnedTempDir();

    const std::filesystem::path& path() const { return path_; }

private:
    OwnedTempDir(std::filesystem::path path, safe_fs::Fd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
    void remove() noexcept;

    std::filesystem::path path_;
    safe_fs::Fd lock_;
};

// Removes the folders in `parent` that `OwnedTempDir::create` made with the same pattern and marker
// and whose owner is gone: real folders (not links) of this user, named by the pattern, holding
// the marker as a regular file of this user that nobody holds locked. Everything else stays.
void remove_abandoned_temp_dirs(const std::filesystem::path& parent, std::string_view pattern,
                                std::string_view marker_name);

}  // namespace vornale
