/*
 * Counts file operations, passing most on to FolderOps, and at a chosen count interrupts or kills
 * the process, or first puts the disk back to what a power cut would leave. For that last case,
 * successful changes to names are kept in a list and written files are held open with their last
 * flushed size; flushes take entries off the list or update the size. Each operation takes the
 * lock from count() first and holds it to its end, so counter, list and files change together.
 */
#include "support/crash_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>

namespace vornale::test {

namespace {

namespace fs = std::filesystem;

// Turns the descriptor into a path, since undoing happens later, when the caller may have closed
// it.
fs::path path_of(int dir) {
    if (dir == AT_FDCWD) {
        return fs::current_path();
    }
    std::error_code ec;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(dir), ec);
}

// The folder holding `name` (relative to `dir`, or absolute).
ino_t holder_of(int dir, const char* name) {
    const fs::path path = fs::path(name).is_absolute() ? fs::path(name) : path_of(dir) / name;
    struct stat st {};
    // 0 stands for a folder that can't be found; note() drops it, as no flush could match it.
    return stat(path.parent_path().c_str(), &st) == 0 ? st.st_ino : 0;
}

fs::path full_path(int dir, const char* name) {
    return fs::path(name).is_absolute() ? fs::path(name) : path_of(dir) / name;
}

}  // namespace

CrashOps::CrashOps(Crash crash, std::uint64_t at, fs::path graveyard)
    : crash_(crash), at_(at), graveyard_(std::move(graveyard)) {
    if (crash_ == Crash::PowerCut && !graveyard_.empty()) {
        fs::create_directories(graveyard_);
    }
}

CrashOps::~CrashOps() {
    for (const auto& [inode, written] : written_) {
        close(written.fd);
    }
}

std::uint64_t CrashOps::counted() const {
    const std::lock_guard lock(mutex_);
    return counted_;
}

// The crash comes before the counted operation runs: with at_ 3, two operations are done and the
// third is not. After an Interrupt whose handler returns, the third goes on as usual; SIGKILL
// can't be caught, so nothing follows it.
std::unique_lock<std::mutex> CrashOps::count() {
    std::unique_lock lock(mutex_);
    if (++counted_ == at_) {
        if (crash_ == Crash::Interrupt) {
            std::raise(SIGINT);
            return lock;
        }
        if (crash_ == Crash::PowerCut) {
            cut_power();
        }
        std::raise(SIGKILL);
    }
    return lock;
}

void CrashOps::note(Change change) {
    if (crash_ == Crash::PowerCut) {
        std::erase(change.folders, ino_t{0});
        changes_.push_back(std::move(change));
    }
}

fs::path CrashOps::keep(int dir, const char* name) {
    if (crash_ != Crash::PowerCut || graveyard_.empty()) {
        return {};
    }
    const fs::path kept = graveyard_ / std::to_string(++kept_);
    // A second hard link keeps the contents reachable once the name is gone. It fails for a folder
    // or across file systems, and the empty path then means there is nothing to put back.
    if (linkat(dir, name, AT_FDCWD, kept.c_str(), 0) != 0) {
        return {};
    }
    return kept;
}

void CrashOps::note_written(int fd) {
    if (crash_ != Crash::PowerCut) {
        return;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || written_.contains(st.st_ino)) {
        return;
    }
    // A descriptor of its own lets the file be cut back after the caller closes theirs, and keeps
    // the inode number from being reused meanwhile. The size is taken before the first write: a
    // file of 100 bytes that grows to 150 unflushed goes back to 100.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own >= 0) {
        written_.emplace(st.st_ino, Written{own, st.st_size});
    }
}

void CrashOps::cut_power() {
    std::error_code ec;
    // Newest first, since each undo expects the names as they were right after its change: for a
    // file made as a and moved to b, b goes back to a, and then a is removed.
    for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) {
        switch (change->kind) {
            case Change::Kind::Made:
                fs::remove_all(change->path, ec);
                break;
            case Change::Kind::Removed:
                if (!change->kept.empty()) {
                    link(change->kept.c_str(), change->path.c_str());
                }
                break;
            case Change::Kind::RemovedFolder:
                mkdir(change->path.c_str(), change->mode);
                break;
            case Change::Kind::Moved:
                ::rename(change->path.c_str(), change->from.c_str());
                break;
            case Change::Kind::Replaced:
                ::rename(change->path.c_str(), change->from.c_str());
                if (!change->kept.empty()) {
                    link(change->kept.c_str(), change->path.c_str());
                }
                break;
        }
    }
    for (const auto& [inode, written] : written_) {
        if (ftruncate(written.fd, written.flushed_size) != 0) {
            continue;
        }
    }
}

