#include "platform/spawn.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

// posix_spawn can close the child's descriptors itself from glibc 2.34 on; the portable build is
// made against an older glibc and starts its children with fork and exec instead. (fork, not a
// vfork-like start: the child then shares no memory with the parent's other threads, and the
// sanitizers follow it.)
#if defined(__GLIBC__) && !defined(VORNALE_SPAWN_WITHOUT_CLOSEFROM)
#if __GLIBC_PREREQ(2, 34)
#define VORNALE_SPAWN_CLOSES_DESCRIPTORS 1
#endif
#endif

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace vornale {

namespace {

#ifdef VORNALE_SPAWN_CLOSES_DESCRIPTORS

Expected<pid_t, int> start_child(const std::string& program, std::vector<char*>& argv, const SpawnOptions& options) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return Unexpected<int>{ENOMEM};
    }
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return Unexpected<int>{ENOMEM};
    }
    if (options.stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, STDOUT_FILENO);
    }
    // The installer's own descriptors (display connection, sockets, pipes) are none of the
    // child's business, and a signal the installer ignores or blocks must not stay so in it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t empty;
    sigset_t all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = options.search_path
                       ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ)
                       : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return Unexpected<int>{rc};
    }
    return pid;
}

#else

// Closes every descriptor from 3 on but `keep`. In a forked child: system calls only.
void close_descriptors_from_3(int keep) {
#if defined(__NR_close_range) && !defined(VORNALE_SPAWN_WITHOUT_CLOSE_RANGE)
    const auto close_range = [](unsigned first, unsigned last) {
        return first > last || ::syscall(__NR_close_range, first, last, 0U) == 0;
    };
    const unsigned kept = keep >= 3 ? static_cast<unsigned>(keep) : 0U;
    if (kept == 0U ? close_range(3U, ~0U) : close_range(3U, kept - 1U) && close_range(kept + 1U, ~0U)) {
        return;
    }
#endif
    // Kernels before 5.9: the descriptors /proc lists, read without allocating.
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        alignas(struct dirent64) std::array<char, 2048> buffer{};
        ssize_t got = 0;
        while ((got = ::getdents64(dir, buffer.data(), buffer.size())) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
                int fd = 0;
                bool number = entry->d_name[0] != '\0';
                for (const char* c = entry->d_name; *c != '\0'; ++c) {
                    number = number && *c >= '0' && *c <= '9';
                    fd = fd * 10 + (*c - '0');
                }
                if (number && fd > 2 && fd != dir && fd != keep) {
                    ::close(fd);
                }
                at += entry->d_reclen;
            }
        }
        ::close(dir);
        return;
    }
    // Not even /proc: every number up to the descriptor limit.
    struct rlimit limit {};
    const rlim_t end =
        ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
    for (rlim_t fd = 3; fd < end; ++fd) {
        if (static_cast<int>(fd) != keep) {
            ::close(static_cast<int>(fd));
        }
    }
}

// The forked child: async-signal-safe calls only, then exec. When it cannot exec, it writes its
// errno into `report` (close-on-exec, so an exec that works closes it unwritten).
[[noreturn]] void run_child(const char* path, char* const* argv, int stdout_fd, int report) {
    // Signals stay blocked (the parent blocked them all before fork) until every handler is back
    // to its default.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        ::sigaction(signal, &default_action, nullptr);  // SIGKILL, SIGSTOP and the C library's own refuse
    }
    if (stdout_fd < 0 || ::dup2(stdout_fd, STDOUT_FILENO) >= 0) {
        close_descriptors_from_3(report);
        sigset_t empty;
        sigemptyset(&empty);
        ::sigprocmask(SIG_SETMASK, &empty, nullptr);
        ::execve(path, argv, environ);
    }
    const int error = errno;
    const ssize_t written = ::write(report, &error, sizeof error);
    (void)written;  // the parent sees a start that failed either way: as an error, or as exit 127
    ::_exit(127);
}

Expected<pid_t, int> start_child(const std::string& program, std::vector<char*>& argv, const SpawnOptions& options) {
    std::string path = program;
    if (options.search_path && program.find('/') == std::string::npos) {
        std::optional<std::string> found = find_program(program);
        if (!found) {
            return Unexpected<int>{ENOENT};
        }
        path = std::move(*found);
    }
    std::array<int, 2> report{};
    if (::pipe2(report.data(), O_CLOEXEC) != 0) {
        return Unexpected<int>{errno};
    }
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) {
        run_child(path.c_str(), argv.data(), options.stdout_fd, report[1]);
    }
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return Unexpected<int>{fork_error};
    }
    int error = 0;
    ssize_t got = 0;
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        wait_for_child(pid);
        return Unexpected<int>{error};
    }
    return pid;
}

#endif

}  // namespace

Expected<pid_t, int> spawn_program(const std::string& program, const std::vector<std::string>& arguments,
                                   const SpawnOptions& options) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    }
    argv.push_back(nullptr);
    return start_child(program, argv, options);
}

int wait_for_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

std::optional<std::string> find_program(std::string_view name) {
    const char* path_env = std::getenv("PATH");
    const std::string_view path = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view dir = end > start ? path.substr(start, end - start) : ".";
        std::string candidate;
        candidate.reserve(dir.size() + 1 + name.size());
        candidate.append(dir).append("/").append(name);
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> run_for_output(const std::string& program, const std::vector<std::string>& arguments) {
    std::array<int, 2> pipe_fds{};
    if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    const auto child = spawn_program(program, arguments, {.search_path = true, .stdout_fd = pipe_fds[1]});
    ::close(pipe_fds[1]);
    if (!child) {
        ::close(pipe_fds[0]);
        return std::nullopt;
    }
    std::string output;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
        if (n > 0) {
            output.append(buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipe_fds[0]);
    const int status = wait_for_child(*child);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    if (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    if (output.empty()) {
        return std::nullopt;
    }
    return output;
}

bool launch_detached(const std::string& program) {
    const auto child = spawn_program(program, {});
    if (!child) {
        return false;
    }
    // Collects the child's exit while the caller still runs; it touches no signal disposition,
    // so other waits in the process are unaffected. Without the thread the child is collected
    // when the caller exits, which is no reason to stop the program.
    try {
        std::thread([pid = *child] { wait_for_child(pid); }).detach();
    } catch (const std::system_error&) {
    }
    return true;
}

}  // namespace vornale
