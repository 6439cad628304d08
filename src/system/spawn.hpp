#pragma once
// Starting other programs without a shell.

#include <sys/types.h>

#include <string>
#include <vector>

#include "app/expected.hpp"

namespace vornale {

// Starts `program` with `arguments` (argv[0] is the program text itself). The child inherits the
// environment, the working directory and the three standard streams; every other descriptor is
// closed in it, its signal mask is cleared and all signals start with their default action. With
// `search_path` a program name without a slash is looked up in PATH. Returns the child's id, or
// the errno of a start that failed (a missing or non-executable program included).
Expected<pid_t, int> spawn_program(const std::string& program,
                                   const std::vector<std::string>& arguments, bool search_path);

// Waits for the child and returns its raw wait status, or -1 when it cannot be waited for.
int wait_for_child(pid_t pid);

}  // namespace vornale
