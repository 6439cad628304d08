#include "server/http_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "server/curl_library.hpp"
#include "server/proxy.hpp"
#include "server/settings.hpp"

namespace vornale {

namespace {

using Clock = std::chrono::steady_clock;

// Options newer than the oldest libcurl the program runs with, by number, so that older headers
// build the program too.
constexpr auto OPT_PROTOCOLS_STR = static_cast<CURLoption>(CURLOPTTYPE_STRINGPOINT + 318);
constexpr auto OPT_REDIR_PROTOCOLS_STR = static_cast<CURLoption>(CURLOPTTYPE_STRINGPOINT + 319);
constexpr auto OPT_PREREQ_FUNCTION = static_cast<CURLoption>(CURLOPTTYPE_FUNCTIONPOINT + 312);
constexpr auto OPT_PREREQ_DATA = static_cast<CURLoption>(CURLOPTTYPE_OBJECTPOINT + 313);
constexpr int PREREQ_OK = 0;
// ... and the bit masks they replace, which newer headers mark as deprecated.
constexpr auto OPT_PROTOCOLS = static_cast<CURLoption>(CURLOPTTYPE_LONG + 181);
constexpr auto OPT_REDIR_PROTOCOLS = static_cast<CURLoption>(CURLOPTTYPE_LONG + 182);

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

bool is_blank_line(std::string_view line) {
    return line == "\r\n" || line == "\n";
}

bool has_value_after_colon(std::string_view line) {
    const auto colon = line.find(':');
    return line.find_first_not_of(" \t\r\n", colon + 1) != std::string_view::npos;
}

// The value of a header line when it is `name`, without the white space around it.
std::optional<std::string> header_value(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':' || !starts_with_ignoring_case(line, name)) {
        return std::nullopt;
    }
    std::string_view value = line.substr(name.size() + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t\r\n");
    if (first == std::string_view::npos || last == std::string_view::npos || last < first) {
        return std::string();
    }
    return std::string(value.substr(first, last - first + 1));
}

// Failures the curl tool's --retry takes for passing troubles, and cut or reset connections.
bool is_transient_code(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
    Transfer(const CurlLibrary& library, CURL* handle, ResponseHandler& response_handler,
             std::chrono::milliseconds limit, std::stop_token token)
        : lib(library),
          curl(handle),
          handler(response_handler),
          timeout(limit),
          last_activity(Clock::now()),
          stop(std::move(token)) {}

    const CurlLibrary& lib;
    CURL* curl;
    ResponseHandler& handler;
    Clock::duration timeout;
    Clock::time_point last_activity;
    // From a request to the end of its head: a head that trickles in line by line keeps the
    // silence watchdog fed, so the head as a whole has a bound of its own.
    std::optional<Clock::time_point> head_deadline;
    std::stop_token stop;
    // Why the transfer was ended before its end; the later causes outrank the earlier when two
    // come in one round.
    enum class Cut { None, TimedOut, Stopped, Cancelled };
    Cut cut = Cut::None;
    // An exception must not unwind through libcurl; the transfer ends with its text instead.
    std::string callback_error;
    bool head_delivered = false;
    // A 3xx head with a Location: libcurl follows it unless it is the last one. It is held back
    // and delivered only if a body or the end of the transfer shows that it was final.
    bool location_seen = false;
    bool head_held = false;
    long held_status = 0;
    std::int64_t held_length = -1;
    // The header values of the head being read, and of the one held back.
    ResponseHead fields;
    ResponseHead held_fields;

    // Without the pre-request callback the request's start shows as a new pre-transfer time.
    bool watch_request_start = false;
    curl_off_t request_start = 0;

    void touch() { last_activity = Clock::now(); }
    void end_because(Cut why) { cut = std::max(cut, why); }

    void start_request() {
        touch();
        head_deadline = last_activity + timeout;
    }

    // What is left of the time-out that ends first: the silence, or the head's bound.
    Clock::duration time_left(Clock::time_point now) const {
        const Clock::duration silence = timeout - (now - last_activity);
        return head_deadline ? std::min(silence, *head_deadline - now) : silence;
    }

    void notice_request_start() {
        curl_off_t pretransfer = 0;
        if (watch_request_start && lib.easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
            pretransfer != request_start) {
            request_start = pretransfer;
            if (pretransfer > 0) {
                start_request();
            }
        }
    }

    bool deliver_head(long status, std::int64_t length, ResponseHead head) {
        head_delivered = true;
        head.status = status;
        head.content_length = length;
        if (!handler.on_head(head)) {
            end_because(Cut::Stopped);
            return false;
        }
        return true;
    }

    // After each round of reading; false when the handler stops the transfer.
    bool pause() {
        if (!head_delivered || cut == Cut::Stopped || !callback_error.empty()) {
            return true;
        }
        try {
            if (handler.on_pause()) {
                return true;
            }
            end_because(Cut::Stopped);
        } catch (const std::exception& error) {
            callback_error = error.what();
        } catch (...) {
            callback_error = "unknown error";
        }
        return false;
    }

    bool deliver_held_or_current_head() {
        if (head_held) {
            return deliver_head(held_status, held_length, held_fields);
        }
        long status = 0;
        curl_off_t length = -1;
        lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        lib.easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        return deliver_head(status, length, fields);
    }
};

std::size_t handle_header(Transfer& t, char* buffer, std::size_t size, std::size_t count) {
    const std::size_t bytes = size * count;
    t.touch();
    if (t.head_delivered) {
        return bytes;  // trailers of a chunked body
    }
    const std::string_view line(buffer, bytes);
    if (line.starts_with("HTTP/")) {
        t.location_seen = false;
        t.head_held = false;
        t.fields = ResponseHead();
        return bytes;
    }
    if (!is_blank_line(line)) {
        if (starts_with_ignoring_case(line, "location:") && has_value_after_colon(line)) {
            t.location_seen = true;
        }
        for (auto [name, slot] :
             {std::pair{"ETag", &t.fields.etag}, std::pair{"Last-Modified", &t.fields.last_modified},
              std::pair{"Content-Range", &t.fields.content_range}, std::pair{"Accept-Ranges", &t.fields.accept_ranges},
              std::pair{"Retry-After", &t.fields.retry_after}}) {
            if (auto value = header_value(line, name)) {
                *slot = std::move(*value);
            }
        }
        return bytes;
    }
    long status = 0;
    t.lib.easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) {
        return bytes;  // an interim 1xx head; the real one follows
    }
    t.head_deadline.reset();
    curl_off_t length = -1;
    t.lib.easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (status >= 300 && status < 400 && t.location_seen) {
        t.head_held = true;
        t.held_status = status;
        t.held_length = length;
        t.held_fields = t.fields;
        return bytes;
    }
    return t.deliver_head(status, length, t.fields) ? bytes : 0;
}

std::size_t handle_body(Transfer& t, char* data, std::size_t size, std::size_t count) {
    const std::size_t bytes = size * count;
    t.touch();
    // One round of reading may bring much: a stop asked for meanwhile ends it at the next piece.
    if (t.stop.stop_requested()) {
        t.end_because(Transfer::Cut::Cancelled);
        return 0;
    }
    if (!t.head_delivered && !t.deliver_held_or_current_head()) {
        return 0;
    }
    if (!t.handler.on_body(std::string_view(data, bytes))) {
        t.end_because(Transfer::Cut::Stopped);
        return 0;
    }
    return bytes;
}

template <auto Handler>
std::size_t guarded(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    try {
        return Handler(t, data, size, count);
    } catch (const std::exception& error) {
        t.callback_error = error.what();
    } catch (...) {
        t.callback_error = "unknown error";
    }
    return 0;
}

// Connection set-up is bounded by the connect time-out; from the moment the request goes out,
// this watchdog bounds every silence by the same time.
int on_progress(void* user, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
                curl_off_t /*ulnow*/) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.stop.stop_requested()) {
        t.end_because(Transfer::Cut::Cancelled);
        return 1;
    }
    t.notice_request_start();
    if (t.time_left(Clock::now()) <= Clock::duration::zero()) {
        t.end_because(Transfer::Cut::TimedOut);
        return 1;
    }
    return 0;
}

