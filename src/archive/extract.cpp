#include "archive/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "archive/arriving_zip.hpp"
#include "archive/gzip_members.hpp"
#include "archive/read_ahead.hpp"
#include "archive/write_pipeline.hpp"
#include "archive/zip_directory.hpp"
#include "platform/safe_fs.hpp"
#include "product/product.hpp"
#include "vornale_build_config.hpp"

namespace vornale {

namespace {

constexpr std::size_t READ_BLOCK_SIZE = std::size_t{1024} * 1024;
constexpr std::size_t UNPACKED_BLOCK_SIZE = std::size_t{256} * 1024;
constexpr std::string_view INNER_GZIP_TEXT = "its gzip data holds another gzip file, not a tar archive";

std::string system_error(int code) {
    return std::strerror(code);
}

// libarchive gives up on names it cannot convert to the locale's charset, so the C locale loses
// every non-ASCII name; the process-wide locale is left alone.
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
    if (archive_read_open_fd(reader.get(), fd, READ_BLOCK_SIZE) != ARCHIVE_OK) {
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
    constexpr std::size_t END_RECORD = 22;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(END_RECORD)) {
        return std::nullopt;
    }
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, END_RECORD + 0xFFFF));
    std::vector<unsigned char> buffer(tail);
    if (pread(fd, buffer.data(), tail, static_cast<off_t>(file_size - tail)) != static_cast<ssize_t>(tail)) {
        return std::nullopt;
    }
    for (std::size_t i = tail - END_RECORD + 1; i-- > 0;) {
        const unsigned char* record = buffer.data() + i;
        if (std::memcmp(record, "PK\x05\x06", 4) != 0 || i + END_RECORD + little_endian(record + 20, 2) != tail) {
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

// ---- the tar.gz source: a file read front to back, also while the download still writes it ----

struct StreamSource {
    const PackageStream* arriving = nullptr;
    std::stop_token stop;
    safe_fs::Fd file;
    std::uint64_t offset = 0;
    std::uint64_t total = 0;  // known once the file is complete
    std::vector<char> buffer = std::vector<char>(READ_BLOCK_SIZE);
    // A file starting as gzip does is unpacked here rather than by the reader, whose gzip filter
    // never checks a member's trailer; anything else goes to the reader as it is.
    std::optional<GzipMembers> gzip;
    bool sniffed = false;
    std::vector<char> unpacked;
    // The first bytes of the unpacked data, until there are two: another gzip file there is refused.
    unsigned char unpacked_start[2]{};
    std::size_t unpacked_seen = 0;
    // Where the gzip data is inflated on a thread of its own, everything above but `stop` is the
    // thread's; the reader knows the position of the last block it took.
    ReadAhead::Position seen;
    std::unique_ptr<ReadAhead> ahead;  // last: its thread ends before what it uses goes

    // Compressed bytes the reader has taken in.
    std::uint64_t consumed(archive* reader) const {
        if (ahead) {
            return seen.consumed;
        }
        return gzip ? gzip->consumed() : static_cast<std::uint64_t>(archive_filter_bytes(reader, -1));
    }
    // The size of the compressed file, once it is complete; 0 before.
    std::uint64_t known_total() const { return ahead ? seen.total : total; }
};

// The next block of the file as it lies on disk: its size, 0 at the end.
Expected<std::size_t> read_file_block(StreamSource& source, const std::stop_token& stop) {
    std::uint64_t available = source.total;
    if (source.arriving != nullptr) {
        const PackageStream::View view = source.arriving->wait_beyond(source.offset, stop, source.buffer.size());
        if (stop.stop_requested()) {
            return fail(std::string(CANCELLED_TEXT));
        }
        if (view.state == PackageStream::State::Broken) {
            return fail("the download ended before the package was complete");
        }
        if (!source.file) {
            source.file.reset(open(view.file.c_str(), O_RDONLY | O_CLOEXEC));
            if (!source.file) {
                return fail(system_error(errno));
            }
        }
        available = view.size;
        if (view.state == PackageStream::State::Complete) {
            source.total = view.size;
        }
    }
    if (source.offset >= available) {
        return std::size_t{0};
    }
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(source.buffer.size(), available - source.offset));
    for (;;) {
        const ssize_t got = pread(source.file.get(), source.buffer.data(), want, static_cast<off_t>(source.offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return fail(system_error(errno));
        }
        source.offset += static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
    }
}

// A package inside a package: the reader would take the inner gzip file through its own gzip filter,
// which checks no CRC-32, and a package never needs one.
Status refuse_inner_gzip(StreamSource& source, const char* data, std::size_t size) {
    const std::size_t taken = std::min(size, sizeof source.unpacked_start - source.unpacked_seen);
    std::memcpy(source.unpacked_start + source.unpacked_seen, data, taken);
    source.unpacked_seen += taken;
    if (source.unpacked_seen == sizeof source.unpacked_start && source.unpacked_start[0] == 0x1f &&
        source.unpacked_start[1] == 0x8b) {
        return fail(std::string(INNER_GZIP_TEXT));
    }
    return {};
}

// The next block of inflated gzip data into `into`: its size, 0 at the end of the file.
Expected<std::size_t> inflate_block(StreamSource& source, std::vector<char>& into, const std::stop_token& stop) {
    for (;;) {
        if (!source.gzip->wants_input()) {
            auto made = source.gzip->inflate_into(into.data(), into.size());
            if (made && *made > 0 && source.unpacked_seen < sizeof source.unpacked_start) {
                if (Status refused = refuse_inner_gzip(source, into.data(), *made); !refused) {
                    return fail(std::move(refused).error());
                }
            }
            if (!made || *made > 0) {
                return made;
            }
        }
        auto got = read_file_block(source, stop);
        if (!got) {
            return got;
        }
        if (*got == 0) {
            if (Status ended = source.gzip->finish(); !ended) {
                return fail(std::move(ended).error());
            }
            return std::size_t{0};
        }
        source.gzip->give(source.buffer.data(), *got);
    }
}

// Inflating and writing the files measured faster on two threads once this is done on a thread
// of its own; where no thread can be started it is done in turn with the rest.
void inflate_ahead(StreamSource& source) {
    try {
        source.ahead = std::make_unique<ReadAhead>(
            [&source](std::vector<char>& into, ReadAhead::Position& at, const std::stop_token& stop) {
                auto made = inflate_block(source, into, stop);
                at = {source.gzip->consumed(), source.total};
                return made;
            },
            UNPACKED_BLOCK_SIZE, source.stop);
    } catch (const std::system_error&) {
        source.unpacked.resize(UNPACKED_BLOCK_SIZE);
    }
}

// The next block of the tar stream: its size, 0 at the end of the file.
Expected<std::size_t> next_tar_block(StreamSource& source, const void** block) {
    if (source.ahead) {
        return source.ahead->next(block, source.seen);
    }
    if (source.gzip) {
        auto made = inflate_block(source, source.unpacked, source.stop);
        *block = source.unpacked.data();
        return made;
    }
    auto got = read_file_block(source, source.stop);
    if (!got || source.sniffed) {
        *block = source.buffer.data();
        return got;
    }
    source.sniffed = true;
    if (*got == 0 || static_cast<unsigned char>(source.buffer[0]) != 0x1f) {
        *block = source.buffer.data();
        return got;
    }
    source.gzip.emplace();
    source.gzip->give(source.buffer.data(), *got);
    inflate_ahead(source);
    return next_tar_block(source, block);
}

la_ssize_t read_stream(archive* reader, void* context, const void** block) {
    auto got = next_tar_block(*static_cast<StreamSource*>(context), block);
    if (!got) {
        archive_set_error(reader, EIO, "%s", got.error().c_str());
        return -1;
    }
    return static_cast<la_ssize_t>(*got);
}

// What follows the end of the tar inside the gzip data is read to its end, so that the last
// member's trailer is checked too.
Status finish_stream(StreamSource& source) {
    if (!source.gzip) {
        // The last report waits for the package to be complete.
        if (source.arriving != nullptr) {
            source.arriving->wait_beyond(0, source.stop, UINT64_MAX);
        }
        return {};
    }
    const void* block = nullptr;
    for (;;) {
        auto got = next_tar_block(source, &block);
        if (!got) {
            return fail(source.stop.stop_requested() ? std::string(CANCELLED_TEXT)
                                                     : std::string(DAMAGED_TAR_GZ_TEXT) + got.error());
        }
        if (*got == 0) {
            return {};
        }
    }
}

// ---- Deflate64 entries, which the reader refuses, found through the central directory ----------

// The central directory in the order the seekable reader walks the entries: by the offset of their
// local headers.
class LocalHeaderOrder {
public:
    explicit LocalHeaderOrder(std::vector<ZipDirectoryEntry> entries) : entries_(std::move(entries)) {}

    // The directory record of the `index`th entry the reader returned, when it is a Deflate64
    // entry by the name the reader gave. None when the directory does not say so.
    const ZipDirectoryEntry* deflate64_entry(std::size_t index, std::string_view stored_name) const {
        if (index >= entries_.size()) {
            return nullptr;
        }
        const ZipDirectoryEntry& entry = entries_[index];
        if (entry.method != ZIP_METHOD_DEFLATE64 || (entry.flags & 0x0001U) != 0 ||
            with_slashes(entry.name) != with_slashes(stored_name)) {
            return nullptr;
        }
        return &entry;
    }

private:
    // The reader turns backslashes into slashes.
    static std::string with_slashes(std::string_view name) {
        std::string out(name);
        std::replace(out.begin(), out.end(), '\\', '/');
        return out;
    }

    std::vector<ZipDirectoryEntry> entries_;
};

// ---- the one read loop ----------------------------------------------------------------------------

bool is_installers_own_name(const std::string& relative) {
    const std::string_view first = std::string_view(relative).substr(0, relative.find('/'));
    return is_installer_name(first);
}

bool is_product_place(const std::string& relative) {
    const std::size_t slash = relative.rfind('/');
    const std::string_view leaf = std::string_view(relative).substr(slash == std::string::npos ? 0 : slash + 1);
    return leaf == PRODUCT_EXECUTABLE_NAME && (slash == std::string::npos || relative.find('/') == slash);
}

bool is_executable_name(const std::string& relative) {
    const std::size_t slash = relative.rfind('/');
    const std::string_view leaf = std::string_view(relative).substr(slash == std::string::npos ? 0 : slash + 1);
    return std::find(EXECUTABLE_NAMES.begin(), EXECUTABLE_NAMES.end(), leaf) != EXECUTABLE_NAMES.end();
}

// Files are written on the reading thread: both kinds of package are unpacked while they arrive,
// so the download already keeps the other core busy, and a writing thread of its own measured
// slower on two cores (the copies into its queue and a third busy thread). A development build
// can be told to use one, for measuring again.
bool threaded_writing() {
    if constexpr (build_config::dev_build) {
        return std::getenv("VORNALE_UNPACK_WRITER_THREAD") != nullptr;
    }
    return false;
}

class Unpacker {
public:
    Unpacker(archive* reader, const ArchiveInput& input, safe_fs::ConfinedWriter& writer, JobReporter& reporter,
             std::stop_token stop, std::size_t zip_entries, int zip_fd, StreamSource* stream,
             std::vector<ZipDirectoryEntry> zip_directory = {})
        : reader_(reader),
          input_(input),
          reporter_(reporter),
          stop_(std::move(stop)),
          zip_entries_(zip_entries),
          zip_fd_(zip_fd),
          stream_(stream),
          deflate64_(std::move(zip_directory)),
          pipeline_(
              writer, [this](const std::string& relative) { note_product(relative); }, threaded_writing()) {}

    // The first `count` entries are passed over.
    void skip_entries(std::size_t count) { skip_entries_ = count; }

    Expected<Unpacked> run() {
        Status read = read_all();
        // What was handed over before a failure is done, as if written at once; a failed write
        // comes first: it happened at an earlier entry than anything the reading side met since.
        if (Status written = pipeline_.finish(); !written) {
            return fail(std::move(written).error());
        }
        if (!read) {
            return fail(std::move(read).error());
        }
        return result_;
    }

private:
    Status read_all() {
        const bool zip = input_.kind == ArchiveKind::Zip;
        archive_entry* entry = nullptr;
        for (std::size_t index = 0;; ++index) {
            if (stop_.stop_requested()) {
                return fail(std::string(CANCELLED_TEXT));
            }
            const int header_rc = archive_read_next_header(reader_, &entry);
            if (header_rc == ARCHIVE_EOF) {
                // The archive can end before the file does (the gzip trailer, a tar record's
                // padding, further gzip members).
                if (!zip) {
                    if (Status rest = finish_stream(*stream_); !rest) {
                        return fail(std::move(rest).error());
                    }
                    if (Status written = pipeline_.finish(); !written) {
                        return written;
                    }
                    if (wrote_any_) {
                        report(1.0F);
                    }
                }
                return {};
            }
            const char* stored_name = header_rc >= ARCHIVE_WARN ? archive_entry_pathname(entry) : nullptr;
            if (stored_name == nullptr) {
                if (stop_.stop_requested()) {
                    return fail(std::string(CANCELLED_TEXT));
                }
                if (zip) {
                    // The first header is where the reader takes in the central directory.
                    return fail((index == 0 && header_rc < ARCHIVE_WARN ? "Failed to read zip archive: "
                                                                        : "Failed to extract file from zip: ") +
                                archive_error(reader_));
                }
                return fail(std::string(DAMAGED_TAR_GZ_TEXT) + archive_error(reader_));
            }
            if (index < skip_entries_) {
                continue;  // written while the package arrived
            }
            if (!zip && pending_report_) {
                pending_report_ = false;
                report(consumed_fraction());
            }
            Status done = zip ? zip_entry(index, entry, stored_name) : tar_entry(entry, stored_name);
            if (!done) {
                return done;
            }
        }
    }

    Status zip_entry(std::size_t index, archive_entry* entry, const char* stored_name) {
        // Opening the entry's stream is where an encrypted entry or an unsupported method shows:
        // the reader refuses it before handing out any byte.
        Block first;
        first.rc = archive_read_data_block(reader_, &first.data, &first.size, &first.offset);
        const ZipDirectoryEntry* deflate64 = nullptr;
        if (first.rc == ARCHIVE_FAILED) {
            deflate64 = deflate64_.deflate64_entry(index, stored_name);
            if (deflate64 == nullptr) {
                return fail("Failed to extract file from zip: " + archive_error(reader_));
            }
        }
        const std::optional<std::string> relative = writable_path(stored_name);
        if (!relative) {
            return {};
        }
        const std::string_view name(stored_name);
        if (name.back() == '/') {
            if (Status made = make_directory(*relative); !made) {
                return made;
            }
        } else {
            if (Status created = pipeline_.create_file(*relative, 0666); !created) {
                return created;
            }
            Status written = deflate64 != nullptr ? copy_deflate64(*deflate64)
                             : archive_entry_filetype(entry) == AE_IFLNK
                                 ? copy_link_text(entry)
                                 : copy_data(first, "Failed to write extracted file: ");
            if (!written) {
                return written;
            }
            if (Status committed = pipeline_.commit(); !committed) {
                return committed;
            }
            mark_written();
        }
        report(static_cast<float>(index + 1) / static_cast<float>(std::max(zip_entries_, index + 1)));
        return {};
    }

    Status tar_entry(archive_entry* entry, const char* stored_name) {
        const std::optional<std::string> relative = writable_path(stored_name);
        if (!relative) {
            return {};
        }
        if (const char* target = archive_entry_hardlink(entry); target != nullptr) {
            return hard_link(*relative, target);
        }
        switch (archive_entry_filetype(entry)) {
            case AE_IFDIR:
                return make_directory(*relative);
            case AE_IFLNK:
                return symlink(*relative, entry);
            case AE_IFREG:
                return regular_file(*relative, entry);
            default:
                return {};  // devices, FIFOs and sockets are nothing a package installs
        }
    }

    // The safe path of a stored name, or none when the entry is to be skipped.
    static std::optional<std::string> writable_path(const char* stored_name) {
        std::optional<std::string> relative = safe_entry_path(stored_name);
        if (!relative || relative->empty() || is_installers_own_name(*relative)) {
            return std::nullopt;
        }
        return relative;
    }

    Status make_directory(const std::string& relative) {
        if (Status made = pipeline_.make_directory(relative); !made) {
            return made;
        }
        mark_written();
        return {};
    }

    Status regular_file(const std::string& relative, archive_entry* entry) {
        if (Status created = pipeline_.create_file(relative, archive_entry_perm(entry) & 0777); !created) {
            return created;
        }
        Block first;
        first.rc = archive_read_data_block(reader_, &first.data, &first.size, &first.offset);
        if (Status written = copy_data(first, DAMAGED_TAR_GZ_TEXT); !written) {
            return written;
        }
        // A sparse member can end in a hole that no block covers.
        if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0 &&
            static_cast<std::uint64_t>(archive_entry_size(entry)) > data_end_) {
            if (Status sized = pipeline_.resize(static_cast<std::uint64_t>(archive_entry_size(entry))); !sized) {
                return sized;
            }
        }
        if (Status committed =
                pipeline_.commit(is_executable_name(relative) ? std::optional<mode_t>(0755) : std::nullopt);
            !committed) {
            return committed;
        }
        mark_written();
        return {};
    }

    Status symlink(const std::string& relative, archive_entry* entry) {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr) {
            return {};
        }
        if (Status made = pipeline_.make_symlink(relative, target); !made) {
            return made;
        }
        mark_written();
        return {};
    }

    Status hard_link(const std::string& relative, const char* stored_target) {
        // Only to a file this archive wrote: the writing side knows which.
        std::optional<std::string> target = safe_entry_path(stored_target);
        if (!target) {
            return {};
        }
        if (Status made = pipeline_.make_hard_link(relative, std::move(*target)); !made) {
            return made;
        }
        mark_written();
        return {};
    }

    struct Block {
        int rc = ARCHIVE_OK;
        const void* data = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
    };

    Status copy_data(Block block, std::string_view read_failure) {
        data_end_ = 0;
        for (;;) {
            if (block.rc == ARCHIVE_EOF) {
                return {};
            }
            // A checksum mismatch arrives as a warning, possibly together with the last block.
            if (block.rc != ARCHIVE_OK) {
                if (stop_.stop_requested()) {
                    return fail(std::string(CANCELLED_TEXT));
                }
                return fail(std::string(read_failure) + archive_error(reader_));
            }
            if (block.size > 0) {
                if (Status written =
                        pipeline_.write_at(static_cast<std::uint64_t>(block.offset), block.data, block.size);
                    !written) {
                    return written;
                }
                data_end_ = std::max(data_end_, static_cast<std::uint64_t>(block.offset) + block.size);
            }
            if (stop_.stop_requested()) {
                return fail(std::string(CANCELLED_TEXT));
            }
            block.rc = archive_read_data_block(reader_, &block.data, &block.size, &block.offset);
        }
    }

    Status copy_link_text(archive_entry* entry) {
        const char* target = archive_entry_symlink(entry);
        const std::string_view text = target != nullptr ? target : "";
        return pipeline_.write_at(0, text.data(), text.size());
    }

    Status copy_deflate64(const ZipDirectoryEntry& entry) {
        std::optional<std::string> write_failure;
        std::uint64_t offset = 0;
        Status decoded = extract_deflate64_entry(zip_fd_, entry, [&](std::span<const unsigned char> piece) -> Status {
            if (stop_.stop_requested()) {
                write_failure = std::string(CANCELLED_TEXT);
                return fail(*write_failure);
            }
            if (Status written = pipeline_.write_at(offset, piece.data(), piece.size()); !written) {
                write_failure = written.error();
                return written;
            }
            offset += piece.size();
            return {};
        });
        if (write_failure) {
            return fail(std::move(*write_failure));
        }
        if (!decoded) {
            return fail("Failed to write extracted file: " + decoded.error());
        }
        return {};
    }

    void mark_written() {
        wrote_any_ = true;
        pending_report_ = input_.kind == ArchiveKind::TarGz;
    }

    // On the writing side, once `relative` is in place.
    void note_product(const std::string& relative) {
        if (is_product_place(relative)) {
            result_.holds_product = true;
        }
    }

    float consumed_fraction() const {
        std::uint64_t total = stream_ != nullptr ? stream_->known_total() : 0;
        if (total == 0 && input_.arriving != nullptr) {
            total = input_.arriving->now().size;
        }
        if (total == 0 || stream_ == nullptr) {
            return 0.0F;
        }
        const auto consumed = static_cast<double>(stream_->consumed(reader_));
        return static_cast<float>(std::min(1.0, consumed / static_cast<double>(total)));
    }

    // While the package still arrives, the download's reports are the progress the user sees.
    void report(float fraction) {
        if (input_.arriving == nullptr || input_.arriving->is_complete()) {
            reporter_.report(Extracting{fraction});
        }
    }

    archive* reader_;
    const ArchiveInput& input_;
    JobReporter& reporter_;
    std::stop_token stop_;
    std::size_t zip_entries_;
    int zip_fd_;
    StreamSource* stream_;
    LocalHeaderOrder deflate64_;
    Unpacked result_;
    bool wrote_any_ = false;
    bool pending_report_ = false;
    std::uint64_t data_end_ = 0;  // where the data of the last file copied ends
    std::size_t skip_entries_ = 0;
    // Last: its thread ends before anything it uses goes.
    WritePipeline pipeline_;
};

