#pragma once
// Starting other programs without a shell.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace vornale {

struct SpawnOptions {
    // Look a program name without a slash up in PATH, as the shell would.
    bool search_path = false;
    // The child's standard output, when not inherited.
    int stdout_fd = -1;
};

// Starts `program` with `arguments` (argv[0] is the program text itself). The child inherits the
// environment, the working directory and the standard streams; every other descriptor is closed
// in it, its signal mask is cleared and all signals start with their default action. Returns the
// child's id, or the errno of a start that failed (a missing or non-executable program included).
Expected<pid_t, int> spawn_program(const std::string& program, const std::vector<std::string>& arguments,
                                   const SpawnOptions& options = {});

// Waits for the child and returns its raw wait status, or -1 when it cannot be waited for.
int wait_for_child(pid_t pid);

// The file a program name without a slash stands for, looked up in PATH the way exec does; an
// empty PATH element is the current directory.
std::optional<std::string> find_program(std::string_view name);

// Runs a program found through PATH and returns what it wrote to standard output, without a
// final line feed, when it exits with 0 and wrote something.
std::optional<std::string> run_for_output(const std::string& program, const std::vector<std::string>& arguments);

// Starts a program that outlives the caller: nothing waits for it to end, yet it leaves no
// zombie behind while the caller still runs. False when it could not be started.
bool launch_detached(const std::string& program);

}  // namespace vornale
