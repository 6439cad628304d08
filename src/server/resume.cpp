/*
 * Reads and writes the small texts that carrying on a download depends on, and times the attempts
 * in between. The parsers take header values or a kept note as untrusted text and give nothing
 * when the form is wrong, so a caller has one case to handle instead of half-filled results.
 * kept_note_text and parse_kept_note are a pair that share header, keys and line order, and must
 * change together. parse_retry_after yields the wait that RetryBudget::wait_for_next then limits,
 * while the budget keeps its own doubling wait for when the server names none.
 */
#include "server/resume.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/sha256.hpp"

namespace vornale {

namespace {

constexpr std::string_view NOTE_HEADER = "VORNALE KEPT PACKAGE 1";

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A whole text of decimal digits that fits; none otherwise.
std::optional<std::int64_t> whole_number(std::string_view text) {
    std::int64_t value = 0;
    // from_chars alone would accept a minus sign and stop quietly at the first other character;
    // this check refuses "-5" and "12x".
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits can still be too many: "9223372036854775808" is one above the largest 64-bit value
    // and gives none.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", the one date form a server is to send.
std::optional<std::time_t> parse_http_date(std::string_view text) {
    static constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The length is tested first, which makes the fixed positions after it valid to read.
    if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
        return std::nullopt;
    }
    const auto day = whole_number(text.substr(5, 2));
    const auto year = whole_number(text.substr(12, 4));
    const auto hour = whole_number(text.substr(17, 2));
    const auto minute = whole_number(text.substr(20, 2));
    const auto second = whole_number(text.substr(23, 2));
    const auto* const month = std::find(MONTHS.begin(), MONTHS.end(), text.substr(8, 3));
    if (!day || !year || !hour || !minute || !second || month == MONTHS.end()) {
        return std::nullopt;
    }
    // std::tm counts years from 1900 and months from 0, so "06 Nov 1994" becomes year 94, month
    // 10, day 6.
    std::tm parts{};
    parts.tm_year = static_cast<int>(*year) - 1900;
    parts.tm_mon = static_cast<int>(month - MONTHS.begin());
    parts.tm_mday = static_cast<int>(*day);
    parts.tm_hour = static_cast<int>(*hour);
    parts.tm_min = static_cast<int>(*minute);
    parts.tm_sec = static_cast<int>(*second);
    // timegm reads the parts as UTC, as the "GMT" in the text demands; mktime would shift them by
    // the local time zone.
    return timegm(&parts);
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
    value = trimmed(value);
    constexpr std::string_view UNIT = "bytes ";
    // The unit is compared without regard to case, so "Bytes 0-99/200" is read too.
    if (value.size() < UNIT.size() || !std::equal(UNIT.begin(), UNIT.end(), value.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        })) {
        return std::nullopt;
    }
    value = trimmed(value.substr(UNIT.size()));
    const auto slash = value.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    ContentRange range;
    const std::string_view span = value.substr(0, slash);
    const std::string_view total = value.substr(slash + 1);
    if (total != "*") {
        const auto number = whole_number(total);
        if (!number) {
            return std::nullopt;
        }
        range.total = *number;
    }
    if (span == "*") {
        return range.total >= 0 ? std::optional(range) : std::nullopt;
    }
    const auto dash = span.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    const auto first = whole_number(span.substr(0, dash));
    const auto last = whole_number(span.substr(dash + 1));
    if (!first || !last) {
        return std::nullopt;
    }
    // For "bytes 100-199/200" the result is 100, 199 and 200. Last is the position of the final
    // byte, so the span holds last - first + 1 = 100 bytes.
    range.first = *first;
    range.last = *last;
    return range;
}

std::string if_range_validator(std::string_view etag, std::string_view last_modified) {
    // A strong ETag is a quoted string; "W/" marks a weak one, which If-Range may not carry.
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"' && !has_line_break(etag)) {
        return std::string(etag);
    }
    // Also reached with a weak or malformed ETag. A line break would split the request header that
    // carries the value, so such a date is refused as well.
    if (!last_modified.empty() && !has_line_break(last_modified)) {
        return std::string(last_modified);
    }
    return {};
}

