#include "install/unpack_policy.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "product/product.hpp"

namespace vornale {

namespace {

std::string_view leaf(std::string_view relative) {
    const std::size_t slash = relative.rfind('/');
    return relative.substr(slash == std::string_view::npos ? 0 : slash + 1);
}

// A name at the top that is the installer's own, and whatever lies beneath it.
bool is_installers_own_name(std::string_view relative) {
    return is_installer_name(relative.substr(0, relative.find('/')));
}

// At the top or one folder down, where the menu entry looks for the program.
bool is_product_place(std::string_view relative) {
    const std::size_t slash = relative.rfind('/');
    return leaf(relative) == PRODUCT_EXECUTABLE_NAME &&
           (slash == std::string_view::npos || relative.find('/') == slash);
}

bool is_executable_name(std::string_view relative) {
    return std::find(EXECUTABLE_NAMES.begin(), EXECUTABLE_NAMES.end(), leaf(relative)) != EXECUTABLE_NAMES.end();
}

}  // namespace

UnpackOptions package_unpack_options(bool writer_thread) {
    return UnpackOptions{
        .policy = {.is_reserved = is_installers_own_name,
                   .is_product_place = is_product_place,
                   .is_executable = is_executable_name,
                   .stopped_text = std::string(CANCELLED_TEXT)},
        .writer_thread = writer_thread,
    };
}

}  // namespace vornale
