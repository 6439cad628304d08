/*
 * Asks the distribution server for the latest version and its package address, and reads the JSON
 * answer strictly. Both callers share one path: query_url_for builds the address, fetch_answer
 * collects the body and sorts transfer outcomes into failure kinds, and
 * parse_download_url_response checks the fields. run_version_query takes that path once and stays
 * silent on failure, while fetch_download_url turns failures into messages and loops as long as
 * they are passing ones and its RetryBudget lasts. On success it hands over the HttpClient
 * together with the address, so the client must not be used here afterwards.
 */
#include "server/query.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "product/product.hpp"
#include "server/resume.hpp"

namespace vornale {

namespace {

using nlohmann::json;

// The answer is a few hundred bytes; anything near this is not an answer, and holding it all
// in memory would let a broken server exhaust ours.
constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{1024} * 1024;

// One required field and its type; a field that is not boolean has to be a string.
struct FieldRule {
    const char* name;
    bool is_boolean;
};

// Collects a whole (small) body, whatever the status: the query reads it all the same, and only
// a retry looks at the status.
class AnswerCollector final : public ResponseHandler {
public:
    // Returning true for error statuses too lets the body arrive, since a valid record counts even
    // when it comes with one.
    bool on_head(const ResponseHead& head) override {
        status = head.status;
        retry_after = head.retry_after;
        return true;
    }
    bool on_body(std::string_view piece) override {
        // Checked before appending, so the stored body does not grow past the limit: 1048576 bytes
        // are still taken, one more ends the transfer.
        if (body.size() + piece.size() > MAX_ANSWER_BYTES) {
            too_large = true;
            return false;
        }
        body.append(piece);
        return true;
    }

    std::string body;
    bool too_large = false;
    long status = 0;
    std::string retry_after;
};

// Selects the wording in fetch_download_url: NoResponse and Unreadable get different prefixes, and
// Cancelled is passed on without one and without another attempt.
enum class QueryFailure { NoResponse, Unreadable, Cancelled };

struct Answer {
    std::string body;
    long status = 0;
    std::string retry_after;
};

struct QueryProblem {
    QueryFailure kind;
    std::string text;
    // Whether asking again may help. It stays false for a cancelled transfer and for an answer
    // that is too large, so neither is repeated.
    bool transient = false;
};

Expected<Answer, QueryProblem> fetch_answer(HttpClient& client, const std::string& url, std::stop_token stop = {}) {
    AnswerCollector collector;
    TransferResult result = client.get(url, collector, std::move(stop));
    switch (result.outcome) {
        case TransferOutcome::Complete:
            return Answer{std::move(collector.body), collector.status, std::move(collector.retry_after)};
        case TransferOutcome::NoResponse:
            return Unexpected{QueryProblem{QueryFailure::NoResponse, std::move(result.error), result.transient}};
        case TransferOutcome::BodyFailed:
            return Unexpected{QueryProblem{QueryFailure::Unreadable, std::move(result.error), result.transient}};
        case TransferOutcome::Cancelled:
            return Unexpected{QueryProblem{QueryFailure::Cancelled, std::string(CANCELLED_TEXT)}};
        case TransferOutcome::Stopped:
            // The collector refuses to go on in one case, the size limit, so this outcome can be
            // reported as an oversized answer.
            break;
    }
    return Unexpected{
        QueryProblem{QueryFailure::Unreadable, "answer larger than " + std::to_string(MAX_ANSWER_BYTES) + " bytes"}};
}

std::string query_url_for(const ServerAccess& access) {
    return build_query_url(access.server, "linux", seconds_since_epoch_now());
}

}  // namespace

Expected<DownloadUrlResponse> parse_download_url_response(std::string_view body, QueryReading reading) {
    // The JSON reader takes a NUL byte for the end of its input, so whatever followed it would go
    // unnoticed. This has to run before the parse.
    if (body.find('\0') != std::string_view::npos) {
        return fail("the answer contains a NUL byte");
    }
    std::vector<FieldRule> rules = {{"success", true}, {"url", false}};
    if (reading == QueryReading::Startup) {
        rules.push_back({"version", false});
    }
    // One counter for each rule, by the same index. Start-up uses all three; another required
    // field needs a larger array, or count_keys writes past its end.
    std::array<int, 3> seen{};
    // Counted apart from the rules because the install reading does not require these fields, yet
    // must know whether they came once, more than once or not at all.
    int versions_seen = 0;
    int checksums_seen = 0;
    // The reader keeps the last of duplicate keys without a word; count the top-level keys this
    // reading uses on the way through instead.
    auto count_keys = [&](int depth, json::parse_event_t event, json& parsed) {
        // Depth 1 is a key of the outermost object. A "url" inside a nested object is deeper and
        // does not count as a duplicate.
        if (event == json::parse_event_t::key && depth == 1) {
            for (std::size_t i = 0; i < rules.size(); ++i) {
                if (parsed == rules[i].name) {
                    ++seen[i];
                }
            }
            if (parsed == "version") {
                ++versions_seen;
            }
            if (parsed == "sha256") {
                ++checksums_seen;
            }
        }
        // Returning false would make the reader drop the value; the callback is there to count, so
        // everything is kept.
        return true;
    };
    json answer;
    try {
        answer = json::parse(body.begin(), body.end(), count_keys);
    } catch (const json::exception& error) {
        return fail(error.what());
    }
    if (!answer.is_object()) {
        return fail("the answer is not a JSON object");
    }
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const std::string name = rules[i].name;
        if (seen[i] == 0) {
            return fail("missing field \"" + name + "\"");
        }
        if (seen[i] > 1) {
            return fail("duplicate field \"" + name + "\"");
        }
        // at() cannot throw here, as the counter has shown that the key is there. The type checks
        // likewise make the get calls after the loop sound.
        const json& value = answer.at(name);
        if (rules[i].is_boolean ? !value.is_boolean() : !value.is_string()) {
            return fail("invalid type " + std::string(value.type_name()) + " of field \"" + name + "\", expected " +
                        (rules[i].is_boolean ? "a boolean" : "a string"));
        }
    }
    DownloadUrlResponse response;
    response.success = answer.at("success").get<bool>();
    response.url = answer.at("url").get<std::string>();
    // Start-up checked the version above; the install reading keeps it for the receipt when it is
    // plain, and anything else is no reason to refuse.
    if (reading == QueryReading::Startup || (versions_seen == 1 && answer.at("version").is_string())) {
        response.version = answer.at("version").get<std::string>();
    }
    // Optional, so that every answer without it stays valid; once there, it decides what the
    // package must be, and nothing doubtful about it is let through.
    if (reading == QueryReading::Install && checksums_seen > 0) {
        if (checksums_seen > 1) {
            return fail("duplicate field \"sha256\"");
        }
        const json& value = answer.at("sha256");
        if (!value.is_string()) {
            return fail("invalid type " + std::string(value.type_name()) + " of field \"sha256\", expected a string");
        }
        // The parser gives nothing for malformed text, and that has to end in an error: an empty
        // sha256 in the response means that the server sent none.
        response.sha256 = parse_sha256_hex(value.get<std::string>());
        if (!response.sha256) {
            return fail("field \"sha256\" is not 64 hexadecimal digits");
        }
    }
    return response;
}

