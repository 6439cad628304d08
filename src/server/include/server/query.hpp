#pragma once
// The download-URL query: which version is the latest and where its Linux package lies.
//
// Asked twice in a run: by the start-up thread, which only wants the version text for the header,
// and by the install job, which wants the package address and turns every failure into a message.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/reporter.hpp"
#include "base/sha256.hpp"
#include "server/http_client.hpp"
#include "server/settings.hpp"

namespace vornale {

struct DownloadUrlResponse {
    bool success = false;
    // Required at start-up; the install reading keeps it only when it is there once, as a string.
    std::optional<std::string> version;
    std::string url;
    // The install reading's optional "sha256": 64 hexadecimal digits when present.
    std::optional<Sha256Digest> sha256;
};

// Start-up needs "success", "version" and "url"; the install job needs "success" and "url", and
// takes "version" for its record only when it is a plain string, never failing on it. The install
// reading also reads "sha256" when it is there: then it must be one string of 64 hexadecimal
// digits; start-up ignores it.
enum class QueryReading { Startup, Install };

// Strict reading of the server's answer: one JSON object with nothing but white space after it,
// no NUL byte, and each field the reading uses present exactly once with its own JSON type.
// The error text is the JSON reader's description, or ours for the rules it does not enforce.
Expected<DownloadUrlResponse> parse_download_url_response(std::string_view body, QueryReading reading);

// https://<distribution server>/api/get_download_url.php?version=latest&platform=..&t=..
// A clock before 1970 gives t=0.
std::string build_query_url(std::string_view server, std::string_view platform, std::int64_t seconds_since_epoch);

std::int64_t seconds_since_epoch_now();

// Body of the start-up query thread: sends the latest version on the start-up channel, or,
// on any failure, nothing at all (the reporter still wakes the UI as it goes away).
void run_version_query(const ServerAccess& access, Reporter<std::string> version_reporter);

// The install job's first step: the package address, and the client that asked for it (the
// download reuses it, connection included).
struct PackageLocation {
    HttpClient client;
    std::string url;
    std::optional<std::string> version;  // what the server calls the version; kept in the receipt
    std::optional<Sha256Digest> sha256;  // what the package must hash to, when the server said
};
// A requested stop ends the question at once, with CANCELLED_TEXT. With `access.retries`, a
// passing failure (a time-out, a cut connection, or a 408, 429 or 5xx answer whose body is no
// record) is asked again, as the download does (see RetryBudget).
Expected<PackageLocation> fetch_download_url(const ServerAccess& access, const std::stop_token& stop = {});

}  // namespace vornale
