#pragma once
// File-system operations confined to one directory tree. Everything below the tree's root is
// reached component by component through directory descriptors opened with O_NOFOLLOW, so a
// symbolic link inside the tree (planted by a user, or left by an earlier package) can never
// carry a write, a directory creation or a removal to a place outside it.

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace vornale::safe_fs {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// The error of a failed operation: errno, and for a walk below a root, the relative path of the
// component that stopped it.
struct PathError {
    int code = 0;
    std::string component;
    std::string describe() const;
};

// The root of a tree. The path itself is followed when it is a link: it is what the user chose.
Expected<Fd, int> open_root(const std::filesystem::path& directory);

// Components of a relative path with "/" separators; empty components are dropped.
std::vector<std::string_view> split_components(std::string_view relative);

// True for a relative path whose components are all real names: no leading "/", no "." or ".."
// component and no empty component.
bool is_clean_relative(std::string_view relative);

// What opening a directory does about a component that is not there.
enum class MissingFolder { Fail, Make };

// Opens the directory `relative` below `root` (the root itself for an empty text) without
// following any link on the way. With MissingFolder::Make, missing components are made (mode
// 0777 less the umask) and each one made is handed to `on_created` as its relative path.
Expected<Fd, PathError> open_directory_beneath(int root, std::string_view relative,
                                               MissingFolder missing = MissingFolder::Fail,
                                               const std::function<void(const std::string&)>& on_created = {});

// What `relative` names below `root`, reached without following links (a final link is described
// as the link); nullopt when nothing is there or the way to it cannot be taken.
std::optional<struct stat> stat_beneath(int root, std::string_view relative);

// Removes `name` inside the directory `dir_fd`: a real directory with everything in it, anything
// else (a link to a directory included) as that one entry. Links are never followed; a folder
// inside made read-only is opened up first. Whatever could not be removed stays, and the first
// failure's errno is returned (0 when everything went, or nothing was there).
int remove_tree(int dir_fd, const std::string& name);

// Removes one entry: files and links are unlinked, directories removed only when empty.
void remove_entry(int dir_fd, const char* name);

struct WalkEntry {
    const std::string& relative;  // path below the root, "/"-separated
    const char* name;             // last component
    int dir_fd;                   // the directory that holds it
    unsigned char type;           // DT_REG, DT_DIR, DT_LNK, ... (never DT_UNKNOWN)
    ino_t inode;
};

// Visits every entry below `root` (not the root itself), each directory before its contents,
// without following links. Entries that cannot be read are skipped and the walk goes on.
void walk(int root, const std::function<void(const WalkEntry&)>& visit);

// Writes the whole buffer, retrying short writes. Returns 0 or an errno.
int write_all(int fd, const void* data, std::size_t size);
// Appends everything left to read from `fd` to `text`. Returns 0 or an errno.
int read_all(int fd, std::string& text);

// Why a file could not be read: an errno, or the file is no regular one, or larger than allowed.
struct ReadError {
    enum class Kind { System, NotAFile, TooLarge };
    Kind kind = Kind::System;
    int code = 0;
    bool missing() const { return kind == Kind::System && code == ENOENT; }
    std::string describe() const;
};

// The whole content of the regular file `name` in `dir_fd`, at most `limit` bytes. Never follows
// a link, and never waits: a FIFO or a device in its place is refused before anything is read.
Expected<std::string, ReadError> read_regular_file(int dir_fd, std::string_view name, std::size_t limit);

// Puts a file holding `content` at `name` inside `dir_fd`: written first under `temporary_name`
// (made exclusively; a stale one of that name is removed first), flushed, then renamed over
// `name`, and the folder flushed. A link at `name` is replaced, never written through; readers,
// also after a crash, see the old file or the new one. Returns 0 or an errno; on failure the
// temporary is gone and `name` is as it was.
int replace_file(int dir_fd, const std::string& name, std::string_view content, const std::string& temporary_name,
                 mode_t mode = 0666);

// Flushes the entries of the folder `dir_fd` (fsync through a descriptor that can be flushed).
// Returns 0 or an errno.
int flush_folder(int dir_fd);

}  // namespace vornale::safe_fs
