/*
 * Reads a ZIP file's central directory and decodes single Deflate64 entries from its records. The
 * end record near the end of the file gives the directory's place and entry count, or sends the
 * search on to the ZIP64 record; the directory is then read through one buffer, with each record
 * checked against the archive's bounds. Reading in file order also visits the local headers and
 * refuses duplicate or overlapping entries. Messages that name a directory record count from 1.
 */
#include "archive/zip_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <utility>

#include "archive/deflate64.hpp"
#include "base/crc32.hpp"
#include "base/system_text.hpp"

namespace vornale {

namespace {

// The sizes of the fixed parts of the ZIP structures; names, extra fields and comments come on top
// of them.
constexpr std::size_t END_RECORD_SIZE = 22;
constexpr std::size_t MAX_COMMENT_SIZE = 0xFFFF;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t ZIP64_END_RECORD_SIZE = 56;
constexpr std::size_t CENTRAL_RECORD_SIZE = 46;
constexpr std::size_t LOCAL_HEADER_SIZE = 30;

std::uint16_t le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(zip_field(p, 2));
}
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(zip_field(p, 4));
}
std::uint64_t le64(const unsigned char* p) {
    return zip_field(p, 8);
}

// The array has five elements because the literal's closing zero counts; only the first four bytes
// are compared.
bool has_signature(const unsigned char* p, const char (&signature)[5]) {
    return std::memcmp(p, signature, 4) == 0;
}

Expected<std::uint64_t> file_size(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return fail(std::string("ZIP read failed: ") + system_error_text(errno));
    }
    // A pipe or device has no st_size to check offsets against.
    if (!S_ISREG(st.st_mode)) {
        return fail("ZIP archive is not a regular file");
    }
    return static_cast<std::uint64_t>(st.st_size);
}