// The central directory in the order of the local headers, which the reader of the complete file
// walks; refused where entries overlap.
Expected<std::vector<ZipDirectoryEntry>> directory_in_local_order(int fd) {
    auto directory = read_zip_entries_in_file_order(fd);
    if (!directory) {
        return fail("Failed to read zip archive: " + directory.error());
    }
    return directory;
}

Expected<Unpacked> unpack_zip_file(int fd, const ArchiveInput& input, safe_fs::ConfinedWriter& writer,
                                   JobReporter& reporter, std::stop_token stop, std::size_t skip = 0) {
    auto directory = directory_in_local_order(fd);
    if (!directory) {
        return fail(std::move(directory).error());
    }
    std::optional<std::size_t> count = announced_entry_count(fd);
    if (!count) {
        auto counted = count_entries(fd);
        if (!counted) {
            return fail(std::move(counted).error());
        }
        count = *counted;
    }
    // The reader does not recognise an archive that is nothing but its end record.
    if (*count == 0) {
        return Unpacked{};
    }
    auto reader = open_zip_reader(fd);
    if (!reader) {
        return fail(std::move(reader).error());
    }
    Unpacker unpacker(reader->get(), input, writer, reporter, std::move(stop), *count, fd, nullptr,
                      std::move(*directory));
    unpacker.skip_entries(skip);
    return unpacker.run();
}

