#pragma once
// The rules of carrying on a download: what a kept partial package notes about where its bytes
// came from, which validator asks the server for the rest, which answers are taken, and how long
// to wait before another attempt.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vornale {

// "Content-Range: bytes FIRST-LAST/TOTAL", or "bytes */TOTAL" (first and last -1); TOTAL may be
// "*" (-1).
struct ContentRange {
    std::int64_t first = -1;
    std::int64_t last = -1;
    std::int64_t total = -1;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// What If-Range may carry: a strong ETag (never a weak "W/" one), else the Last-Modified date;
// empty when the answer had neither, and its bytes cannot be carried on from.
std::string if_range_validator(std::string_view etag, std::string_view last_modified);

// What the kept partial package notes about its bytes: where they came from and how the server
// named that version of the file. The address is noted by its SHA-256, so that no user name or
// password in it is ever written down.
struct KeptNote {
    std::string address_sha256;
    std::string etag;
    std::string last_modified;
    std::int64_t total = -1;  // the whole file's length, -1 when the server did not say
};
std::string kept_note_text(const KeptNote& note);
// None for a text that is not such a note.
std::optional<KeptNote> parse_kept_note(std::string_view text);
std::string address_sha256(std::string_view url);

// The wait a Retry-After header asks for: delay-seconds, or an HTTP date against `now`; none when
// it is neither.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

// Attempts after a passing failure: `retries` more at most, waiting 1 s before the first and
// twice as long before each next, or what the server's Retry-After asks for; never more than
// LONGEST_RETRY_WAIT.
inline constexpr std::chrono::seconds LONGEST_RETRY_WAIT{60};
class RetryBudget {
public:
    explicit RetryBudget(int retries) : left_(retries) {}
    // Waits before the next attempt; false when none is left or `stop` was asked for meanwhile.
    bool wait_for_next(std::optional<std::chrono::seconds> retry_after, const std::stop_token& stop);
    int left() const { return left_; }

private:
    int left_;
    std::chrono::milliseconds next_wait_{1000};
};

}  // namespace vornale
