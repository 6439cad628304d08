#pragma once
// What an installation owns in its folder, with which bytes: the receipt. Every format the
// installer ever wrote is read here, and only here; jobs write the newest.
//
// A path counts as ours only while it still holds what we put there: a link the same target, a
// folder a folder, and a file the same size and either the same inode with the same modification
// and change times to the nanosecond, or, where those differ (the disk mounted again elsewhere, the
// file copied back from a backup) or cannot be trusted (a file system keeping whole seconds), the
// same content by its CRC-32. An edit in place shows in the change time even where the
// modification time was put back. The device number is never compared: the same disk gets another
// one on the next mount.
//
// Formats, each starting with its header line:
//  - "VORNALE INSTALL RECEIPT 4": records of a kind byte, a "/"-separated relative path, NUL, a
//    value, NUL. Kinds: 'f' file (value "<size> <mtime s>.<ns> <ctime s>.<ns> <ino> <crc>", the
//    CRC-32 in hex, or "-" where none was taken), 'l' link (its target), 'd' folder, 'b' a file of
//    the user's kept in the backup folder under the same path, 'v' the installed version (empty
//    path). The file is only ever replaced whole by rename, so it is never torn.
//  - "VORNALE INSTALL RECEIPT 3": the same, a file's value "<size> <mtime s>.<ns> <dev> <ino>".
//  - "VORNALE INSTALL RECEIPT 2": names only, each a '+' (made) or '-' (announced but not made)
//    and a path ended by NUL, appended as the files were made; a last record without its NUL was
//    torn by a crash and does not count.
//  - "VORNALE INSTALL RECEIPT 1": names only, each a path ended by NUL.
// The name lists of the first two say nothing of the bytes: a path they name is ours whatever it
// holds. Anything else fails to read, and is never taken for "no installation".

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "platform/confined_writer.hpp"

namespace vornale {

struct OwnedEntry {
    enum class Type : char { File = 'f', Link = 'l', Folder = 'd' };
    std::string path;
    Type type = Type::File;
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    // Not known for records of the third format, which knew no change time.
    std::optional<std::int64_t> ctime_sec;
    std::int64_t ctime_nsec = 0;
    std::uint64_t inode = 0;
    std::optional<std::uint32_t> content_crc;
    std::string target;  // a link's
    // Read from a name list, which knew names only: ours whatever it holds.
    bool identity_unknown = false;
};

struct InstallRecord {
    std::vector<OwnedEntry> entries;
    std::vector<std::string> backups;  // paths whose user's file lies in BACKUP_NAME
    std::string version;
};

// The entry describing what `st` (an lstat) shows at `path`; `target` for a link.
OwnedEntry owned_entry_of(std::string path, const struct stat& st, std::string target = {});
// The entry for a regular file as the writer saw it when it put it in place.
OwnedEntry owned_entry_of(std::string path, const safe_fs::PlacedFile& file);

// What the entry `leaf` in the folder `dir_fd` holds, against what `entry` records.
enum class Ownership {
    Ours,     // what we put there
    Changed,  // something else: the user's
    Damaged,  // our file, untouched since (the same inode and times) but not the same bytes: a
              // crash before its data reached the disk
};
Ownership ownership_of(int dir_fd, const char* leaf, const OwnedEntry& entry);
// The same for the entry whose lstat is `st`.
Ownership ownership_of(int dir_fd, const char* leaf, const struct stat& st, const OwnedEntry& entry);

enum class RecordState { Missing, Unreadable, Read };

// The receipt a folder holds: none, one that cannot be used (and what is wrong with it), or its record.
struct FoundRecord {
    RecordState state = RecordState::Missing;
    InstallRecord record;
    std::string problem;
};

// Reads the receipt in `root_fd`, any format. Unreadable also covers an empty or malformed file,
// and one that is not a regular file.
FoundRecord read_install_record(int root_fd);

// Parses a receipt's text, any format; the error says why it is none.
Expected<InstallRecord> parse_install_record(std::string_view text);

// The paths a receipt's text names, any format, sorted; none when it is no receipt.
std::optional<std::vector<std::string>> recorded_paths_of(std::string_view text);

// A version text fit for the record and for one line of output: valid UTF-8 without control
// characters (NUL ends a value), not overlong.
std::string version_for_record(std::string_view text);

// The receipt text for `record`, in the newest format.
std::string install_record_text(const InstallRecord& record);

// The header and record of the second format, which the name-list writer of receipt.hpp appends.
inline constexpr std::string_view NAME_LIST_HEADER = "VORNALE INSTALL RECEIPT 2\n";

}  // namespace vornale
