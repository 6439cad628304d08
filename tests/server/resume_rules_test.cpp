/*
 * Checks the rules behind resuming and retrying a download on plain strings and numbers, with no
 * server involved. The header and note parsers answer unusable input with an empty optional, while
 * the If-Range choice answers it with an empty string. The Retry-After parser is handed the
 * current time, so its expected waits do not depend on the clock. No test shares state with
 * another, and just the last one uses a second thread and real time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "server/resume.hpp"

namespace vornale {
namespace {

using namespace std::chrono_literals;

TEST(ContentRange, OnlyWhatTheHeaderCanMean) {
    struct Case {
        const char* text;
        std::optional<std::vector<std::int64_t>> parts;  // first, last, total
    };
    const std::vector<Case> cases = {
        {"bytes 100-199/1000", std::vector<std::int64_t>{100, 199, 1000}},
        {"  Bytes 0-0/1 ", std::vector<std::int64_t>{0, 0, 1}},
        {"bytes 5-9/*", std::vector<std::int64_t>{5, 9, -1}},
        {"bytes */1000", std::vector<std::int64_t>{-1, -1, 1000}},
        // What a lying server sends is read as it is; judging it is the download's part.
        {"bytes 278076-278075/278076", std::vector<std::int64_t>{278076, 278075, 278076}},
        {"bytes */*", std::nullopt},
        {"bytes 100-/1000", std::nullopt},
        {"bytes -5/1000", std::nullopt},
        {"bytes 1-2", std::nullopt},
        {"items 1-2/3", std::nullopt},
        {"bytes 1-2/3x", std::nullopt},
        {"bytes +1-2/3", std::nullopt},
        {"bytes 99999999999999999999-1/2", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto range = parse_content_range(c.text);
        // Has to be an ASSERT: it guarantees that c.parts holds a value before it is dereferenced
        // below.
        ASSERT_EQ(range.has_value(), c.parts.has_value());
        if (range) {
            EXPECT_EQ((std::vector<std::int64_t>{range->first, range->last, range->total}), *c.parts);
        }
    }
}

TEST(IfRange, AStrongETagElseTheDateElseNothing) {
    EXPECT_EQ(if_range_validator("\"abc\"", "Mon, 01 Jan 2024 00:00:00 GMT"), "\"abc\"");
    // If-Range needs a strong validator, so a weak ETag gives way to the date.
    EXPECT_EQ(if_range_validator("W/\"abc\"", "Mon, 01 Jan 2024 00:00:00 GMT"), "Mon, 01 Jan 2024 00:00:00 GMT");
    EXPECT_EQ(if_range_validator("abc", ""), "");  // not a quoted string: no ETag at all
    EXPECT_EQ(if_range_validator("W/\"abc\"", ""), "");
    EXPECT_EQ(if_range_validator("", ""), "");
}

TEST(KeptNote, ReadsBackWhatWasWrittenAndNothingElse) {
    // The space inside the ETag must survive the round trip, and the address goes in hashed so
    // that its user and password stay out of the note.
    const KeptNote note{address_sha256("https://u:p@h/p.zip"), "\"e 1\"", "Mon, 01 Jan 2024 00:00:00 GMT", 123};
    const std::string text = kept_note_text(note);
    EXPECT_EQ(text.find("u:p"), std::string::npos);
    const auto read = parse_kept_note(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->address_sha256, note.address_sha256);
    EXPECT_EQ(read->etag, note.etag);
    EXPECT_EQ(read->last_modified, note.last_modified);
    EXPECT_EQ(read->total, 123);
    EXPECT_EQ(parse_kept_note(kept_note_text({"a", "", "", -1}))->total, -1);
    EXPECT_FALSE(parse_kept_note(text.substr(0, text.size() - 1)));  // torn
    EXPECT_FALSE(parse_kept_note(""));
    EXPECT_FALSE(parse_kept_note("something else\n"));
}

TEST(RetryAfter, SecondsOrADate) {
    const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);  // Tue, 14 Nov 2023 22:13:20 GMT
    EXPECT_EQ(parse_retry_after("120", now), 120s);
    EXPECT_EQ(parse_retry_after(" 0 ", now), 0s);
    EXPECT_EQ(parse_retry_after("Tue, 14 Nov 2023 22:13:50 GMT", now), 30s);
    // 800 seconds before now, yet the wait is 0 and not negative.
    EXPECT_EQ(parse_retry_after("Tue, 14 Nov 2023 22:00:00 GMT", now), 0s);  // already past
    EXPECT_EQ(parse_retry_after("", now), std::nullopt);
    EXPECT_EQ(parse_retry_after("-1", now), std::nullopt);
    EXPECT_EQ(parse_retry_after("soon", now), std::nullopt);
    EXPECT_EQ(parse_retry_after("Tue, 14 Nov 2023 22:13:50 CET", now), std::nullopt);
}

TEST(RetryBudget, CountsItsAttemptsAndEndsAtAStop) {
    RetryBudget budget(2);
    // A default stop token can never be stopped, so here only the count of 2 can refuse the third
    // call.
    EXPECT_TRUE(budget.wait_for_next(0s, {}));
    EXPECT_TRUE(budget.wait_for_next(0s, {}));
    EXPECT_FALSE(budget.wait_for_next(0s, {}));
    // A stop ends a long wait at once.
    RetryBudget waiting(1);
    std::stop_source stop;
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    // One attempt is still left, so false can only come from the stop. EXPECT lets the test go on
    // to join; destroying a joinable thread would terminate the program.
    EXPECT_FALSE(waiting.wait_for_next(LONGEST_RETRY_WAIT, stop.get_token()));
    stopper.join();
}

}  // namespace
}  // namespace vornale
