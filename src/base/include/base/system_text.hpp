#pragma once
// The sentences a failed system call becomes.

#include <string>
#include <string_view>

namespace vornale {

// What the system says `code` (an errno) means. Unlike strerror, safe from any thread.
std::string system_error_text(int code);

// "what: path: reason", or "path: reason" when `what` is empty.
std::string system_failure_text(std::string_view what, std::string_view path, int code);

}  // namespace vornale