// The values are written as they stand and must hold no line feed: one inside the ETag would make
// six lines, and parse_kept_note would then reject the note.
std::string kept_note_text(const KeptNote& note) {
    std::string text(NOTE_HEADER);
    text += "\naddress-sha256: " + note.address_sha256;
    text += "\netag: " + note.etag;
    text += "\nlast-modified: " + note.last_modified;
    text += "\ntotal: " + std::to_string(note.total);
    text += "\n";
    return text;
}

std::optional<KeptNote> parse_kept_note(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // Each line, the last included, ends with a line feed, so a note cut off in mid-line is
        // recognised here and one cut between lines by the count below.
        if (end == std::string_view::npos) {
            return std::nullopt;  // torn
        }
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    if (lines.size() != 5 || lines[0] != NOTE_HEADER) {
        return std::nullopt;
    }
    const auto field = [&lines](std::size_t index, std::string_view key) -> std::optional<std::string_view> {
        const std::string_view line = lines[index];
        // starts_with comes first because it guarantees that the line is at least as long as the
        // key; substr would throw for a shorter one. An empty value, as in "etag: ", is valid.
        if (!line.starts_with(key) || line.substr(key.size(), 2) != ": ") {
            return std::nullopt;
        }
        return line.substr(key.size() + 2);
    };
    const auto address = field(1, "address-sha256");
    const auto etag = field(2, "etag");
    const auto last_modified = field(3, "last-modified");
    const auto total = field(4, "total");
    if (!address || !etag || !last_modified || !total) {
        return std::nullopt;
    }
    KeptNote note{std::string(*address), std::string(*etag), std::string(*last_modified), -1};
    // whole_number refuses a sign, so the mark for an unknown length needs its own case. Other
    // negative numbers make the whole note invalid.
    if (*total != "-1") {
        const auto number = whole_number(*total);
        if (!number) {
            return std::nullopt;
        }
        note.total = *number;
    }
    return note;
}

std::string address_sha256(std::string_view url) {
    Sha256 hash;
    // The exact bytes are hashed, so two addresses that differ in a single query parameter get
    // different digests.
    hash.update(url.data(), url.size());
    return sha256_hex(hash.finish());
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
    value = trimmed(value);
    if (const auto seconds = whole_number(value)) {
        return std::chrono::seconds(*seconds);
    }
    const auto date = parse_http_date(value);
    if (!date) {
        return std::nullopt;
    }
    const auto until = std::chrono::system_clock::from_time_t(*date);
    // A date already past gives 0 instead of a negative wait. Rounding up keeps the next attempt
    // from coming early: 2.3 seconds left become 3.
    return std::max(std::chrono::seconds(0), std::chrono::ceil<std::chrono::seconds>(until - now));
}

bool RetryBudget::wait_for_next(std::optional<std::chrono::seconds> retry_after, const std::stop_token& stop) {
    if (left_ <= 0 || stop.stop_requested()) {
        return false;
    }
    // The attempt is spent before the wait, so a wait broken off by a stop still counts.
    --left_;
    // The limit is applied in seconds, before the conversion: a huge Retry-After could overflow
    // when multiplied by 1000.
    const std::chrono::milliseconds wait =
        retry_after ? std::chrono::milliseconds(std::min(*retry_after, LONGEST_RETRY_WAIT)) : next_wait_;
    // Doubles even when Retry-After set this wait. Without that header the waits run 1, 2, 4, 8,
    // 16, 32 and then 60 seconds.
    next_wait_ = std::min<std::chrono::milliseconds>(next_wait_ * 2, LONGEST_RETRY_WAIT);
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // Nothing notifies this local condition variable, and the predicate is constantly false, so a
    // spurious wake-up goes back to waiting. The wait ends when the time is up or at once when a
    // stop is requested.
    woken.wait_for(lock, stop, wait, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace vornale
