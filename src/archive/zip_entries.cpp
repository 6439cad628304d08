// The entries of a complete ZIP package, read by libarchive's seekable reader in the order of
// their local headers; Deflate64 entries, which the reader refuses, are decoded here through the
// central directory.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "archive/formats.hpp"
#include "archive/libarchive_reader.hpp"
#include "archive/tar_gz_source.hpp"
#include "archive/zip_order.hpp"
#include "base/system_text.hpp"
#include "platform/safe_fs.hpp"

namespace vornale {

namespace {

constexpr std::string_view READ_FAILURE = "Failed to read zip archive: ";
constexpr std::string_view ENTRY_FAILURE = "Failed to extract file from zip: ";
constexpr std::string_view WRITE_FAILURE = "Failed to write extracted file: ";

Expected<ArchivePtr> open_zip_reader(int fd) {
    if (lseek(fd, 0, SEEK_SET) < 0) {
        return fail(std::string(READ_FAILURE) + system_error_text(errno));
    }
    ArchivePtr reader(archive_read_new());
    if (!reader) {
        return fail(std::string(READ_FAILURE) + system_error_text(ENOMEM));
    }
    archive_read_support_format_zip_seekable(reader.get());
    if (archive_read_open_fd(reader.get(), fd, PACKAGE_READ_BLOCK_SIZE) != ARCHIVE_OK) {
        return fail(std::string(READ_FAILURE) + archive_error(reader.get()));
    }
    return reader;
}

class ZipEntries final : public HeaderSource {
public:
    ZipEntries(archive* reader, int fd, std::vector<ZipDirectoryEntry> directory, std::size_t skip, EntryWriter& writer)
        : reader_(reader), fd_(fd), directory_(std::move(directory)), skip_(skip), writer_(writer) {}

    Expected<bool> next(Entry& entry) override {
        for (;; ++index_) {
            const auto [rc, header, name] = read_header(reader_);
            if (rc == ARCHIVE_EOF) {
                return false;
            }
            if (name == nullptr) {
                // The first header is where the reader takes in the central directory.
                return read_failure(reader_, writer_, index_ == 0 && rc < ARCHIVE_WARN ? READ_FAILURE : ENTRY_FAILURE);
            }
            if (index_ < skip_) {
                continue;  // written while the package arrived
            }
            if (Status opened = open_data(name); !opened) {
                return propagate(std::move(opened));
            }
            entry.name = name;
            entry.kind = entry.name.ends_with('/') ? Entry::Kind::Directory : Entry::Kind::File;
            link_text_.reset();
            if (archive_entry_filetype(header) == AE_IFLNK) {
                // A stored link becomes a file holding its target.
                const char* target = archive_entry_symlink(header);
                link_text_ = target != nullptr ? target : "";
            }
            ++index_;
            return true;
        }
    }

    Status copy_data(EntryWriter& writer) override {
        if (deflate64_ != nullptr) {
            return copy_deflate64(*deflate64_, writer);
        }
        if (link_text_) {
            const std::string& target = *link_text_;
            return writer.write_data(0, target.data(), target.size());
        }
        return copy_blocks(reader_, first_, WRITE_FAILURE, writer);
    }

    // Progress (k + 1) / n after entry k of n.
    void written() override {
        writer_.report(static_cast<float>(index_) / static_cast<float>(std::max(directory_.size(), index_)));
    }

private:
    // Opening the entry's stream is where an encrypted entry or an unsupported method shows: the
    // reader refuses it before handing out any byte.
    Status open_data(std::string_view name) {
        first_ = read_data_block(reader_);
        deflate64_ = nullptr;
        if (first_.rc == ARCHIVE_FAILED) {
            deflate64_ = directory_.deflate64_entry(index_, name);
            if (deflate64_ == nullptr) {
                return fail(std::string(ENTRY_FAILURE) + archive_error(reader_));
            }
        }
        return {};
    }

    Status copy_deflate64(const ZipDirectoryEntry& entry, EntryWriter& writer) const {
        std::optional<std::string> write_failure;
        std::uint64_t offset = 0;
        Status decoded = extract_deflate64_entry(fd_, entry, [&](std::span<const unsigned char> piece) -> Status {
            if (writer.stop_requested()) {
                write_failure = writer.stopped_text();
                return fail(*write_failure);
            }
            if (Status written = writer.write_data(offset, piece.data(), piece.size()); !written) {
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
            return fail(std::string(WRITE_FAILURE) + decoded.error());
        }
        return {};
    }

    archive* reader_;
    int fd_;
    LocalHeaderOrder directory_;
    std::size_t skip_;
    EntryWriter& writer_;
    std::size_t index_ = 0;  // of the next header the reader returns
    DataBlock first_;
    const ZipDirectoryEntry* deflate64_ = nullptr;
    std::optional<std::string> link_text_;
};

}  // namespace

Status unpack_zip_file(int fd, std::vector<ZipDirectoryEntry> directory, std::size_t skip, EntryWriter& writer) {
    // The reader does not recognise an archive that is nothing but its end record.
    if (directory.empty()) {
        return {};
    }
    auto reader = open_zip_reader(fd);
    if (!reader) {
        return propagate(std::move(reader));
    }
    ZipEntries entries(reader->get(), fd, std::move(directory), skip, writer);
    return unpack_entries(entries, writer);
}

Status unpack_zip(const std::filesystem::path& path, EntryWriter& writer) {
    const safe_fs::Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return fail("Failed to open downloaded archive: " + system_error_text(errno));
    }
    auto directory = directory_in_local_order(file.get());
    if (!directory) {
        return propagate(std::move(directory));
    }
    return unpack_zip_file(file.get(), std::move(*directory), 0, writer);
}

}  // namespace vornale
