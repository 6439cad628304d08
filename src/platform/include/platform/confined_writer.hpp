#pragma once
// Writing a tree of files below one directory, for any unpacker. Every path is reached below the
// root component by component without following a link. Where something exists already, a file is
// written under a temporary name in its folder and then renamed over it, so an existing file is
// replaced, never rewritten (a hard-linked copy elsewhere keeps its content) and a link in its
// place is replaced, never written through; where nothing is, the file is made exclusively under
// its own name. Every name the writer makes, temporary names included, is announced to a journal
// before it exists, so a record kept by the journal covers everything on disk at any instant,
// whenever the process is stopped.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/expected.hpp"
#include "platform/safe_fs.hpp"

namespace vornale::safe_fs {

class CreationJournal {
public:
    CreationJournal() = default;
    CreationJournal(const CreationJournal&) = delete;
    CreationJournal& operator=(const CreationJournal&) = delete;
    virtual ~CreationJournal() = default;

protected:
    CreationJournal(CreationJournal&&) noexcept = default;

public:
    // `relative` is about to come into being. A failure text stops the writer before it makes it.
    virtual Status will_create(std::string_view relative) = 0;
    // `relative` was announced but not made after all (it existed already, or the making failed).
    virtual void not_created(std::string_view relative) = 0;
    // False for a journal that keeps nothing: a name may then be tried before anyone looked
    // whether it is taken, as announcing a taken name cannot claim someone else's file.
    virtual bool keeps_record() const { return true; }
};

// A journal that keeps nothing, for writing without a record.
class NoJournal final : public CreationJournal {
public:
    Status will_create(std::string_view /*relative*/) override { return {}; }
    void not_created(std::string_view /*relative*/) override {}
    bool keeps_record() const override { return false; }
};

struct WriteError {
    enum class Step {
        Journal,  // the journal refused: `text` is its own
        Create,   // a folder or the file could not be made: "<path>: <cause>"
        Write,    // the content could not be written: "<path>: <cause>"
    };
    Step step = Step::Create;
    std::string text;
};

// Identity of a file the writer made, for hard links to it.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// How a regular file looked once the writer had put it in place, for whoever lists what the writer
// made: looking at each file again costs a lookup and a system call per file.
struct PlacedFile {
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::int64_t ctime_sec = 0;
    std::int64_t ctime_nsec = 0;
    dev_t device = 0;
    ino_t inode = 0;
    // The CRC-32 of its bytes, where the writer saw them all in order.
    std::optional<std::uint32_t> content_crc;
};
// What an lstat of a regular file shows of it.
PlacedFile placed_file_of(const struct stat& st);
// By relative path; a path put in place again holds the last file.
using PlacedFiles = std::unordered_map<std::string, PlacedFile>;

class ConfinedWriter;

// A file being written, under a temporary name or, where nothing was in its place, under its own.
// Dropped without commit, it goes again.
class PendingFile {
public:
    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();

    // Appends at the end of what was written so far.
    Expected<void, WriteError> write(const void* data, std::size_t size);
    // Writes at `offset`, for archives that leave holes; the file grows as needed.
    Expected<void, WriteError> write_at(std::uint64_t offset, const void* data, std::size_t size);
    // Makes the file `size` bytes long (a hole at its end).
    Expected<void, WriteError> resize(std::uint64_t size);
    // Gives the file `exact_mode` (not less the umask) when set, and renames it into its place.
    Expected<FileId, WriteError> commit(std::optional<mode_t> exact_mode = std::nullopt);

private:
    friend class ConfinedWriter;
    PendingFile(ConfinedWriter& writer, std::shared_ptr<Fd> folder, Fd file, std::string relative, std::string leaf,
                std::string temporary)
        : writer_(&writer),
          folder_(std::move(folder)),
          file_(std::move(file)),
          relative_(std::move(relative)),
          leaf_(std::move(leaf)),
          temporary_(std::move(temporary)) {}
    void discard() noexcept;

