#include "platform/confined_writer.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/operation_hook.hpp"

namespace vornale::safe_fs {

namespace {

constexpr int kPathFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A name taken by someone else is tried again this often with a new name before giving up.
constexpr int kNameAttempts = 16;

Unexpected<WriteError> error(WriteError::Step step, std::string text) {
    return Unexpected<WriteError>{WriteError{step, std::move(text)}};
}

Unexpected<WriteError> system_error(WriteError::Step step, std::string_view path, int code) {
    return error(step, std::string(path) + ": " + std::strerror(code));
}

bool is_link(int folder, const char* name) {
    struct stat st {};
    return fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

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
      made_in_place_(std::exchange(other.made_in_place_, false)) {}

PendingFile::~PendingFile() {
    discard();
}

void PendingFile::discard() noexcept {
    file_.reset();
    if (!temporary_.empty() && folder_) {
        unlinkat(folder_->get(), temporary_.c_str(), 0);
    }
    temporary_.clear();
    if (made_in_place_ && folder_) {
        // Nothing was there before: a file that did not come out whole goes, and off the record.
        unlinkat(folder_->get(), leaf_.c_str(), 0);
        writer_->journal_.not_created(relative_);
    }
    made_in_place_ = false;
}

Expected<void, WriteError> PendingFile::write(const void* data, std::size_t size) {
    if (const int code = write_all(file_.get(), data, size); code != 0) {
        return system_error(WriteError::Step::Write, relative_, code);
    }
    return {};
}

Expected<void, WriteError> PendingFile::write_at(std::uint64_t offset, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = pwrite(file_.get(), bytes, size, static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return system_error(WriteError::Step::Write, relative_, errno);
        }
        bytes += written;
        offset += static_cast<std::uint64_t>(written);
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

Expected<void, WriteError> PendingFile::resize(std::uint64_t size) {
    if (ftruncate(file_.get(), static_cast<off_t>(size)) != 0) {
        return system_error(WriteError::Step::Write, relative_, errno);
    }
    return {};
}

PlacedFile placed_file_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_dev, st.st_ino};
}

Expected<FileId, WriteError> PendingFile::commit(std::optional<mode_t> exact_mode) {
    operation_hook::count_operation();
    if (exact_mode && fchmod(file_.get(), *exact_mode) != 0) {
        const int code = errno;
        discard();
        return system_error(WriteError::Step::Write, relative_, code);
    }
    struct stat st {};
    if (fstat(file_.get(), &st) != 0 || close(file_.release()) != 0) {
        const int code = errno;
        discard();
        return system_error(WriteError::Step::Write, relative_, code);
    }
    if (made_in_place_) {
        made_in_place_ = false;
    } else {
        const ConfinedWriter::Place place{folder_, {}, leaf_, true};
        auto placed = writer_->put_in_place(place, relative_, temporary_);
        if (!placed) {
            discard();
            return Unexpected<WriteError>{std::move(placed).error()};
        }
        temporary_.clear();
    }
    writer_->placed_.insert_or_assign(relative_, placed_file_of(st));
    return FileId{st.st_dev, st.st_ino};
}

// ---- ConfinedWriter -----------------------------------------------------------------------------

ConfinedWriter::ConfinedWriter(int root, CreationJournal& journal, std::string temporary_prefix)
    : root_(root), journal_(journal), temporary_prefix_(std::move(temporary_prefix)), random_state_(random_seed()) {}

std::string ConfinedWriter::join(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
}

std::string ConfinedWriter::next_temporary_name() {
    // xorshift64: names only need to be unlikely to meet, and a taken one is simply skipped.
    random_state_ ^= random_state_ << 13U;
    random_state_ ^= random_state_ >> 7U;
    random_state_ ^= random_state_ << 17U;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string name = temporary_prefix_;
    std::uint64_t bits = random_state_;
    for (int i = 0; i < 12; ++i, bits >>= 4U) {
        name += kDigits[bits & 0xFU];
    }
    return name;
}

Expected<std::shared_ptr<Fd>, WriteError> ConfinedWriter::open_folder(std::string_view relative) {
    if (auto known = folders_.find(std::string(relative)); known != folders_.end()) {
        return known->second;
    }
    // Descriptors are bounded: past this many folders the cache starts again.
    constexpr std::size_t kMostFolders = 256;
    if (folders_.size() >= kMostFolders) {
        folders_.clear();
    }
    std::shared_ptr<Fd> current;
    if (auto root = folders_.find(std::string()); root != folders_.end()) {
        current = root->second;
    } else {
        Fd fd(openat(root_, ".", kPathFlags));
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
        int fd = openat(current->get(), name.c_str(), kPathFlags);
        if (fd < 0 && errno == ENOENT) {
            if (Status announced = journal_.will_create(prefix); !announced) {
                return error(WriteError::Step::Journal, std::move(announced).error());
            }
            operation_hook::count_operation();
            if (mkdirat(current->get(), name.c_str(), 0777) != 0) {
                const int code = errno;
                journal_.not_created(prefix);
                if (code != EEXIST) {
                    return system_error(WriteError::Step::Create, prefix, code);
                }
            }
            fd = openat(current->get(), name.c_str(), kPathFlags);
        }
        if (fd < 0) {
            const int code = errno;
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

Expected<ConfinedWriter::Place, WriteError> ConfinedWriter::place_of(std::string_view relative, bool look) {
    const std::size_t slash = relative.rfind('/');
    Place place;
    place.parent = slash == std::string_view::npos ? std::string() : std::string(relative.substr(0, slash));
    place.leaf = std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    auto folder = open_folder(place.parent);
    if (!folder) {
        return Unexpected<WriteError>{std::move(folder).error()};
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

Expected<void, WriteError> ConfinedWriter::put_in_place(const Place& place, std::string_view relative,
                                                        const std::string& temporary) {
    if (Status announced = journal_.will_create(relative); !announced) {
        return error(WriteError::Step::Journal, std::move(announced).error());
    }
    operation_hook::count_operation();
    if (renameat(place.folder->get(), temporary.c_str(), place.folder->get(), place.leaf.c_str()) != 0) {
        const int code = errno;
        journal_.not_created(relative);
        return system_error(WriteError::Step::Create, relative, code);
    }
    return {};
}

Expected<void, WriteError> ConfinedWriter::make_directory(std::string_view relative) {
    auto folder = open_folder(relative);
    if (!folder) {
        return Unexpected<WriteError>{std::move(folder).error()};
    }
    return {};
}

Expected<PendingFile, WriteError> ConfinedWriter::create_file(std::string_view relative, mode_t mode) {
    // Without a record to keep, the name itself is tried first: most places are free (every one,
    // in a new folder), and only a taken one then costs a look at what holds it.
    const bool look_first = journal_.keeps_record();
    auto place = place_of(relative, look_first);
    if (!place) {
        return Unexpected<WriteError>{std::move(place).error()};
    }
    if (!place->taken) {
        // Nothing to replace: the file is made under its own name, which costs no rename.
        if (Status announced = journal_.will_create(relative); !announced) {
            return error(WriteError::Step::Journal, std::move(announced).error());
        }
        operation_hook::count_operation();
        Fd file(openat(place->folder->get(), place->leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       mode & 0777));
        if (file) {
            PendingFile pending(*this, place->folder, std::move(file), std::string(relative), place->leaf, {});
            pending.made_in_place_ = true;
            return pending;
        }
        if (errno != EEXIST) {
            const int code = errno;
            journal_.not_created(relative);
            return system_error(WriteError::Step::Create, relative, code);
        }
        journal_.not_created(relative);
        // Someone put something there meanwhile, or nobody looked: it is replaced like any other
        // file, but a folder in the way stays.
        struct stat st {};
        if (fstatat(place->folder->get(), place->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            return system_error(WriteError::Step::Create, relative, EISDIR);
        }
    }
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string temporary = next_temporary_name();
        const std::string temporary_path = join(place->parent, temporary);
        if (Status announced = journal_.will_create(temporary_path); !announced) {
            return error(WriteError::Step::Journal, std::move(announced).error());
        }
        operation_hook::count_operation();
        Fd file(openat(place->folder->get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       mode & 0777));
        if (file) {
            return PendingFile(*this, place->folder, std::move(file), std::string(relative), place->leaf,
                               std::move(temporary));
        }
        const int code = errno;
        journal_.not_created(temporary_path);
        if (code != EEXIST) {
            return system_error(WriteError::Step::Create, relative, code);
        }
    }
    return system_error(WriteError::Step::Create, relative, EEXIST);
}

// A link (symbolic or hard) is made under its own name when that is free, else under a temporary
// name renamed over the taken one; either name is on record before it exists.
Expected<void, WriteError> ConfinedWriter::link_into_place(const Place& place, std::string_view relative,
                                                           const std::function<int(int, const char*)>& make) {
    if (!place.taken) {
        if (Status announced = journal_.will_create(relative); !announced) {
            return error(WriteError::Step::Journal, std::move(announced).error());
        }
        operation_hook::count_operation();
        if (make(place.folder->get(), place.leaf.c_str()) == 0) {
            return {};
        }
        if (errno != EEXIST) {
            const int code = errno;
            journal_.not_created(relative);
            return system_error(WriteError::Step::Create, relative, code);
        }
    }
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string temporary = next_temporary_name();
        const std::string temporary_path = join(place.parent, temporary);
        if (Status announced = journal_.will_create(temporary_path); !announced) {
            return error(WriteError::Step::Journal, std::move(announced).error());
        }
        operation_hook::count_operation();
        if (make(place.folder->get(), temporary.c_str()) == 0) {
            auto placed = put_in_place(place, relative, temporary);
            if (!placed) {
                unlinkat(place.folder->get(), temporary.c_str(), 0);
            }
            return placed;
        }
        const int code = errno;
        journal_.not_created(temporary_path);
        if (code != EEXIST) {
            return system_error(WriteError::Step::Create, relative, code);
        }
    }
    return system_error(WriteError::Step::Create, relative, EEXIST);
}

Expected<void, WriteError> ConfinedWriter::make_symlink(std::string_view relative, const std::string& target) {
    auto place = place_of(relative);
    if (!place) {
        return Unexpected<WriteError>{std::move(place).error()};
    }
    return link_into_place(*place, relative,
                           [&target](int folder, const char* name) { return symlinkat(target.c_str(), folder, name); });
}

Expected<bool, WriteError> ConfinedWriter::make_hard_link(std::string_view relative, std::string_view existing,
                                                          FileId id) {
    const std::size_t slash = existing.rfind('/');
    const std::string existing_leaf(slash == std::string_view::npos ? existing : existing.substr(slash + 1));
    auto existing_folder = open_directory_beneath(
        root_, slash == std::string_view::npos ? std::string_view{} : existing.substr(0, slash), false);
    if (!existing_folder) {
        return false;
    }
    struct stat st {};
    if (fstatat(existing_folder->get(), existing_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        FileId{st.st_dev, st.st_ino} != id) {
        return false;
    }
    auto place = place_of(relative);
    if (!place) {
        return Unexpected<WriteError>{std::move(place).error()};
    }
    // linkat without AT_SYMLINK_FOLLOW links the entry itself, checked above to be ours.
    auto linked = link_into_place(*place, relative, [&](int folder, const char* name) {
        return linkat(existing_folder->get(), existing_leaf.c_str(), folder, name, 0);
    });
    if (!linked) {
        return Unexpected<WriteError>{std::move(linked).error()};
    }
    return true;
}

}  // namespace vornale::safe_fs