// Server and platform are inserted as they are, without escaping, so they must already be fit for
// a URL. The server may carry a port, as in "host:8443".
std::string build_query_url(std::string_view server, std::string_view platform, std::int64_t seconds_since_epoch) {
    std::string url = "https://";
    url += server;
    url += "/api/get_download_url.php?version=latest&platform=";
    url += platform;
    url += "&t=";
    url += std::to_string(std::max<std::int64_t>(seconds_since_epoch, 0));
    return url;
}

std::int64_t seconds_since_epoch_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void run_version_query(const ServerAccess& access, Reporter<std::string> version_reporter) {
    Expected<HttpClient> client = HttpClient::create({access.timeout, access.ca_file});
    if (!client) {
        return;
    }
    // No stop token is passed, so this query ends by an answer, a failure or the client's
    // time-out, not by a request to stop.
    auto answer = fetch_answer(*client, query_url_for(access));
    if (!answer) {
        return;
    }
    Expected<DownloadUrlResponse> response = parse_download_url_response(answer->body, QueryReading::Startup);
    // The start-up reading fails without a version, which is why it can be dereferenced unchecked
    // here. An answer with "success" false is dropped like a failure.
    if (response && response->success) {
        version_reporter.report(std::move(*response->version));  // dropped if the window is gone
    }
}

Expected<PackageLocation> fetch_download_url(const ServerAccess& access, const std::stop_token& stop) {
    if (Status available = http_available(); !available) {
        return fail(available.error());
    }
    Expected<HttpClient> client = HttpClient::create({access.timeout, access.ca_file});
    if (!client) {
        return fail("Client init failed: " + client.error());
    }
    // Counts the further attempts, not the first: 2 allows up to three requests, and 0 makes the
    // first failure final.
    RetryBudget retries(access.retries);
    for (;;) {
        // The address is built anew for each attempt, so its t value is the current time. The
        // client stays the same throughout.
        auto answer = fetch_answer(*client, query_url_for(access), stop);
        std::optional<std::chrono::seconds> retry_after;
        std::string failure;
        if (!answer) {
            const QueryProblem& problem = answer.error();
            if (problem.kind == QueryFailure::Cancelled) {
                return fail(problem.text);
            }
            failure = (problem.kind == QueryFailure::NoResponse ? "Failed to retrieve version data: "
                                                                : "Failed to parse version response: ") +
                      problem.text;
            if (!problem.transient) {
                return fail(std::move(failure));
            }
        } else {
            Expected<DownloadUrlResponse> response = parse_download_url_response(answer->body, QueryReading::Install);
            if (response) {
                // A readable record that reports failure is final whatever its status: it is not
                // asked again, even with a 503.
                if (!response->success) {
                    return fail("Server reported an error for this download query.");
                }
                return PackageLocation{std::move(*client), std::move(response->url), std::move(response->version),
                                       response->sha256};
            }
            failure = "Failed to parse version response: " + response.error();
            // The status is read only here: a record is taken whatever status it came with.
            if (!is_transient_status(answer->status)) {
                return fail(std::move(failure));
            }
            retry_after = parse_retry_after(answer->retry_after, std::chrono::system_clock::now());
        }
        // Retry-After is known here just for an unreadable answer with a passing status; after a
        // transfer failure the budget's own wait applies. False means that the attempts are used
        // up or a stop was requested, and the two need different texts.
        if (!retries.wait_for_next(retry_after, stop)) {
            return fail(stop.stop_requested() ? std::string(CANCELLED_TEXT) : std::move(failure));
        }
    }
}

}  // namespace vornale
