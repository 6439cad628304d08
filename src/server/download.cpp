#include "server/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/system_text.hpp"
#include "product/product.hpp"
#include "server/resume.hpp"

namespace vornale {

namespace {

constexpr float BYTES_PER_MIB = 1024.0F * 1024.0F;

// TLS hands the body over in pieces of at most 16 KiB. Each write costs a system call, a wake-up
// of the unpacker following the file and a progress report, so the pieces of one round of reading
// are written together; a slow download still writes and shows every piece as it comes.
constexpr std::size_t WRITE_BATCH = DOWNLOAD_WRITE_BATCH;

// What the head of an answer decided for the attempt.
enum class Verdict {
    Body,         // its body is the package, or the rest of it
    KeptIsWhole,  // 416: the kept bytes are the whole file
    StartOver,    // an answer to a range that cannot be trusted: ask for the whole file
    Failed,       // an error status, or the file could not be made
};

// Writes the package as it arrives, into the kept file or a private temporary one, across the
// attempts of one download. A private file is made only once a 2xx head is in, so an error
// answer leaves nothing behind.
class PackageWriter final : public ResponseHandler {
public:
    PackageWriter(const std::string& url, JobReporter& reporter, const DownloadOptions& options)
        : url_(url),
          kind_(archive_kind_for(url)),
          reporter_(reporter),
          options_(options),
          kept_(options.kept),
          stream_(options.stream) {
        if (kept_ != nullptr) {
            fd_ = kept_->fd();
            path_ = kept_->path();
            take_kept_bytes();
        }
    }
    PackageWriter(const PackageWriter&) = delete;
    PackageWriter& operator=(const PackageWriter&) = delete;
    ~PackageWriter() override {
        if (own_fd_ >= 0) {
            ::close(own_fd_);
        }
        // However the download ends, a reader following it learns that no more comes.
        if (stream_ != nullptr && !completed_) {
            stream_->broke();
        }
    }

    // What the next request asks for: the rest of the bytes in, when they can be carried on from.
    RequestOptions next_request() {
        RequestOptions request;
        if (size_ > 0 && !validator_.empty()) {
            request.range_from = static_cast<std::int64_t>(size_);
            request.if_range = validator_;
        } else if (size_ > 0) {
            start_over();
        }
        range_from_ = request.range_from;
        verdict_ = Verdict::Failed;
        error_.clear();
        retry_after_.reset();
        transient_status_ = false;
        return request;
    }

