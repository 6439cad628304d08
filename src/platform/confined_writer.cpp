/*
 * Creates files, links and folders beneath one root folder, walking each path component by
 * component through folder descriptors that refuse symbolic links. create_file hands out a
 * PendingFile that takes the content; commit makes it final, and dropping it uncommitted removes
 * what was made. An entry is made under its own name when that is free, otherwise under a
 * temporary name renamed over the old one. The journal is told of a name before it is made, and
 * again if making it failed. Committed files are remembered in placed_, which later hard links
 * bring up to date.
 */
#include "platform/confined_writer.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/crc32.hpp"
#include "base/path_text.hpp"
#include "base/system_text.hpp"
#include "platform/folder_ops.hpp"

namespace vornale::safe_fs {

namespace {

// O_NOFOLLOW guards only the last component of a path, which is why open_folder passes a single
// component to each openat. An O_PATH descriptor serves as a starting point for the *at calls and
// needs no read permission on the folder.
constexpr int PATH_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_EXCL fails with EEXIST on whatever holds the name, even a dangling symbolic link, so an
// existing file is never opened or truncated.
constexpr int NEW_FILE_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// A name taken by someone else is tried again this often with a new name before giving up.
constexpr int NAME_ATTEMPTS = 16;

Unexpected<WriteError> error(WriteError::Step step, std::string text) {
    return Unexpected<WriteError>{WriteError{step, std::move(text)}};
}

Unexpected<WriteError> system_error(WriteError::Step step, std::string_view path, int code) {
    return error(step, system_failure_text({}, path, code));
}

// A failed look counts as no link. The call may change errno, so a caller has to save its own
// first.
bool is_link(int folder, const char* name) {
    struct stat st {};
    return fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// GRND_NONBLOCK avoids waiting for the kernel's random pool; clock and process id stand in when it
// gives nothing. The lowest bit is set because xorshift turns a state of zero into zero again, and
// every name would then be the same.
std::uint64_t random_seed() {
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
        seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               static_cast<std::uint64_t>(getpid());
    }
    return seed | 1U;
}

}  // namespace

// ---- PendingFile --------------------------------------------------------------------------------

PendingFile::PendingFile(PendingFile&& other) noexcept
    : writer_(other.writer_),
      folder_(std::move(other.folder_)),
      file_(std::move(other.file_)),
      relative_(std::move(other.relative_)),
      leaf_(std::move(other.leaf_)),
      temporary_(std::exchange(other.temporary_, {})),
      made_in_place_(std::exchange(other.made_in_place_, false)),
      crc_(other.crc_),
      written_(other.written_),
      in_order_(other.in_order_) {}

// Reaches the journal through writer_, so the writer has to outlive its pending files.
PendingFile::~PendingFile() {
    discard();
}

// May run twice, as when commit fails and the destructor follows: temporary_ and made_in_place_
// guard the removals and are cleared here. Moving clears both in the source, so only the new owner
// removes the file.
void PendingFile::discard() noexcept {
    file_.reset();
    if (!temporary_.empty() && folder_) {
        folder_ops().remove(folder_->get(), temporary_.c_str(), FolderOps::Unlink::Entry);
    }
    temporary_.clear();
    if (made_in_place_ && folder_) {
        // Nothing was there before: a file that did not come out whole goes, and off the record.
        folder_ops().remove(folder_->get(), leaf_.c_str(), FolderOps::Unlink::Entry);
        writer_->journal_.not_created(relative_);
    }
    made_in_place_ = false;
}

// Appends at the furthest end reached so far, which is not always where the last write_at stopped.
Expected<void, WriteError> PendingFile::write(const void* data, std::size_t size) {
    return write_at(written_, data, size);
}

// Keeps a running checksum while the bytes arrive in order. Writes of 4 bytes at 0 and at 4 leave
// crc_ covering all 8; a write at 10 with written_ at 8 turns in_order_ off for good, and commit
// then records no checksum.
Expected<void, WriteError> PendingFile::write_at(std::uint64_t offset, const void* data, std::size_t size) {
    if (const int code = folder_ops().write_at(file_.get(), offset, data, size); code != 0) {
        return system_error(WriteError::Step::Write, relative_, code);
    }
    // The content's check costs one pass over bytes that are in the cache: worth it where they come
    // in order, which is nearly always.
    in_order_ = in_order_ && offset == written_;
    if (in_order_) {
        crc_ = crc32_update(crc_, data, size);
    }
    // Rewriting earlier bytes must not shrink the count: with written_ at 100, 10 bytes at offset
    // 20 leave it at 100.
    written_ = std::max(written_, offset + size);
    return {};
}

// Also moves the place where write continues: after a resize to 100 the next write lands at offset
// 100. A size other than written_ ends the checksum, as crc_ covers just the bytes up to there.
Expected<void, WriteError> PendingFile::resize(std::uint64_t size) {
    if (const int code = folder_ops().resize(file_.get(), size); code != 0) {
        return system_error(WriteError::Step::Write, relative_, code);
    }
    in_order_ = in_order_ && size == written_;
    written_ = size;
    return {};
}

PlacedFile placed_file_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_size),
            st.st_mtim.tv_sec,
            st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec,
            st.st_ctim.tv_nsec,
            st.st_dev,
            st.st_ino,
            std::nullopt};
}

