#pragma once
// One job at a time per folder: an exclusive lock on a file inside it, taken without waiting.
// flock belongs to the open file description, so two threads of one process exclude each other as
// two processes do, and the lock goes with the last descriptor, also when the process is killed.

#include <string>

#include "base/expected.hpp"
#include "platform/safe_fs.hpp"

namespace vornale {

class FolderLock {
public:
    enum class Error { Held, System };
    struct Failure {
        Error kind = Error::System;
        int code = 0;
    };

    // Locks `name` inside `dir_fd`, making it when missing. Held: another holder has it. The file
    // may be removed by a holder that is done, so a lock taken on a file that is no longer at its
    // name is dropped and taken again on the new one.
    static Expected<FolderLock, Failure> acquire(int dir_fd, const std::string& name);

    FolderLock(FolderLock&&) noexcept = default;
    FolderLock& operator=(FolderLock&&) noexcept = default;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock() = default;

    // Removes the lock file while still holding it, then lets go: nothing of the job stays.
    void release_and_remove();

private:
    FolderLock(int dir_fd, std::string name, safe_fs::Fd file)
        : dir_fd_(dir_fd), name_(std::move(name)), file_(std::move(file)) {}
    int dir_fd_ = -1;
    std::string name_;
    safe_fs::Fd file_;
};

}  // namespace vornale
