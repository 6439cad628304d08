/*
 * Turns the receipt of an installation into entries and back, and tells whether a path on disk
 * still is what was recorded. read_install_record loads the text beneath an open folder, and
 * parse_install_record picks a parser by the header: the third and fourth formats carry sizes,
 * times and inodes, the older two only names. Entries known by name alone are marked
 * identity_unknown and filled in from what is on disk now. ownership_of then compares an entry
 * with its path, metadata first and the content checksum where that does not settle it.
 */
#include "install/install_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>

#include "base/crc32.hpp"
#include "base/text.hpp"
#include "platform/safe_fs.hpp"
#include "product/product.hpp"

namespace vornale {

namespace {

// parse_install_record cuts off either of the two newer headers by the size of this one, so they
// have to stay equally long.
constexpr std::string_view FOURTH_HEADER = "VORNALE INSTALL RECEIPT 4\n";
constexpr std::string_view THIRD_HEADER = "VORNALE INSTALL RECEIPT 3\n";
constexpr std::string_view FIRST_HEADER = "VORNALE INSTALL RECEIPT 1\n";
// No receipt is larger: a million paths of a hundred bytes.
constexpr std::size_t LARGEST_RECEIPT = std::size_t{256} * 1024 * 1024;

// Takes one number and the separator after it off the front of `text`: from "12 34 " with a space
// it reads 12 and leaves "34 ". A number that touches the end of the text fails, which is why the
// caller pads it. On failure `text` is not advanced, but `value` may already be overwritten.
template <class T>
bool parse_number(std::string_view& text, T& value, char end, int base = 10) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || ptr == text.data() + text.size() || *ptr != end) {
        return false;
    }
    text.remove_prefix(static_cast<std::size_t>(ptr - text.data()) + 1);
    return true;
}

// The fourth format is size, mtime, ctime, inode and checksum, as in "5 100.7 101.9 42 0000002a";
// the third has a device number in place of the change time and no checksum. What follows a dot is
// a plain count of nanoseconds, not a decimal fraction: 100.7 is 7 ns past second 100.
bool parse_file_value(std::string_view value, bool fourth, OwnedEntry& entry) {
    std::string padded(value);
    padded += ' ';  // every number then ends in a separator
    std::string_view rest = padded;
    if (!parse_number(rest, entry.size, ' ') || !parse_number(rest, entry.mtime_sec, '.') ||
        !parse_number(rest, entry.mtime_nsec, ' ')) {
        return false;
    }
    if (!fourth) {
        std::uint64_t device = 0;  // the same disk gets another one on the next mount: not used
        return parse_number(rest, device, ' ') && parse_number(rest, entry.inode, ' ') && rest.empty();
    }
    std::int64_t ctime_sec = 0;
    if (!parse_number(rest, ctime_sec, '.') || !parse_number(rest, entry.ctime_nsec, ' ') ||
        !parse_number(rest, entry.inode, ' ')) {
        return false;
    }
    entry.ctime_sec = ctime_sec;
    // The padding made "- " of the closing "-", which stands for a file recorded without a
    // checksum.
    if (rest == "- ") {
        return true;
    }
    std::uint32_t crc = 0;
    if (!parse_number(rest, crc, ' ', 16) || !rest.empty()) {
        return false;
    }
    entry.content_crc = crc;
    return true;
}

