#include "platform/safe_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vornale::safe_fs {

namespace {

constexpr int kPathFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kListFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_dot_or_dotdot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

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
    const int fd = openat(dir_fd, name, kListFlags);
    if (fd < 0) {
        return nullptr;
    }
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
        return std::strerror(code);
    }
    return component + ": " + std::strerror(code);
}

Expected<Fd, int> open_root(const std::filesystem::path& directory) {
    const int fd = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return Unexpected<int>{errno};
    }
    return Fd(fd);
}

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
    if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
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

Expected<Fd, PathError> open_directory_beneath(int root, std::string_view relative, bool create,
                                               const std::function<void(const std::string&)>& on_created) {
    Fd current(openat(root, ".", kPathFlags));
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
        int fd = openat(current.get(), name.c_str(), kPathFlags);
        if (fd < 0 && errno == ENOENT && create) {
            if (mkdirat(current.get(), name.c_str(), 0777) == 0 && on_created) {
                on_created(prefix);
            }
            fd = openat(current.get(), name.c_str(), kPathFlags);
        }
        if (fd < 0) {
            int code = errno;
            struct stat st {};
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

bool exists_beneath(int root, std::string_view relative) {
    const std::size_t slash = relative.rfind('/');
    const std::string_view parent = slash == std::string_view::npos ? std::string_view{} : relative.substr(0, slash);
    const std::string leaf(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    auto dir = open_directory_beneath(root, parent, false);
    if (!dir) {
        return false;
    }
    if (leaf.empty()) {
        return true;
    }
    struct stat st {};
    return fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void remove_entry(int dir_fd, const char* name) {
    if (unlinkat(dir_fd, name, 0) != 0 && errno == EISDIR) {
        unlinkat(dir_fd, name, AT_REMOVEDIR);
    }
}

void remove_tree(int dir_fd, const std::string& name) {
    // unlinkat never follows: a link (to a directory or not) goes here as one entry.
    if (unlinkat(dir_fd, name.c_str(), 0) == 0 || errno != EISDIR) {
        return;
    }
    struct Frame {
        DIR* dir;
        std::string name;  // the directory's name inside the frame below it
    };
    DIR* top = open_listing(dir_fd, name.c_str());
    if (top == nullptr) {
        unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
        return;
    }
    std::vector<Frame> stack;
    stack.push_back({top, name});
    // Post-order without recursion, so the depth of the tree costs heap, not stack.
    while (!stack.empty()) {
        const int fd = dirfd(stack.back().dir);
        const dirent* entry = readdir(stack.back().dir);
        if (entry == nullptr) {
            closedir(stack.back().dir);
            const std::string done = std::move(stack.back().name);
            stack.pop_back();
            unlinkat(stack.empty() ? dir_fd : dirfd(stack.back().dir), done.c_str(), AT_REMOVEDIR);
            continue;
        }
        if (is_dot_or_dotdot(entry->d_name)) {
            continue;
        }
        if (entry->d_type != DT_DIR) {
            if (unlinkat(fd, entry->d_name, 0) == 0 || errno != EISDIR) {
                continue;
            }
        }
        if (DIR* child = open_listing(fd, entry->d_name); child != nullptr) {
            stack.push_back({child, entry->d_name});
        } else {
            unlinkat(fd, entry->d_name, AT_REMOVEDIR);
        }
    }
}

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
                continue;
            }
            type = type_from_mode(st.st_mode);
        }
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

int replace_file(int dir_fd, const std::string& name, std::string_view content, const std::string& temporary_name,
                 mode_t mode) {
    unlinkat(dir_fd, temporary_name.c_str(), 0);
    Fd fd(openat(dir_fd, temporary_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        return errno;
    }
    int error = write_all(fd.get(), content.data(), content.size());
    if (close(fd.release()) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && renameat(dir_fd, temporary_name.c_str(), dir_fd, name.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        unlinkat(dir_fd, temporary_name.c_str(), 0);
    }
    return error;
}

}  // namespace vornale::safe_fs
