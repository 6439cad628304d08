#pragma once
// The central directory in the order of the local headers, which is the order both ZIP readers
// meet the entries in: the seekable reader of the complete file, and the one that follows the
// download. Since two records of one entry are refused, the directory's size is the number of
// entries either reader returns.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "archive/arriving_zip.hpp"
#include "archive/zip_directory.hpp"
#include "base/expected.hpp"

namespace vornale {

// The central directory by the offset of its local headers; refused where entries overlap.
Expected<std::vector<ZipDirectoryEntry>> directory_in_local_order(int fd);

// The directory, for finding the Deflate64 entries among those the seekable reader returns.
class LocalHeaderOrder {
public:
    explicit LocalHeaderOrder(std::vector<ZipDirectoryEntry> entries) : entries_(std::move(entries)) {}

    // The directory record of the `index`th entry the reader returned, when it is a Deflate64
    // entry by the name the reader gave. None when the directory does not say so.
    const ZipDirectoryEntry* deflate64_entry(std::size_t index, std::string_view stored_name) const;
    std::size_t size() const { return entries_.size(); }

private:
    std::vector<ZipDirectoryEntry> entries_;
};

// Whether an entry read as it arrived is the one the central directory lists at its place.
bool same_entry(const ArrivingZipEntry& local, const ZipDirectoryEntry& listed);

}  // namespace vornale
