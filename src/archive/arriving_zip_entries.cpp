// A ZIP package unpacked as it arrives, entry by entry in the order of the local headers. Once the
// central directory is in, it must list exactly these entries. Where an entry cannot be read that
// way, the rest waits for the complete file and goes by its central directory.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/arriving_zip.hpp"
#include "archive/formats.hpp"
#include "archive/zip_order.hpp"

namespace vornale {

namespace {

constexpr std::string_view ZIP_DISAGREES_TEXT =
    "Failed to read zip archive: its central directory does not match its entries";

class ArrivingZipEntries final : public HeaderSource {
public:
    ArrivingZipEntries(const PackageStream& stream, EntryWriter& writer)
        : zip_(stream, writer.stop(), writer.stopped_text()), writer_(writer) {}

    Expected<bool> next(Entry& entry) override {
        auto next = zip_.next(current_);
        if (!next) {
            return propagate(std::move(next));
        }
        if (*next != ArrivingZip::Next::Entry) {
            unreadable_ = *next == ArrivingZip::Next::Unreadable;
            return false;
        }
        entry.name = current_.name;
        entry.kind = entry.name.ends_with('/') ? Entry::Kind::Directory : Entry::Kind::File;
        return true;
    }

    Status copy_data(EntryWriter& writer) override {
        std::uint64_t offset = 0;
        return read_data([&](const char* bytes, std::size_t size) -> Status {
            Status handed = writer.write_data(offset, bytes, size);
            offset += size;
            return handed;
        });
    }

    Status skip_data() override {
        return read_data([](const char*, std::size_t) -> Status { return {}; });
    }

    // While the package still arrives, the download's reports are the progress shown.
    void written() override {
        if (!writer_.arriving()->is_complete()) {
            return;
        }
        if (!directory_) {
            auto file = zip_.complete_file();
            if (file) {
                directory_ = directory_in_local_order(*file);
            } else {
                directory_ = propagate(std::move(file));
            }
        }
        const std::size_t count = *directory_ ? (*directory_)->size() : 0;
        reported_ = static_cast<float>(read_.size()) / static_cast<float>(std::max(count, read_.size()));
        writer_.report(reported_);
    }

    Status end() override {
        if (Status written = writer_.finish(); !written) {
            return written;
        }
        auto file = zip_.complete_file();
        if (!file) {
            return propagate(std::move(file));
        }
        if (!directory_ || !*directory_) {
            directory_ = directory_in_local_order(*file);
        }
        auto& directory = *directory_;
        if (!directory) {
            return propagate(std::move(directory));
        }
        if (directory->size() < read_.size() || (!unreadable_ && directory->size() != read_.size()) ||
            !std::equal(read_.begin(), read_.end(), directory->begin(), same_entry)) {
            return fail(std::string(ZIP_DISAGREES_TEXT));
        }
        if (!unreadable_) {
            // The last entries may have been written before the package was complete.
            if (writer_.wrote_any() && reported_ != 1.0F) {
                writer_.report(1.0F);
            }
            return {};
        }
        writer_.restart();
        return unpack_zip_file(*file, std::move(*directory), read_.size(), writer_);
    }

private:
    template <class Write>
    Status read_data(const Write& write) {
        Status data = zip_.read_data(current_, write);
        if (data) {
            read_.push_back(current_);
        }
        return data;
    }

    ArrivingZip zip_;
    EntryWriter& writer_;
    ArrivingZipEntry current_;
    std::vector<ArrivingZipEntry> read_;
    bool unreadable_ = false;
    float reported_ = 0.0F;  // the last fraction reported
    // Read once the package is complete.
    std::optional<Expected<std::vector<ZipDirectoryEntry>>> directory_;
};

}  // namespace

Status unpack_arriving_zip(const PackageStream& stream, EntryWriter& writer) {
    ArrivingZipEntries entries(stream, writer);
    return unpack_entries(entries, writer);
}

}  // namespace vornale