// Each failure discards the file before it is reported. exact_mode is set on the open descriptor,
// so the umask that applied when the file was created does not trim it.
Expected<FileId, WriteError> PendingFile::commit(std::optional<mode_t> exact_mode) {
    if (exact_mode) {
        if (const int code = folder_ops().set_mode(file_.get(), *exact_mode); code != 0) {
            discard();
            return system_error(WriteError::Step::Write, relative_, code);
        }
    }
    // The commit flushes the whole file system once; files already on their way to the disk then
    // leave it little to wait for.
    folder_ops().start_write_back(file_.get());
    struct stat st {};
    // fstat needs the descriptor and so comes before close. The result of close counts because
    // some file systems report a failed write only there. errno is saved first, since discard
    // makes system calls of its own.
    if (fstat(file_.get(), &st) != 0 || close(file_.release()) != 0) {
        const int code = errno;
        discard();
        return system_error(WriteError::Step::Write, relative_, code);
    }
    // The file already has its final name, so clearing the mark is enough to keep it: discard
    // removes the file only while the mark stands.
    if (made_in_place_) {
        made_in_place_ = false;
    } else {
        const ConfinedWriter::Place place{folder_, {}, leaf_, true};
        auto placed = writer_->put_in_place(place, relative_, temporary_);
        if (!placed) {
            discard();
            return propagate(std::move(placed));
        }
        temporary_.clear();
        // The rename gave it a new change time.
        if (struct stat renamed{};
            fstatat(folder_->get(), leaf_.c_str(), &renamed, AT_SYMLINK_NOFOLLOW) == 0 && renamed.st_ino == st.st_ino) {
            // The inode comparison keeps the details of our own file when another entry has taken
            // the name since the rename.
            st = renamed;
        }
    }
    PlacedFile placed = placed_file_of(st);
    // A length that differs from the bytes counted here means crc_ does not describe the file, so
    // the checksum stays unset.
    if (in_order_ && static_cast<std::uint64_t>(st.st_size) == written_) {
        placed.content_crc = crc_;
    }
    writer_->placed_.insert_or_assign(relative_, placed);
    return FileId{st.st_dev, st.st_ino};
}

// ---- ConfinedWriter -----------------------------------------------------------------------------

ConfinedWriter::ConfinedWriter(int root, CreationJournal& journal, std::string temporary_prefix)
    : root_(root), journal_(journal), temporary_prefix_(std::move(temporary_prefix)), random_state_(random_seed()) {}

// An empty parent stands for the root; without this case "x" would become "/x", an absolute path.
std::string ConfinedWriter::join(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
}

std::string ConfinedWriter::next_temporary_name() {
    // xorshift64: names only need to be unlikely to meet, and a taken one is simply skipped.
    random_state_ ^= random_state_ << 13U;
    random_state_ ^= random_state_ >> 7U;
    random_state_ ^= random_state_ << 17U;
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string name = temporary_prefix_;
    std::uint64_t bits = random_state_;
    // The low 48 bits become 12 hex digits, lowest first: a state ending in 0x1a continues the
    // prefix with "a1".
    for (int i = 0; i < 12; ++i, bits >>= 4U) {
        name += DIGITS[bits & 0xFU];
    }
    return name;
}

