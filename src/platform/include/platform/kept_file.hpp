#pragma once
// Files kept between runs in a store of ours, one per owner: the bytes a download had received when
// it failed, was stopped or killed stay there for the next job of the same owner to carry on from.
//
// The store is a folder this user owns, mode 0700, made inside a given folder (the user's cache)
// and reached from it without following links. An owner's entry is three files named by a hash of
// the owner's text: the data, a note about it that starts with the owner's text itself (so that
// no hash collision hands one owner's bytes to another), and a lock its user holds for as long as
// the entry is open. The store keeps at most MAX_KEPT_FILES entries: opening one removes the least
// recently used of the others that nobody holds, and those with no data or no note.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "platform/folder_lock.hpp"
#include "platform/safe_fs.hpp"

namespace vornale {

inline constexpr std::size_t MAX_KEPT_FILES = 4;
// A note is a few lines; anything longer is not one of ours.
inline constexpr std::size_t MAX_KEPT_NOTE_BYTES = std::size_t{64} * 1024;

class KeptFile {
public:
    // The entry of `owner` in the store `store` (a relative path of plain names) inside `parent`,
    // which is made (mode 0700) when it is missing but its own parent is there. The error names
    // the errno and where it happened; another user of the same entry is EWOULDBLOCK.
    static Expected<KeptFile, safe_fs::PathError> open(const std::filesystem::path& parent, std::string_view store,
                                                       std::string_view owner);

    KeptFile(KeptFile&& other) noexcept;
    KeptFile& operator=(KeptFile&&) = delete;
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;
    // An entry left with data and a note about it stays for the next user; any other goes.
    ~KeptFile();

    // The data, open for reading and writing.
    int fd() const { return data_.get(); }
    // Its path, for a reader that opens it by name; only this user can reach it.
    const std::filesystem::path& path() const { return path_; }
    std::uint64_t size() const;
    // What the last user wrote about the data; empty for a new entry.
    const std::string& note() const { return note_; }
    // Replaces the note at once (a kill leaves the old note or the new one). 0 or an errno.
    int set_note(std::string_view note);
    // Empties the data and the note. 0 or an errno.
    int clear();
    // The entry goes; the object then holds nothing. The store's folders go with the last entry,
    // and the folder it was made in when this open made it.
    void remove();

private:
    KeptFile(safe_fs::Fd store, std::string key, FolderLock lock)
        : store_(std::move(store)), key_(std::move(key)), lock_(std::move(lock)) {}

    safe_fs::Fd parent_;
    std::string store_path_;
    bool made_parent_ = false;
    std::filesystem::path parent_path_;
    safe_fs::Fd store_;
    std::string key_;
    std::optional<FolderLock> lock_;
    std::string owner_;
    safe_fs::Fd data_;
    std::filesystem::path path_;
    std::string note_;
};

}  // namespace vornale
