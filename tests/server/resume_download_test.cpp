// The download against a server that honours or abuses range requests: whatever it answers, the
// package ends up byte for byte what the server holds, and a server that does honour the range
// sends only the rest.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "platform/kept_file.hpp"
#include "server/download.hpp"
#include "server/settings.hpp"
#include "support/distribution_server.hpp"
#include "support/files.hpp"
#include "support/jobs.hpp"
#include "support/process.hpp"

namespace vornale {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::size_t PACKAGE_SIZE = 300000;
constexpr std::size_t CUT = 200000;
const std::string PACKAGE_PATH = "/generated/300000/vornale_linux.zip";

std::string generated(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = test::generated_byte(i);
    }
    return data;
}

Sha256Digest digest_of(const std::string& data) {
    Sha256 hash;
    hash.update(data.data(), data.size());
    return hash.finish();
}

struct Attempt {
    Expected<DownloadedPackage> result;
    std::vector<JobStatus> reports;
    std::vector<test::Served> answers;  // the server's answers to this attempt, in the order they ended
    std::size_t requests = 0;           // the requests it made, answered or not (yet)
    std::string package;                // what the download left, read while the entry was held
};

class ResumedDownload : public ::testing::Test {
protected:
    // One download of PACKAGE_PATH into the kept file, the server acting as `behaviour` says.
    Attempt attempt(const json& behaviour, DownloadOptions options = {}, std::chrono::milliseconds timeout = 2s) {
        server.set_route(PACKAGE_PATH, behaviour);
        const std::size_t before = server.served().size();
        const std::size_t asked_before = server.requests().size();
        auto kept = KeptFile::open(cache.path(), "downloads", "/home/ann/KESTAM VORNALE");
        EXPECT_TRUE(kept) << kept.error().describe();
        Expected<HttpClient> client = HttpClient::create({timeout, server.ca_file()});
        EXPECT_TRUE(client);
        test::JobProbe probe;
        options.kept = &*kept;
        options.temp_dir = cache.path();
        Attempt run{
            download_package(*client, server.url(PACKAGE_PATH), probe.reporter, options), probe.drain(), {}, 0, {}};
        const auto answers = server.served();
        run.answers.assign(answers.begin() + static_cast<std::ptrdiff_t>(before), answers.end());
        run.requests = server.requests().size() - asked_before;
        if (run.result) {
            run.package = test::read_file(run.result->archive_path);
        }
        return run;
    }

    // The kept file as the next job would find it.
    std::string kept_bytes() {
        auto kept = KeptFile::open(cache.path(), "downloads", "/home/ann/KESTAM VORNALE");
        return kept ? test::read_file(kept->path()) : "(not opened: " + kept.error().describe() + ")";
    }

    // A first attempt cut off after CUT bytes: what it keeps, when the server named the file so
    // that it can be asked for the rest.
    void cut_at(const json& first = json::object(), bool keeps = true) {
        json behaviour = first;
        behaviour["drop_at"] = CUT;
        const Attempt cut = attempt(behaviour);
        ASSERT_FALSE(cut.result);
        EXPECT_EQ(cut.result.error().rfind("Read failed: ", 0), 0U) << cut.result.error();
        const std::string kept = kept_bytes();
        EXPECT_EQ(kept.empty(), !keeps);
        ASSERT_TRUE(generated(PACKAGE_SIZE).starts_with(kept));
        kept_size = kept.size();
    }

    test::TempDir cache{"cache"};
    test::DistributionServer server;
    std::size_t kept_size = 0;
};

