#include "install/install_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/text.hpp"
#include "install/receipt.hpp"
#include "platform/safe_fs.hpp"
#include "product/product.hpp"

namespace vornale {

namespace {

constexpr std::string_view kHeader = "VORNALE INSTALL RECEIPT 3\n";

template <class T>
bool parse_number(std::string_view& text, T& value, char end) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr == text.data() + text.size() || *ptr != end) {
        return false;
    }
    text.remove_prefix(static_cast<std::size_t>(ptr - text.data()) + 1);
    return true;
}

bool parse_identity(std::string_view value, OwnedEntry& entry) {
    std::string padded(value);
    padded += ' ';  // every number then ends in a separator
    std::string_view rest = padded;
    return parse_number(rest, entry.size, ' ') && parse_number(rest, entry.mtime_sec, '.') &&
           parse_number(rest, entry.mtime_nsec, ' ') && parse_number(rest, entry.device, ' ') &&
           parse_number(rest, entry.inode, ' ') && rest.empty();
}

}  // namespace

OwnedEntry owned_entry_of(std::string path, const struct stat& st, std::string target) {
    OwnedEntry entry;
    entry.path = std::move(path);
    if (S_ISDIR(st.st_mode)) {
        entry.type = OwnedEntry::Type::Folder;
    } else if (S_ISLNK(st.st_mode)) {
        entry.type = OwnedEntry::Type::Link;
        entry.target = std::move(target);
    } else {
        return owned_entry_of(std::move(entry.path), safe_fs::placed_file_of(st));
    }
    return entry;
}

OwnedEntry owned_entry_of(std::string path, const safe_fs::PlacedFile& file) {
    OwnedEntry entry;
    entry.path = std::move(path);
    entry.type = OwnedEntry::Type::File;
    entry.size = file.size;
    entry.mtime_sec = file.mtime_sec;
    entry.mtime_nsec = file.mtime_nsec;
    entry.device = file.device;
    entry.inode = file.inode;
    return entry;
}

bool still_ours(int dir_fd, const char* leaf, const OwnedEntry& entry) {
    struct stat st {};
    if (fstatat(dir_fd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    switch (entry.type) {
        case OwnedEntry::Type::Folder:
            return S_ISDIR(st.st_mode);
        case OwnedEntry::Type::Link: {
            if (!S_ISLNK(st.st_mode)) {
                return false;
            }
            if (entry.identity_unknown) {
                return true;
            }
            std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
            const ssize_t got = readlinkat(dir_fd, leaf, target.data(), target.size());
            return got >= 0 && static_cast<std::size_t>(got) == entry.target.size() &&
                   target.compare(0, entry.target.size(), entry.target) == 0;
        }
        case OwnedEntry::Type::File:
            if (!S_ISREG(st.st_mode)) {
                return false;
            }
            return entry.identity_unknown ||
                   (static_cast<std::uint64_t>(st.st_size) == entry.size && st.st_mtim.tv_sec == entry.mtime_sec &&
                    st.st_mtim.tv_nsec == entry.mtime_nsec && st.st_dev == entry.device && st.st_ino == entry.inode);
    }
    return false;
}

bool parse_install_record(std::string_view text, InstallRecord& record, std::string& why) {
    if (!text.starts_with(kHeader)) {
        why = "it is not an install receipt";
        return false;
    }
    text.remove_prefix(kHeader.size());
    while (!text.empty()) {
        const std::size_t path_end = text.find('\0');
        const std::size_t value_end = path_end == std::string_view::npos ? path_end : text.find('\0', path_end + 1);
        if (value_end == std::string_view::npos || path_end == 0) {
            why = "it ends in the middle of a record";
            return false;
        }
        const char kind = text.front();
        const std::string_view path = text.substr(1, path_end - 1);
        const std::string_view value = text.substr(path_end + 1, value_end - path_end - 1);
        text.remove_prefix(value_end + 1);
        if (kind == 'v') {
            record.version.assign(value);
            continue;
        }
        if (!safe_fs::is_clean_relative(path)) {
            why = "it holds a path that is not a clean relative one";
            return false;
        }
        if (kind == 'b') {
            record.backups.emplace_back(path);
            continue;
        }
        OwnedEntry entry;
        entry.path.assign(path);
        if (kind == 'f') {
            if (!parse_identity(value, entry)) {
                why = "a file's record is malformed";
                return false;
            }
        } else if (kind == 'l') {
            entry.type = OwnedEntry::Type::Link;
            entry.target.assign(value);
        } else if (kind == 'd') {
            entry.type = OwnedEntry::Type::Folder;
        } else {
            why = "it holds a record of an unknown kind";
            return false;
        }
        record.entries.push_back(std::move(entry));
    }
    return true;
}

RecordState read_install_record(int root_fd, InstallRecord& record, std::string& why) {
    const std::string name(RECEIPT_NAME);
    const safe_fs::Fd fd(openat(root_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT) {
            return RecordState::Missing;
        }
        why = std::strerror(errno);
        return RecordState::Unreadable;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
        return RecordState::Unreadable;
    }
    std::string text;
    if (const int code = safe_fs::read_all(fd.get(), text); code != 0) {
        why = std::strerror(code);
        return RecordState::Unreadable;
    }
    if (text.empty()) {
        why = "it is empty";
        return RecordState::Unreadable;
    }
    if (text.starts_with(kHeader)) {
        return parse_install_record(text, record, why) ? RecordState::Read : RecordState::Unreadable;
    }
    // An earlier format knew names only.
    auto paths = read_receipt(root_fd);
    if (!paths) {
        why = "it is not an install receipt";
        return RecordState::Unreadable;
    }
    for (std::string& path : *paths) {
        struct stat entry_st {};
        const auto slash = path.rfind('/');
        const auto dir = safe_fs::open_directory_beneath(
            root_fd, slash == std::string::npos ? std::string_view{} : std::string_view(path).substr(0, slash), false);
        const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
        if (!dir || fstatat(dir->get(), leaf.c_str(), &entry_st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        OwnedEntry entry = owned_entry_of(std::move(path), entry_st);
        entry.identity_unknown = true;
        record.entries.push_back(std::move(entry));
    }
    return RecordState::Read;
}

std::string install_record_text(const InstallRecord& record) {
    std::string text(kHeader);
    if (!record.version.empty()) {
        text += 'v';
        text += '\0';
        text += record.version;
        text += '\0';
    }
    for (const OwnedEntry& entry : record.entries) {
        text += static_cast<char>(entry.type);
        text += entry.path;
        text += '\0';
        if (entry.type == OwnedEntry::Type::File) {
            text += std::to_string(entry.size) + ' ' + std::to_string(entry.mtime_sec) + '.' +
                    std::to_string(entry.mtime_nsec) + ' ' + std::to_string(entry.device) + ' ' +
                    std::to_string(entry.inode);
        } else if (entry.type == OwnedEntry::Type::Link) {
            text += entry.target;
        }
        text += '\0';
    }
    for (const std::string& path : record.backups) {
        text += 'b';
        text += path;
        text += '\0';
        text += '\0';
    }
    return text;
}

std::string version_for_record(std::string_view text) {
    std::string out;
    for (const char c : to_valid_utf8(text.substr(0, 200))) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) {
            out += c;
        }
    }
    return out;
}

}  // namespace vornale
