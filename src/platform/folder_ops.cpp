/*
 * Wraps the system calls that change files and folders, so that one replaceable object carries
 * them all. Most methods return zero or a positive errno; callers reach them through folder_ops,
 * which gives the replacement if one is set and the system's own otherwise.
 */
#include "platform/folder_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/safe_fs.hpp"

namespace vornale {

namespace {

// Reads errno, so no other call may come between the system call and this one.
int result(int rc) {
    return rc == 0 ? 0 : errno;
}

std::atomic<FolderOps*> replacement{nullptr};

}  // namespace

int FolderOps::rename(int from_dir, const char* from, int to_dir, const char* to, Rename how) {
    if (how == Rename::Replace) {
        return result(renameat(from_dir, from, to_dir, to));
    }
    if (renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // EINVAL is the answer of a file system that lacks RENAME_NOREPLACE. A look at the target then
    // stands in for the flag, and even a dangling link there gives EEXIST.
    if (errno != EINVAL) {
        return errno;
    }
    struct stat st {};
    if (fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return EEXIST;
    }
    return result(renameat(from_dir, from, to_dir, to));
}

int FolderOps::remove(int dir, const char* name, Unlink what) {
    return result(unlinkat(dir, name, what == Unlink::Folder ? AT_REMOVEDIR : 0));
}

int FolderOps::make_folder(int dir, const char* name, mode_t mode) {
    return result(mkdirat(dir, name, mode));
}

// Returns the descriptor or a negative errno, unlike its neighbours, because a positive number is
// already a valid descriptor.
int FolderOps::make_file(int dir, const char* name, int flags, mode_t mode) {
    const int fd = openat(dir, name, flags, mode);
    return fd >= 0 ? fd : -errno;
}

int FolderOps::make_symlink(const char* target, int dir, const char* name) {
    return result(symlinkat(target, dir, name));
}

int FolderOps::make_hard_link(int from_dir, const char* from, int to_dir, const char* to) {
    return result(linkat(from_dir, from, to_dir, to, 0));
}

int FolderOps::write(int fd, const void* data, std::size_t size) {
    return safe_fs::write_all(fd, data, size);
}

// pwrite may take only part: of 10 bytes at offset 100 it may write 4, and the loop goes on with 6
// at 104. On failure the earlier parts stay written.
int FolderOps::write_at(int fd, std::uint64_t offset, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = pwrite(fd, bytes, size, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes += written;
        offset += static_cast<std::uint64_t>(written);
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

int FolderOps::resize(int fd, std::uint64_t size) {
    return result(ftruncate(fd, static_cast<off_t>(size)));
}

int FolderOps::set_mode(int fd, mode_t mode) {
    return result(fchmod(fd, mode));
}

int FolderOps::set_mode_at(int dir, const char* name, mode_t mode) {
    return result(fchmodat(dir, name, mode, 0));
}

// A length of zero means up to the end of the file. This only starts the writing and promises
// nothing about what has reached the disk, so its result is ignored.
void FolderOps::start_write_back(int fd) {
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

int FolderOps::flush(int fd) {
    // A failed flush is never tried again: the kernel may have dropped the pages it could not
    // write, and a second fsync would then report success.
    return result(fsync(fd));
}

int FolderOps::flush_file_system(int fd) {
    return result(syncfs(fd));
}

FolderOps& folder_ops() {
    static FolderOps system;
    FolderOps* const ops = replacement.load(std::memory_order_acquire);
    return ops != nullptr ? *ops : system;
}

// Null brings back the system's own operations. The object is not owned here and has to live as
// long as anyone may use it; release pairs with the acquire in folder_ops, so other threads see it
// fully built.
void use_folder_ops(FolderOps* ops) {
    replacement.store(ops, std::memory_order_release);
}

}  // namespace vornale
