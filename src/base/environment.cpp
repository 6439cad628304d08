/*
 * Copies getenv's answer into a string; unset and empty look alike.
 */
#include "base/environment.hpp"

#include <cstdlib>

namespace vornale {

std::string environment_variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace vornale
