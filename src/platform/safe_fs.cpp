/*
 * Works on files and folders through directory descriptors, so that a symbolic link put in the
 * place of a name is reported or handled as a link instead of followed. Paths are split into
 * components and opened one at a time, each relative to the descriptor of the one before.
 * remove_tree and walk go through whole trees with a stack of open directory streams. Most changes
 * go through folder_ops(), whose calls hand back an errno value instead of setting errno.
 * replace_file writes a temporary file, flushes it, renames it and then flushes the folder, in
 * that order.
 */
#include "platform/safe_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/path_text.hpp"
#include "base/system_text.hpp"
#include "platform/folder_ops.hpp"

namespace vornale::safe_fs {

namespace {

// O_PATH is enough for a folder that only serves as the base of further *at calls, and needs no
// read permission on it; reading its entries takes the O_RDONLY of LIST_FLAGS.
constexpr int PATH_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int LIST_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_dot_or_dotdot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Gives a stat mode the DT_ value readdir would have used, for file systems that leave d_type
// unknown.
unsigned char type_from_mode(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return DT_REG;
        case S_IFDIR:
            return DT_DIR;
        case S_IFLNK:
            return DT_LNK;
        case S_IFIFO:
            return DT_FIFO;
        case S_IFSOCK:
            return DT_SOCK;
        case S_IFCHR:
            return DT_CHR;
        case S_IFBLK:
            return DT_BLK;
        default:
            return DT_UNKNOWN;
    }
}

// A directory stream over a descriptor; owns both.
DIR* open_listing(int dir_fd, const char* name) {
    const int fd = openat(dir_fd, name, LIST_FLAGS);
    if (fd < 0) {
        return nullptr;
    }
    // fdopendir takes the descriptor over only when it succeeds; on failure it is still ours to
    // close.
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
    }
    return dir;
}

}  // namespace

void Fd::reset(int fd) {
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = fd;
}

std::string PathError::describe() const {
    if (code == ELOOP) {
        return component + " is a symbolic link";
    }
    if (component.empty()) {
        return system_error_text(code);
    }
    return system_failure_text({}, component, code);
}

Expected<Fd, int> open_root(const std::filesystem::path& directory) {
    // No O_NOFOLLOW here: the root itself may be a link, and only what lies beneath it is held to
    // the stricter rule.
    const int fd = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return Unexpected<int>{errno};
    }
    return Fd(fd);
}

