#include "base/crc32.hpp"

#include <zlib.h>

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vornale {

namespace {

// zlib's crc32() inverts the register on the way in and out; the folding below works on the
// register itself.
std::uint32_t by_table(std::uint32_t crc, const unsigned char* data, std::size_t size) {
    uLong value = crc;
    while (size > 0) {
        const std::size_t piece = std::min<std::size_t>(size, 1U << 30U);
        value = crc32(value, data, static_cast<uInt>(piece));
        data += piece;
        size -= piece;
    }
    return static_cast<std::uint32_t>(value);
}

#if defined(__x86_64__)

// Folding with PCLMULQDQ (Intel's "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ
// Instruction", for the bit-reflected polynomial 0xEDB88320): 64 bytes are folded at a time into
// four 128-bit lanes, the lanes into one, and that one reduced to 32 bits (Barrett). The constants
// are powers of x modulo the polynomial, bit-reflected and shifted left by one.
constexpr long long FOLD4_LOW = 0x154442bd4;   // x^(4*128+32) mod P
constexpr long long FOLD4_HIGH = 0x1c6e41596;  // x^(4*128-32) mod P
constexpr long long FOLD1_LOW = 0x1751997d0;   // x^(128+32) mod P
constexpr long long FOLD1_HIGH = 0x0ccaa009e;  // x^(128-32) mod P
constexpr long long FOLD64 = 0x163cd6124;      // x^64 mod P
constexpr long long POLYNOMIAL = 0x1db710641;
constexpr long long BARRETT = 0x1f7011641;  // floor(x^64 / P)

// `folded` carried forward by 128 bits plus the next 128 bits, `more`.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i folded, __m128i constants, __m128i more) {
    const __m128i low = _mm_clmulepi64_si128(folded, constants, 0x00);
    const __m128i high = _mm_clmulepi64_si128(folded, constants, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), more);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load(const unsigned char* at) {
    return _mm_loadu_si128(
        reinterpret_cast<const __m128i*>(at));  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

// `register_value` is the CRC register (not inverted); `size` is at least 64 and a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t by_folding(std::uint32_t register_value,
                                                                  const unsigned char* data, std::size_t size) {
    __m128i lane1 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(static_cast<int>(register_value)));
    __m128i lane2 = load(data + 16);
    __m128i lane3 = load(data + 32);
    __m128i lane4 = load(data + 48);
    data += 64;
    size -= 64;
    const __m128i by4 = _mm_set_epi64x(FOLD4_HIGH, FOLD4_LOW);
    while (size >= 64) {
        lane1 = fold(lane1, by4, load(data));
        lane2 = fold(lane2, by4, load(data + 16));
        lane3 = fold(lane3, by4, load(data + 32));
        lane4 = fold(lane4, by4, load(data + 48));
        data += 64;
        size -= 64;
    }
    const __m128i by1 = _mm_set_epi64x(FOLD1_HIGH, FOLD1_LOW);
    __m128i folded = fold(lane1, by1, lane2);
    folded = fold(folded, by1, lane3);
    folded = fold(folded, by1, lane4);
    while (size >= 16) {
        folded = fold(folded, by1, load(data));
        data += 16;
        size -= 16;
    }
    // 128 bits to 96, then to 64.
    const __m128i low32 = _mm_setr_epi32(-1, 0, 0, 0);
    folded = _mm_xor_si128(_mm_clmulepi64_si128(folded, by1, 0x10), _mm_srli_si128(folded, 8));
    folded = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(folded, low32), _mm_set_epi64x(0, FOLD64), 0x00),
                           _mm_srli_si128(folded, 4));
    // Barrett reduction to the 32-bit remainder.
    const __m128i barrett = _mm_set_epi64x(BARRETT, POLYNOMIAL);
    __m128i quotient = _mm_clmulepi64_si128(_mm_and_si128(folded, low32), barrett, 0x10);
    quotient = _mm_clmulepi64_si128(_mm_and_si128(quotient, low32), barrett, 0x00);
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(folded, quotient), 1));
}

bool processor_can_fold() {
    static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return can;
}

#endif

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
    if (size >= 64 && processor_can_fold()) {
        const std::size_t whole = size & ~std::size_t{15};
        crc = ~by_folding(~crc, bytes, whole);
        bytes += whole;
        size -= whole;
    }
#endif
    return by_table(crc, bytes, size);
}

bool crc32_is_folded() {
#if defined(__x86_64__)
    return processor_can_fold();
#else
    return false;
#endif
}

}  // namespace vornale
