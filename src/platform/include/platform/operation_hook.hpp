#pragma once
// A count of the file-system changes a job makes, so that crash tests can kill a job right before
// any one of them. Only development builds act on it; release builds count nothing.

#include <cstdint>

namespace vornale::operation_hook {

// Called right before each file-system change of a job (a file made, written whole, renamed,
// removed, flushed).
void count_operation();

// The process kills itself with SIGKILL right before the nth change from now (1 = the next); 0
// turns it off. Restarts the count.
void kill_before_operation(std::uint64_t n);

// Changes counted since the last call of kill_before_operation.
std::uint64_t operations_counted();

}  // namespace vornale::operation_hook
