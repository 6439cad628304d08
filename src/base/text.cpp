/*
 * Decodes and repairs UTF-8. decode_utf8 alone decides what is valid; to_valid_utf8 walks the text
 * by the lengths it returns, and is_valid_utf8 checks whether that repair changes anything.
 */
#include "base/text.hpp"

#include <cstdint>

namespace vornale {

DecodedChar decode_utf8(std::string_view text, std::size_t at) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    const std::uint8_t lead = s[at];
    if (lead < 0x80) {
        return {lead, 1};
    }
    std::size_t need = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    char32_t value = 0;
    // 0xC0 and 0xC1 are left out, as they could only begin overlong forms; they end up in the last
    // branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1FU;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0FU;
        if (lead == 0xE0) {
            lo = 0xA0;  // no overlong forms
        }
        if (lead == 0xED) {
            hi = 0x9F;  // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07U;
        if (lead == 0xF0) {
            // Below 0x90 the character would fit in three bytes.
            lo = 0x90;
        }
        if (lead == 0xF4) {
            hi = 0x8F;  // nothing above U+10FFFF
        }
    } else {
        return {REPLACEMENT_CHAR, 1};
    }
    // Only the second byte has the narrowed range; the rest are plain continuation bytes.
    std::size_t j = 1;
    for (; j <= need && at + j < n; ++j) {
        const std::uint8_t b = s[at + j];
        const bool ok = (j == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) {
            break;
        }
        // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6U) | (b & 0x3FU);
    }
    // j passes need only when all continuation bytes fitted. A text cut off after E2 82 stops with
    // j at 2, so those two bytes become one replacement.
    if (j == need + 1) {
        return {value, need + 1};
    }
    return {REPLACEMENT_CHAR, j};  // the maximal subpart that was a valid prefix
}

std::string to_valid_utf8(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const DecodedChar c = decode_utf8(bytes, i);
        // A U+FFFD properly encoded in the input decodes to the same code point, so the bytes are
        // compared to tell it apart.
        if (c.code_point == REPLACEMENT_CHAR && bytes.substr(i, c.length) != REPLACEMENT) {
            out += REPLACEMENT;
        } else {
            out.append(bytes.substr(i, c.length));
        }
        i += c.length;
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    return to_valid_utf8(bytes) == bytes;
}

}  // namespace vornale
