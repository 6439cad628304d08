/*
 * Walks the bytes once. ASCII is copied directly; any other lead byte sets how many continuation
 * bytes must follow and which range the second may take, and the sequence is then copied whole or
 * replaced.
 */
#include "app/text.hpp"

#include <cstdint>

namespace vornale {

std::string to_valid_utf8(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t c = s[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t need = 0;
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xBF;
        // C0 and C1 could only begin overlong forms, and F5 upwards would pass U+10FFFF, so they
        // fall to the last branch with stray continuation bytes.
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            // A lower second byte would encode a value that fits in two bytes.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            // Caps the result at U+10FFFF.
            if (c == 0xF4) hi = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        // Only the second byte has the narrowed range; the rest are plain continuation bytes.
        std::size_t j = 1;
        for (; j <= need && i + j < n; ++j) {
            const std::uint8_t b = s[i + j];
            const bool ok = (j == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!ok) {
                break;
            }
        }
        // j gets this far only if every needed byte was present and in range; input that ends
        // early fails here too.
        if (j == need + 1) {
            out.append(bytes.substr(i, need + 1));
            i += need + 1;
        } else {
            out += kReplacement;
            // For E2 82 41, j stops at 2: one replacement covers E2 82, and 41 is read afresh as
            // "A". j is at least 1, so the loop always advances.
            i += j;  // the maximal subpart that was a valid prefix
        }
    }
    return out;
}

}  // namespace vornale
