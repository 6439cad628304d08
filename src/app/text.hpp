#pragma once

#include <string>
#include <string_view>

namespace vornale {

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD, one replacement per maximal
// invalid subpart, the way the Unicode standard recommends.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace vornale
