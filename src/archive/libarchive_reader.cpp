/*
 * Steps through an archive with libarchive, header by header and block by block, and turns its
 * result codes into this program's status values. Where a read fails, a stop asked of the writer
 * takes precedence over libarchive's error text, so a cancelled run is not reported as a damaged
 * archive.
 */
#include "archive/libarchive_reader.hpp"

#include <archive_entry.h>

namespace vornale {

std::string archive_error(archive* reader) {
    const char* text = archive_error_string(reader);
    return text != nullptr ? text : "unknown archive error";
}

Header read_header(archive* reader) {
    Header header;
    header.rc = archive_read_next_header(reader, &header.entry);
    // ARCHIVE_EOF is positive and would pass the lower bound alone, though no entry was read to
    // take a name from.
    if (header.rc >= ARCHIVE_WARN && header.rc != ARCHIVE_EOF) {
        header.name = archive_entry_pathname(header.entry);
    }
    return header;
}

Unexpected<std::string> read_failure(archive* reader, const EntryWriter& writer, std::string_view text) {
    if (writer.stop_requested()) {
        return writer.stopped();
    }
    return fail(std::string(text) + archive_error(reader));
}

DataBlock read_data_block(archive* reader) {
    DataBlock block;
    block.rc = archive_read_data_block(reader, &block.data, &block.size, &block.offset);
    return block;
}

Status copy_blocks(archive* reader, DataBlock block, std::string_view failure, EntryWriter& writer) {
    for (;;) {
        if (block.rc == ARCHIVE_EOF) {
            return {};
        }
        // A checksum mismatch arrives as a warning, possibly together with the last block.
        if (block.rc != ARCHIVE_OK) {
            return read_failure(reader, writer, failure);
        }
        // An empty block writes nothing, but the loop still checks for a stop and reads on.
        if (block.size > 0) {
            if (Status written = writer.write_data(static_cast<std::uint64_t>(block.offset), block.data, block.size);
                !written) {
                return written;
            }
        }
        if (writer.stop_requested()) {
            return writer.stopped();
        }
        block = read_data_block(reader);
    }
}

}  // namespace vornale
