#pragma once
// What the tar and the complete-ZIP sources share of libarchive: the reader's lifetime, its error
// text and the copy of an entry's data blocks.

#include <archive.h>

#include <memory>
#include <string>
#include <string_view>

#include "archive/entry_writer.hpp"
#include "base/expected.hpp"

namespace vornale {

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

std::string archive_error(archive* reader);

// A header as archive_read_next_header hands it out: `name` is none where the reader could not
// make the header or its name.
struct Header {
    int rc = ARCHIVE_OK;
    archive_entry* entry = nullptr;
    const char* name = nullptr;
};

Header read_header(archive* reader);

// What the reader could not read: `text` and the reader's own, unless a stop came first.
Unexpected<std::string> read_failure(archive* reader, const EntryWriter& writer, std::string_view text);

// A data block as archive_read_data_block hands it out.
struct DataBlock {
    int rc = ARCHIVE_OK;
    const void* data = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
};

DataBlock read_data_block(archive* reader);

// The current entry's data from `block` on to `writer`; a block the reader cannot make ends it
// with `failure` and the reader's text.
Status copy_blocks(archive* reader, DataBlock block, std::string_view failure, EntryWriter& writer);

}  // namespace vornale
