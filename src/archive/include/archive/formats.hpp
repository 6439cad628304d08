#pragma once
// The header source of each package format, each feeding the one entry writer: tar through
// libarchive (tar_entries.cpp), a complete ZIP through libarchive's seekable reader with Deflate64
// decoded here (zip_entries.cpp), and a ZIP still arriving (arriving_zip_entries.cpp).

#include <cstddef>
#include <filesystem>
#include <vector>

#include "archive/entry_writer.hpp"
#include "archive/extract.hpp"
#include "archive/zip_directory.hpp"
#include "base/expected.hpp"
#include "base/package_stream.hpp"

namespace vornale {

Status unpack_tar_gz(const ArchiveInput& input, EntryWriter& writer);

// The complete ZIP file at `path`.
Status unpack_zip(const std::filesystem::path& path, EntryWriter& writer);
// The complete ZIP file `fd` whose directory in the order of its local headers is `directory`,
// its first `skip` entries passed over.
Status unpack_zip_file(int fd, std::vector<ZipDirectoryEntry> directory, std::size_t skip, EntryWriter& writer);

// A ZIP package in the order of its local headers while it arrives; see arriving_zip.hpp.
Status unpack_arriving_zip(const PackageStream& stream, EntryWriter& writer);

}  // namespace vornale
