#pragma once
// Blocking HTTPS client for the distribution server, built on one libcurl easy handle.
//
// Every request is HTTPS only (redirects included, at most 10 of them) with the certificate
// always verified, and one time-out bounds each wait on the server: the connection set-up, the
// whole response head (from the request to its blank line, however it trickles in) and every
// wait for more body data. A slow body that keeps delivering never times out; only silence does.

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

// Receives one response while it streams in.
class ResponseHandler {
public:
    ResponseHandler() = default;
    ResponseHandler(const ResponseHandler&) = delete;
    ResponseHandler& operator=(const ResponseHandler&) = delete;
    virtual ~ResponseHandler() = default;

    // The final head, after any redirects: its status and the announced body length (-1 when
    // the response declares none). Called before the first body byte, and also for a response
    // without a body. Returning false stops the transfer without reading the body.
    virtual bool on_head(long status, std::int64_t content_length) = 0;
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
    // libcurl's description of the failure for NoResponse and BodyFailed; empty otherwise.
    std::string error;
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

    // A GET of `url` with libcurl's default request headers only. Blocks until the transfer ends;
    // the handler is called on this thread. A stop requested through `stop` ends the transfer
    // at once, also while it waits on the network.
    TransferResult get(const std::string& url, ResponseHandler& handler, std::stop_token stop = {});

    std::chrono::milliseconds timeout() const;

private:
    struct Handle;
    explicit HttpClient(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

// "404 Not Found"; a code without a standard reason phrase gets "<unknown status code>".
std::string status_with_reason(long status);

}  // namespace vornale