TEST_F(ResumedDownload, OnlyAnAnswerThatFitsTheKeptBytesIsAppendedToThem) {
    struct Case {
        const char* name;
        json first;          // how the server names the file the first time (the cut is added)
        json second;         // and how it answers the second time
        bool asks_for_rest;  // the second attempt starts with a range request
        bool carried_on;     // the kept bytes were used
        int requests;
    };
    const std::vector<Case> cases = {
        {"range honoured", json::object(), json::object(), true, true, 1},
        {"range ignored", json::object(), {{"ignore_range", true}}, true, false, 1},
        {"another version: If-Range fails", json::object(), {{"etag", "v2"}}, true, false, 1},
        {"date only: If-Range by date", {{"etag", ""}}, {{"etag", ""}}, true, true, 1},
        {"Content-Range from elsewhere", json::object(), {{"content_range", "bytes 0-99999/300000"}}, true, false, 2},
        {"Content-Range of another length",
         json::object(),
         {{"content_range", "bytes 200000-299999/400000"}},
         true,
         false,
         2},
        {"Content-Range ending before it starts",
         json::object(),
         {{"content_range", "bytes 200000-199999/200000"}},
         true,
         false,
         2},
        {"416 for another length",
         json::object(),
         {{"range_status", 416}, {"content_range", "bytes */999"}},
         true,
         false,
         2},
        {"weak ETag and no date",
         {{"weak_etag", true}, {"last_modified", ""}},
         {{"weak_etag", true}, {"last_modified", ""}},
         false,
         false,
         1},
        {"no validators",
         {{"etag", ""}, {"last_modified", ""}},
         {{"etag", ""}, {"last_modified", ""}},
         false,
         false,
         1},
        {"no ranges taken", {{"accept_ranges", "none"}}, {{"accept_ranges", "none"}}, false, false, 1},
    };
    const std::string whole = generated(PACKAGE_SIZE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cut_at(c.first, c.asks_for_rest);
        Attempt second = attempt(c.second);
        ASSERT_TRUE(second.result) << second.result.error();
        EXPECT_TRUE(second.package == whole);
        ASSERT_EQ(second.answers.size(), static_cast<std::size_t>(c.requests));
        const test::Served& first_answer = second.answers.front();
        EXPECT_EQ(first_answer.range.has_value(), c.asks_for_rest);
        if (c.asks_for_rest) {
            EXPECT_EQ(*first_answer.range, "bytes=" + std::to_string(kept_size) + "-");
            EXPECT_TRUE(first_answer.if_range.has_value());
        }
        // Starting over is a plain request for the whole file.
        EXPECT_FALSE(second.answers.back().range.has_value() && c.requests == 2);
        EXPECT_EQ(second.answers.back().sent, c.carried_on ? PACKAGE_SIZE - kept_size : PACKAGE_SIZE);
        const auto* first_report = std::get_if<Downloading>(&second.reports.front());
        ASSERT_NE(first_report, nullptr);
        EXPECT_EQ(first_report->resumed, c.carried_on);
        if (c.carried_on) {
            // The progress starts from the kept bytes.
            EXPECT_EQ(first_report->downloaded_mib, static_cast<float>(kept_size) / 1048576.0F);
        }
        auto done = KeptFile::open(cache.path(), "downloads", "/home/ann/KESTAM VORNALE");
        done->remove();
    }
}

TEST_F(ResumedDownload, KeptBytesThatAreTheWholeFileNeedNoBody) {
    const Attempt first = attempt(json::object());
    ASSERT_TRUE(first.result) << first.result.error();
    const Attempt second = attempt(json::object(), {.sha256 = digest_of(generated(PACKAGE_SIZE))});
    ASSERT_TRUE(second.result) << second.result.error();
    ASSERT_EQ(second.answers.size(), 1U);
    EXPECT_EQ(second.answers[0].status, 416);
    EXPECT_EQ(second.answers[0].sent, 0U);
    EXPECT_EQ(second.reports.front(), JobStatus(Downloading{1.0F, static_cast<float>(PACKAGE_SIZE) / 1048576.0F,
                                                            static_cast<float>(PACKAGE_SIZE) / 1048576.0F, true}));
    EXPECT_TRUE(second.package == generated(PACKAGE_SIZE));
}