    // Hashes what is on disk and not yet hashed: the kept bytes, before their rest is asked for.
    Status hash_what_is_in() {
        if (!options_.sha256 || hashed_ >= size_) {
            return {};
        }
        std::vector<char> buffer(std::size_t{1} << 20);
        while (hashed_ < size_) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - hashed_));
            const ssize_t got = ::pread(fd_, buffer.data(), want, static_cast<off_t>(hashed_));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                // Bytes that cannot be read back are of no use: the whole file is asked for.
                start_over();
                return {};
            }
            hash_.update(buffer.data(), static_cast<std::size_t>(got));
            hashed_ += static_cast<std::uint64_t>(got);
        }
        return {};
    }

    bool on_head(const ResponseHead& head) override {
        if (head.status == 416 && range_from_ >= 0) {
            const auto range = parse_content_range(head.content_range);
            const bool whole = range && range->first < 0 && range->total == static_cast<std::int64_t>(size_) &&
                               (noted_total_ < 0 || noted_total_ == range->total);
            verdict_ = whole ? Verdict::KeptIsWhole : Verdict::StartOver;
            return false;
        }
        if (head.status < 200 || head.status > 299) {
            error_ = "Server returned error: " + status_with_reason(head.status);
            transient_status_ = is_transient_status(head.status);
            retry_after_ = parse_retry_after(head.retry_after, std::chrono::system_clock::now());
            return false;
        }
        if (head.status == 206) {
            if (range_from_ < 0) {
                error_ = "Server returned error: " + status_with_reason(head.status);
                return false;
            }
            if (!takes_rest(head)) {
                verdict_ = Verdict::StartOver;
                return false;
            }
            resumed_ = true;
            start_stream();
            report_progress();
        } else {
            if (!begin_whole_file(head)) {
                return false;
            }
        }
        verdict_ = Verdict::Body;
        batch_.reserve(WRITE_BATCH);
        return true;
    }

    bool on_body(std::string_view piece) override {
        if (batch_.size() + piece.size() <= WRITE_BATCH) {
            batch_.append(piece);
            return batch_.size() < WRITE_BATCH || write_batch();
        }
        return write_batch() && write_out(piece);
    }

    bool on_pause() override { return write_batch(); }

    // After every transfer, whatever its end: the bytes in go to disk, so that they stay kept.
    bool flush() { return write_batch(); }

    Verdict verdict() const { return verdict_; }
    const std::string& error() const { return error_; }
    bool transient_status() const { return transient_status_; }
    std::optional<std::chrono::seconds> retry_after() const { return retry_after_; }
    bool has_file() const { return fd_ >= 0; }

    // The kept bytes or those of an earlier attempt do not belong to what comes next.
    void start_over() {
        if (size_ > 0 && stream_started_ && !stream_abandoned_ && stream_ != nullptr) {
            stream_->abandon();
            stream_abandoned_ = true;
        }
        size_ = 0;
        hashed_ = 0;
        hash_ = Sha256();
        validator_.clear();
        noted_total_ = -1;
        resumed_ = false;
        if (kept_ != nullptr) {
            (void)kept_->clear();
        }
    }

    // The download is complete: the file closed, its checksum compared.
    Expected<DownloadedPackage> finish(bool kept_is_whole) {
        if (!write_batch()) {
            return fail(error_);
        }
        if (kept_is_whole) {
            total_bytes_ = size_;
            total_mib_ = static_cast<float>(total_bytes_) / BYTES_PER_MIB;
            resumed_ = true;
            start_stream();
            report_progress();
        }
        if (own_fd_ >= 0) {
            const int fd = std::exchange(own_fd_, -1);
            if (::close(fd) != 0 && errno != EINTR) {
                return fail("Failed to write to temp file: " + system_error_text(errno));
            }
        }
        if (options_.sha256) {
            if (const Sha256Digest got = hash_.finish(); got != *options_.sha256) {
                if (stream_ != nullptr) {
                    stream_->broke();
                    stream_abandoned_ = true;
                }
                start_over();  // bytes that are not the package are of no use to a later attempt
                return fail(checksum_mismatch_text(*options_.sha256, got));
            }
        }
        report(Extracting{0.0F});
        if (stream_ != nullptr) {
            start_stream();
            stream_->complete();
            completed_ = true;
        }
        return DownloadedPackage{std::move(dir_), path_, kind_};
    }

