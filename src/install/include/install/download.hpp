#pragma once
// The package download: streams the archive the query pointed at into a private temporary
// directory, reporting progress after every piece.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/reporter.hpp"
#include "install/http_client.hpp"

namespace vornale {

enum class ArchiveKind { Zip, TarGz };

// Decided from the address text alone: "windows_zip" or ".zip" anywhere means Zip, anything
// else TarGz. Case-sensitive; the query part counts too.
ArchiveKind archive_kind_for(std::string_view url);

// "vornale_setup.zip" or "vornale_setup.tar.gz".
const char* archive_file_name(ArchiveKind kind);

// A directory only this user can enter (mode 0700), made under a unique name so that nobody can
// plant a link or swap the archive under the fixed file name inside it. Removed with everything
// in it when the owner lets go; symbolic links inside are removed, never followed.
class PrivateTempDir {
public:
    // The error text is the system's description of why the directory could not be made.
    static Expected<PrivateTempDir> create(const std::filesystem::path& parent);

    PrivateTempDir(PrivateTempDir&& other) noexcept;
    PrivateTempDir& operator=(PrivateTempDir&& other) noexcept;
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;
    ~PrivateTempDir();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit PrivateTempDir(std::filesystem::path path) : path_(std::move(path)) {}
    void remove() noexcept;

    std::filesystem::path path_;
};

// The install job keeps this until it ends, so the archive and its directory disappear then,
// whether the job succeeded or not.
struct DownloadedPackage {
    PrivateTempDir temp_dir;
    std::filesystem::path archive_path;
    ArchiveKind kind;
};

// Sends one Downloading report per piece (at most 16384 bytes) and then Extracting 0.0; reports
// the window no longer wants are dropped. The archive goes into a private directory made in
// `temp_dir`. On failure nothing is left on disk.
Expected<DownloadedPackage> download_package(HttpClient& client, const std::string& url,
                                             const std::filesystem::path& temp_dir,
                                             JobReporter& reporter);

}  // namespace vornale
