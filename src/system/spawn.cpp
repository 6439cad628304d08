/*
 * Starts child processes through posix_spawn and collects their exit. spawn_program hands back a
 * process id that the caller owns: until it is passed to wait_for_child, an ended child stays a
 * zombie while its parent runs.
 */
#include "system/spawn.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace vornale {

Expected<pid_t, int> spawn_program(const std::string& program,
                                   const std::vector<std::string>& arguments, bool search_path) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    // The pointers refer to the caller's strings, which outlive the spawn call. The cast is there
    // because argv is declared non-const; the two extra slots are for the program and the closing
    // null.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return Unexpected<int>{ENOMEM};
    }
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return Unexpected<int>{ENOMEM};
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
    const int rc = search_path
                       ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ)
                       : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) {
        return Unexpected<int>{rc};
    }
    return pid;
}

int wait_for_child(pid_t pid) {
    int status = 0;
    // A signal handler can interrupt the wait, which is then repeated. The status is still
    // encoded: on Linux an exit code of 3 arrives as 768, so callers need the WIFEXITED family of
    // macros.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

}  // namespace vornale
