#include "server/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "product/product.hpp"

namespace vornale {

namespace {

std::string system_error_text(int error) {
    return std::system_category().message(error);
}

constexpr float kBytesPerMib = 1024.0F * 1024.0F;

// TLS hands the body over in pieces of at most 16 KiB. Each write costs a system call, a wake-up
// of the unpacker following the file and a progress report, so the pieces of one round of reading
// are written together; a slow download still writes and shows every piece as it comes.
constexpr std::size_t kWriteBatch = DOWNLOAD_WRITE_BATCH;

// Writes the body into the archive file as it arrives. The file is made only once a 2xx head is
// in, so an error answer leaves nothing behind.
class ArchiveWriter final : public ResponseHandler {
public:
    ArchiveWriter(ArchiveKind kind, std::filesystem::path temp_dir, JobReporter& reporter, PackageStream* stream)
        : kind_(kind), temp_dir_(std::move(temp_dir)), reporter_(reporter), stream_(stream) {}
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;
    ~ArchiveWriter() override {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        // However the download ends, a reader following it learns that no more comes.
        if (stream_ != nullptr && !completed_) {
            stream_->broke();
        }
    }

    bool on_head(long status, std::int64_t content_length) override {
        if (status < 200 || status > 299) {
            error_ = "Server returned error: " + status_with_reason(status);
            return false;
        }
        total_bytes_ = content_length > 0 ? content_length : 0;
        total_mib_ = static_cast<float>(total_bytes_) / kBytesPerMib;

        Expected<PrivateTempDir> dir = PrivateTempDir::create(temp_dir_);
        if (!dir) {
            error_ = "Failed to create temp file: " + temp_dir_.string() + ": " + dir.error();
            return false;
        }
        dir_.emplace(std::move(*dir));
        path_ = dir_->path() / archive_file_name(kind_);
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            error_ = "Failed to create temp file: " + path_.string() + ": " + system_error_text(errno);
            return false;
        }
        if (stream_ != nullptr) {
            stream_->started(path_);
        }
        batch_.reserve(kWriteBatch);
        return true;
    }

    bool on_body(std::string_view piece) override {
        if (batch_.size() + piece.size() <= kWriteBatch) {
            batch_.append(piece);
            return batch_.size() < kWriteBatch || write_batch();
        }
        return write_batch() && write_out(piece);
    }

    bool on_pause() override { return write_batch(); }

    // Closes the file; the archive is complete once this succeeds.
    Expected<DownloadedPackage> finish() {
        if (fd_ < 0) {
            // Only a transfer that ended without ever delivering a head gets here.
            return fail("Download failed to start: no response");
        }
        if (!write_batch()) {
            return fail(error_);
        }
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0 && errno != EINTR) {
            return fail("Failed to write to temp file: " + system_error_text(errno));
        }
        report(Extracting{0.0F});
        if (stream_ != nullptr) {
            stream_->complete();
            completed_ = true;
        }
        return DownloadedPackage{std::move(*dir_), std::move(path_), kind_};
    }

    const std::string& error() const { return error_; }

private:
    bool write_batch() {
        if (batch_.empty()) {
            return true;
        }
        const bool written = write_out(batch_);
        batch_.clear();
        return written;
    }

    bool write_out(std::string_view piece) {
        const char* data = piece.data();
        std::size_t left = piece.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, data, left);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                error_ = "Failed to write to temp file: " + system_error_text(errno);
                return false;
            }
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        written_bytes_ += static_cast<std::int64_t>(piece.size());
        if (stream_ != nullptr) {
            stream_->grew(static_cast<std::uint64_t>(written_bytes_));
        }
        const auto written = static_cast<float>(written_bytes_);
        report(Downloading{
            total_bytes_ > 0 ? written / static_cast<float>(total_bytes_) : 0.0F,
            written / kBytesPerMib,
            total_mib_,
        });
        return true;
    }

    // Dropped once the window is gone: the download goes on.
    void report(JobStatus status) { reporter_.report(std::move(status)); }

    ArchiveKind kind_;
    std::filesystem::path temp_dir_;
    JobReporter& reporter_;
    std::optional<PrivateTempDir> dir_;
    std::filesystem::path path_;
    int fd_ = -1;
    std::int64_t total_bytes_ = 0;
    float total_mib_ = 0.0F;
    std::int64_t written_bytes_ = 0;
    std::string error_;
    std::string batch_;
    PackageStream* stream_;
    bool completed_ = false;
};

}  // namespace

Expected<PrivateTempDir> PrivateTempDir::create(const std::filesystem::path& parent) {
    auto dir = OwnedTempDir::create(parent, TEMP_DIR_PATTERN, TEMP_DIR_MARKER_NAME);
    if (!dir) {
        return fail(std::move(dir).error());
    }
    return PrivateTempDir(std::move(*dir));
}

void remove_stale_temp_dirs(const std::filesystem::path& temp_dir) {
    remove_abandoned_temp_dirs(temp_dir, TEMP_DIR_PATTERN, TEMP_DIR_MARKER_NAME);
}

Expected<DownloadedPackage> download_package(HttpClient& client, const std::string& url,
                                             const std::filesystem::path& temp_dir, JobReporter& reporter,
                                             std::stop_token stop, PackageStream* stream) {
    ArchiveWriter writer(archive_kind_for(url), temp_dir, reporter, stream);
    TransferResult result = client.get(url, writer, std::move(stop));
    switch (result.outcome) {
        case TransferOutcome::Complete:
            return writer.finish();
        case TransferOutcome::NoResponse:
            return fail("Download failed to start: " + result.error);
        case TransferOutcome::BodyFailed:
            return fail("Read failed: " + result.error);
        case TransferOutcome::Cancelled:
            return fail(std::string(kCancelledText));
        case TransferOutcome::Stopped:
            break;
    }
    return fail(writer.error());
}

}  // namespace vornale