inline constexpr std::string_view ZIP_DISAGREES_TEXT =
    "Failed to read zip archive: its central directory does not match its entries";

bool same_entry(const ArrivingZipEntry& local, const ZipDirectoryEntry& listed) {
    return local.offset == listed.local_header_offset && local.name == listed.name && local.method == listed.method &&
           local.crc32 == listed.crc32 && local.compressed_size == listed.compressed_size &&
           local.uncompressed_size == listed.uncompressed_size;
}

// A ZIP package unpacked as it arrives, entry by entry in the order of the local headers. Once the
// central directory is in, it must list exactly these entries. Where an entry cannot be read
// that way, the rest waits for the complete file and goes by its central directory.
Expected<Unpacked> unpack_arriving_zip(const ArchiveInput& input, safe_fs::ConfinedWriter& writer,
                                       JobReporter& reporter, const std::stop_token& stop) {
    ArrivingZip zip(*input.arriving, stop);
    Unpacked result;
    std::vector<ArrivingZipEntry> read;
    bool unreadable = false;
    bool wrote_any = false;
    float reported = 0.0F;             // the last fraction reported
    std::optional<std::size_t> count;  // known once the package is complete
    {
        WritePipeline pipeline(
            writer,
            [&result](const std::string& relative) {
                if (is_product_place(relative)) {
                    result.holds_product = true;
                }
            },
            threaded_writing());
        const auto entries = [&]() -> Status {
            for (;;) {
                if (stop.stop_requested()) {
                    return fail(std::string(CANCELLED_TEXT));
                }
                ArrivingZipEntry entry;
                auto next = zip.next(entry);
                if (!next) {
                    return fail(std::move(next).error());
                }
                if (*next != ArrivingZip::Next::Entry) {
                    unreadable = *next == ArrivingZip::Next::Unreadable;
                    return {};
                }
                const std::optional<std::string> relative = safe_entry_path(entry.name);
                const bool written = relative && !relative->empty() && !is_installers_own_name(*relative);
                const bool folder = entry.name.back() == '/';
                if (written && folder) {
                    if (Status made = pipeline.make_directory(*relative); !made) {
                        return made;
                    }
                } else if (written) {
                    if (Status created = pipeline.create_file(*relative, 0666); !created) {
                        return created;
                    }
                }
                std::uint64_t offset = 0;
                Status data = zip.read_data(entry, [&](const char* bytes, std::size_t size) -> Status {
                    if (!written || folder) {
                        return {};
                    }
                    Status handed = pipeline.write_at(offset, bytes, size);
                    offset += size;
                    return handed;
                });
                if (!data) {
                    return data;
                }
                if (written && !folder) {
                    if (Status committed = pipeline.commit(); !committed) {
                        return committed;
                    }
                }
                read.push_back(std::move(entry));
                wrote_any = wrote_any || written;
                // While the package still arrives, the download's reports are the progress shown.
                if (written && input.arriving->is_complete()) {
                    if (!count) {
                        auto complete = zip.complete_file();
                        count = complete ? announced_entry_count(*complete).value_or(0) : 0;
                    }
                    reported = static_cast<float>(read.size()) / static_cast<float>(std::max(*count, read.size()));
                    reporter.report(Extracting{reported});
                }
            }
        }();
        if (Status finished = pipeline.finish(); !finished) {
            return fail(std::move(finished).error());
        }
        if (!entries) {
            return fail(entries.error());
        }
    }
    auto file = zip.complete_file();
    if (!file) {
        return fail(std::move(file).error());
    }
    auto directory = directory_in_local_order(*file);
    if (!directory) {
        return fail(std::move(directory).error());
    }
    if (directory->size() < read.size() || (!unreadable && directory->size() != read.size()) ||
        !std::equal(read.begin(), read.end(), directory->begin(), same_entry)) {
        return fail(std::string(ZIP_DISAGREES_TEXT));
    }
    if (!unreadable) {
        // The last entries may have been written before the package was complete.
        if (wrote_any && reported != 1.0F) {
            reporter.report(Extracting{1.0F});
        }
        return result;
    }
    auto rest = unpack_zip_file(*file, input, writer, reporter, stop, read.size());
    if (!rest) {
        return rest;
    }
    rest->holds_product = rest->holds_product || result.holds_product;
    return rest;
}

