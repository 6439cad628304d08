/*
 * Runs a Python server as a child process for tests and talks to it through files and pipes. The
 * constructor picks file paths in a temporary directory, then start() spawns the child and blocks
 * until it prints its address, so a constructed object has a host to connect to. Control goes out
 * through a routes file that set_route() rewrites, and results come back through a log that
 * requests() and served() parse afresh on each call. A separate listener offers a port where no
 * code accepts or answers.
 */
#include "support/distribution_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace vornale::test {

namespace {

std::filesystem::path distribution_server_script() {
    return std::filesystem::path(VORNALE_SOURCE_DIR) / "tools/distribution_server/distribution_server.py";
}

// Start-up includes making the certificates on a fresh build tree; allow it a generous while.
std::string read_first_line(int fd) {
    // The 30000 ms limit restarts for each byte. Timeout, end of file and a read error all return
    // what has arrived so far, so the caller must check the text.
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

}  // namespace

std::filesystem::path test_cert_dir() {
    return std::filesystem::path(VORNALE_BINARY_DIR) / "test-certs";
}

DistributionServer::DistributionServer(DistributionServerOptions options) {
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
    // An option left unset adds no argument, which leaves that choice to the script's own default.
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

void DistributionServer::set_route(const std::string& path, const nlohmann::json& behaviour) {
    // The whole table is written out each time, so routes set earlier for other paths stay in
    // force.
    routes_[path] = behaviour;
    const std::filesystem::path temp = routes_file_.string() + ".new";
    {
        // The inner scope closes the stream, and so flushes it, before the rename. The rename
        // swaps the file in one step, so a reader sees the old table or the new one, never half of
        // one.
        std::ofstream out(temp);
        out << routes_.dump();
    }
    std::filesystem::rename(temp, routes_file_);
}

void DistributionServer::set_answer(int status, const std::string& body) {
    set_route("/api/get_download_url.php", {{"status", status}, {"body", body}});
}

std::vector<std::string> DistributionServer::requests() const {
    std::vector<std::string> lines;
    std::ifstream in(log_file_);
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 tests for a prefix: "GET /a?b=1" yields "/a?b=1", and other log
        // lines are skipped. A log that does not exist yet gives an empty list.
        if (line.rfind("GET ", 0) == 0) {
            lines.push_back(line.substr(4));
        }
    }
    return lines;
}

std::vector<Served> DistributionServer::served() const {
    std::vector<Served> answers;
    for (int wait = 0; wait < 3000; ++wait) {
        answers = answers_logged();
        // Answers are read before requests, so a request logged in between makes the counts differ
        // and causes another round. After 3000 rounds of 10 ms the last list read is returned,
        // even if short.
        if (answers.size() >= requests().size()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return answers;
}

std::vector<Served> DistributionServer::answers_logged() const {
    std::vector<Served> answers;
    std::ifstream in(log_file_);
    constexpr std::string_view PREFIX = "SERVED ";
    // Maps a JSON null, or any other non-string, to nullopt, which keeps an absent header distinct
    // from an empty one.
    const auto text = [](const nlohmann::json& value) {
        return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
    };
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(PREFIX, 0) != 0) {
            continue;
        }
        // Malformed JSON or a missing key throws here, so a bad log line is not passed over
        // silently.
        const nlohmann::json answer = nlohmann::json::parse(line.substr(PREFIX.size()));
        answers.push_back({answer.at("target").get<std::string>(), text(answer.at("range")),
                           text(answer.at("if_range")), text(answer.at("user_agent")), answer.at("status").get<int>(),
                           answer.at("sent").get<std::uint64_t>()});
    }
    return answers;
}

void DistributionServer::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        // Reaping the child leaves no zombie, and a signal that interrupts the wait just repeats
        // it. Resetting pid_ and stdin_fd_ afterwards makes a second stop(), such as the
        // destructor's, do nothing.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
        stdin_fd_ = -1;
    }
}

void DistributionServer::start(const std::vector<std::string>& args) {
    int in_pipe[2];
    int out_pipe[2];
    // Close-on-exec keeps the child from inheriting the write end of its own input pipe, which
    // would hide the end of file it exits on. The dup2 copies below do not carry the flag.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const std::string err_path = (state_.path() / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    }
    // The pointers in argv borrow from args, which must outlive the spawn call; the list has to
    // end with a null pointer.
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // This end stays open for as long as the server should run. The parent's copy of the output's
    // write end is closed above, so a child that dies early gives end of file instead of a full
    // timeout.
    stdin_fd_ = in_pipe[1];
    if (rc != 0) {
        pid_ = -1;
        ::close(out_pipe[0]);
        // posix_spawn returns the error number itself, so rc is used here and not errno.
        throw std::runtime_error("cannot start the distribution server: " + std::string(std::strerror(rc)));
    }
    const std::string line = read_first_line(out_pipe[0]);
    ::close(out_pipe[0]);
    constexpr std::string_view PREFIX = "listening on ";
    if (line.rfind(PREFIX, 0) != 0) {
        // A throw from here leaves the constructor unfinished and the destructor uncalled, so the
        // child is ended first.
        stop();
        std::ifstream err(err_path);
        std::stringstream text;
        text << err.rdbuf();
        throw std::runtime_error("distribution server did not start: " + text.str());
    }
    host_ = line.substr(PREFIX.size());
}

SilentListener::SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0 at bind, which lets the kernel choose a free one; getsockname
    // then writes the chosen port back into addr.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("cannot open a loopback listener");
    }
    host_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

SilentListener::~SilentListener() {
    ::close(fd_);
}

}  // namespace vornale::test
