#pragma once
// A ZIP package read front to back while the download still writes it: the local headers in
// their order, each entry's data decoded as it arrives. Only what can be read that way without
// guessing: stored entries whose sizes the local header states and Deflate entries, neither
// encrypted, under plain names (ASCII, no backslash, no other name in an extra field). Anything
// else is left to the reader of the complete file, which goes by the central directory.

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/package_stream.hpp"
#include "platform/safe_fs.hpp"

namespace vornale {

struct ArrivingZipEntry {
    std::uint64_t offset = 0;  // of its local header
    std::string name;          // the stored bytes
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    // As the local header states them, or for an entry with a data descriptor as read.
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
};

class ArrivingZip {
public:
    enum class Next {
        Entry,       // a local header that can be read here
        End,         // the central directory or the end record starts here
        Unreadable,  // something this reader leaves to the reader of the complete file
    };

    // A stop ends any step with `stopped_text`.
    ArrivingZip(const PackageStream& stream, std::stop_token stop, std::string_view stopped_text);
    ArrivingZip(const ArrivingZip&) = delete;
    ArrivingZip& operator=(const ArrivingZip&) = delete;
    ~ArrivingZip();

    // The next local header into `entry`.
    Expected<Next> next(ArrivingZipEntry& entry);
    // The data of the entry `next` returned last, to `write` in pieces; its CRC-32 and sizes are
    // checked at its end (against its data descriptor, if it has one), and `entry` completed.
    Status read_data(ArrivingZipEntry& entry, const std::function<Status(const char*, std::size_t)>& write);
    // Waits for the end of the download; the complete file, open for reading.
    Expected<int> complete_file();

private:
    using Write = std::function<Status(const char*, std::size_t)>;
    // The entry's data as it is stored, or inflated: the bytes taken and made, their CRC-32 made.
    struct Read {
        std::uint64_t consumed = 0;
        std::uint64_t produced = 0;
        std::uint32_t crc = 0;
    };
    Expected<Read> read_stored(const ArrivingZipEntry& entry, const Write& write);
    Expected<Read> read_deflated(const ArrivingZipEntry& entry, const Write& write);
    Status start_inflating();
    // The data descriptor after the data, into `entry`.
    Status read_descriptor(ArrivingZipEntry& entry, const Read& read);
    Status fill(std::size_t wanted);  // at least `wanted` bytes from `at_` in the buffer
    const unsigned char* at() const;
    void consume(std::size_t bytes);

    const PackageStream& stream_;
    std::stop_token stop_;
    std::string stopped_text_;
    safe_fs::Fd file_;
    std::vector<char> buffer_;
    std::uint64_t buffer_offset_ = 0;  // file offset of buffer_[0]
    std::size_t begin_ = 0;            // unread bytes: [begin_, end_)
    std::size_t end_ = 0;
    bool complete_ = false;
    std::uint64_t complete_size_ = 0;
    std::vector<unsigned char> out_;
    struct Inflater;
    std::unique_ptr<Inflater> inflater_;
};

}  // namespace vornale
