#pragma once
// Every change a job makes to the file system goes through one object of this interface: the
// names it makes, moves and removes, the bytes it writes, and the flushes that make them durable.
// Reads (lookups, listings, stats) do not: they change nothing a crash could leave half done.
//
// Tests wrap it, as SQLite's crash tests wrap its OS layer: to kill the process right before any
// one change, or to lose, at a chosen change, everything that was not flushed yet, as a power cut
// would. Each call returns 0 or an errno; `make_file` a descriptor or a negative errno.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace vornale {

class FolderOps {
public:
    FolderOps() = default;
    FolderOps(const FolderOps&) = delete;
    FolderOps& operator=(const FolderOps&) = delete;
    virtual ~FolderOps() = default;

    enum class Rename { NoReplace, Replace };
    // `NoReplace` never takes a place that is taken (EEXIST), also on a file system without
    // RENAME_NOREPLACE, where the check and the rename are two steps.
    virtual int rename(int from_dir, const char* from, int to_dir, const char* to, Rename how);
    // unlinkat: a folder only when empty, an `Entry` of any other kind (a link to a folder included).
    enum class Unlink { Entry, Folder };
    virtual int remove(int dir, const char* name, Unlink what);
    virtual int make_folder(int dir, const char* name, mode_t mode);
    // openat with O_CREAT among `flags`.
    virtual int make_file(int dir, const char* name, int flags, mode_t mode);
    virtual int make_symlink(const char* target, int dir, const char* name);
    virtual int make_hard_link(int from_dir, const char* from, int to_dir, const char* to);
    // The whole buffer, at the end of what was written, or at `offset`.
    virtual int write(int fd, const void* data, std::size_t size);
    virtual int write_at(int fd, std::uint64_t offset, const void* data, std::size_t size);
    virtual int resize(int fd, std::uint64_t size);
    virtual int set_mode(int fd, mode_t mode);
    virtual int set_mode_at(int dir, const char* name, mode_t mode);

    // Starts writing a complete file's data to the disk without waiting, so that a later flush of
    // the whole file system finds little left to do. Promises nothing by itself.
    virtual void start_write_back(int fd);
    // fsync: a file's data and size, or a folder's entries.
    virtual int flush(int fd);
    // syncfs: everything written on the file system that holds `fd`, by anyone.
    virtual int flush_file_system(int fd);
};

// The process's: the system's own calls, unless a test put others in their place.
FolderOps& folder_ops();
// For tests; nullptr puts the system's calls back. Not for use while a job runs.
void use_folder_ops(FolderOps* ops);

}  // namespace vornale
