/*
 * Makes temporary folders that go away with their owning object, and clears up those whose owner
 * died first. Both sides meet in a lock: create takes an flock on a marker file inside the folder,
 * and the object keeps that descriptor. The kernel drops the lock when the descriptor closes, even
 * if the process is killed, so remove_abandoned_temp_dirs reads a marker it can lock as an owner
 * that is gone. Either way the tree is deleted before the lock is let go.
 */
#include "platform/owned_temp_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vornale {

namespace {

// What mkdtemp puts in place of the X's.
bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool matches_pattern(std::string_view name, std::string_view pattern) {
    const std::size_t fixed = pattern.find("XXXXXX");
    // The equal sizes checked here keep the later indexing in range: "job-XXXXXX" matches
    // "job-a1B2c3" but not "job-a1B2c" or "job-a1B2c_".
    if (fixed == std::string_view::npos || name.size() != pattern.size() ||
        name.substr(0, fixed) != pattern.substr(0, fixed) || name.substr(fixed + 6) != pattern.substr(fixed + 6)) {
        return false;
    }
    for (std::size_t i = fixed; i < fixed + 6; ++i) {
        if (!is_name_character(name[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

Expected<OwnedTempDir, int> OwnedTempDir::create(const std::filesystem::path& parent, std::string_view pattern,
                                                 std::string_view marker_name) {
    std::string path = (parent / std::string(pattern)).string();
    // mkdtemp writes the chosen name over the X's in place, so from here on `path` names the real
    // folder.
    if (mkdtemp(path.data()) == nullptr) {
        return Unexpected<int>{errno};
    }
    // The marker gets its name only once it is locked: a cleaner that finds it can trust a free lock.
    const std::string marker(marker_name);
    const std::string unnamed = marker + ".new";
    safe_fs::Fd folder(open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    safe_fs::Fd lock;
    int code = 0;
    if (!folder) {
        code = errno;
    } else {
        lock.reset(openat(folder.get(), unnamed.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!lock || flock(lock.get(), LOCK_EX | LOCK_NB) != 0 ||
            renameat(folder.get(), unnamed.c_str(), folder.get(), marker.c_str()) != 0) {
            code = errno;
        }
    }
    // Built on failure too, so that its destructor removes the half-made folder; `code` was saved
    // before that cleaning can change errno.
    OwnedTempDir dir(std::filesystem::path(path), std::move(lock));
    if (code != 0) {
        return Unexpected<int>{code};
    }
    return dir;
}

// The exchange leaves the source's path empty for certain, which is what stops its destructor from
// deleting the folder.
OwnedTempDir::OwnedTempDir(OwnedTempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}

OwnedTempDir& OwnedTempDir::operator=(OwnedTempDir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        lock_ = std::move(other.lock_);
    }
    return *this;
}

OwnedTempDir::~OwnedTempDir() {
    remove();
}

void OwnedTempDir::remove() noexcept {
    if (!path_.empty()) {
        const std::filesystem::path parent = path_.parent_path();
        if (const safe_fs::Fd parent_fd(open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); parent_fd) {
            safe_fs::remove_tree(parent_fd.get(), path_.filename().string());
        }
        path_.clear();
    }
    // Released last, or a cleaner could lock the marker while the tree is still being removed.
    lock_.reset();
}

void remove_abandoned_temp_dirs(const std::filesystem::path& parent, std::string_view pattern,
                                std::string_view marker_name) {
    const safe_fs::Fd parent_fd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd) {
        return;
    }
    std::vector<std::string> candidates;
    {
        // closedir closes the descriptor it was given, and parent_fd is still needed below, so the
        // listing gets a duplicate.
        DIR* listing = fdopendir(dup(parent_fd.get()));
        if (listing == nullptr) {
            return;
        }
        while (const dirent* entry = readdir(listing)) {
            if (matches_pattern(entry->d_name, pattern)) {
                candidates.emplace_back(entry->d_name);
            }
        }
        closedir(listing);
    }
    const uid_t me = geteuid();
    const std::string marker(marker_name);
    for (const std::string& name : candidates) {
        const safe_fs::Fd folder(
            openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!folder || fstat(folder.get(), &st) != 0 || st.st_uid != me) {
            continue;
        }
        // A folder without the marker is skipped, as its owner may still be between mkdtemp and
        // the rename. O_NONBLOCK keeps a FIFO of that name from blocking the open.
        const safe_fs::Fd lock(openat(folder.get(), marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!lock || fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me ||
            flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        // Held until the folder is gone, so no owner can be starting on it meanwhile.
        safe_fs::remove_tree(parent_fd.get(), name);
    }
}

}  // namespace vornale
