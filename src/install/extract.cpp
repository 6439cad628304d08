#include "install/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "install/product.hpp"
#include "install/receipt.hpp"
#include "platform/safe_fs.hpp"
#include "platform/spawn.hpp"

namespace vornale {

namespace {

constexpr std::size_t kReadBlockSize = 256 * 1024;

std::string system_error(int code) { return std::strerror(code); }

// libarchive turns UTF-8 names into the current locale's charset and gives up on those it cannot
// convert, so the C locale loses every non-ASCII name. The job thread switches to a UTF-8
// character type for the reader's lifetime; the process-wide locale is left alone.
class Utf8CharacterType {
public:
    Utf8CharacterType() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
        if (locale_ != static_cast<locale_t>(nullptr)) {
            previous_ = uselocale(locale_);
        }
    }
    Utf8CharacterType(const Utf8CharacterType&) = delete;
    Utf8CharacterType& operator=(const Utf8CharacterType&) = delete;
    ~Utf8CharacterType() {
        if (locale_ != static_cast<locale_t>(nullptr)) {
            uselocale(previous_);
            freelocale(locale_);
        }
    }

private:
    locale_t locale_;
    locale_t previous_ = static_cast<locale_t>(nullptr);
};

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

std::string archive_error(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown archive error";
}

Expected<ArchivePtr> open_zip_reader(int fd) {
    if (lseek(fd, 0, SEEK_SET) < 0) {
        return fail("Failed to read zip archive: " + system_error(errno));
    }
    ArchivePtr reader(archive_read_new());
    if (!reader) {
        return fail("Failed to read zip archive: " + system_error(ENOMEM));
    }
    archive_read_support_format_zip_seekable(reader.get());
    if (archive_read_open_fd(reader.get(), fd, kReadBlockSize) != ARCHIVE_OK) {
        return fail("Failed to read zip archive: " + archive_error(reader.get()));
    }
    return reader;
}

std::uint64_t little_endian(const unsigned char* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | p[i];
    }
    return value;
}

// The entry count the archive's end record announces (its ZIP64 form included). The reader has
// no count of its own, and a first pass over all headers to learn it costs a tenth of the whole
// extraction. None when the end record is not exactly at the end of the file or not plausible;
// the caller then counts with the reader.
std::optional<std::size_t> announced_entry_count(int fd) {
    constexpr std::size_t kEndRecord = 22;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kEndRecord)) {
        return std::nullopt;
    }
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndRecord + 0xFFFF));
    std::vector<unsigned char> buffer(tail);
    if (pread(fd, buffer.data(), tail, static_cast<off_t>(file_size - tail)) != static_cast<ssize_t>(tail)) {
        return std::nullopt;
    }
    for (std::size_t i = tail - kEndRecord + 1; i-- > 0;) {
        const unsigned char* record = buffer.data() + i;
        if (std::memcmp(record, "PK\x05\x06", 4) != 0 ||
            i + kEndRecord + little_endian(record + 20, 2) != tail) {
            continue;
        }
        std::uint64_t count = little_endian(record + 10, 2);
        if (count == 0xFFFF || little_endian(record + 12, 4) == 0xFFFFFFFF ||
            little_endian(record + 16, 4) == 0xFFFFFFFF) {
            unsigned char zip64[56];
            if (i < 20 || std::memcmp(record - 20, "PK\x06\x07", 4) != 0 ||
                pread(fd, zip64, sizeof zip64, static_cast<off_t>(little_endian(record - 20 + 8, 8))) !=
                    static_cast<ssize_t>(sizeof zip64) ||
                std::memcmp(zip64, "PK\x06\x06", 4) != 0) {
                return std::nullopt;
            }
            count = little_endian(zip64 + 32, 8);
        }
        // Every entry takes at least a 46-byte central record.
        if (count > file_size / 46) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(count);
    }
    return std::nullopt;
}

// The fallback count: one pass over the headers alone (the seekable reader jumps from header to
// header), which is exactly what the extraction pass will meet.
Expected<std::size_t> count_entries(int fd) {
    auto reader = open_zip_reader(fd);
    if (!reader) {
        return fail(std::move(reader).error());
    }
    std::size_t count = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int rc = archive_read_next_header(reader->get(), &entry);
        if (rc == ARCHIVE_EOF) {
            break;
        }
        if (rc < ARCHIVE_WARN) {
            if (count == 0) {
                return fail("Failed to read zip archive: " + archive_error(reader->get()));
            }
            break;
        }
        ++count;
    }
    return count;
}

// Where the entries go: every path is reached below the installation directory without following
// links, and everything made there is remembered for the receipt.
class OutputTree {
public:
    explicit OutputTree(const std::filesystem::path& install_dir) : install_dir_(install_dir) {
        if (auto root = safe_fs::open_root(install_dir)) {
            root_ = std::move(*root);
        } else {
            root_error_ = root.error();
        }
    }

    int root() const { return root_.get(); }
    const std::vector<std::string>& installed() const { return installed_; }

