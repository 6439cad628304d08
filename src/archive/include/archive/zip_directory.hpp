#pragma once
// A bounded reader of a ZIP archive's end record and central directory, and the decoding of
// Deflate64 entries found through it. Every offset, size and count the archive states is checked
// against the file before it is used; an archive that does not add up fails with a text.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/expected.hpp"

namespace vornale {

// A ZIP field: `bytes` bytes at `p`, least significant first.
std::uint64_t zip_field(const unsigned char* p, int bytes);

// What the end record (or its ZIP64 form) states about the central directory.
struct ZipEndRecord {
    std::uint64_t entry_count = 0;
    std::uint64_t directory_offset = 0;
    std::uint64_t directory_size = 0;
};

// One central-directory record, its ZIP64 extra field applied.
struct ZipDirectoryEntry {
    std::string name;  // the stored bytes, as they are (no charset conversion, no checks)
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;
};

inline constexpr std::uint16_t ZIP_METHOD_DEFLATE64 = 9;

// Finds the end record within the last 64 KiB + 22 bytes of `fd` (one exactly at the end of the
// file is preferred; otherwise the last one whose comment fits) and checks that the directory it
// announces lies inside the file, in front of the end record, and can hold the announced count.
Expected<ZipEndRecord> read_zip_end_record(int fd);

// The central directory's records in their stored order. Every entry's local header and data
// must fit in front of the central directory.
Expected<std::vector<ZipDirectoryEntry>> read_zip_directory(int fd);

// The central directory's records in the order of their local headers, refused where two overlap,
// as `unzip -t` refuses them: two records for one local header (under one name or two), or one
// entry's local header, name, extra field and data reaching into the next entry or the directory.
// Two entries of one name at two places are two entries. Reads every local header.
Expected<std::vector<ZipDirectoryEntry>> read_zip_entries_in_file_order(int fd);

// The file offset at which the entry's data starts, from its local header; the data must end
// inside the file.
Expected<std::uint64_t> zip_entry_data_offset(int fd, const ZipDirectoryEntry& entry);

// Decodes a Deflate64 entry to `write` in pieces and checks its size and CRC-32 against the
// directory. Fails for an encrypted entry or one of another method, and stops as soon as the
// data runs past the declared size.
Status extract_deflate64_entry(int fd, const ZipDirectoryEntry& entry,
                               const std::function<Status(std::span<const unsigned char>)>& write);

}  // namespace vornale