// The third and fourth formats.
Expected<InstallRecord> parse_records(std::string_view text, bool fourth) {
    // A record is a kind letter, a path, a NUL, a value and a NUL. One bad record refuses the
    // whole receipt here, whereas parse_name_list skips what it cannot use.
    InstallRecord record;
    while (!text.empty()) {
        const std::size_t path_end = text.find('\0');
        // With no first NUL, npos is passed on as it is: npos + 1 would wrap to 0 and search from
        // the start again.
        const std::size_t value_end = path_end == std::string_view::npos ? path_end : text.find('\0', path_end + 1);
        if (value_end == std::string_view::npos || path_end == 0) {
            return fail("it ends in the middle of a record");
        }
        const char kind = text.front();
        const std::string_view path = text.substr(1, path_end - 1);
        const std::string_view value = text.substr(path_end + 1, value_end - path_end - 1);
        text.remove_prefix(value_end + 1);
        // The version record is a bare 'v' without a path, so it has to be taken out before the
        // path check.
        if (kind == 'v') {
            record.version.assign(value);
            continue;
        }
        if (!safe_fs::is_clean_relative(path) || is_installer_name(path.substr(0, path.find('/')))) {
            return fail("it holds a path that is not one of an installation");
        }
        if (kind == 'b') {
            record.backups.emplace_back(path);
            continue;
        }
        OwnedEntry entry;
        entry.path.assign(path);
        // The letters have to agree with the values of OwnedEntry::Type, which install_record_text
        // writes. A file sets no type here and relies on the entry starting out as one.
        if (kind == 'f') {
            if (!parse_file_value(value, fourth, entry)) {
                return fail("a file's record is malformed");
            }
        } else if (kind == 'l') {
            entry.type = OwnedEntry::Type::Link;
            entry.target.assign(value);
        } else if (kind == 'd') {
            entry.type = OwnedEntry::Type::Folder;
        } else {
            return fail("it holds a record of an unknown kind");
        }
        record.entries.push_back(std::move(entry));
    }
    return record;
}

// The first and second formats: the names the installations made, sorted.
std::optional<std::vector<std::string>> parse_name_list(std::string_view text) {
    const bool first_format = text.starts_with(FIRST_HEADER);
    if (!first_format && !text.starts_with(NAME_LIST_HEADER)) {
        return std::nullopt;
    }
    // Cuts off the first format's header too, so both have to be as long as NAME_LIST_HEADER.
    text.remove_prefix(NAME_LIST_HEADER.size());
    std::set<std::string, std::less<>> paths;
    // A last record without its NUL was torn by a crash.
    for (std::size_t end = text.find('\0'); end != std::string_view::npos; end = text.find('\0')) {
        std::string_view record = text.substr(0, end);
        text.remove_prefix(end + 1);
        // The first format lists bare names, so each counts as added. The second is a log replayed
        // in order: +a, +b, -a leaves only b.
        char kind = '+';
        if (!first_format) {
            if (record.empty() || (record.front() != '+' && record.front() != '-')) {
                continue;
            }
            kind = record.front();
            record.remove_prefix(1);
        }
        if (!safe_fs::is_clean_relative(record)) {
            continue;
        }
        if (kind == '+') {
            paths.emplace(record);
        } else if (const auto it = paths.find(record); it != paths.end()) {
            paths.erase(it);
        }
    }
    return std::vector<std::string>(paths.begin(), paths.end());
}

