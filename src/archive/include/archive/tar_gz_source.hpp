#pragma once
// The bytes of a .tar.gz package for libarchive's tar reader: the file read front to back, also
// while the download still writes it. Its gzip layer is unpacked and checked here (every member's
// header, CRC-32 and length, to the file's last byte), on a thread of its own where one can be
// started; a file that does not start as gzip does goes to the reader as it is.

#include <archive.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "archive/gzip_members.hpp"
#include "archive/read_ahead.hpp"
#include "base/expected.hpp"
#include "base/package_stream.hpp"
#include "platform/safe_fs.hpp"

namespace vornale {

inline constexpr std::size_t PACKAGE_READ_BLOCK_SIZE = std::size_t{1024} * 1024;

struct TarGzSource {
    const PackageStream* arriving = nullptr;
    std::stop_token stop;
    std::string_view stopped_text;
    safe_fs::Fd file;
    std::uint64_t offset = 0;
    std::uint64_t total = 0;  // known once the file is complete
    std::vector<char> buffer = std::vector<char>(PACKAGE_READ_BLOCK_SIZE);
    // A file starting as gzip does is unpacked here rather than by the reader, whose gzip filter
    // never checks a member's trailer; anything else goes to the reader as it is.
    std::optional<GzipMembers> gzip;
    bool sniffed = false;
    std::vector<char> unpacked;
    // The first bytes of the unpacked data, until there are two: another gzip file there is refused.
    unsigned char unpacked_start[2]{};
    std::size_t unpacked_seen = 0;
    // Where the gzip data is inflated on a thread of its own, everything above but `stop` is the
    // thread's; the reader knows the position of the last block it took.
    ReadAhead::Position seen;
    std::unique_ptr<ReadAhead> ahead;  // last: its thread ends before what it uses goes

    // Compressed bytes the reader has taken in.
    std::uint64_t consumed(archive* reader) const;
    // The size of the compressed file, once it is complete; 0 before.
    std::uint64_t known_total() const { return ahead ? seen.total : total; }
};

// libarchive's read callback over a TarGzSource (its `context`).
la_ssize_t read_tar_gz_source(archive* reader, void* context, const void** block);

// What follows the end of the tar inside the gzip data is read to its end, so that the last
// member's trailer is checked too; for a file that is not gzip, waits for the download's end.
Status finish_tar_gz_source(TarGzSource& source);

}  // namespace vornale