int on_request_start(void* user, char* /*remote_ip*/, char* /*local_ip*/, int /*remote_port*/, int /*local_port*/) {
    static_cast<Transfer*>(user)->start_request();
    return PREREQ_OK;
}

// Drives the transfer through the multi interface so that the wait between two looks at the
// watchdog is never longer than the time left on it: a silence ends after the time-out, not up
// to a second later as with curl_easy_perform's fixed idle wake-up.
CURLcode run_transfer(CURLM* multi, Transfer& transfer, std::span<char> error_buffer) {
    const CurlLibrary& lib = transfer.lib;
    CURL* curl = transfer.curl;
    if (CURLMcode mc = lib.multi_add_handle(multi, curl); mc != CURLM_OK) {
        (void)std::snprintf(error_buffer.data(), error_buffer.size(), "%s", lib.multi_strerror(mc));
        return CURLE_FAILED_INIT;
    }
    CURLcode code = CURLE_OK;
    // A stop wakes the wait below at once instead of at its end.
    const std::stop_callback wake(transfer.stop, [&lib, multi] { lib.multi_wakeup(multi); });
    for (;;) {
        if (transfer.stop.stop_requested()) {
            transfer.end_because(Transfer::Cut::Cancelled);
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        if (CURLMcode mc = lib.multi_perform(multi, &running); mc != CURLM_OK) {
            (void)std::snprintf(error_buffer.data(), error_buffer.size(), "%s", lib.multi_strerror(mc));
            code = CURLE_RECV_ERROR;
            break;
        }
        if (!transfer.pause()) {
            code = CURLE_WRITE_ERROR;
            break;
        }
        int queued = 0;
        bool done = false;
        while (CURLMsg* message = lib.multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
                code = message->data.result;
                done = true;
            }
        }
        if (done) {
            break;
        }
        transfer.notice_request_start();
        const auto left = transfer.time_left(Clock::now());
        if (left <= Clock::duration::zero()) {
            transfer.end_because(Transfer::Cut::TimedOut);  // the progress callback did not get its turn in time
            code = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
        lib.multi_poll(multi, nullptr, 0, static_cast<int>(std::min<std::int64_t>(wait.count(), 1000)), nullptr);
    }
    lib.multi_remove_handle(multi, curl);
    return code;
}

}  // namespace

