// The tar members of a .tar.gz package, read by libarchive from the checked gzip data.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "archive/formats.hpp"
#include "archive/libarchive_reader.hpp"
#include "archive/tar_gz_source.hpp"
#include "base/system_text.hpp"

namespace vornale {

namespace {

// Describes one tar member at a time for unpack_entries() and copies its data. Progress is
// measured in bytes of the package consumed, not in members.
class TarEntries final : public HeaderSource {
public:
    TarEntries(archive* reader, TarGzSource& bytes, EntryWriter& writer)
        : reader_(reader), bytes_(bytes), writer_(writer) {}

    Expected<bool> next(Entry& entry) override {
        const auto [rc, header, name] = read_header(reader_);
        if (rc == ARCHIVE_EOF) {
            return false;
        }
        // Covers both a header that could not be read and one without a usable name.
        if (name == nullptr) {
            return read_failure(reader_, writer_, DAMAGED_TAR_GZ_TEXT);
        }
        // At most one report per member: the first header after one was written.
        if (report_pending_) {
            report_pending_ = false;
            writer_.report(consumed_fraction());
        }
        entry.name = name;
        // Tested before the file type, because a hard link's header can also carry the type of a
        // regular file and would then be taken for one.
        if (const char* target = archive_entry_hardlink(header); target != nullptr) {
            entry.kind = Entry::Kind::HardLink;
            entry.link_target = target;
            return true;
        }
        switch (archive_entry_filetype(header)) {
            case AE_IFDIR:
                entry.kind = Entry::Kind::Directory;
                break;
            case AE_IFLNK:
                // A link without a target leaves the entry's kind as it came in, as do the types
                // the switch does not list.
                if (const char* target = archive_entry_symlink(header); target != nullptr) {
                    entry.kind = Entry::Kind::Symlink;
                    entry.link_target = target;
                }
                break;
            case AE_IFREG:
                entry.kind = Entry::Kind::File;
                // Keeps the permission bits only: a mode of 04755 becomes 0755, without its
                // set-user-ID bit.
                entry.mode = archive_entry_perm(header) & 0777;
                entry.executable_by_name = true;
                if (archive_entry_size_is_set(header) != 0 && archive_entry_size(header) > 0) {
                    entry.size = static_cast<std::uint64_t>(archive_entry_size(header));
                }
                break;
            default:
                break;
        }
        return true;
    }

    Status copy_data(EntryWriter& writer) override {
        return copy_blocks(reader_, read_data_block(reader_), DAMAGED_TAR_GZ_TEXT, writer);
    }

    // Only notes that a report is due. next() makes it at the following header, and after the last
    // member end() reports completion instead.
    void written() override { report_pending_ = true; }

    // The archive can end before the file does (the gzip trailer, a tar record's padding, further
    // gzip members).
    Status end() override {
        // Reading the source to its end comes before the writer finishes, because a fault in the
        // rest of the gzip data shows only here.
        if (Status rest = finish_tar_gz_source(bytes_); !rest) {
            if (writer_.stop_requested()) {
                return writer_.stopped();
            }
            return fail(std::string(DAMAGED_TAR_GZ_TEXT) + rest.error());
        }
        if (Status written = writer_.finish(); !written) {
            return written;
        }
        if (writer_.wrote_any()) {
            writer_.report(1.0F);
        }
        return {};
    }

private:
    // The share of the package read so far, from 0 to 1: 50 of 200 bytes give 0.25. Without a
    // known total the arriving stream's present size is used, and while that is 0 too the result
    // is 0.
    float consumed_fraction() const {
        std::uint64_t total = bytes_.known_total();
        if (total == 0 && writer_.arriving() != nullptr) {
            total = writer_.arriving()->now().size;
        }
        if (total == 0) {
            return 0.0F;
        }
        const auto consumed = static_cast<double>(bytes_.consumed(reader_));
        return static_cast<float>(std::min(1.0, consumed / static_cast<double>(total)));
    }

    archive* reader_;
    TarGzSource& bytes_;
    EntryWriter& writer_;
    bool report_pending_ = false;
};

}  // namespace

Status unpack_tar_gz(const ArchiveInput& input, EntryWriter& writer) {
    // Declared before the reader, which keeps a pointer to it, so that it is destroyed after the
    // reader.
    TarGzSource bytes;
    bytes.arriving = input.arriving;
    bytes.stop = writer.stop();
    bytes.stopped_text = writer.stopped_text();
    // Only a complete file is opened here. For an arriving package the read callback opens the
    // file once the stream names it.
    if (input.arriving == nullptr) {
        bytes.file.reset(open(input.path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (!bytes.file || fstat(bytes.file.get(), &st) != 0) {
            return fail("Failed to open downloaded archive: " + system_error_text(errno));
        }
        bytes.total = static_cast<std::uint64_t>(st.st_size);
    }
    ArchivePtr reader(archive_read_new());
    if (!reader) {
        return fail("Failed to open downloaded archive: " + system_error_text(ENOMEM));
    }
    // No filter: the gzip layer is checked here, and a second one inside it is refused.
    archive_read_support_format_tar(reader.get());
    // Opening already reads the first bytes through the callback, so a stop or damaged data can
    // show up here, before any header is asked for.
    if (archive_read_open(reader.get(), &bytes, nullptr, read_tar_gz_source, nullptr) != ARCHIVE_OK) {
        if (writer.stop_requested()) {
            return writer.stopped();
        }
        return fail(std::string(DAMAGED_TAR_GZ_TEXT) + archive_error(reader.get()));
    }
    TarEntries entries(reader.get(), bytes, writer);
    return unpack_entries(entries, writer);
}

}  // namespace vornale