private:
    // The kept bytes count when their note names this address and a validator to ask with.
    void take_kept_bytes() {
        const std::uint64_t size = kept_->size();
        const auto note = parse_kept_note(kept_->note());
        if (size == 0 || !note || note->address_sha256 != address_sha256(url_) ||
            (note->total >= 0 && size > static_cast<std::uint64_t>(note->total))) {
            (void)kept_->clear();
            return;
        }
        validator_ = if_range_validator(note->etag, note->last_modified);
        etag_ = note->etag;
        noted_total_ = note->total;
        size_ = size;
        if (validator_.empty()) {
            start_over();
        }
    }

    // A 206 is the rest of the bytes in only where its numbers say exactly that.
    bool takes_rest(const ResponseHead& head) {
        const auto range = parse_content_range(head.content_range);
        if (!range || range->first != static_cast<std::int64_t>(size_) || range->last < range->first) {
            return false;
        }
        if (range->total >= 0 && range->last != range->total - 1) {
            return false;
        }
        if (head.content_length >= 0 && head.content_length != range->last - range->first + 1) {
            return false;
        }
        if (noted_total_ >= 0 && range->total >= 0 && range->total != noted_total_) {
            return false;
        }
        if (!head.etag.empty() && !etag_.empty() && head.etag != etag_) {
            return false;
        }
        total_bytes_ = static_cast<std::uint64_t>(range->total >= 0 ? range->total : range->last + 1);
        total_mib_ = static_cast<float>(total_bytes_) / BYTES_PER_MIB;
        return true;
    }

    // A 2xx other than 206: the whole file, in place of anything there.
    bool begin_whole_file(const ResponseHead& head) {
        if (size_ > 0) {
            start_over();
        }
        if (!open_file()) {
            return false;
        }
        if (kept_ != nullptr && ::ftruncate(fd_, 0) != 0) {
            error_ = "Failed to write to temp file: " + system_error_text(errno);
            return false;
        }
        total_bytes_ = head.content_length > 0 ? static_cast<std::uint64_t>(head.content_length) : 0;
        total_mib_ = static_cast<float>(total_bytes_) / BYTES_PER_MIB;
        resumed_ = false;
        // Without a validator, or from a server that says it takes no ranges, these bytes cannot
        // be carried on from.
        const bool no_ranges = head.accept_ranges == "none";
        validator_ = no_ranges ? std::string() : if_range_validator(head.etag, head.last_modified);
        etag_ = head.etag;
        noted_total_ = head.content_length >= 0 ? head.content_length : -1;
        // A note that cannot be written leaves bytes nobody can vouch for.
        if (kept_ != nullptr &&
            (validator_.empty() || kept_->set_note(kept_note_text(
                                       {address_sha256(url_), head.etag, head.last_modified, noted_total_})) != 0)) {
            (void)kept_->clear();
        }
        start_stream();
        return true;
    }

    bool open_file() {
        if (fd_ >= 0) {
            return true;
        }
        Expected<PrivateTempDir> dir = PrivateTempDir::create(options_.temp_dir);
        if (!dir) {
            error_ = "Failed to create temp file: " + options_.temp_dir.string() + ": " + dir.error();
            return false;
        }
        dir_.emplace(std::move(*dir));
        path_ = dir_->path() / archive_file_name(kind_);
        own_fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (own_fd_ < 0) {
            error_ = "Failed to create temp file: " + path_.string() + ": " + system_error_text(errno);
            return false;
        }
        fd_ = own_fd_;
        return true;
    }

    void start_stream() {
        if (stream_ != nullptr && !stream_started_ && !stream_abandoned_) {
            stream_->started(path_, size_);
            stream_started_ = true;
        }
    }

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
        auto at = static_cast<off_t>(size_);
        while (left > 0) {
            const ssize_t n = ::pwrite(fd_, data, left, at);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                error_ = "Failed to write to temp file: " + system_error_text(errno);
                // A full disk wants its room back more than these bytes kept.
                if (kept_ != nullptr) {
                    (void)kept_->clear();
                }
                return false;
            }
            data += n;
            at += n;
            left -= static_cast<std::size_t>(n);
        }
        size_ += piece.size();
        if (stream_ != nullptr && stream_started_ && !stream_abandoned_) {
            stream_->grew(size_);
        }
        report_progress();
        // After the unpacker has heard of these bytes: it goes on with them meanwhile.
        if (options_.sha256) {
            hash_.update(piece.data(), piece.size());
            hashed_ += piece.size();
        }
        return true;
    }

    void report_progress() {
        const auto written = static_cast<float>(size_);
        report(Downloading{
            total_bytes_ > 0 ? written / static_cast<float>(total_bytes_) : 0.0F,
            written / BYTES_PER_MIB,
            total_mib_,
            resumed_,
        });
    }

    // Dropped once the window is gone: the download goes on.
    void report(JobStatus status) { reporter_.report(std::move(status)); }

    const std::string& url_;
    ArchiveKind kind_;
    JobReporter& reporter_;
    const DownloadOptions& options_;
    KeptFile* kept_;
    PackageStream* stream_;
    std::optional<PrivateTempDir> dir_;
    std::filesystem::path path_;
    int fd_ = -1;             // where the package is written
    int own_fd_ = -1;         // the private file's, closed here
    std::uint64_t size_ = 0;  // bytes of the package on disk
    std::uint64_t total_bytes_ = 0;
    float total_mib_ = 0.0F;
    bool resumed_ = false;
    // How the server named the file whose bytes are in, for asking for the rest.
    std::string validator_;
    std::string etag_;
    std::int64_t noted_total_ = -1;
    Sha256 hash_;
    std::uint64_t hashed_ = 0;
    // The attempt under way.
    std::int64_t range_from_ = -1;
    Verdict verdict_ = Verdict::Failed;
    std::string error_;
    bool transient_status_ = false;
    std::optional<std::chrono::seconds> retry_after_;
    std::string batch_;
    bool stream_started_ = false;
    bool stream_abandoned_ = false;
    bool completed_ = false;
};

}  // namespace

