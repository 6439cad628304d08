#pragma once
// Relative paths as the installer spells them: '/'-separated, no leading or trailing slash.

#include <string_view>

namespace vornale {

// "a/b/c" -> "a/b"; "c" -> "".
constexpr std::string_view folder_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

// "a/b/c" -> "c"; "c" -> "c".
constexpr std::string_view leaf_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace vornale