// Callers check offset + size against the file size first, so the offset always fits off_t.
Status read_exact(int fd, unsigned char* buffer, std::size_t size, std::uint64_t offset) {
    // pread may return fewer bytes than asked for, so the rest is read in further rounds. A result
    // of 0 before the buffer is full means that the file ends inside the wanted range.
    while (size > 0) {
        const ssize_t got = pread(fd, buffer, size, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(std::string("ZIP read failed: ") + system_error_text(errno));
        }
        if (got == 0) {
            return fail("ZIP archive ends early");
        }
        buffer += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return {};
}

std::string record_error(std::uint64_t index, const std::string& what) {
    return "ZIP central directory record " + std::to_string(index + 1) + " " + what;
}

// Reads [begin, end) of the file front to back, handing out each record's bytes in one piece.
class RangeReader {
public:
    // Large enough for a central record with the longest name, extra field and comment.
    static constexpr std::size_t BUFFER_SIZE = std::size_t{256} * 1024;

    RangeReader(int fd, std::uint64_t begin, std::uint64_t end)
        : fd_(fd), next_(begin), end_(end), buffer_(BUFFER_SIZE) {}

    // The next `size` bytes, or none when the range holds fewer (`error` is then empty) or a
    // read fails (`error` says why).
    const unsigned char* take(std::size_t size, std::string& error) {
        if (filled_ - used_ < size) {
            // Compares with what is buffered plus what is still unread in the range, so a record
            // cannot reach past `end`.
            if (size > filled_ - used_ + (end_ - next_)) {
                return nullptr;
            }
            // Moves the unread bytes to the front, which overwrites what an earlier take()
            // returned. A caller must finish with one pointer before it asks for the next.
            std::memmove(buffer_.data(), buffer_.data() + used_, filled_ - used_);
            filled_ -= used_;
            used_ = 0;
            // Fills the buffer or reads the rest of the range, whichever is less. Either covers
            // `size` as long as that is at most BUFFER_SIZE: the largest request, three lengths of
            // 65535, is 196605 of 262144 bytes.
            const auto more = static_cast<std::size_t>(std::min<std::uint64_t>(BUFFER_SIZE - filled_, end_ - next_));
            if (Status s = read_exact(fd_, buffer_.data() + filled_, more, next_); !s) {
                error = s.error();
                return nullptr;
            }
            filled_ += more;
            next_ += more;
        }
        const unsigned char* out = buffer_.data() + used_;
        used_ += size;
        return out;
    }

private:
    int fd_;
    std::uint64_t next_;
    std::uint64_t end_;
    std::vector<unsigned char> buffer_;
    std::size_t filled_ = 0;
    std::size_t used_ = 0;
};

// Applies the ZIP64 extra field: it holds, in this order, exactly those of the four values whose
// ordinary field is saturated.
Status apply_zip64_extra(std::span<const unsigned char> extra, bool disk_saturated, ZipDirectoryEntry& entry,
                         std::uint64_t index) {
    // Decided before any value is replaced, since these flags also fix which values the extra
    // field holds and where.
    const bool need_uncompressed = entry.uncompressed_size == 0xFFFFFFFF;
    const bool need_compressed = entry.compressed_size == 0xFFFFFFFF;
    const bool need_offset = entry.local_header_offset == 0xFFFFFFFF;
    const bool need_disk = disk_saturated;
    if (!need_uncompressed && !need_compressed && !need_offset && !need_disk) {
        return {};
    }
    std::size_t at = 0;
    while (at + 4 <= extra.size()) {
        const std::uint16_t id = le16(extra.data() + at);
        const std::uint16_t size = le16(extra.data() + at + 2);
        at += 4;
        // A field that claims more bytes than are left ends the walk, and the record is refused
        // below as lacking its ZIP64 field.
        if (size > extra.size() - at) {
            break;
        }
        if (id != 0x0001) {
            at += size;
            continue;
        }
        // Eight bytes for each saturated size or offset and four for the disk number: a saturated
        // uncompressed size and offset need 16, and with the disk number 20. A longer field is
        // accepted and its remainder ignored.
        const std::size_t wanted = std::size_t{8} * (std::size_t{need_uncompressed ? 1U : 0U} +
                                                     (need_compressed ? 1U : 0U) + (need_offset ? 1U : 0U)) +
                                   std::size_t{4} * (need_disk ? 1U : 0U);
        if (size < wanted) {
            return fail(record_error(index, "has a ZIP64 extra field too short for its sizes"));
        }
        const unsigned char* p = extra.data() + at;
        // The pointer moves only past values that are present, so a saturated offset on its own is
        // read from the field's first byte.
        if (need_uncompressed) {
            entry.uncompressed_size = le64(p);
            p += 8;
        }
        if (need_compressed) {
            entry.compressed_size = le64(p);
            p += 8;
        }
        if (need_offset) {
            entry.local_header_offset = le64(p);
            p += 8;
        }
        if (need_disk && le32(p) != 0) {
            return fail("ZIP archive spans several disks");
        }
        return {};
    }
    return fail(record_error(index, "lacks the ZIP64 extra field its sizes call for"));
}

}  // namespace

// Reads a little-endian number of up to 8 bytes, starting from its last and highest byte: 0x34
// 0x12 gives 0x12, then 0x1234.
std::uint64_t zip_field(const unsigned char* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | p[i];
    }
    return value;
}

