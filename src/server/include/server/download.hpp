#pragma once
// The package download: streams the archive the query pointed at into the place kept for its
// installation folder (or a private temporary directory), reporting progress after every piece,
// and carries on from the bytes an earlier attempt kept.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/package_stream.hpp"
#include "base/reporter.hpp"
#include "base/sha256.hpp"
#include "platform/kept_file.hpp"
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

// The install job keeps this until it ends. A package in a private temporary directory goes with
// it, whether the job succeeded or not; a kept one stays where it was written.
struct DownloadedPackage {
    std::optional<PrivateTempDir> temp_dir;
    std::filesystem::path archive_path;
    ArchiveKind kind;
};

// The most the download writes at once: what arrived in one round of reading, up to this much.
inline constexpr std::size_t DOWNLOAD_WRITE_BATCH = std::size_t{256} * 1024;

struct DownloadOptions {
    // Where the package is written, and stays after a failure, a stop or a kill for the next job
    // to carry on from. Without one the package goes into a private directory made in `temp_dir`
    // (only once a 2xx head is in) and nothing stays.
    KeptFile* kept = nullptr;
    std::filesystem::path temp_dir = {};
    // Attempts after a passing failure (see RetryBudget), each carrying on from the bytes in.
    int retries = 0;
    // The SHA-256 the server's answer gave, taken of the bytes as they arrive.
    std::optional<Sha256Digest> sha256 = std::nullopt;
    // Where every write is announced as it is on disk, and the end of the download too, whatever
    // it is. Abandoned when the server sends the package anew after some of it went there.
    PackageStream* stream = nullptr;
};

// The failure of a package that does not match the SHA-256 its server gave.
std::string checksum_mismatch_text(const Sha256Digest& expected, const Sha256Digest& got);

// Sends one Downloading report per write (at most DOWNLOAD_WRITE_BATCH bytes, and whatever one
// round of reading brought) and then Extracting 0.0; reports the window no longer wants are
// dropped.
//
// Kept bytes that the noted address and validator still describe are carried on from: the
// request asks only for the rest ("Range" from their end, "If-Range" with the strong ETag, else
// the Last-Modified date). A 206 counts only when its Content-Range starts where the kept bytes
// end and its numbers add up; a 200 is the whole file anew and replaces them; a 416 that gives
// the kept size as the whole length means they are the whole file; anything else starts over
// with a plain GET. The reports then count the kept bytes too, marked `resumed`. A package that
// does not match `sha256` fails, and its bytes are not kept. A requested stop ends the transfer at
// once and fails with CANCELLED_TEXT; the bytes in stay kept.
Expected<DownloadedPackage> download_package(HttpClient& client, const std::string& url, JobReporter& reporter,
                                             const DownloadOptions& options, const std::stop_token& stop = {});

// The same into a private directory made in `temp_dir`: nothing kept, no retries.
Expected<DownloadedPackage> download_package(HttpClient& client, const std::string& url,
                                             const std::filesystem::path& temp_dir, JobReporter& reporter,
                                             const std::stop_token& stop = {}, PackageStream* stream = nullptr);

}  // namespace vornale
