/*
 * Runs a function in a forked process and gathers the string it returns and how the process ended,
 * so a test can let code die or give up root without taking the test runner along. The child sends
 * its string through a pipe; the parent reads to the end, then waits.
 */
#include "support/child.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vornale::test {

bool ChildOutcome::exited_normally() const {
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

bool ChildOutcome::killed_by(int signal_number) const {
    return WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == signal_number;
}

ChildOutcome run_in_child(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        std::perror("pipe");
        std::abort();
    }
    // Buffered output would otherwise be copied into the child and could be printed twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::abort();
    }
    if (pid == 0) {
        close(pipe_fds[0]);
        const std::string output = body();
        const char* data = output.data();
        std::size_t left = output.size();
        while (left > 0) {
            const ssize_t n = write(pipe_fds[1], data, left);
            if (n <= 0) {
                _exit(3);
            }
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    // While the parent held a write end, read would never report the end of the output.
    close(pipe_fds[1]);
    ChildOutcome outcome;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n > 0) {
            outcome.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipe_fds[0]);
    while (waitpid(pid, &outcome.wait_status, 0) < 0 && errno == EINTR) {
    }
    return outcome;
}

bool become_nobody() {
    if (geteuid() != 0) {
        return false;
    }
    constexpr uid_t NOBODY = 65534;
    // Groups and group id go first, since setting them needs the root rights that setresuid gives
    // up.
    if (setgroups(0, nullptr) != 0 || setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
        setresuid(NOBODY, NOBODY, NOBODY) != 0) {
        std::perror("dropping to nobody");
        _exit(4);
    }
    return true;
}

}  // namespace vornale::test
