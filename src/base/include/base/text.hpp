#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vornale {

// One UTF-8 character read at a position: its code point, and how many bytes it took. A byte
// sequence that is not valid UTF-8 reads as U+FFFD, one per maximal invalid subpart (the way
// the Unicode standard recommends), so every byte is consumed exactly once.
struct DecodedChar {
    char32_t code_point = 0;
    std::size_t length = 1;
};
inline constexpr char32_t REPLACEMENT_CHAR = 0xFFFD;

// `at` must be below text.size().
DecodedChar decode_utf8(std::string_view text, std::size_t at);

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

}  // namespace vornale
