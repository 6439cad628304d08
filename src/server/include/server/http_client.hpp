#pragma once
// Blocking HTTPS client for the distribution server, built on one libcurl easy handle.
//
// Every request is HTTPS only (redirects included, at most 10 of them) with the certificate
// always verified, and one time-out bounds each wait on the server: the connection set-up, the
// whole response head (from the request to its blank line, however it trickles in) and every
// wait for more body data. A slow body that keeps delivering never times out; only silence does.
//
// Every request says who asks ("User-Agent: VORNALE-Installer/<version>"). The proxy comes from
// the environment as libcurl would read it (https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, and
// no_proxy or NO_PROXY for the hosts that go without one), decided here so that a failure at the
// proxy can name it and the variable it came from. No error text ever holds the user name or
// password of a proxy or of the address asked for: they read "***".

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace vornale {

struct HttpClientOptions {
    std::chrono::milliseconds timeout{10000};
    // PEM bundle trusted instead of the system's authorities; empty means the system's.
    std::string ca_file;
};

// The final head of a response, after any redirects.
struct ResponseHead {
    long status = 0;
    std::int64_t content_length = -1;  // -1 when the response declares none
    // The header values a download resumes by, as sent (empty when absent).
    std::string etag;
    std::string last_modified;
    std::string content_range;
    std::string accept_ranges;
    std::string retry_after;
};

// What a request asks beyond a plain GET.
struct RequestOptions {
    // "Range: bytes=<from>-" when not negative.
    std::int64_t range_from = -1;
    // "If-Range: <value>" when not empty: the range only if the entity is still this one.
    std::string if_range;
};

// Receives one response while it streams in.
class ResponseHandler {
public:
    ResponseHandler() = default;
    ResponseHandler(const ResponseHandler&) = delete;
    ResponseHandler& operator=(const ResponseHandler&) = delete;
    virtual ~ResponseHandler() = default;

    // The final head, after any redirects. Called before the first body byte, and also for a
    // response without a body. Returning false stops the transfer without reading the body.
    virtual bool on_head(const ResponseHead& head) = 0;
    // One piece of the body, at most 16384 bytes. Returning false stops the transfer.
    virtual bool on_body(std::string_view piece) = 0;
    // The pieces that were ready have all been handed over, and the transfer waits for more or
    // ends: a handler that gathers pieces passes them on here. Returning false stops the transfer.
    virtual bool on_pause() { return true; }
};

enum class TransferOutcome {
    Complete,    // the whole body arrived
    NoResponse,  // no final head: name lookup, connection, TLS, redirect or time-out failure
    BodyFailed,  // the head arrived, then the body broke off or went silent
    Stopped,     // the handler returned false
    Cancelled,   // the caller's stop token asked for the end
};

struct TransferResult {
    TransferOutcome outcome = TransferOutcome::Complete;
    // libcurl's description of the failure for NoResponse and BodyFailed, naming the proxy where
    // the failure happened at one; empty otherwise.
    std::string error;
    // NoResponse and BodyFailed: a failure that may well not happen again (a time-out, a reset or
    // cut connection), as the curl tool's --retry counts them.
    bool transient = false;
};

// Whether libcurl is there to be used (it is loaded at run time); the error names what to
// install. HttpClient::create fails with the same text.
Status http_available();

class HttpClient {
public:
    // The error text is libcurl's description, or http_available()'s.
    static Expected<HttpClient> create(const HttpClientOptions& options);

    HttpClient(HttpClient&& other) noexcept;
    HttpClient& operator=(HttpClient&& other) noexcept;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    ~HttpClient();

    // A GET of `url` with libcurl's default request headers, the User-Agent and what `request`
    // adds. Blocks until the transfer ends; the handler is called on this thread. A stop
    // requested through `stop` ends the transfer at once, also while it waits on the network.
    TransferResult get(const std::string& url, ResponseHandler& handler, std::stop_token stop = {},
                       const RequestOptions& request = {});

    std::chrono::milliseconds timeout() const;

private:
    struct Handle;
    explicit HttpClient(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

// "404 Not Found"; a code without a standard reason phrase gets "<unknown status code>".
std::string status_with_reason(long status);

// The statuses the curl tool's --retry takes for passing troubles: 408, 429, 500, 502, 503, 504.
bool is_transient_status(long status);

}  // namespace vornale
