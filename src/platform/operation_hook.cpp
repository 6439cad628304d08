/*
 * Counts operations in development builds and kills the process with SIGKILL when the count
 * reaches the limit set; other builds leave the counter at 0.
 */
#include "platform/operation_hook.hpp"

#include <atomic>
#include <csignal>

#include "vornale_build_config.hpp"

namespace vornale::operation_hook {

namespace {
std::atomic<std::uint64_t> counted{0};
std::atomic<std::uint64_t> kill_at{0};
}  // namespace

void count_operation() {
    if constexpr (build_config::dev_build) {
        const std::uint64_t n = ++counted;
        // With a limit of 3, two calls return and the third dies.
        if (const std::uint64_t limit = kill_at.load(std::memory_order_relaxed); limit != 0 && n >= limit) {
            std::raise(SIGKILL);
        }
    }
}

void kill_before_operation(std::uint64_t n) {
    counted = 0;
    kill_at = n;
}

std::uint64_t operations_counted() {
    return counted.load();
}

}  // namespace vornale::operation_hook