TEST_F(ResumedDownload, RetriesPassingFailuresAndCarriesOnEachTime) {
    struct Case {
        const char* name;
        json behaviour;
        int retries;
        std::string error;  // empty: the download succeeds
        int requests;
    };
    const std::vector<Case> cases = {
        {"a cut connection", {{"drop_at", CUT}, {"times", 1}}, 1, "", 2},
        {"a server that goes quiet", {{"stall_at", CUT}, {"stall", 3}, {"times", 1}}, 1, "", 2},
        {"503 with Retry-After", {{"status", 503}, {"retry_after", "0"}, {"times", 2}}, 2, "", 3},
        {"429 with a date already past",
         {{"status", 429}, {"retry_after", "Mon, 01 Jan 2024 00:00:00 GMT"}, {"times", 1}},
         1,
         "",
         2},
        {"no retries asked for", {{"drop_at", CUT}, {"times", 1}}, 0, "Read failed: ", 1},
        {"not a passing failure", {{"status", 404}, {"times", 1}}, 3, "Server returned error: 404 Not Found", 1},
        {"retries run out",
         {{"status", 503}, {"retry_after", "0"}, {"times", 3}},
         2,
         "Server returned error: 503 Service Unavailable",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Attempt run = attempt(c.behaviour, {.retries = c.retries}, 1s);
        ASSERT_EQ(run.requests, static_cast<std::size_t>(c.requests));
        if (!c.error.empty()) {
            ASSERT_FALSE(run.result);
            EXPECT_EQ(run.result.error().substr(0, c.error.size()), c.error);
        } else {
            ASSERT_TRUE(run.result) << run.result.error();
            EXPECT_TRUE(run.package == generated(PACKAGE_SIZE));
            // Each retry after bytes arrived asks only for the rest.
            const test::Served& last = run.answers.back();
            if (run.answers.front().status == 200) {
                ASSERT_TRUE(last.range.has_value());
                EXPECT_EQ(last.status, 206);
                EXPECT_EQ(run.answers.front().sent + last.sent, PACKAGE_SIZE + 0) << "nothing was sent twice";
            }
        }
        auto done = KeptFile::open(cache.path(), "downloads", "/home/ann/KESTAM VORNALE");
        done->remove();
    }
    // Every request said who asked.
    EXPECT_EQ(user_agent().rfind("VORNALE-Installer/", 0), 0U);
    for (const test::Served& answer : server.served()) {
        EXPECT_EQ(answer.user_agent, user_agent()) << answer.target;
    }
}

TEST_F(ResumedDownload, TheChecksumCoversKeptAndNewBytesAlike) {
    const std::string whole = generated(PACKAGE_SIZE);
    cut_at();
    Attempt resumed = attempt(json::object(), {.sha256 = digest_of(whole)});
    ASSERT_TRUE(resumed.result) << resumed.result.error();
    EXPECT_EQ(resumed.answers.front().status, 206);

    // Kept bytes that changed on disk make the package fail its checksum; they are then dropped,
    // so the next attempt fetches the whole file.
    KeptFile::open(cache.path(), "downloads", "/home/ann/KESTAM VORNALE")->remove();
    cut_at();
    {
        auto kept = KeptFile::open(cache.path(), "downloads", "/home/ann/KESTAM VORNALE");
        ASSERT_EQ(::pwrite(kept->fd(), "X", 1, 1000), 1);
    }
    const Attempt damaged = attempt(json::object(), {.sha256 = digest_of(whole)});
    ASSERT_FALSE(damaged.result);
    EXPECT_EQ(damaged.result.error(), checksum_mismatch_text(digest_of(whole), digest_of([&] {
                                                                 std::string changed = whole;
                                                                 changed[1000] = 'X';
                                                                 return changed;
                                                             }())));
    EXPECT_EQ(kept_bytes(), "");
    const Attempt again = attempt(json::object(), {.sha256 = digest_of(whole)});
    ASSERT_TRUE(again.result) << again.result.error();
    EXPECT_FALSE(again.answers.front().range.has_value());
}

// A disk that fills up wants its room back more than the bytes kept.
TEST_F(ResumedDownload, AWriteThatFailsLeavesNothingKept) {
    const Attempt full = [&] {
        const test::ScopedFileSizeLimit limit(100000);
        return attempt(json::object());
    }();
    ASSERT_FALSE(full.result);
    EXPECT_EQ(full.result.error(), "Failed to write to temp file: File too large");
    EXPECT_EQ(kept_bytes(), "");
}

}  // namespace
}  // namespace vornale