Expected<PrivateTempDir> PrivateTempDir::create(const std::filesystem::path& parent) {
    auto dir = OwnedTempDir::create(parent, TEMP_DIR_PATTERN, TEMP_DIR_MARKER_NAME);
    if (!dir) {
        return fail(system_error_text(dir.error()));
    }
    return PrivateTempDir(std::move(*dir));
}

void remove_stale_temp_dirs(const std::filesystem::path& temp_dir) {
    remove_abandoned_temp_dirs(temp_dir, TEMP_DIR_PATTERN, TEMP_DIR_MARKER_NAME);
}

std::string checksum_mismatch_text(const Sha256Digest& expected, const Sha256Digest& got) {
    return "The downloaded package does not match its SHA-256 checksum: expected " + sha256_hex(expected) + ", got " +
           sha256_hex(got) + ".";
}

Expected<DownloadedPackage> download_package(HttpClient& client, const std::string& url, JobReporter& reporter,
                                             const DownloadOptions& options, const std::stop_token& stop) {
    PackageWriter writer(url, reporter, options);
    RetryBudget retries(options.retries);
    for (;;) {
        if (Status hashed = writer.hash_what_is_in(); !hashed) {
            return propagate(std::move(hashed));
        }
        const RequestOptions request = writer.next_request();
        TransferResult result = client.get(url, writer, stop, request);
        const bool flushed = writer.flush();
        if (result.outcome == TransferOutcome::Cancelled) {
            return fail(std::string(CANCELLED_TEXT));
        }
        if (!flushed) {
            return fail(writer.error());
        }
        std::optional<std::chrono::seconds> retry_after;
        std::string failure;
        switch (result.outcome) {
            case TransferOutcome::Complete:
                if (writer.verdict() == Verdict::Body) {
                    return writer.finish(false);
                }
                // No final head came through to be judged.
                return fail("Download failed to start: no response");
            case TransferOutcome::Stopped:
                if (writer.verdict() == Verdict::KeptIsWhole) {
                    return writer.finish(true);
                }
                if (writer.verdict() == Verdict::StartOver) {
                    writer.start_over();
                    continue;  // a plain GET next, which cannot end here again
                }
                if (!writer.transient_status()) {
                    return fail(writer.error());
                }
                failure = writer.error();
                retry_after = writer.retry_after();
                break;
            case TransferOutcome::NoResponse:
            case TransferOutcome::BodyFailed:
                failure =
                    (result.outcome == TransferOutcome::NoResponse ? "Download failed to start: " : "Read failed: ") +
                    result.error;
                if (!result.transient) {
                    return fail(std::move(failure));
                }
                break;
            case TransferOutcome::Cancelled:
                break;
        }
        if (!retries.wait_for_next(retry_after, stop)) {
            return fail(stop.stop_requested() ? std::string(CANCELLED_TEXT) : std::move(failure));
        }
    }
}

Expected<DownloadedPackage> download_package(HttpClient& client, const std::string& url,
                                             const std::filesystem::path& temp_dir, JobReporter& reporter,
                                             const std::stop_token& stop, PackageStream* stream) {
    DownloadOptions options;
    options.temp_dir = temp_dir;
    options.stream = stream;
    return download_package(client, url, reporter, options, stop);
}

}  // namespace vornale
