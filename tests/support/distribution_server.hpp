#pragma once
// Test helpers around the local distribution server (tools/distribution_server): start it as a
// child process on a free loopback port, steer its routes, read its request log, and stop it.
//
// The server is killed by the destructor, and it also exits by itself when this process dies
// (it watches the pipe on its standard input), so a crashing test leaves no server behind.
// Header-only so that any test target can use it without build changes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/repaint.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace vornale::test {

#ifndef VORNALE_SOURCE_DIR
#error "the test target must define VORNALE_SOURCE_DIR"
#endif
#ifndef VORNALE_BINARY_DIR
#error "the test target must define VORNALE_BINARY_DIR"
#endif

inline std::filesystem::path distribution_server_script() {
    return std::filesystem::path(VORNALE_SOURCE_DIR) /
           "tools/distribution_server/distribution_server.py";
}

// One certificate set per build tree, made by the first server that needs it.
inline std::filesystem::path test_cert_dir() {
    return std::filesystem::path(VORNALE_BINARY_DIR) / "test-certs";
}

// A fresh directory under the build tree, removed with everything in it on destruction.
class ScratchDir {
public:
    explicit ScratchDir(std::string_view label = "scratch") {
        const std::filesystem::path base =
            std::filesystem::path(VORNALE_BINARY_DIR) / "test-scratch";
        std::filesystem::create_directories(base);
        std::string pattern = (base / (std::string(label) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
        }
        path_ = pattern;
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct DistributionServerOptions {
    // Files served under /packages/; the default answer points at --package or the first file.
    std::optional<std::filesystem::path> packages_dir;
    std::optional<std::string> package;
    std::optional<std::string> version;
};

class DistributionServer {
public:
    explicit DistributionServer(DistributionServerOptions options = {}) : state_("server") {
        routes_file_ = state_.path() / "routes.json";
        log_file_ = state_.path() / "requests.log";
        std::vector<std::string> args = {
            "/usr/bin/python3",
            distribution_server_script().string(),
            "--cert-dir",
            test_cert_dir().string(),
            "--routes",
            routes_file_.string(),
            "--log",
            log_file_.string(),
            "--exit-with-stdin",
        };
        if (options.packages_dir) {
            args.insert(args.end(), {"--packages", options.packages_dir->string()});
        }
        if (options.package) {
            args.insert(args.end(), {"--package", *options.package});
        }
        if (options.version) {
            args.insert(args.end(), {"--version", *options.version});
        }
        start(args);
        ca_file_ = (test_cert_dir() / "ca.pem").string();
    }
    DistributionServer(const DistributionServer&) = delete;
    DistributionServer& operator=(const DistributionServer&) = delete;
    ~DistributionServer() { stop(); }

    // "127.0.0.1:PORT", the form the distribution-server setting takes.
    const std::string& host() const { return host_; }
    const std::string& ca_file() const { return ca_file_; }
    std::string url(std::string_view path_and_query) const {
        return "https://" + host_ + std::string(path_and_query);
    }

    // Per-path behaviour (keys as in the server's README); replaces that path's earlier one.
    // The server reads the file on every request, so this takes effect on the next one.
    void set_route(const std::string& path, const nlohmann::json& behaviour) {
        routes_[path] = behaviour;
        const std::filesystem::path temp = routes_file_.string() + ".new";
        {
            std::ofstream out(temp);
            out << routes_.dump();
        }
        std::filesystem::rename(temp, routes_file_);
    }

    // The answer to the download-URL query: a status and a raw body.
    void set_answer(int status, const std::string& body) {
        set_route("/api/get_download_url.php", {{"status", status}, {"body", body}});
    }

    // Request targets (path and query) in arrival order.
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::ifstream in(log_file_);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("GET ", 0) == 0) {
                lines.push_back(line.substr(4));
            }
        }
        return lines;
    }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
        if (stdin_fd_ >= 0) {
            ::close(stdin_fd_);
            stdin_fd_ = -1;
        }
    }

private:
    void start(const std::vector<std::string>& args) {
        int in_pipe[2];
        int out_pipe[2];
        if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        const std::string err_path = (state_.path() / "stderr.txt").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        stdin_fd_ = in_pipe[1];
        if (rc != 0) {
            pid_ = -1;
            ::close(out_pipe[0]);
            throw std::runtime_error("cannot start the distribution server: " +
                                     std::string(std::strerror(rc)));
        }
        const std::string line = read_first_line(out_pipe[0]);
        ::close(out_pipe[0]);
        constexpr std::string_view kPrefix = "listening on ";
        if (line.rfind(kPrefix, 0) != 0) {
            stop();
            std::ifstream err(err_path);
            std::stringstream text;
            text << err.rdbuf();
            throw std::runtime_error("distribution server did not start: " + text.str());
        }
        host_ = line.substr(kPrefix.size());
    }

    // Start-up includes making the certificates on a fresh build tree; allow it a generous while.
    static std::string read_first_line(int fd) {
        std::string line;
        char c = 0;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) {
                return line;
            }
            const ssize_t n = ::read(fd, &c, 1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0 || c == '\n') {
                return line;
            }
            line.push_back(c);
        }
    }

    ScratchDir state_;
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
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot open a loopback listener");
        }
        host_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    ~SilentListener() { ::close(fd_); }
    const std::string& host() const { return host_; }

private:
    int fd_ = -1;
    std::string host_;
};

// Sets or clears an environment variable for one scope; tests set it before any thread starts.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        apply(value);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() { apply(old_); }

private:
    void apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

class RepaintCounter final : public RepaintRequester {
public:
    void request_repaint() noexcept override { count.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<int> count{0};
};

// Byte i of the server's /generated/ payloads.
inline char generated_byte(std::size_t i) {
    return static_cast<char>(i % 251);
}

}  // namespace vornale::test
