#pragma once
// Test helpers around the local distribution server (tools/distribution_server): start it as a
// child process on a free loopback port, steer its routes, read its request log, and stop it.
//
// The server is killed by the destructor, and it also exits by itself when this process dies
// (it watches the pipe on its standard input), so a crashing test leaves no server behind.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/settings.hpp"
#include "support/files.hpp"

namespace vornale::test {

// One certificate set per build tree, made by the first server that needs it.
std::filesystem::path test_cert_dir();

// One answer as the server's log tells it.
struct Served {
    std::string target;                     // path and query
    std::optional<std::string> range;       // the request's Range header
    std::optional<std::string> if_range;    // its If-Range header
    std::optional<std::string> user_agent;  // its User-Agent header
    int status = 0;                         // 0 when no answer went out
    std::uint64_t sent = 0;                 // body bytes sent
};

struct DistributionServerOptions {
    // Files served under /packages/; the default answer points at --package or the first file.
    std::optional<std::filesystem::path> packages_dir;
    std::optional<std::string> package;
    std::optional<std::string> version;
};

class DistributionServer {
public:
    explicit DistributionServer(DistributionServerOptions options = {});
    DistributionServer(const DistributionServer&) = delete;
    DistributionServer& operator=(const DistributionServer&) = delete;
    ~DistributionServer() { stop(); }

    // "127.0.0.1:PORT", the form the distribution-server setting takes.
    const std::string& host() const { return host_; }
    const std::string& ca_file() const { return ca_file_; }
    std::string url(std::string_view path_and_query) const { return "https://" + host_ + std::string(path_and_query); }
    // Where a job reaches this server.
    ServerAccess access(std::chrono::milliseconds timeout = INSTALL_TIMEOUT) const {
        return {host_, ca_file_, timeout};
    }

    // Per-path behaviour (keys as in the server's README); replaces that path's earlier one.
    // The server reads the file on every request, so this takes effect on the next one.
    void set_route(const std::string& path, const nlohmann::json& behaviour);
    // The answer to the download-URL query: a status and a raw body.
    void set_answer(int status, const std::string& body);
    // Request targets (path and query) in arrival order.
    std::vector<std::string> requests() const;
    // The answers sent, in the order they ended, once every request received has its answer: a
    // server thread logs its answer only after the last byte, also when the client has already
    // gone. Waits at most 30 seconds.
    std::vector<Served> served() const;
    void stop();

private:
    void start(const std::vector<std::string>& args);
    std::vector<Served> answers_logged() const;

    TempDir state_{"vornale-server"};
    std::filesystem::path routes_file_;
    std::filesystem::path log_file_;
    nlohmann::json routes_ = nlohmann::json::object();
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::string host_;
    std::string ca_file_;
};

// A loopback port that accepts connections (the kernel completes them) and never says a word.
class SilentListener {
public:
    SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    ~SilentListener();
    const std::string& host() const { return host_; }

private:
    int fd_ = -1;
    std::string host_;
};

// Byte i of the server's /generated/ payloads.
inline char generated_byte(std::size_t i) {
    return static_cast<char>(i % 251);
}

}  // namespace vornale::test
