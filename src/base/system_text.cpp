/*
 * Builds error sentences from errno values, with system_failure_text putting the optional action
 * and the path before the system's reason.
 */
#include "base/system_text.hpp"

#include <system_error>

namespace vornale {

std::string system_error_text(int code) {
    return std::system_category().message(code);
}

std::string system_failure_text(std::string_view what, std::string_view path, int code) {
    std::string text;
    if (!what.empty()) {
        text.append(what).append(": ");
    }
    text.append(path).append(": ").append(system_error_text(code));
    return text;
}

}  // namespace vornale