Expected<ZipEndRecord> read_zip_end_record(int fd) {
    auto size = file_size(fd);
    if (!size) {
        return propagate(std::move(size));
    }
    if (*size < END_RECORD_SIZE) {
        return fail("ZIP end record not found");
    }
    // The end record starts at most 22 + 65535 = 65557 bytes before the end of the file if nothing
    // follows its comment, so only that much is searched.
    const auto tail = static_cast<std::size_t>(std::min<std::uint64_t>(*size, END_RECORD_SIZE + MAX_COMMENT_SIZE));
    const std::uint64_t tail_start = *size - tail;
    std::vector<unsigned char> buffer(tail);
    if (Status s = read_exact(fd, buffer.data(), tail, tail_start); !s) {
        return propagate(std::move(s));
    }
    // A comment may hold the signature too, so a record whose comment ends the file exactly wins
    // over one nearer the end; bytes appended after the comment are tolerated otherwise.
    std::size_t found = tail;
    for (const bool exact : {true, false}) {
        // Starts at the last position where a whole record fits and goes backwards. `found ==
        // tail` stands for nothing found yet; once it changes, this pass ends and the second one
        // does nothing.
        for (std::size_t i = tail - END_RECORD_SIZE + 1; i-- > 0 && found == tail;) {
            const unsigned char* r = buffer.data() + i;
            if (!has_signature(r, "PK\x05\x06")) {
                continue;
            }
            const std::size_t end = i + END_RECORD_SIZE + le16(r + 20);
            if (exact ? end == tail : end <= tail) {
                found = i;
            }
        }
    }
    if (found == tail) {
        return fail("ZIP end record not found");
    }
    const unsigned char* r = buffer.data() + found;
    const std::uint64_t end_record_at = tail_start + found;
    std::uint64_t disk = le16(r + 4);
    std::uint64_t directory_disk = le16(r + 6);
    std::uint64_t entries_on_disk = le16(r + 8);
    // Filled as count, offset, size, while the file stores the size before the offset.
    ZipEndRecord record{le16(r + 10), le32(r + 16), le32(r + 12)};
    std::uint64_t directory_limit = end_record_at;

    // One saturated field is enough to require the ZIP64 record, whose values then replace all of
    // the ones read above.
    if (record.entry_count == 0xFFFF || entries_on_disk == 0xFFFF || record.directory_size == 0xFFFFFFFF ||
        record.directory_offset == 0xFFFFFFFF) {
        // The locator and the ZIP64 record need 20 + 56 = 76 bytes before the end record. This
        // also keeps the two subtractions below from wrapping around.
        if (end_record_at < ZIP64_LOCATOR_SIZE + ZIP64_END_RECORD_SIZE) {
            return fail("ZIP64 end record not found");
        }
        unsigned char locator[ZIP64_LOCATOR_SIZE];
        const std::uint64_t locator_at = end_record_at - ZIP64_LOCATOR_SIZE;
        if (Status s = read_exact(fd, locator, sizeof locator, locator_at); !s) {
            return propagate(std::move(s));
        }
        if (!has_signature(locator, "PK\x06\x07")) {
            return fail("ZIP64 end record not found");
        }
        if (le32(locator + 4) != 0 || le32(locator + 16) > 1) {
            return fail("ZIP archive spans several disks");
        }
        const std::uint64_t zip64_at = le64(locator + 8);
        if (zip64_at > locator_at - ZIP64_END_RECORD_SIZE) {
            return fail("ZIP64 end record lies outside the archive");
        }
        unsigned char zip64[ZIP64_END_RECORD_SIZE];
        if (Status s = read_exact(fd, zip64, sizeof zip64, zip64_at); !s) {
            return propagate(std::move(s));
        }
        if (!has_signature(zip64, "PK\x06\x06")) {
            return fail("ZIP64 end record not found");
        }
        disk = le32(zip64 + 16);
        directory_disk = le32(zip64 + 20);
        entries_on_disk = le64(zip64 + 24);
        record = {le64(zip64 + 32), le64(zip64 + 48), le64(zip64 + 40)};
        // The directory must now end before the ZIP64 record, which itself lies before the
        // ordinary end record.
        directory_limit = zip64_at;
    }
    if (disk != 0 || directory_disk != 0 || entries_on_disk != record.entry_count) {
        return fail("ZIP archive spans several disks");
    }
    // Compared by subtraction, because the sum of two 64-bit values from the file could wrap
    // around and appear to fit.
    if (record.directory_offset > directory_limit ||
        record.directory_size > directory_limit - record.directory_offset) {
        return fail("ZIP central directory lies outside the archive");
    }
    // Each record takes at least 46 bytes, so a directory of 460 bytes can list no more than 10
    // entries. This bounds the reading loop before any record is seen.
    if (record.entry_count > record.directory_size / CENTRAL_RECORD_SIZE) {
        return fail("ZIP entry count does not fit in the central directory");
    }
    return record;
}

