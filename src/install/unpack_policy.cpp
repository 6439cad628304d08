#include "install/unpack_policy.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "base/path_text.hpp"
#include "product/product.hpp"

namespace vornale {

namespace {

// A name at the top that is the installer's own, and whatever lies beneath it.
bool is_installers_own_name(std::string_view relative) {
    return is_installer_name(relative.substr(0, relative.find('/')));
}

// At the top or one folder down, where the menu entry looks for the program.
bool is_product_place(std::string_view relative) {
    return leaf_of(relative) == PRODUCT_EXECUTABLE_NAME && folder_of(relative).find('/') == std::string_view::npos;
}

bool is_executable_name(std::string_view relative) {
    return std::find(EXECUTABLE_NAMES.begin(), EXECUTABLE_NAMES.end(), leaf_of(relative)) != EXECUTABLE_NAMES.end();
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