// Opens a folder beneath the root and creates what is missing. For "a/b" it opens "a" from the
// root and "b" from "a", and keeps each under its prefix, so a later "a/c" starts from the known
// "a". The root itself sits under the empty key.
Expected<std::shared_ptr<Fd>, WriteError> ConfinedWriter::open_folder(std::string_view relative) {
    if (auto known = folders_.find(std::string(relative)); known != folders_.end()) {
        return known->second;
    }
    // Descriptors are bounded: past this many folders the cache starts again.
    constexpr std::size_t MOST_FOLDERS = 256;
    // Clearing drops only the cache's own shares: a PendingFile still holding a folder keeps that
    // descriptor open. The size is checked once per call, so a deep path can take the cache
    // slightly past the limit.
    if (folders_.size() >= MOST_FOLDERS) {
        folders_.clear();
    }
    std::shared_ptr<Fd> current;
    if (auto root = folders_.find(std::string()); root != folders_.end()) {
        current = root->second;
    } else {
        Fd fd(openat(root_, ".", PATH_FLAGS));
        if (!fd) {
            return system_error(WriteError::Step::Create, ".", errno);
        }
        current = std::make_shared<Fd>(std::move(fd));
        folders_.emplace(std::string(), current);
    }
    std::string prefix;
    std::string name;
    for (const std::string_view part : split_components(relative)) {
        name.assign(part);
        if (!prefix.empty()) {
            prefix += '/';
        }
        prefix += part;
        if (auto known = folders_.find(prefix); known != folders_.end()) {
            current = known->second;
            continue;
        }
        int fd = openat(current->get(), name.c_str(), PATH_FLAGS);
        if (fd < 0 && errno == ENOENT) {
            auto made =
                make_on_record(prefix, [&] { return -folder_ops().make_folder(current->get(), name.c_str(), 0777); });
            if (!made) {
                return propagate(std::move(made));
            }
            // EEXIST means someone else made the folder between the two calls, which serves as
            // well. It is opened below with the same flags, so a link put there is still refused.
            if (*made < 0 && *made != -EEXIST) {
                return system_error(WriteError::Step::Create, prefix, -*made);
            }
            fd = openat(current->get(), name.c_str(), PATH_FLAGS);
        }
        if (fd < 0) {
            const int code = errno;
            // O_DIRECTORY with O_NOFOLLOW can report a link as ENOTDIR, just like a plain file, so
            // a second look finds the real reason.
            if ((code == ENOTDIR || code == ELOOP) && is_link(current->get(), name.c_str())) {
                return error(WriteError::Step::Create, prefix + " is a symbolic link");
            }
            return system_error(WriteError::Step::Create, prefix, code);
        }
        current = std::make_shared<Fd>(fd);
        folders_.emplace(prefix, current);
    }
    return current;
}

// Splits a path into its open parent folder and its leaf, creating missing parents. Without look,
// taken stays false and says only that nobody checked, so callers still have to handle EEXIST.
Expected<ConfinedWriter::Place, WriteError> ConfinedWriter::place_of(std::string_view relative, bool look) {
    Place place;
    place.parent = folder_of(relative);
    place.leaf = leaf_of(relative);
    auto folder = open_folder(place.parent);
    if (!folder) {
        return propagate(std::move(folder));
    }
    place.folder = std::move(*folder);
    struct stat st {};
    if (look && fstatat(place.folder->get(), place.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // A folder in the way stays: it is nobody's to replace by a file.
        if (S_ISDIR(st.st_mode)) {
            return system_error(WriteError::Step::Create, relative, EISDIR);
        }
        place.taken = true;
    }
    return place;
}

// make returns zero or a descriptor on success and a negative errno on failure, which withdraws
// the announcement. An error from this function means the journal refused and make never ran; a
// failure of make comes back as the value, so callers check both.
Expected<int, WriteError> ConfinedWriter::make_on_record(std::string_view path, const std::function<int()>& make) {
    if (Status announced = journal_.will_create(path); !announced) {
        return error(WriteError::Step::Journal, std::move(announced).error());
    }
    const int made = make();
    if (made < 0) {
        journal_.not_created(path);
    }
    return made;
}

// The temporary entry lies in the same folder as its final place, so the later rename never
// crosses file systems. Only EEXIST leads to another name; other failures end the loop at once.
Expected<ConfinedWriter::MadeAside, WriteError> ConfinedWriter::make_aside(
    const Place& place, std::string_view relative, const std::function<int(const char*)>& make) {
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        std::string temporary = next_temporary_name();
        auto made = make_on_record(join(place.parent, temporary), [&] { return make(temporary.c_str()); });
        if (!made) {
            return propagate(std::move(made));
        }
        if (*made >= 0) {
            return MadeAside{std::move(temporary), *made};
        }
        if (*made != -EEXIST) {
            return system_error(WriteError::Step::Create, relative, -*made);
        }
    }
    return system_error(WriteError::Step::Create, relative, EEXIST);
}

