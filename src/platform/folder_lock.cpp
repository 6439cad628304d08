/*
 * Takes an exclusive lock on a named file without waiting, and removes that file on release.
 * Because the file can vanish between opening and locking, acquire checks that the name still
 * leads to the locked file.
 */
#include "platform/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/folder_ops.hpp"

namespace vornale {

// O_NONBLOCK keeps the open from hanging on a pipe with that name.
Expected<FolderLock, FolderLock::Failure> FolderLock::acquire(int dir_fd, const std::string& name) {
    // A remover and a taker can meet a few times in a row; more is not a race but a fault.
    for (int attempt = 0; attempt < 64; ++attempt) {
        const int opened = folder_ops().make_file(
            dir_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
        if (opened < 0) {
            return Unexpected<Failure>{{Error::System, -opened}};
        }
        safe_fs::Fd file(opened);
        if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
            const int code = errno;
            return Unexpected<Failure>{{code == EWOULDBLOCK ? Error::Held : Error::System, code}};
        }
        struct stat held {};
        struct stat named {};
        if (fstat(file.get(), &held) != 0) {
            return Unexpected<Failure>{{Error::System, errno}};
        }
        if (!S_ISREG(held.st_mode)) {
            return Unexpected<Failure>{{Error::System, EINVAL}};
        }
        // A previous holder may have removed the file after it was opened here. A lock on that
        // nameless file would not stop someone locking a new one, so the loop starts over.
        if (fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino) {
            return FolderLock(dir_fd, name, std::move(file));
        }
    }
    return Unexpected<Failure>{{Error::Held, EWOULDBLOCK}};
}

// Removal comes before unlocking; the other way round, it could delete a file that another process
// had just locked.
void FolderLock::release_and_remove() {
    if (file_) {
        folder_ops().remove(dir_fd_, name_.c_str(), FolderOps::Unlink::Entry);
        file_.reset();
    }
}

}  // namespace vornale