Expected<Unpacked> unpack_zip(const ArchiveInput& input, safe_fs::ConfinedWriter& writer, JobReporter& reporter,
                              std::stop_token stop) {
    if (input.arriving != nullptr) {
        return unpack_arriving_zip(input, writer, reporter, stop);
    }
    const safe_fs::Fd file(open(input.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return fail("Failed to open downloaded archive: " + system_error(errno));
    }
    return unpack_zip_file(file.get(), input, writer, reporter, std::move(stop));
}

Expected<Unpacked> unpack_tar_gz(const ArchiveInput& input, safe_fs::ConfinedWriter& writer, JobReporter& reporter,
                                 std::stop_token stop) {
    StreamSource source;
    source.arriving = input.arriving;
    source.stop = stop;
    if (input.arriving == nullptr) {
        source.file.reset(open(input.path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (!source.file || fstat(source.file.get(), &st) != 0) {
            return fail("Failed to open downloaded archive: " + system_error(errno));
        }
        source.total = static_cast<std::uint64_t>(st.st_size);
    }
    ArchivePtr reader(archive_read_new());
    if (!reader) {
        return fail("Failed to open downloaded archive: " + system_error(ENOMEM));
    }
    // No filter: the gzip layer is checked here, and a second one inside it is refused.
    archive_read_support_format_tar(reader.get());
    if (archive_read_open(reader.get(), &source, nullptr, read_stream, nullptr) != ARCHIVE_OK) {
        if (stop.stop_requested()) {
            return fail(std::string(CANCELLED_TEXT));
        }
        return fail(std::string(DAMAGED_TAR_GZ_TEXT) + archive_error(reader.get()));
    }
    return Unpacker(reader.get(), input, writer, reporter, std::move(stop), 0, -1, &source).run();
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
    } else if (n >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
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

Expected<Unpacked> unpack_archive(const ArchiveInput& input, safe_fs::ConfinedWriter& writer, JobReporter& reporter,
                                  std::stop_token stop) {
    // libarchive turns UTF-8 names into the current locale's charset, so names are read under a
    // UTF-8 character type on this thread only.
    const Utf8CharacterType utf8_names;
    return input.kind == ArchiveKind::Zip ? unpack_zip(input, writer, reporter, std::move(stop))
                                          : unpack_tar_gz(input, writer, reporter, std::move(stop));
}

}  // namespace vornale
