#pragma once
// What an installation owns in its folder, with which bytes: the receipt as a transaction writes
// it. A path counts as ours only while it still holds what we put there: a file the same inode
// with the same size and modification time to the nanosecond, a link the same target, a folder a
// folder. Whatever the user changed is theirs.
//
// Format: the line "VORNALE INSTALL RECEIPT 3", then records of a kind byte, a "/"-separated
// relative path, NUL, a value, NUL. Kinds: 'f' file (value "<size> <mtime s>.<mtime ns> <dev>
// <ino>"), 'l' link (its target), 'd' folder, 'b' a file of the user's kept in the backup folder
// under the same path, 'v' the installed version (empty path). The file is only ever replaced
// whole by rename, so it is never torn; anything else fails to read.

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
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string target;  // a link's
    // Read from a receipt of an earlier format, which knew names only: ours whatever it holds.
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

// Whether the entry `leaf` in the folder `dir_fd` still holds the bytes `entry` records.
bool still_ours(int dir_fd, const char* leaf, const OwnedEntry& entry);

enum class RecordState { Missing, Unreadable, Read };

// Reads the receipt in `root_fd` (every format). Unreadable also covers an empty or malformed
// file: never to be taken for "no installation". `why` says what was wrong.
RecordState read_install_record(int root_fd, InstallRecord& record, std::string& why);

// Parses a receipt's text in this format; false (and `why`) when it is not one.
bool parse_install_record(std::string_view text, InstallRecord& record, std::string& why);

// A version text fit for the record and for one line of output: valid UTF-8 without control
// characters (NUL ends a value), not overlong.
std::string version_for_record(std::string_view text);

// The receipt text for `record`.
std::string install_record_text(const InstallRecord& record);

}  // namespace vornale