namespace {

Expected<std::vector<ZipDirectoryEntry>> read_directory(int fd, const ZipEndRecord& end) {
    const std::uint64_t data_limit = end.directory_offset;
    RangeReader reader(fd, end.directory_offset, end.directory_offset + end.directory_size);
    std::vector<ZipDirectoryEntry> entries;
    // The count is checked against the directory's size only, so memory follows what is read.
    entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(end.entry_count, 4096)));
    std::string error;
    for (std::uint64_t index = 0; index < end.entry_count; ++index) {
        const unsigned char* h = reader.take(CENTRAL_RECORD_SIZE, error);
        if (h == nullptr) {
            // An empty `error` means that the range ran out; otherwise it holds the reason a read
            // failed.
            return fail(error.empty() ? record_error(index, "runs past the central directory") : error);
        }
        if (!has_signature(h, "PK\x01\x02")) {
            return fail(record_error(index, "has no signature"));
        }
        ZipDirectoryEntry entry;
        entry.flags = le16(h + 8);
        entry.method = le16(h + 10);
        entry.crc32 = le32(h + 16);
        entry.compressed_size = le32(h + 20);
        entry.uncompressed_size = le32(h + 24);
        const std::size_t name_size = le16(h + 28);
        const std::size_t extra_size = le16(h + 30);
        const std::size_t comment_size = le16(h + 32);
        const std::uint16_t disk = le16(h + 34);
        entry.local_header_offset = le32(h + 42);
        // This call may overwrite the bytes `h` points to, so all the fixed fields are copied out
        // before it.
        const unsigned char* variable = reader.take(name_size + extra_size + comment_size, error);
        if (variable == nullptr) {
            return fail(error.empty() ? record_error(index, "runs past the central directory") : error);
        }
        entry.name.assign(reinterpret_cast<const char*>(variable), name_size);
        // Has to come before the bounds check below, which needs the real offset and size instead
        // of the saturated ones.
        if (Status s = apply_zip64_extra(std::span(variable + name_size, extra_size), disk == 0xFFFF, entry, index);
            !s) {
            return propagate(std::move(s));
        }
        if (disk != 0 && disk != 0xFFFF) {
            return fail("ZIP archive spans several disks");
        }
        // Local header, name and data all come before the central directory.
        if (entry.local_header_offset > data_limit || data_limit - entry.local_header_offset < LOCAL_HEADER_SIZE ||
            entry.compressed_size > data_limit - entry.local_header_offset - LOCAL_HEADER_SIZE) {
            return fail(record_error(index, "points outside the archive's data"));
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Where the entry's data ends, from its local header.
Expected<std::uint64_t> entry_data_end(int fd, const ZipDirectoryEntry& entry, std::uint64_t index) {
    unsigned char header[LOCAL_HEADER_SIZE];
    if (Status s = read_exact(fd, header, sizeof header, entry.local_header_offset); !s) {
        return propagate(std::move(s));
    }
    if (!has_signature(header, "PK\x03\x04")) {
        return fail(record_error(index, "points to no local header"));
    }
    // Uses the name and extra lengths of the local header, as its extra field may differ in length
    // from the central one. The sum cannot overflow: read_directory() has bounded the offset and
    // compressed size, and the two lengths add at most 131070.
    return entry.local_header_offset + LOCAL_HEADER_SIZE + le16(header + 26) + le16(header + 28) +
           entry.compressed_size;
}

}  // namespace

Expected<std::vector<ZipDirectoryEntry>> read_zip_directory(int fd) {
    auto end = read_zip_end_record(fd);
    if (!end) {
        return propagate(std::move(end));
    }
    return read_directory(fd, *end);
}

// Sorts positions instead of the records themselves, so that messages can still name a record by
// its place in the directory.
Expected<std::vector<ZipDirectoryEntry>> read_zip_entries_in_file_order(int fd) {
    auto end = read_zip_end_record(fd);
    if (!end) {
        return propagate(std::move(end));
    }
    auto records = read_directory(fd, *end);
    if (!records) {
        return records;
    }
    // Stable: of two records for one local header, the one listed first comes first.
    std::vector<std::size_t> order(records->size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return (*records)[a].local_header_offset < (*records)[b].local_header_offset;
    });
    std::vector<ZipDirectoryEntry> entries;
    entries.reserve(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::size_t index = order[k];
        ZipDirectoryEntry& entry = (*records)[index];
        auto data_end = entry_data_end(fd, entry, index);
        if (!data_end) {
            return propagate(std::move(data_end));
        }
        // In sorted order a check against the next entry is enough: if each one ends before its
        // neighbour starts, no two overlap. That neighbour is still intact, as records are moved
        // out only on their own turn.
        if (k + 1 < order.size()) {
            const std::size_t next = order[k + 1];
            const std::uint64_t next_offset = (*records)[next].local_header_offset;
            if (next_offset == entry.local_header_offset) {
                return fail(record_error(next, "lists the same entry as record " + std::to_string(index + 1)));
            }
            // An entry at offset 0 with a 5-byte name, no extra field and 100 compressed bytes
            // ends at 30 + 5 + 100 = 135, so the next may start at 135 but not at 134. A gap is
            // accepted, since a data descriptor can follow the data.
            if (*data_end > next_offset) {
                return fail("the entries of ZIP central directory records " +
                            std::to_string(std::min(index, next) + 1) + " and " +
                            std::to_string(std::max(index, next) + 1) + " overlap");
            }
        } else if (*data_end > end->directory_offset) {
            // The last entry has no neighbour and is held to the start of the directory instead.
            return fail(record_error(index, "points outside the archive's data"));
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

Expected<std::uint64_t> zip_entry_data_offset(int fd, const ZipDirectoryEntry& entry) {
    auto size = file_size(fd);
    if (!size) {
        return propagate(std::move(size));
    }
    // Checked against the file's size here, as this function takes a record without knowing where
    // its directory begins.
    if (entry.local_header_offset > *size || *size - entry.local_header_offset < LOCAL_HEADER_SIZE) {
        return fail("ZIP local header lies outside the archive");
    }
    unsigned char header[LOCAL_HEADER_SIZE];
    if (Status s = read_exact(fd, header, sizeof header, entry.local_header_offset); !s) {
        return propagate(std::move(s));
    }
    if (!has_signature(header, "PK\x03\x04")) {
        return fail("ZIP local header not found");
    }
    const std::uint64_t data = entry.local_header_offset + LOCAL_HEADER_SIZE + le16(header + 26) + le16(header + 28);
    // The first test keeps the subtraction in the second from wrapping around.
    if (data > *size || entry.compressed_size > *size - data) {
        return fail("ZIP entry data runs past the end of the archive");
    }
    return data;
}

// Decodes one entry and passes it to `write` piece by piece. The total size and the CRC-32 are
// known only at the end, so pieces have already been handed out when either check fails, and the
// caller must not keep them unless this succeeds.
Status extract_deflate64_entry(int fd, const ZipDirectoryEntry& entry,
                               const std::function<Status(std::span<const unsigned char>)>& write) {
    // Bit 0 of the flags marks an encrypted entry.
    if ((entry.flags & 0x0001) != 0) {
        return fail("ZIP entry is encrypted");
    }
    if (entry.method != ZIP_METHOD_DEFLATE64) {
        return fail("ZIP entry is not compressed with Deflate64 (method " + std::to_string(entry.method) + ")");
    }
    auto start = zip_entry_data_offset(fd, entry);
    if (!start) {
        return propagate(std::move(start));
    }
    std::uint64_t offset = *start;
    std::uint64_t left = entry.compressed_size;
    const Deflate64Read read = [&](std::span<unsigned char> buffer) -> Expected<std::size_t> {
        // Never goes past the entry's compressed size, so the decoder cannot run on into the next
        // entry. Once `left` is 0 it returns 0 bytes without touching the file.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
        if (Status s = read_exact(fd, buffer.data(), n, offset); !s) {
            return propagate(std::move(s));
        }
        offset += n;
        left -= n;
        return n;
    };
    std::uint32_t crc = 0;
    std::uint64_t decoded = 0;
    const Deflate64Write sink = [&](std::span<const unsigned char> piece) -> Status {
        // Tested before the piece is passed on, so `write` never receives more than the declared
        // size. `decoded` stays within that size, which keeps the subtraction from wrapping
        // around.
        if (piece.size() > entry.uncompressed_size - decoded) {
            return fail("ZIP entry data is longer than its declared size of " +
                        std::to_string(entry.uncompressed_size) + " bytes");
        }
        crc = crc32_update(crc, piece.data(), piece.size());
        decoded += piece.size();
        return write(piece);
    };
    if (auto result = inflate64(read, sink); !result) {
        return propagate(std::move(result));
    }
    // The sink refuses data that is too long, so a difference here means that the data ended
    // early.
    if (decoded != entry.uncompressed_size) {
        return fail("ZIP entry data is shorter than its declared size: " + std::to_string(decoded) + " of " +
                    std::to_string(entry.uncompressed_size) + " bytes");
    }
    if (crc != entry.crc32) {
        char text[64];
        std::snprintf(text, sizeof text, "ZIP bad CRC: 0x%08" PRIx32 " should be 0x%08" PRIx32, crc, entry.crc32);
        return fail(text);
    }
    return {};
}

}  // namespace vornale
