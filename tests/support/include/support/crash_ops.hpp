#pragma once
// The file-system changes of a job, counted, and ended at a chosen one: by SIGKILL right before it,
// or by a power cut there, which loses everything not flushed yet; or interrupted there by a
// SIGINT, which the process survives if it handles it. Used inside a child process (run_in_child),
// whose end it is.
//
// The power cut follows what a file system promises and no more: a new name, a move or a removal
// reaches the disk with an fsync of the folder holding it (both folders, for a move); a file's
// bytes with an fsync of the file; everything with a syncfs. At the cut the changes not yet on the
// disk are undone, newest first: a file's unflushed bytes are lost (it is cut back to what was
// flushed), a new entry goes, a removed one comes back, a moved one goes back. Then the process is
// killed.
//
// Nothing is flushed for real: what a flush makes durable is the power cut's to decide, and a table
// of crashes would otherwise wait for the disk in every cell.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/folder_ops.hpp"

namespace vornale::test {

class CrashOps final : public FolderOps {
public:
    enum class Crash { Kill, PowerCut, Interrupt };

    // Ends the process at change `at` (1 = the first from now; 0: never). `graveyard` is a folder on
    // the same file system where removed files are kept, so that a power cut can bring them back.
    CrashOps(Crash crash, std::uint64_t at, std::filesystem::path graveyard = {});
    ~CrashOps() override;
    CrashOps(const CrashOps&) = delete;
    CrashOps& operator=(const CrashOps&) = delete;

    // Changes so far.
    std::uint64_t counted() const;

    int rename(int from_dir, const char* from, int to_dir, const char* to, Rename how) override;
    int remove(int dir, const char* name, Unlink what) override;
    int make_folder(int dir, const char* name, mode_t mode) override;
    int make_file(int dir, const char* name, int flags, mode_t mode) override;
    int make_symlink(const char* target, int dir, const char* name) override;
    int make_hard_link(int from_dir, const char* from, int to_dir, const char* to) override;
    int write(int fd, const void* data, std::size_t size) override;
    int write_at(int fd, std::uint64_t offset, const void* data, std::size_t size) override;
    int resize(int fd, std::uint64_t size) override;
    int set_mode(int fd, mode_t mode) override;
    int set_mode_at(int dir, const char* name, mode_t mode) override;
    void start_write_back(int fd) override;
    int flush(int fd) override;
    int flush_file_system(int fd) override;

private:
    // One change not yet on the disk, undone at a power cut.
    struct Change {
        enum class Kind { Made, Removed, RemovedFolder, Moved, Replaced } kind = Kind::Made;
        std::filesystem::path path;  // what it made, removed or moved to
        std::filesystem::path from;  // where a move came from
        std::filesystem::path kept;  // a removed or replaced file, linked into the graveyard
        mode_t mode = 0;             // a removed folder's
        std::vector<ino_t> folders;  // on the disk once each of these is flushed
    };
    // A file whose bytes were written since its last flush.
    struct Written {
        int fd = -1;  // a descriptor of its own, to cut it back
        off_t flushed_size = 0;
    };

    // Counts one change and ends the process where it is the chosen one. Holds the lock after.
    std::unique_lock<std::mutex> count();
    void cut_power();
    void note_written(int fd);
    std::filesystem::path keep(int dir, const char* name);
    void note(Change change);

    Crash crash_;
    std::uint64_t at_;
    std::filesystem::path graveyard_;
    mutable std::mutex mutex_;
    std::uint64_t counted_ = 0;
    std::uint64_t kept_ = 0;
    std::vector<Change> changes_;
    std::map<ino_t, Written> written_;
};

// Puts `ops` in place of the system's calls while it lives.
class UsingFolderOps {
public:
    explicit UsingFolderOps(FolderOps& ops) { use_folder_ops(&ops); }
    ~UsingFolderOps() { use_folder_ops(nullptr); }
    UsingFolderOps(const UsingFolderOps&) = delete;
    UsingFolderOps& operator=(const UsingFolderOps&) = delete;
};

}  // namespace vornale::test