    ConfinedWriter* writer_;
    std::shared_ptr<Fd> folder_;
    Fd file_;
    std::string relative_;
    std::string leaf_;
    std::string temporary_;       // its name inside the folder while it is not in place yet, else empty
    bool made_in_place_ = false;  // written under its own name, which nothing held before
    // The CRC-32 of the bytes written so far, while they came front to back without a hole.
    std::uint32_t crc_ = 0;
    std::uint64_t written_ = 0;
    bool in_order_ = true;
};

class ConfinedWriter {
public:
    // `root` must stay open while the writer is used. Temporary names start with
    // `temporary_prefix` and are announced to the journal like every other name.
    ConfinedWriter(int root, CreationJournal& journal, std::string temporary_prefix);

    // The folder and its missing parents, 0777 less the umask; folders that exist keep their mode.
    Expected<void, WriteError> make_directory(std::string_view relative);
    // A new file for `relative` (a clean relative path), `mode` less the umask until committed.
    Expected<PendingFile, WriteError> create_file(std::string_view relative, mode_t mode);
    // A symbolic link holding `target`, put in place like a file.
    Expected<void, WriteError> make_symlink(std::string_view relative, const std::string& target);
    // A hard link at `relative` to the regular file `existing`, only while `existing` is still the
    // file `id` names. False (and nothing made) when it is not. The link changes the file's change
    // time, which the placed files then tell for every name of it.
    Expected<bool, WriteError> make_hard_link(std::string_view relative, std::string_view existing, FileId id);

    CreationJournal& journal() { return journal_; }
    // The regular files committed so far, handed over once. What was put at a path later (a link,
    // a folder, another file by a hard link) is not told: a reader compares the inode it finds.
    PlacedFiles take_placed_files() { return std::exchange(placed_, {}); }

private:
    friend class PendingFile;
    struct Place {
        std::shared_ptr<Fd> folder;
        std::string parent;  // relative path of the folder, "" for the root
        std::string leaf;
        bool taken = false;  // something (not a folder) is there already
    };
    Expected<std::shared_ptr<Fd>, WriteError> open_folder(std::string_view relative);
    // With `look`, `taken` tells whether something is at the place already.
    Expected<Place, WriteError> place_of(std::string_view relative, bool look = true);
    static std::string join(const std::string& parent, const std::string& name);
    std::string next_temporary_name();
    // Every name is on record before it exists: `path` is announced, then `make` run (a value of
    // 0 or more, or minus an errno), and the announcement taken back when nothing was made. The
    // error is the journal's; a failed `make` is the negative value.
    Expected<int, WriteError> make_on_record(std::string_view path, const std::function<int()>& make);
    struct MadeAside {
        std::string temporary;  // its name in the place's folder
        int made;               // what `make` returned
    };
    // Makes something (`make` as above, given the name) under a fresh temporary name in the place's
    // folder, trying another name while one is taken.
    Expected<MadeAside, WriteError> make_aside(const Place& place, std::string_view relative,
                                               const std::function<int(const char*)>& make);
    // Announces `relative` and renames `temporary` (in the place's folder) over it.
    Expected<void, WriteError> put_in_place(const Place& place, std::string_view relative,
                                            const std::string& temporary);
    Expected<void, WriteError> link_into_place(const Place& place, std::string_view relative,
                                               const std::function<int(int, const char*)>& make);
    // The link at `relative` (`leaf` in `folder`) is a new name of the placed file `existing`.
    void note_hard_link(const std::string& existing, const std::string& relative, int folder, const std::string& leaf);

    int root_;
    CreationJournal& journal_;
    std::string temporary_prefix_;
    std::uint64_t random_state_;
    // Folders opened before, by relative path: packages often go back and forth between a few
    // folders, and each walk from the root costs a lookup per level.
    std::unordered_map<std::string, std::shared_ptr<Fd>> folders_;
    PlacedFiles placed_;
    // Names of each inode in `placed_` that has more than one.
    std::unordered_multimap<ino_t, std::string> linked_;
};

}  // namespace vornale::safe_fs
