#include "platform/kept_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/path_text.hpp"
#include "base/sha256.hpp"

namespace vornale {

namespace {

constexpr std::string_view DATA_SUFFIX = ".data";
constexpr std::string_view NOTE_SUFFIX = ".note";
constexpr std::string_view NEW_NOTE_SUFFIX = ".note.new";
constexpr std::string_view LOCK_SUFFIX = ".lock";
// Hexadecimal digits of the owner's hash that name an entry.
constexpr std::size_t KEY_LENGTH = 32;

std::string key_for(std::string_view owner) {
    Sha256 hash;
    hash.update(owner.data(), owner.size());
    return sha256_hex(hash.finish()).substr(0, KEY_LENGTH);
}

bool is_key(std::string_view text) {
    return text.size() == KEY_LENGTH && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string named(const std::string& key, std::string_view suffix) {
    return key + std::string(suffix);
}

// A folder of ours inside `parent_fd`, made when missing: this user's, a real folder, and no one
// else's to enter.
Expected<safe_fs::Fd, safe_fs::PathError> own_folder(int parent_fd, const std::string& name) {
    if (mkdirat(parent_fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
        return Unexpected<safe_fs::PathError>{{errno, name}};
    }
    safe_fs::Fd folder(openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        return Unexpected<safe_fs::PathError>{{errno, name}};
    }
    struct stat st {};
    if (fstat(folder.get(), &st) != 0) {
        return Unexpected<safe_fs::PathError>{{errno, name}};
    }
    if (st.st_uid != geteuid()) {
        return Unexpected<safe_fs::PathError>{{EPERM, name}};
    }
    if ((st.st_mode & 077) != 0 && fchmod(folder.get(), 0700) != 0) {
        return Unexpected<safe_fs::PathError>{{errno, name}};
    }
    return folder;
}

// The keys of the store's entries other than `except`.
std::vector<std::string> other_keys(int store_fd, const std::string& except) {
    std::vector<std::string> keys;
    const int copy = openat(store_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = copy < 0 ? nullptr : fdopendir(copy);
    if (listing == nullptr) {
        if (copy >= 0) {
            close(copy);
        }
        return keys;
    }
    while (const dirent* entry = readdir(listing)) {
        const std::string_view name(entry->d_name);
        const std::string_view key = name.substr(0, name.find('.'));
        if (is_key(key) && key != except && std::find(keys.begin(), keys.end(), key) == keys.end()) {
            keys.emplace_back(key);
        }
    }
    closedir(listing);
    return keys;
}

void remove_entry_files(int store_fd, const std::string& key) {
    for (const std::string_view suffix : {DATA_SUFFIX, NOTE_SUFFIX, NEW_NOTE_SUFFIX}) {
        unlinkat(store_fd, named(key, suffix).c_str(), 0);
    }
}

// Keeps the most recently used of the entries nobody holds, so that with `key`'s own the store
// holds at most MAX_KEPT_FILES; entries without data or without a note go whatever their age.
void prune(int store_fd, const std::string& key) {
    struct Unused {
        std::string key;
        FolderLock lock;
        timespec used{};
    };
    std::vector<Unused> unused;
    for (std::string& other : other_keys(store_fd, key)) {
        auto lock = FolderLock::acquire(store_fd, named(other, LOCK_SUFFIX));
        if (!lock) {
            continue;  // in use by a job on another folder
        }
        struct stat st {};
        struct stat note {};
        if (fstatat(store_fd, named(other, DATA_SUFFIX).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_size == 0 ||
            fstatat(store_fd, named(other, NOTE_SUFFIX).c_str(), &note, AT_SYMLINK_NOFOLLOW) != 0) {
            remove_entry_files(store_fd, other);
            lock->release_and_remove();
            continue;
        }
        unused.push_back({std::move(other), std::move(*lock), st.st_mtim});
    }
    std::sort(unused.begin(), unused.end(), [](const Unused& a, const Unused& b) {
        return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec > b.used.tv_sec : a.used.tv_nsec > b.used.tv_nsec;
    });
    for (std::size_t i = MAX_KEPT_FILES - 1; i < unused.size(); ++i) {
        remove_entry_files(store_fd, unused[i].key);
        unused[i].lock.release_and_remove();
    }
}

// The note as it lies, or empty when it is missing, not a plain file of ours or too long.
std::string read_note(int store_fd, const std::string& name) {
    const safe_fs::Fd fd(openat(store_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        static_cast<std::uint64_t>(st.st_size) > MAX_KEPT_NOTE_BYTES) {
        return {};
    }
    std::string text;
    if (safe_fs::read_all(fd.get(), text) != 0 || text.size() > MAX_KEPT_NOTE_BYTES) {
        return {};
    }
    return text;
}

// The data file: a plain file of this user's with no other name, made anew when it is anything
// else.
Expected<safe_fs::Fd, int> open_data(int store_fd, const std::string& name) {
    safe_fs::Fd fd(openat(store_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st {};
    if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1) {
        return fd;
    }
    fd.reset();
    safe_fs::remove_tree(store_fd, name);
    fd.reset(openat(store_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return Unexpected<int>{errno};
    }
    return fd;
}

}  // namespace

Expected<KeptFile, safe_fs::PathError> KeptFile::open(const std::filesystem::path& parent, std::string_view store,
                                                      std::string_view owner) {
    // The user's cache folder itself is theirs to place, a link included; XDG asks for 0700 where
    // it is made.
    const bool made_parent = mkdir(parent.c_str(), 0700) == 0;
    if (!made_parent && errno != EEXIST) {
        return Unexpected<safe_fs::PathError>{{errno, parent.string()}};
    }
    safe_fs::Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd) {
        return Unexpected<safe_fs::PathError>{{errno, parent.string()}};
    }
    safe_fs::Fd folder(fcntl(parent_fd.get(), F_DUPFD_CLOEXEC, 0));
    for (const std::string_view component : safe_fs::split_components(store)) {
        auto inner = own_folder(folder.get(), std::string(component));
        if (!inner) {
            return propagate(std::move(inner));
        }
        folder = std::move(*inner);
    }
    const std::string key = key_for(owner);
    auto lock = FolderLock::acquire(folder.get(), named(key, LOCK_SUFFIX));
    if (!lock) {
        const int code = lock.error().kind == FolderLock::Error::Held ? EWOULDBLOCK : lock.error().code;
        return Unexpected<safe_fs::PathError>{{code, named(key, LOCK_SUFFIX)}};
    }
    prune(folder.get(), key);
    auto data = open_data(folder.get(), named(key, DATA_SUFFIX));
    if (!data) {
        return Unexpected<safe_fs::PathError>{{data.error(), named(key, DATA_SUFFIX)}};
    }
    KeptFile kept(std::move(folder), key, std::move(*lock));
    kept.parent_ = std::move(parent_fd);
    kept.store_path_ = store;
    kept.made_parent_ = made_parent;
    kept.parent_path_ = parent;
    kept.owner_ = owner;
    kept.data_ = std::move(*data);
    kept.path_ = parent / std::filesystem::path(store) / named(key, DATA_SUFFIX);
    const std::string note = read_note(kept.store_.get(), named(key, NOTE_SUFFIX));
    const std::string prefix = kept.owner_ + '\0';
    if (note.starts_with(prefix)) {
        kept.note_ = note.substr(prefix.size());
    } else if (kept.size() > 0 || !note.empty()) {
        // Another owner's, or bytes nobody can say anything about: of no use to this one.
        if (const int error = kept.clear(); error != 0) {
            return Unexpected<safe_fs::PathError>{{error, named(key, DATA_SUFFIX)}};
        }
    }
    // A use counts as recent for the pruning of the others.
    futimens(kept.data_.get(), nullptr);
    return kept;
}

KeptFile::KeptFile(KeptFile&& other) noexcept
    : parent_(std::move(other.parent_)),
      store_path_(std::move(other.store_path_)),
      made_parent_(other.made_parent_),
      parent_path_(std::move(other.parent_path_)),
      store_(std::move(other.store_)),
      key_(std::move(other.key_)),
      lock_(std::exchange(other.lock_, std::nullopt)),
      owner_(std::move(other.owner_)),
      data_(std::move(other.data_)),
      path_(std::move(other.path_)),
      note_(std::move(other.note_)) {}

KeptFile::~KeptFile() {
    // Data without a note is nothing a later user can vouch for.
    if (lock_ && (size() == 0 || note_.empty())) {
        remove();
    }
}

std::uint64_t KeptFile::size() const {
    struct stat st {};
    return data_ && fstat(data_.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

int KeptFile::set_note(std::string_view note) {
    if (note.size() + owner_.size() + 1 > MAX_KEPT_NOTE_BYTES) {
        return EFBIG;
    }
    std::string text = owner_ + '\0';
    text += note;
    if (const int error =
            safe_fs::replace_file(store_.get(), named(key_, NOTE_SUFFIX), text, named(key_, NEW_NOTE_SUFFIX), 0600);
        error != 0) {
        return error;
    }
    note_ = note;
    return 0;
}

int KeptFile::clear() {
    note_.clear();
    // The note goes first: data without one is never taken for anything.
    if (unlinkat(store_.get(), named(key_, NOTE_SUFFIX).c_str(), 0) != 0 && errno != ENOENT) {
        return errno;
    }
    return ftruncate(data_.get(), 0) == 0 ? 0 : errno;
}

void KeptFile::remove() {
    if (!lock_) {
        return;
    }
    remove_entry_files(store_.get(), key_);
    data_.reset();
    note_.clear();
    lock_->release_and_remove();
    lock_.reset();
    // Only empty folders go, deepest first: another owner's entry keeps them all.
    std::string folder = store_path_;
    while (!folder.empty() && unlinkat(parent_.get(), folder.c_str(), AT_REMOVEDIR) == 0) {
        folder.resize(folder_of(folder).size());
    }
    if (folder.empty() && made_parent_) {
        rmdir(parent_path_.c_str());
    }
}

}  // namespace vornale