// Empty parts are dropped, so "a//b/" gives "a" and "b". "." and ".." come through as ordinary
// parts; is_clean_relative is the one that refuses them. The views point into `relative` and must
// not outlive it.
std::vector<std::string_view> split_components(std::string_view relative) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) {
            end = relative.size();
        }
        if (end > start) {
            parts.push_back(relative.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

bool is_clean_relative(std::string_view relative) {
    // A NUL is refused because the system calls would end the name there and act on a shorter one.
    if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    // The `<=` lets a trailing slash count as an empty last part: for "a/" the second round starts
    // at 2, the size, finds nothing and refuses the path.
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) {
            end = relative.size();
        }
        const std::string_view part = relative.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// Goes down one component at a time and holds only the folder reached so far. An empty path gives
// a new descriptor for the root itself. The prefix grows along the way, to name the failing
// component in an error and the new folder in on_created.
Expected<Fd, PathError> open_directory_beneath(int root, std::string_view relative, MissingFolder missing,
                                               const std::function<void(const std::string&)>& on_created) {
    Fd current(openat(root, ".", PATH_FLAGS));
    if (!current) {
        return Unexpected<PathError>{{errno, {}}};
    }
    std::string prefix;
    std::string name;
    for (const std::string_view part : split_components(relative)) {
        name.assign(part);
        if (!prefix.empty()) {
            prefix += '/';
        }
        prefix += part;
        int fd = openat(current.get(), name.c_str(), PATH_FLAGS);
        int code = errno;
        if (fd < 0 && code == ENOENT && missing == MissingFolder::Make) {
            const int made = folder_ops().make_folder(current.get(), name.c_str(), 0777);
            // EEXIST means another process made the folder in between: it is used like any other
            // but not reported as created. With only "a" present, "a/b/c" reports "a/b" and then
            // "a/b/c".
            if (made == 0 && on_created) {
                on_created(prefix);
            }
            fd = openat(current.get(), name.c_str(), PATH_FLAGS);
            // A folder that could not be made says why (a full disk, no inodes left), not that
            // it is missing.
            code = made != 0 && made != EEXIST ? made : errno;
        }
        if (fd < 0) {
            struct stat st {};
            // With O_DIRECTORY a link can fail as ENOTDIR, just as a plain file does. Looking at
            // the entry itself tells them apart, so that PathError::describe can name the link.
            if ((code == ENOTDIR || code == ELOOP) &&
                fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                code = ELOOP;
            }
            return Unexpected<PathError>{{code, prefix}};
        }
        current.reset(fd);
    }
    return current;
}

std::optional<struct stat> stat_beneath(int root, std::string_view relative) {
    const auto dir = open_directory_beneath(root, folder_of(relative));
    if (!dir) {
        return std::nullopt;
    }
    const std::string leaf(leaf_of(relative));
    struct stat st {};
    // With no last component left, the question is about the folder just opened.
    if (leaf.empty()) {
        return fstat(dir->get(), &st) == 0 ? std::optional(st) : std::nullopt;
    }
    return fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? std::optional(st) : std::nullopt;
}

void remove_entry(int dir_fd, const char* name) {
    // Linux answers EISDIR when asked to unlink a folder, so the kind of entry needs no lookup
    // beforehand.
    if (folder_ops().remove(dir_fd, name, FolderOps::Unlink::Entry) == EISDIR) {
        folder_ops().remove(dir_fd, name, FolderOps::Unlink::Folder);
    }
}

namespace {

// A folder of the tree being removed that its owner made read-only (a package may ship one) is
// made writable and searchable first: it is the tree's, and stays otherwise.
bool open_up(int parent_fd, const char* name) {
    struct stat st {};
    // A folder that already gives its owner all three rights returns false, as changing the mode
    // could not help and the caller would retry for nothing.
    if (fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        (st.st_mode & S_IRWXU) == S_IRWXU) {
        return false;
    }
    // Only the owner's bits are added: 0555 becomes 0755.
    return folder_ops().set_mode_at(parent_fd, name, (st.st_mode & 07777) | S_IRWXU) == 0;
}

DIR* open_listing_opened_up(int parent_fd, const char* name) {
    DIR* dir = open_listing(parent_fd, name);
    if (dir == nullptr && errno == EACCES && open_up(parent_fd, name)) {
        dir = open_listing(parent_fd, name);
    }
    return dir;
}

}  // namespace

int remove_tree(int dir_fd, const std::string& name) {
    // The entry itself, in one go unless it is a folder: unlink never follows, so a link (to a
    // folder or not) goes as one entry.
    if (const int code = folder_ops().remove(dir_fd, name.c_str(), FolderOps::Unlink::Entry); code != EISDIR) {
        return code == ENOENT ? 0 : code;
    }
    struct Frame {
        DIR* dir;
        std::string name;  // the directory's name inside the frame below it
    };
    int first_failure = 0;
    // Removal goes on past a failure to clear as much as it can, so only the first code is kept.
    // ENOENT is no failure, since the entry is gone as wanted.
    const auto note = [&first_failure](int code) {
        if (first_failure == 0 && code != 0 && code != ENOENT) {
            first_failure = code;
        }
    };
    DIR* top = open_listing_opened_up(dir_fd, name.c_str());
    if (top == nullptr) {
        // A folder that cannot be listed may still be empty, and then it can be removed unread.
        note(folder_ops().remove(dir_fd, name.c_str(), FolderOps::Unlink::Folder));
        return first_failure;
    }
    std::vector<Frame> stack;
    stack.push_back({top, name});
    // The folder holding the frame at `depth`.
    const auto holder_fd = [&stack, dir_fd](std::size_t depth) {
        return depth == 0 ? dir_fd : dirfd(stack[depth - 1].dir);
    };
    // Removes an entry of the top frame's folder, opening that folder up once where it is not
    // writable.
    const auto remove_in_top = [&](const char* entry_name, FolderOps::Unlink what) {
        const int fd = dirfd(stack.back().dir);
        int code = folder_ops().remove(fd, entry_name, what);
        // The right to remove an entry comes from the folder holding it, so that folder is opened
        // up, by its name in its own holder. The retry happens once, and its code stands.
        if ((code == EACCES || code == EPERM) && open_up(holder_fd(stack.size() - 1), stack.back().name.c_str())) {
            code = folder_ops().remove(fd, entry_name, what);
        }
        return code;
    };
    // Post-order without recursion, so the depth of the tree costs heap, not stack.
    while (!stack.empty()) {
        const int fd = dirfd(stack.back().dir);
        const dirent* entry = readdir(stack.back().dir);
        if (entry == nullptr) {
            // The name is moved out before pop_back destroys the frame. After the pop the top
            // frame is the parent, which is the folder remove_in_top works in.
            const std::string done = std::move(stack.back().name);
            closedir(stack.back().dir);
            stack.pop_back();
            if (stack.empty()) {
                note(folder_ops().remove(dir_fd, done.c_str(), FolderOps::Unlink::Folder));
            } else {
                note(remove_in_top(done.c_str(), FolderOps::Unlink::Folder));
            }
            continue;
        }
        if (is_dot_or_dotdot(entry->d_name)) {
            continue;
        }
        // Only a certain DT_DIR skips the unlink. With an unknown type the unlink is tried first,
        // and EISDIR sends the entry on to be treated as a folder.
        if (entry->d_type != DT_DIR) {
            if (const int code = remove_in_top(entry->d_name, FolderOps::Unlink::Entry); code != EISDIR) {
                note(code);
                continue;
            }
        }
        if (DIR* child = open_listing_opened_up(fd, entry->d_name); child != nullptr) {
            stack.push_back({child, entry->d_name});
        } else {
            note(remove_in_top(entry->d_name, FolderOps::Unlink::Folder));
        }
    }
    return first_failure;
}

// Visits a folder before its contents, and links without following them. A folder that cannot be
// listed is still visited, but nothing inside it is.
void walk(int root, const std::function<void(const WalkEntry&)>& visit) {
    struct Frame {
        DIR* dir;
        std::size_t prefix_length;
    };
    std::vector<Frame> stack;
    DIR* top = open_listing(root, ".");
    if (top == nullptr) {
        return;
    }
    stack.push_back({top, 0});
    std::string relative;
    while (!stack.empty()) {
        DIR* dir = stack.back().dir;
        const std::size_t prefix_length = stack.back().prefix_length;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            closedir(dir);
            stack.pop_back();
            continue;
        }
        if (is_dot_or_dotdot(entry->d_name)) {
            continue;
        }
        const int fd = dirfd(dir);
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // Most likely removed since it was listed; without a type there is nothing to
                // report.
                continue;
            }
            type = type_from_mode(st.st_mode);
        }
        // One string serves all frames, so it is first cut back to this folder's own path. After
        // "a/b/c", the next entry "d" of folder "a" (prefix length 1) shrinks it to "a" and makes
        // "a/d".
        relative.resize(prefix_length);
        if (prefix_length > 0) {
            relative += '/';
        }
        relative += entry->d_name;
        visit(WalkEntry{relative, entry->d_name, fd, type, entry->d_ino});
        if (type == DT_DIR) {
            if (DIR* child = open_listing(fd, entry->d_name); child != nullptr) {
                stack.push_back({child, relative.size()});
            }
        }
    }
}

