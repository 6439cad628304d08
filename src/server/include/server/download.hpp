#pragma once
// The package download: streams the archive the query pointed at into a private temporary
// directory, reporting progress after every piece.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/package_stream.hpp"
#include "base/reporter.hpp"
#include "platform/owned_temp_dir.hpp"
#include "product/product.hpp"
#include "server/http_client.hpp"

namespace vornale {

// A directory only this user can enter (mode 0700), made under a unique name so that nobody can
// plant a link or swap the archive under the fixed file name inside it. Removed with everything
// in it when the owner lets go; symbolic links inside are removed, never followed. While it lives
// its marker stays locked, so that `remove_stale_temp_dirs` leaves it alone.
class PrivateTempDir {
public:
    // The error text is the system's description of why the directory could not be made.
    static Expected<PrivateTempDir> create(const std::filesystem::path& parent);

    const std::filesystem::path& path() const { return dir_.path(); }

private:
    explicit PrivateTempDir(OwnedTempDir dir) : dir_(std::move(dir)) {}
    OwnedTempDir dir_;
};

// Removes the private temporary directories that runs killed before their end left in
// `temp_dir`: ours only (our name pattern, our user, our marker inside), and never one that a
// running installer still uses. Meant for the program's start.
void remove_stale_temp_dirs(const std::filesystem::path& temp_dir);

// The install job keeps this until it ends, so the archive and its directory disappear then,
// whether the job succeeded or not.
struct DownloadedPackage {
    PrivateTempDir temp_dir;
    std::filesystem::path archive_path;
    ArchiveKind kind;
};

// The most the download writes at once: what arrived in one round of reading, up to this much.
inline constexpr std::size_t DOWNLOAD_WRITE_BATCH = std::size_t{256} * 1024;

// Sends one Downloading report per write (at most DOWNLOAD_WRITE_BATCH bytes, and whatever one
// round of reading brought) and then Extracting 0.0; reports the window no longer wants are
// dropped. The archive goes into a private directory made in `temp_dir`. On failure nothing is
// left on disk. A requested stop ends the transfer at once and fails with kCancelledText. With
// `stream`, every write is announced there as it is on disk, and the end of the download too,
// whatever it is.
Expected<DownloadedPackage> download_package(HttpClient& client, const std::string& url,
                                             const std::filesystem::path& temp_dir, JobReporter& reporter,
                                             std::stop_token stop = {}, PackageStream* stream = nullptr);

}  // namespace vornale
