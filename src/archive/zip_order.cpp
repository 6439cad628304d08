/*
 * Matches entries met in local header order to their central directory records, by position first
 * and then by name, and checks records field by field.
 */
#include "archive/zip_order.hpp"

#include <algorithm>
#include <utility>

namespace vornale {

namespace {

// The reader turns backslashes into slashes.
std::string with_slashes(std::string_view name) {
    std::string out(name);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

}  // namespace

Expected<std::vector<ZipDirectoryEntry>> directory_in_local_order(int fd) {
    auto directory = read_zip_entries_in_file_order(fd);
    if (!directory) {
        return fail("Failed to read zip archive: " + directory.error());
    }
    return directory;
}

const ZipDirectoryEntry* LocalHeaderOrder::deflate64_entry(std::size_t index, std::string_view stored_name) const {
    if (index >= entries_.size()) {
        return nullptr;
    }
    const ZipDirectoryEntry& entry = entries_[index];
    // Bit 0 of the flags marks an encrypted entry; it gets null like a mismatch, and ZipEntries
    // then reports the reader's own error.
    if (entry.method != ZIP_METHOD_DEFLATE64 || (entry.flags & 0x0001U) != 0 ||
        with_slashes(entry.name) != with_slashes(stored_name)) {
        return nullptr;
    }
    // Points into entries_, so it is valid only while this object keeps that list.
    return &entry;
}

// Names must match byte for byte here: a\b and a/b differ.
bool same_entry(const ArrivingZipEntry& local, const ZipDirectoryEntry& listed) {
    return local.offset == listed.local_header_offset && local.name == listed.name && local.method == listed.method &&
           local.crc32 == listed.crc32 && local.compressed_size == listed.compressed_size &&
           local.uncompressed_size == listed.uncompressed_size;
}

}  // namespace vornale
