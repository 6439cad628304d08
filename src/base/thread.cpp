/*
 * Prints the system's reason to standard error, then aborts the program.
 */
#include "base/thread.hpp"

#include <cstdio>
#include <cstdlib>

namespace vornale {

void report_spawn_failure(const std::system_error& error) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", error.what());
    std::abort();
}

}  // namespace vornale