    void make_directory(const std::string& relative) {
        if (!root_) {
            return;
        }
        if (auto dir = safe_fs::open_directory_beneath(root_.get(), relative, true, record_created())) {
            cached_parent_ = relative;
            cached_fd_ = std::move(*dir);
        }
    }

    Expected<safe_fs::Fd> create_file(const std::string& relative) {
        if (!root_) {
            return fail(install_dir_.string() + ": " + system_error(root_error_));
        }
        if (relative.empty()) {
            return fail(install_dir_.string() + ": " + system_error(EISDIR));
        }
        const std::size_t slash = relative.rfind('/');
        const std::string parent = slash == std::string::npos ? std::string() : relative.substr(0, slash);
        const std::string leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
        if (!cached_fd_ || cached_parent_ != parent) {
            cached_fd_.reset();
            auto dir = safe_fs::open_directory_beneath(root_.get(), parent, true, record_created());
            if (!dir) {
                return fail(dir.error().describe());
            }
            cached_parent_ = parent;
            cached_fd_ = std::move(*dir);
        }
        constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        safe_fs::Fd fd(openat(cached_fd_.get(), leaf.c_str(), kFlags, 0666));
        if (!fd && errno == ELOOP) {
            // A link in the file's own place is replaced, never written through.
            unlinkat(cached_fd_.get(), leaf.c_str(), 0);
            fd.reset(openat(cached_fd_.get(), leaf.c_str(), kFlags, 0666));
        }
        if (!fd) {
            return fail(relative + ": " + system_error(errno));
        }
        struct stat st {};
        if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return fail(relative + ": not a regular file");
        }
        installed_.push_back(relative);
        return fd;
    }

private:
    std::function<void(const std::string&)> record_created() {
        return [this](const std::string& created) { installed_.push_back(created); };
    }

    std::filesystem::path install_dir_;
    safe_fs::Fd root_;
    int root_error_ = 0;
    std::string cached_parent_;
    safe_fs::Fd cached_fd_;
    std::vector<std::string> installed_;
};

Status write_entry_data(archive* reader, archive_entry* entry, int first_rc, const void* block,
                        std::size_t size, const std::string& relative, int fd) {
    if (archive_entry_filetype(entry) == AE_IFLNK) {
        // A stored link becomes a plain file holding the link's target text.
        const char* target = archive_entry_symlink(entry);
        const std::string_view text = target != nullptr ? target : "";
        if (const int error = safe_fs::write_all(fd, text.data(), text.size()); error != 0) {
            return fail("Failed to write extracted file: " + relative + ": " + system_error(error));
        }
        return {};
    }
    int rc = first_rc;
    for (;;) {
        if (rc == ARCHIVE_EOF) {
            return {};
        }
        // A checksum mismatch arrives as a warning, possibly together with the last block.
        if (rc != ARCHIVE_OK) {
            return fail("Failed to write extracted file: " + archive_error(reader));
        }
        if (size > 0) {
            if (const int error = safe_fs::write_all(fd, block, size); error != 0) {
                return fail("Failed to write extracted file: " + relative + ": " + system_error(error));
            }
        }
        la_int64_t offset = 0;
        rc = archive_read_data_block(reader, &block, &size, &offset);
    }
}

Status extract_entries(archive* reader, std::size_t count, OutputTree& tree,
                       JobReporter& reporter) {
    archive_entry* entry = nullptr;
    for (std::size_t k = 0;; ++k) {
        const int header_rc = archive_read_next_header(reader, &entry);
        if (header_rc == ARCHIVE_EOF) {
            return {};
        }
        const char* stored_name = header_rc >= ARCHIVE_WARN ? archive_entry_pathname(entry) : nullptr;
        if (stored_name == nullptr) {
            // The first header is where the reader takes in the central directory.
            return fail((k == 0 && header_rc < ARCHIVE_WARN ? "Failed to read zip archive: "
                                                            : "Failed to extract file from zip: ") +
                        archive_error(reader));
        }
        // Opening the entry's stream is where an encrypted entry or an unsupported method shows:
        // the reader refuses the entry (FAILED) before handing out any byte.
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int data_rc = archive_read_data_block(reader, &block, &size, &offset);
        if (data_rc == ARCHIVE_FAILED) {
            return fail("Failed to extract file from zip: " + archive_error(reader));
        }
        const std::optional<std::string> relative = safe_entry_path(stored_name);
        if (!relative) {
            continue;
        }
        const std::string_view name(stored_name);
        if (!name.empty() && name.back() == '/') {
            tree.make_directory(*relative);
        } else {
            auto fd = tree.create_file(*relative);
            if (!fd) {
                return fail("Failed to create output file: " + fd.error());
            }
            if (auto written = write_entry_data(reader, entry, data_rc, block, size, *relative, fd->get());
                !written) {
                return written;
            }
            if (close(fd->release()) != 0) {
                return fail("Failed to write extracted file: " + *relative + ": " + system_error(errno));
            }
        }
        const float fraction = static_cast<float>(k + 1) / static_cast<float>(std::max(count, k + 1));
        reporter.report(Extracting{fraction});
    }
}