// The rename replaces the old entry in one step, so a reader finds either the old one or the new
// one. A symbolic link at the final name is itself replaced, not followed. On failure the
// temporary entry remains for the caller to remove.
Expected<void, WriteError> ConfinedWriter::put_in_place(const Place& place, std::string_view relative,
                                                        const std::string& temporary) {
    auto moved = make_on_record(relative, [&] {
        return -folder_ops().rename(place.folder->get(), temporary.c_str(), place.folder->get(), place.leaf.c_str(),
                                    FolderOps::Rename::Replace);
    });
    if (!moved) {
        return propagate(std::move(moved));
    }
    if (*moved < 0) {
        return system_error(WriteError::Step::Create, relative, -*moved);
    }
    return {};
}

// open_folder creates missing folders on its way, so opening the path is the whole job.
Expected<void, WriteError> ConfinedWriter::make_directory(std::string_view relative) {
    auto folder = open_folder(relative);
    if (!folder) {
        return propagate(std::move(folder));
    }
    return {};
}

// The mode is cut to the permission bits, 04755 becoming 0755, and the umask applies on top;
// commit can set an exact mode later.
Expected<PendingFile, WriteError> ConfinedWriter::create_file(std::string_view relative, mode_t mode) {
    // Without a record to keep, the name itself is tried first: most places are free (every one,
    // in a new folder), and only a taken one then costs a look at what holds it.
    const bool look_first = journal_.keeps_record();
    // With a record to keep, the look comes first so that a file already there is not announced as
    // newly created.
    auto place = place_of(relative, look_first);
    if (!place) {
        return propagate(std::move(place));
    }
    if (!place->taken) {
        // Nothing to replace: the file is made under its own name, which costs no rename.
        auto made = make_on_record(relative, [&] {
            return folder_ops().make_file(place->folder->get(), place->leaf.c_str(), NEW_FILE_FLAGS, mode & 0777);
        });
        if (!made) {
            return propagate(std::move(made));
        }
        if (*made >= 0) {
            PendingFile pending(*this, place->folder, Fd(*made), std::string(relative), place->leaf, {});
            // Set once the file exists, so a failed open can never lead discard to remove somebody
            // else's entry.
            pending.made_in_place_ = true;
            return pending;
        }
        if (*made != -EEXIST) {
            return system_error(WriteError::Step::Create, relative, -*made);
        }
        // Someone put something there meanwhile, or nobody looked: it is replaced like any other
        // file, but a folder in the way stays.
        struct stat st {};
        // Without this look a folder would be noticed only when commit tries the rename, after all
        // the content was written.
        if (fstatat(place->folder->get(), place->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            return system_error(WriteError::Step::Create, relative, EISDIR);
        }
    }
    auto aside = make_aside(*place, relative, [&](const char* name) {
        return folder_ops().make_file(place->folder->get(), name, NEW_FILE_FLAGS, mode & 0777);
    });
    if (!aside) {
        return propagate(std::move(aside));
    }
    // The old file stays untouched under its name until commit renames this one over it.
    return PendingFile(*this, place->folder, Fd(aside->made), std::string(relative), place->leaf,
                       std::move(aside->temporary));
}

// A link (symbolic or hard) is made under its own name when that is free, else under a temporary
// name renamed over the taken one; either name is on record before it exists.
Expected<void, WriteError> ConfinedWriter::link_into_place(const Place& place, std::string_view relative,
                                                           const std::function<int(int, const char*)>& make) {
    if (!place.taken) {
        auto made = make_on_record(relative, [&] { return -make(place.folder->get(), place.leaf.c_str()); });
        if (!made) {
            return propagate(std::move(made));
        }
        if (*made == 0) {
            return {};
        }
        // EEXIST means the name was taken after the look, and the temporary route below takes
        // over.
        if (*made != -EEXIST) {
            return system_error(WriteError::Step::Create, relative, -*made);
        }
    }
    auto aside = make_aside(place, relative, [&](const char* name) { return -make(place.folder->get(), name); });
    if (!aside) {
        return propagate(std::move(aside));
    }
    auto placed = put_in_place(place, relative, aside->temporary);
    if (!placed) {
        // No PendingFile stands behind a link, so nothing else would remove the temporary entry.
        folder_ops().remove(place.folder->get(), aside->temporary.c_str(), FolderOps::Unlink::Entry);
    }
    return placed;
}

Expected<void, WriteError> ConfinedWriter::make_symlink(std::string_view relative, const std::string& target) {
    auto place = place_of(relative);
    if (!place) {
        return propagate(std::move(place));
    }
    return link_into_place(*place, relative, [&target](int folder, const char* name) {
        return folder_ops().make_symlink(target.c_str(), folder, name);
    });
}

// False means that existing no longer names the regular file with this id, and nothing was made;
// failures to make the link come back as errors.
Expected<bool, WriteError> ConfinedWriter::make_hard_link(std::string_view relative, std::string_view existing,
                                                          FileId id) {
    // The link is made through the folder the check looked into, so the entry checked is the one linked.
    const std::string existing_leaf(leaf_of(existing));
    auto existing_folder = open_directory_beneath(root_, folder_of(existing));
    struct stat st {};
    if (!existing_folder || fstatat(existing_folder->get(), existing_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || FileId{st.st_dev, st.st_ino} != id) {
        return false;
    }
    auto place = place_of(relative);
    if (!place) {
        return propagate(std::move(place));
    }
    // linkat without AT_SYMLINK_FOLLOW links the entry itself, checked above to be ours.
    auto linked = link_into_place(*place, relative, [&](int folder, const char* name) {
        return folder_ops().make_hard_link(existing_folder->get(), existing_leaf.c_str(), folder, name);
    });
    if (!linked) {
        return propagate(std::move(linked));
    }
    note_hard_link(std::string(existing), std::string(relative), place->folder->get(), place->leaf);
    return true;
}

// A new link changes the inode's change time, so the details kept for its other names would no
// longer match the disk. All of them are refreshed here.
void ConfinedWriter::note_hard_link(const std::string& existing, const std::string& relative, int folder,
                                    const std::string& leaf) {
    const auto known = placed_.find(existing);
    if (known == placed_.end()) {
        return;
    }
    struct stat st {};
    if (fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_ino != known->second.inode) {
        return;
    }
    // Size, modification time and checksum belong to the content, which a link leaves alone; only
    // the change time is taken anew.
    PlacedFile now = known->second;
    const PlacedFile seen = placed_file_of(st);
    now.ctime_sec = seen.ctime_sec;
    now.ctime_nsec = seen.ctime_nsec;
    // The first link enters the original name too. After b is linked to a, the inode lists a and
    // b; when c follows, only c is added and all three get the new time.
    if (!linked_.contains(now.inode)) {
        linked_.emplace(now.inode, existing);
    }
    linked_.emplace(now.inode, relative);
    const auto [first, last] = linked_.equal_range(now.inode);
    for (auto it = first; it != last; ++it) {
        // A listed name may since have been given to another file; its inode then differs and its
        // details stay.
        if (auto named = placed_.find(it->second); named != placed_.end() && named->second.inode == now.inode) {
            named->second = now;
        }
    }
    placed_.insert_or_assign(relative, now);
}

}  // namespace vornale::safe_fs