int CrashOps::rename(int from_dir, const char* from, int to_dir, const char* to, Rename how) {
    const auto lock = count();
    Change change;
    change.kind = Change::Kind::Moved;
    change.from = full_path(from_dir, from);
    change.path = full_path(to_dir, to);
    change.folders = {holder_of(from_dir, from), holder_of(to_dir, to)};
    struct stat st {};
    if (how == Rename::Replace && fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        change.kind = Change::Kind::Replaced;
        // Has to come before the move, as afterwards the name leads to the new file.
        change.kept = keep(to_dir, to);
    }
    const int code = FolderOps::rename(from_dir, from, to_dir, to, how);
    if (code == 0) {
        note(std::move(change));
    }
    return code;
}

int CrashOps::remove(int dir, const char* name, Unlink what) {
    const auto lock = count();
    Change change;
    change.path = full_path(dir, name);
    change.folders = {holder_of(dir, name)};
    struct stat st {};
    // There is nothing to record for a name that can't be looked up; FolderOps is still called so
    // the caller gets its result.
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return FolderOps::remove(dir, name, what);
    }
    if (S_ISDIR(st.st_mode)) {
        change.kind = Change::Kind::RemovedFolder;
        // A folder can't be hard-linked, so its mode is kept instead, to make it again.
        change.mode = st.st_mode & 07777;
    } else {
        change.kind = Change::Kind::Removed;
        change.kept = keep(dir, name);
    }
    const int code = FolderOps::remove(dir, name, what);
    if (code == 0) {
        note(std::move(change));
    } else if (!change.kept.empty()) {
        unlink(change.kept.c_str());
    }
    return code;
}

int CrashOps::make_folder(int dir, const char* name, mode_t mode) {
    const auto lock = count();
    const int code = FolderOps::make_folder(dir, name, mode);
    if (code == 0) {
        note({Change::Kind::Made, full_path(dir, name), {}, {}, 0, {holder_of(dir, name)}});
    }
    return code;
}

int CrashOps::make_file(int dir, const char* name, int flags, mode_t mode) {
    const auto lock = count();
    struct stat st {};
    // Asked before the call, since opening a file that was already there adds no name, and undoing
    // it would delete that file.
    const bool existed = fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    const int fd = FolderOps::make_file(dir, name, flags, mode);
    if (fd >= 0 && !existed) {
        note({Change::Kind::Made, full_path(dir, name), {}, {}, 0, {holder_of(dir, name)}});
    }
    return fd;
}

int CrashOps::make_symlink(const char* target, int dir, const char* name) {
    const auto lock = count();
    const int code = FolderOps::make_symlink(target, dir, name);
    if (code == 0) {
        note({Change::Kind::Made, full_path(dir, name), {}, {}, 0, {holder_of(dir, name)}});
    }
    return code;
}

int CrashOps::make_hard_link(int from_dir, const char* from, int to_dir, const char* to) {
    const auto lock = count();
    const int code = FolderOps::make_hard_link(from_dir, from, to_dir, to);
    if (code == 0) {
        note({Change::Kind::Made, full_path(to_dir, to), {}, {}, 0, {holder_of(to_dir, to)}});
    }
    return code;
}

int CrashOps::write(int fd, const void* data, std::size_t size) {
    const auto lock = count();
    note_written(fd);
    return FolderOps::write(fd, data, size);
}

int CrashOps::write_at(int fd, std::uint64_t offset, const void* data, std::size_t size) {
    const auto lock = count();
    note_written(fd);
    return FolderOps::write_at(fd, offset, data, size);
}

int CrashOps::resize(int fd, std::uint64_t size) {
    const auto lock = count();
    note_written(fd);
    return FolderOps::resize(fd, size);
}

int CrashOps::set_mode(int fd, mode_t mode) {
    const auto lock = count();
    return FolderOps::set_mode(fd, mode);
}

int CrashOps::set_mode_at(int dir, const char* name, mode_t mode) {
    const auto lock = count();
    return FolderOps::set_mode_at(dir, name, mode);
}

// Only a point where a crash can fall: neither the list nor the sizes change.
void CrashOps::start_write_back(int /*fd*/) {
    const auto lock = count();
}

int CrashOps::flush(int fd) {
    const auto lock = count();
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return errno;
    }
    if (crash_ != Crash::PowerCut) {
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        // A change is settled once every folder it touched has been flushed. After a move from A
        // to B, flushing B leaves A in the entry, so a power cut still undoes the move; flushing A
        // then drops it.
        for (Change& change : changes_) {
            std::erase(change.folders, st.st_ino);
        }
        std::erase_if(changes_, [](const Change& change) { return change.folders.empty(); });
    } else if (const auto it = written_.find(st.st_ino); it != written_.end()) {
        it->second.flushed_size = st.st_size;
    }
    return 0;
}

int CrashOps::flush_file_system(int fd) {
    const auto lock = count();
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return errno;
    }
    if (crash_ == Crash::PowerCut) {
        changes_.clear();
        // The sizes are read through the held descriptors, so files the caller has closed are
        // covered too.
        for (auto& [inode, written] : written_) {
            struct stat now {};
            if (fstat(written.fd, &now) == 0) {
                written.flushed_size = now.st_size;
            }
        }
    }
    return 0;
}

}  // namespace vornale::test