bool is_receipt_file(const std::string& relative) {
    return relative == RECEIPT_NAME || relative == RECEIPT_TEMPORARY_NAME;
}

}  // namespace

std::optional<std::string> safe_entry_path(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
    const std::size_t n = name.size();
    const auto component_end = [&](std::size_t from) {
        while (from < n && !is_separator(name[from])) {
            ++from;
        }
        return from;
    };
    const auto skip_separator = [&](std::size_t at) { return at < n && is_separator(name[at]) ? at + 1 : at; };

    // Prefixes are recognised at the start only; anywhere else "C:" is an ordinary file name.
    std::size_t i = 0;
    if (n >= 2 && is_separator(name[0]) && is_separator(name[1])) {
        if (n >= 3 && (name[2] == '?' || name[2] == '.') && (n == 3 || is_separator(name[3]))) {
            // Verbatim (\\?\C:, \\?\UNC\server\share, \\?\name) or device (\\.\name) prefix.
            i = skip_separator(3);
            std::size_t end = component_end(i);
            if (name[2] == '?' && name.substr(i, end - i) == "UNC") {
                i = component_end(skip_separator(end));  // server
                end = component_end(skip_separator(i));  // share
            }
            i = end;
        } else {
            // Network share: \\server\share.
            i = component_end(skip_separator(component_end(2)));
        }
    } else if (n >= 2 && name[1] == ':' &&
               ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        i = 2;
    }

    std::vector<std::string_view> kept;
    while (i < n) {
        const std::size_t end = component_end(i);
        const std::string_view part = name.substr(i, end - i);
        i = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (kept.empty()) {
                return std::nullopt;
            }
            kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    std::string path;
    for (const std::string_view part : kept) {
        if (!path.empty()) {
            path += '/';
        }
        path += part;
    }
    return path;
}

Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                   JobReporter& reporter) {
    const Utf8CharacterType utf8_names;
    const safe_fs::Fd file(open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return fail("Failed to open downloaded archive: " + system_error(errno));
    }
    std::optional<std::size_t> count = announced_entry_count(file.get());
    if (!count) {
        auto counted = count_entries(file.get());
        if (!counted) {
            return fail(std::move(counted).error());
        }
        count = *counted;
    }
    // The reader does not recognise an archive that is nothing but its end record.
    if (*count == 0) {
        return {};
    }
    auto reader = open_zip_reader(file.get());
    if (!reader) {
        return fail(std::move(reader).error());
    }
    OutputTree tree(install_dir);
    Status result = extract_entries(reader->get(), *count, tree, reporter);
    // What was unpacked before a failure stays on disk, so it is recorded either way.
    if (tree.root() >= 0) {
        update_receipt(tree.root(), tree.installed());
    }
    return result;
}

Status extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                      JobReporter& reporter) {
    // What tar creates is learnt by comparing the tree before and after: a path that is new, or
    // whose inode or type changed (tar replaces a file it overwrites), is the package's.
    struct Seen {
        ino_t inode;
        unsigned char type;
    };
    std::unordered_map<std::string, Seen> before;
    auto root = safe_fs::open_root(install_dir);
    if (root) {
        safe_fs::walk(root->get(), [&](const safe_fs::WalkEntry& e) {
            before.emplace(e.relative, Seen{e.inode, e.type});
        });
    }

    const auto child = spawn_program("tar", {"-xzf", archive.string(), "-C", install_dir.string()}, {.search_path = true});
    if (!child) {
        return fail("Failed to execute tar command: " + system_error(child.error()));
    }
    const int status = wait_for_child(*child);

    if (root) {
        std::vector<std::string> created;
        safe_fs::walk(root->get(), [&](const safe_fs::WalkEntry& e) {
            const auto it = before.find(e.relative);
            if ((it == before.end() || it->second.inode != e.inode || it->second.type != e.type) &&
                !is_receipt_file(e.relative)) {
                created.push_back(e.relative);
            }
        });
        update_receipt(root->get(), created);
    }
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fail(
            "Extraction via tar command failed. Please verify that tar is installed and the archive "
            "is valid.");
    }
    mark_executables(install_dir);
    reporter.report(Extracting{1.0F});
    return {};
}

void mark_executables(const std::filesystem::path& install_dir) {
    const auto root = safe_fs::open_root(install_dir);
    if (!root) {
        return;
    }
    safe_fs::walk(root->get(), [](const safe_fs::WalkEntry& e) {
        if (e.type == DT_REG &&
            std::find(EXECUTABLE_NAMES.begin(), EXECUTABLE_NAMES.end(), e.name) != EXECUTABLE_NAMES.end()) {
            // Pin the file first: a chmod by name would follow a link swapped in after the
            // walk looked at the entry.
            const int fd = openat(e.dir_fd, e.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                return;
            }
            struct stat st {};
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                const std::string pinned = "/proc/self/fd/" + std::to_string(fd);
                chmod(pinned.c_str(), 0755);
            }
            close(fd);
        }
    });
}

}  // namespace vornale