struct HttpClient::Handle {
    explicit Handle(const CurlLibrary& library) : lib(library) {}

    const CurlLibrary& lib;
    CurlOptionChoice options;
    CURL* curl = nullptr;
    CURLM* multi = nullptr;
    std::chrono::milliseconds timeout{};
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    ProxyEnvironment proxies;

    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (multi != nullptr) {
            lib.multi_cleanup(multi);
        }
        if (curl != nullptr) {
            lib.easy_cleanup(curl);
        }
    }

    std::string error_text(CURLcode code) const {
        std::string text(error_buffer.data());
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
            text.pop_back();
        }
        return text.empty() ? lib.easy_strerror(code) : text;
    }
};

Status http_available() {
    const Expected<CurlLibrary>& library = curl_library();
    if (!library) {
        return fail(library.error());
    }
    return {};
}

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Expected<HttpClient> HttpClient::create(const HttpClientOptions& options) {
    const Expected<CurlLibrary>& library = curl_library();
    if (!library) {
        return fail(library.error());
    }
    const CurlLibrary& lib = *library;
    auto handle = std::make_unique<Handle>(lib);
    handle->options = curl_options_for(lib.version);
    handle->timeout = options.timeout;
    handle->curl = lib.easy_init();
    handle->multi = lib.multi_init();
    if (handle->curl == nullptr || handle->multi == nullptr) {
        return fail(lib.easy_strerror(CURLE_FAILED_INIT));
    }
    CURL* curl = handle->curl;
    CURLcode code = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) {
            code = lib.easy_setopt(curl, option, value);
        }
    };
    set(CURLOPT_ERRORBUFFER, handle->error_buffer.data());
    set(CURLOPT_NOSIGNAL, 1L);
    // Some content delivery networks turn away requests that do not say who asks.
    const std::string agent = user_agent();
    set(CURLOPT_USERAGENT, agent.c_str());
    handle->proxies = read_proxy_environment();
    // The package is code the user will run: nothing but HTTPS, before or after a redirect.
    if (handle->options.protocol_names) {
        set(OPT_PROTOCOLS_STR, "https");
        set(OPT_REDIR_PROTOCOLS_STR, "https");
    } else {
        set(OPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
        set(OPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
    }
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // A proxy's answer to CONNECT must not pass for the server's head.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeout.count()));
    if (!options.ca_file.empty()) {
        set(CURLOPT_CAINFO, options.ca_file.c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    set(CURLOPT_HEADERFUNCTION, &guarded<handle_header>);
    set(CURLOPT_WRITEFUNCTION, &guarded<handle_body>);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    if (handle->options.prereq_callback) {
        set(OPT_PREREQ_FUNCTION, &on_request_start);
    }
    set(CURLOPT_NOPROGRESS, 0L);
    if (code != CURLE_OK) {
        return fail(handle->error_text(code));
    }
    return HttpClient(std::move(handle));
}

std::chrono::milliseconds HttpClient::timeout() const {
    return handle_->timeout;
}

namespace {

// The headers of one request, freed with it.
class HeaderList {
public:
    explicit HeaderList(const CurlLibrary& lib) : lib_(lib) {}
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() {
        if (list_ != nullptr) {
            lib_.slist_free_all(list_);
        }
    }
    void add(const std::string& line) {
        if (curl_slist* longer = lib_.slist_append(list_, line.c_str()); longer != nullptr) {
            list_ = longer;
        }
    }
    curl_slist* get() const { return list_; }

private:
    const CurlLibrary& lib_;
    curl_slist* list_ = nullptr;
};

// Where a failed request stopped, when it went through a proxy: at the proxy itself (it could not
// be reached, did not answer, or did not open the way to the server), or beyond it.
std::string proxy_failure(const CurlLibrary& lib, CURL* curl, CURLcode code, bool timed_out, const ProxyChoice& proxy,
                          const std::string& error) {
    long connect_code = 0;
    curl_off_t tls_done = 0;
    lib.easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    lib.easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &tls_done);
    const std::string named = proxy.shown + " (from " + proxy.variable + ")";
    const bool timeout = timed_out || code == CURLE_OPERATION_TIMEDOUT;
    // An HTTP proxy answers the tunnel's CONNECT; a SOCKS proxy's answer cannot be told from the
    // server's silence after it.
    const bool http_proxy = proxy.shown.find("://") == std::string::npos || proxy.shown.starts_with("https://");
    if (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT ||
        (timeout && http_proxy && connect_code == 0)) {
        return "Could not reach the proxy " + named + ": " + error;
    }
    if (connect_code >= 300) {
        return "The proxy " + named + " refused the connection to the server: " + error;
    }
    // CURLE_PROXY (97): a SOCKS or HTTPS proxy's own failure, in libcurl 7.73 and later.
    constexpr auto PROXY_ERROR = static_cast<CURLcode>(97);
    if (code == PROXY_ERROR) {
        return "The proxy " + named + " failed: " + error;
    }
    if (timeout && !http_proxy && tls_done == 0) {
        return "No answer through the proxy " + named + ": " + error;
    }
    return error;
}

}  // namespace

TransferResult HttpClient::get(const std::string& url, ResponseHandler& handler, std::stop_token stop,
                               const RequestOptions& request) {
    const CurlLibrary& lib = handle_->lib;
    const bool prereq = handle_->options.prereq_callback;
    CURL* curl = handle_->curl;
    Transfer transfer(lib, curl, handler, handle_->timeout, std::move(stop));
    transfer.watch_request_start = !prereq;
    handle_->error_buffer[0] = '\0';
    lib.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    lib.easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    lib.easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    lib.easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    if (prereq) {
        lib.easy_setopt(curl, OPT_PREREQ_DATA, &transfer);
    }
    // Both stay set on the handle: each request says its own, or none.
    const std::string range = request.range_from >= 0 ? std::to_string(request.range_from) + "-" : std::string();
    lib.easy_setopt(curl, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
    HeaderList headers(lib);
    if (!request.if_range.empty()) {
        headers.add("If-Range: " + request.if_range);
    }
    lib.easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    // Decided here rather than by libcurl, so that a failure can name the proxy; an empty proxy
    // and an empty exception list tell libcurl not to look at the environment again.
    const std::optional<ProxyChoice> proxy = proxy_for(url, handle_->proxies);
    lib.easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->value.c_str() : "");
    lib.easy_setopt(curl, CURLOPT_NOPROXY, "");
    CURLcode code = lib.easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (code == CURLE_OK) {
        code = run_transfer(handle_->multi, transfer, handle_->error_buffer);
    }
    // The callbacks' state dies with this call; no later use of the handle may reach it.
    lib.easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    lib.easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    lib.easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
    lib.easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    lib.easy_setopt(curl, CURLOPT_RANGE, nullptr);
    if (prereq) {
        lib.easy_setopt(curl, OPT_PREREQ_DATA, nullptr);
    }

    if (code == CURLE_OK && !transfer.head_delivered) {
        transfer.deliver_held_or_current_head();
    }
    if (transfer.cut == Transfer::Cut::Cancelled) {
        return {TransferOutcome::Cancelled, {}};
    }
    if (transfer.cut == Transfer::Cut::Stopped) {
        return {TransferOutcome::Stopped, {}};
    }
    if (code == CURLE_OK) {
        return {TransferOutcome::Complete, {}};
    }
    const bool timed_out = transfer.cut == Transfer::Cut::TimedOut;
    std::string error = timed_out                          ? lib.easy_strerror(CURLE_OPERATION_TIMEDOUT)
                        : !transfer.callback_error.empty() ? transfer.callback_error
                                                           : handle_->error_text(code);
    std::vector<std::string> secrets = credentials_in(url);
    bool transient = transfer.callback_error.empty() && (timed_out || is_transient_code(code));
    if (proxy) {
        long connect_code = 0;
        lib.easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
        // A proxy's refusal is its answer, not a passing trouble.
        transient = transient && connect_code < 300;
        if (!transfer.head_delivered) {
            error = proxy_failure(lib, curl, code, timed_out, *proxy, error);
        }
        secrets.insert(secrets.end(), proxy->secrets.begin(), proxy->secrets.end());
    }
    return {transfer.head_delivered ? TransferOutcome::BodyFailed : TransferOutcome::NoResponse,
            redact(std::move(error), secrets), transient};
}

bool is_transient_status(long status) {
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::string status_with_reason(long status) {
    struct Reason {
        long code;
        const char* phrase;
    };
    static constexpr auto REASONS = std::to_array<Reason>({
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    });
    const auto* found =
        std::find_if(REASONS.begin(), REASONS.end(), [status](const Reason& r) { return r.code == status; });
    return std::to_string(status) + " " + (found != REASONS.end() ? found->phrase : "<unknown status code>");
}

}  // namespace vornale