// Checksums the file only when the opened descriptor is a regular file with the inode the caller
// saw, so one swapped in meanwhile is not taken for it. O_NONBLOCK keeps the open from hanging on
// a FIFO. An empty file gives 0; a failed open or read gives nullopt, not a partial checksum.
std::optional<std::uint32_t> crc_of_file(int dir_fd, const char* leaf, ino_t inode) {
    const safe_fs::Fd fd(openat(dir_fd, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != inode) {
        return std::nullopt;
    }
    std::vector<char> buffer(std::size_t{1} << 20U);
    std::uint32_t crc = 0;
    for (;;) {
        const ssize_t got = read(fd.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return crc;
        }
        crc = crc32_update(crc, buffer.data(), static_cast<std::size_t>(got));
    }
}

// Matching size, inode and times settle it without reading the file, unless the times are whole
// seconds and a checksum is there to ask. Damaged is reached only when the size differs although
// inode and both times match, such as a file recorded with 5000 bytes that now has 0.
Ownership file_ownership(int dir_fd, const char* leaf, const struct stat& st, const OwnedEntry& entry) {
    if (entry.identity_unknown) {
        return Ownership::Ours;
    }
    const bool ctime_known = entry.ctime_sec.has_value();
    const bool untouched =
        st.st_ino == entry.inode && st.st_mtim.tv_sec == entry.mtime_sec && st.st_mtim.tv_nsec == entry.mtime_nsec &&
        (!ctime_known || (st.st_ctim.tv_sec == *entry.ctime_sec && st.st_ctim.tv_nsec == entry.ctime_nsec));
    // Whole seconds cannot tell an edit made in the same second as the record: the content must.
    const bool coarse = entry.mtime_nsec == 0 && entry.ctime_nsec == 0 && entry.content_crc.has_value();
    const bool same_size = static_cast<std::uint64_t>(st.st_size) == entry.size;
    if (same_size && untouched && !coarse) {
        return Ownership::Ours;
    }
    // Also accepts a file whose inode or times moved while its bytes stayed the same, hence the
    // current inode is passed and not the recorded one. A failed read gives nullopt, which cannot
    // equal the checksum tested just before.
    if (same_size && entry.content_crc && crc_of_file(dir_fd, leaf, st.st_ino) == entry.content_crc) {
        return Ownership::Ours;
    }
    // Every change of the user's moves the change time on; ours did not move, yet the bytes are
    // not ours: they never reached the disk whole.
    return untouched && ctime_known && !coarse ? Ownership::Damaged : Ownership::Changed;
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
    entry.ctime_sec = file.ctime_sec;
    entry.ctime_nsec = file.ctime_nsec;
    entry.inode = file.inode;
    entry.content_crc = file.content_crc;
    return entry;
}

// A path that cannot be examined, a missing one included, counts as Changed and so is not claimed
// as ours.
Ownership ownership_of(int dir_fd, const char* leaf, const OwnedEntry& entry) {
    struct stat st {};
    if (fstatat(dir_fd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Ownership::Changed;
    }
    return ownership_of(dir_fd, leaf, st, entry);
}

// The type on disk has to match first. For a folder that is the whole test; what lies in it is not
// looked at.
Ownership ownership_of(int dir_fd, const char* leaf, const struct stat& st, const OwnedEntry& entry) {
    switch (entry.type) {
        case OwnedEntry::Type::Folder:
            return S_ISDIR(st.st_mode) ? Ownership::Ours : Ownership::Changed;
        case OwnedEntry::Type::Link: {
            if (!S_ISLNK(st.st_mode)) {
                return Ownership::Changed;
            }
            if (entry.identity_unknown) {
                return Ownership::Ours;
            }
            // The extra byte exposes a link that grew after the stat. readlinkat cuts silently, so
            // with st_size 4 a longer target fills all 5 bytes and no longer has the recorded
            // length of 4.
            std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
            const ssize_t got = readlinkat(dir_fd, leaf, target.data(), target.size());
            return got >= 0 && static_cast<std::size_t>(got) == entry.target.size() &&
                           target.compare(0, entry.target.size(), entry.target) == 0
                       ? Ownership::Ours
                       : Ownership::Changed;
        }
        case OwnedEntry::Type::File:
            return S_ISREG(st.st_mode) ? file_ownership(dir_fd, leaf, st, entry) : Ownership::Changed;
    }
    return Ownership::Changed;
}

Expected<InstallRecord> parse_install_record(std::string_view text) {
    if (text.starts_with(FOURTH_HEADER) || text.starts_with(THIRD_HEADER)) {
        const bool fourth = text.starts_with(FOURTH_HEADER);
        text.remove_prefix(FOURTH_HEADER.size());
        return parse_records(text, fourth);
    }
    auto paths = parse_name_list(text);
    if (!paths) {
        return fail("it is not an install receipt");
    }
    InstallRecord record;
    for (std::string& path : *paths) {
        OwnedEntry entry;
        entry.path = std::move(path);
        entry.identity_unknown = true;
        record.entries.push_back(std::move(entry));
    }
    return record;
}

// Gives the entry paths alone, sorted, whichever format holds them; backups and the version are
// left out, and the reason for a refusal is dropped.
std::optional<std::vector<std::string>> recorded_paths_of(std::string_view text) {
    if (!text.starts_with(FOURTH_HEADER) && !text.starts_with(THIRD_HEADER)) {
        return parse_name_list(text);
    }
    auto record = parse_install_record(text);
    if (!record) {
        return std::nullopt;
    }
    std::vector<std::string> paths;
    paths.reserve(record->entries.size());
    for (OwnedEntry& entry : record->entries) {
        paths.push_back(std::move(entry.path));
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// A missing receipt is no error and gives a default FoundRecord. Other failures, an empty file
// among them, are Unreadable, so they cannot pass for a folder without a receipt.
FoundRecord read_install_record(int root_fd) {
    auto text = safe_fs::read_regular_file(root_fd, RECEIPT_NAME, LARGEST_RECEIPT);
    if (!text) {
        if (text.error().missing()) {
            return {};
        }
        return {RecordState::Unreadable, {}, text.error().describe()};
    }
    if (text->empty()) {
        return {RecordState::Unreadable, {}, "it is empty"};
    }
    auto parsed = parse_install_record(*text);
    if (!parsed) {
        return {RecordState::Unreadable, {}, std::move(parsed).error()};
    }
    InstallRecord& record = *parsed;
    // The name lists say nothing of what a path held: each is taken as what is there now.
    for (OwnedEntry& entry : record.entries) {
        if (!entry.identity_unknown) {
            continue;
        }
        const auto st = safe_fs::stat_beneath(root_fd, entry.path);
        if (!st) {
            // The empty path marks the entry for the erase_if below; erasing here would invalidate
            // the loop's iterators.
            entry.path.clear();
            continue;
        }
        std::string path = std::move(entry.path);
        // The assignment replaces the whole entry, so the path is moved out first and
        // identity_unknown set again afterwards. No link target is read, and with that flag none
        // is compared.
        entry = owned_entry_of(std::move(path), *st);
        entry.identity_unknown = true;
    }
    std::erase_if(record.entries, [](const OwnedEntry& entry) { return entry.path.empty(); });
    return {RecordState::Read, std::move(record), {}};
}

// Writes what parse_records reads as the fourth format: "fbin/a", NUL, "5 100.7 101.9 42
// 0000002a", NUL. A NUL ends each field, so a version has to go through version_for_record first.
std::string install_record_text(const InstallRecord& record) {
    std::string text(FOURTH_HEADER);
    if (!record.version.empty()) {
        text += 'v';
        text += '\0';
        text += record.version;
        text += '\0';
    }
    char crc[16];
    for (const OwnedEntry& entry : record.entries) {
        text += static_cast<char>(entry.type);
        text += entry.path;
        text += '\0';
        if (entry.type == OwnedEntry::Type::File) {
            text += std::to_string(entry.size) + ' ' + std::to_string(entry.mtime_sec) + '.' +
                    std::to_string(entry.mtime_nsec) + ' ' + std::to_string(entry.ctime_sec.value_or(0)) + '.' +
                    std::to_string(entry.ctime_nsec) + ' ' + std::to_string(entry.inode) + ' ';
            if (entry.content_crc) {
                std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(*entry.content_crc));
                text += crc;
            } else {
                text += '-';
            }
        } else if (entry.type == OwnedEntry::Type::Link) {
            text += entry.target;
        }
        text += '\0';
    }
    for (const std::string& path : record.backups) {
        text += 'b';
        text += path;
        // The second NUL closes an empty value, for the reader expects two in each record.
        text += '\0';
        text += '\0';
    }
    return text;
}

// Makes a version fit for one field of the receipt: "1.2\n3" becomes "1.23". The cut at 200 bytes
// may split a character, so it comes before the UTF-8 repair.
std::string version_for_record(std::string_view text) {
    std::string out;
    for (const char c : to_valid_utf8(text.substr(0, 200))) {
        // Without the cast, bytes from 0x80 on would be negative where char is signed and be
        // dropped as control characters.
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) {
            out += c;
        }
    }
    return out;
}

}  // namespace vornale