int write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // write may take fewer bytes than asked: if 4 of 10 go out, the next round offers the
        // remaining 6 from offset 4.
        const ssize_t written = write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

// Appends to what `text` already holds, and on an error leaves there what was read before it. It
// sets no limit of its own.
int read_all(int fd, std::string& text) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (got == 0) {
            return 0;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

std::string ReadError::describe() const {
    switch (kind) {
        case Kind::NotAFile:
            return "it is not a regular file";
        case Kind::TooLarge:
            return "it is larger than any the installer writes";
        case Kind::System:
            break;
    }
    return code == ELOOP ? "it is a symbolic link" : system_error_text(code);
}

Expected<std::string, ReadError> read_regular_file(int dir_fd, std::string_view name, std::size_t limit) {
    const std::string leaf(name);
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The kind is then checked on the open descriptor,
    // so the file checked is the file read.
    const Fd fd(openat(dir_fd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return Unexpected<ReadError>{{ReadError::Kind::System, errno}};
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        return Unexpected<ReadError>{{ReadError::Kind::System, errno}};
    }
    if (!S_ISREG(st.st_mode)) {
        return Unexpected<ReadError>{{ReadError::Kind::NotAFile, 0}};
    }
    // Checked before the reserve, so an oversized file costs no memory.
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        return Unexpected<ReadError>{{ReadError::Kind::TooLarge, 0}};
    }
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    if (const int code = read_all(fd.get(), text); code != 0) {
        return Unexpected<ReadError>{{ReadError::Kind::System, code}};
    }
    // The file may have grown since fstat, so the bytes really read are measured again.
    if (text.size() > limit) {
        return Unexpected<ReadError>{{ReadError::Kind::TooLarge, 0}};
    }
    return text;
}

int replace_file(int dir_fd, const std::string& name, std::string_view content, const std::string& temporary_name,
                 mode_t mode) {
    FolderOps& ops = folder_ops();
    // A temporary file left by an interrupted run would make the O_EXCL creation below fail.
    ops.remove(dir_fd, temporary_name.c_str(), FolderOps::Unlink::Entry);
    const int made =
        ops.make_file(dir_fd, temporary_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // make_file returns either a descriptor or a negated errno.
    if (made < 0) {
        return -made;
    }
    Fd fd(made);
    // Flushed before the rename, or a crash could leave the name holding an empty file.
    int error = ops.write(fd.get(), content.data(), content.size());
    if (error == 0) {
        error = ops.flush(fd.get());
    }
    // release gives the descriptor up first, so that Fd does not close it a second time. A close
    // can report a late write error, but an earlier one takes precedence.
    if (close(fd.release()) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0) {
        // Within one folder the rename swaps the file in one step, so a reader finds the old
        // content or the new, never a part of it.
        error = ops.rename(dir_fd, temporary_name.c_str(), dir_fd, name.c_str(), FolderOps::Rename::Replace);
    }
    if (error != 0) {
        ops.remove(dir_fd, temporary_name.c_str(), FolderOps::Unlink::Entry);
        return error;
    }
    // The rename survives a crash for certain only once the folder is flushed. An error from here
    // therefore comes with the new content already in place under `name`.
    return flush_folder(dir_fd);
}

int flush_folder(int dir_fd) {
    // The folder is opened anew because dir_fd may be an O_PATH descriptor, which cannot be
    // flushed.
    const Fd dir(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return errno;
    }
    return folder_ops().flush(dir.get());
}

}  // namespace vornale::safe_fs
