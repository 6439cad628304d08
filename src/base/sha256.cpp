/*
 * Computes SHA-256 over data that comes in pieces of any size. update gathers a partial block in
 * block_ and hands full blocks to compress, which uses the processor's SHA instructions where
 * present and plain rounds elsewhere; both work on the same state layout. finish pads through
 * update itself, reads the digest out of the state and resets the object. The hexadecimal helpers
 * convert digests from and to text.
 */
#include "base/sha256.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace vornale {

namespace {

// FIPS 180-4, section 4.2.2.
alignas(16) constexpr std::array<std::uint32_t, 64> ROUND = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must be from 1 to 31: with 0 the left shift would be by 32 bits, which is undefined.
constexpr std::uint32_t rotate_right(std::uint32_t x, unsigned n) {
    return (x >> n) | (x << (32U - n));
}

// Put together byte by byte, so neither the alignment of p nor the host's byte order matters: 01
// 02 03 04 reads as 0x01020304.
std::uint32_t big_endian_at(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24U) | (std::uint32_t{p[1]} << 16U) | (std::uint32_t{p[2]} << 8U) |
           std::uint32_t{p[3]};
}

// Updates the state in place from blocks × 64 readable bytes. Passing several blocks at once gives
// the same state as passing them one after another.
void by_rounds(std::array<std::uint32_t, 8>& state, const unsigned char* data, std::size_t blocks) {
    std::array<std::uint32_t, 64> w{};
    for (; blocks > 0; --blocks, data += 64) {
        for (std::size_t t = 0; t < 16; ++t) {
            w[t] = big_endian_at(data + 4 * t);
        }
        // Each further word is mixed from four earlier ones: w[16] comes from w[0], w[1], w[9] and
        // w[14]. The sums wrap modulo 2^32, as the algorithm requires.
        for (std::size_t t = 16; t < 64; ++t) {
            const std::uint32_t s0 = rotate_right(w[t - 15], 7) ^ rotate_right(w[t - 15], 18) ^ (w[t - 15] >> 3U);
            const std::uint32_t s1 = rotate_right(w[t - 2], 17) ^ rotate_right(w[t - 2], 19) ^ (w[t - 2] >> 10U);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        std::uint32_t a = state[0];
        std::uint32_t b = state[1];
        std::uint32_t c = state[2];
        std::uint32_t d = state[3];
        std::uint32_t e = state[4];
        std::uint32_t f = state[5];
        std::uint32_t g = state[6];
        std::uint32_t h = state[7];
        for (std::size_t t = 0; t < 64; ++t) {
            const std::uint32_t s1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
            const std::uint32_t choice = (e & f) ^ (~e & g);
            const std::uint32_t t1 = h + s1 + choice + ROUND[t] + w[t];
            const std::uint32_t s0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
            const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
            // The letters move down one place, last one first, so that each takes its neighbour's
            // old value. e has to take d before d is overwritten with c.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + s0 + majority;
        }
        // Adding the result to the state the block began with chains it to the blocks before.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#if defined(__x86_64__)
// Four 32-bit lanes added, as the compiler's vector types add them.
using Lanes = std::uint32_t __attribute__((vector_size(16)));
// The lanes are unsigned, so each wraps on its own and carries nothing into its neighbour.
inline __m128i add_lanes(__m128i a, __m128i b) {
    return reinterpret_cast<__m128i>(reinterpret_cast<Lanes>(a) + reinterpret_cast<Lanes>(b));
}

// An unaligned load, because message data may start at any address. The target attribute enables
// these instructions for this function alone, so callers must first know that the processor has
// them.
__attribute__((target("sha,sse4.1,ssse3"))) inline __m128i load(const void* at) {
    return _mm_loadu_si128(static_cast<const __m128i*>(at));
}

// Four rounds for the message words of `group`, which go into `slot`; the three groups before it
// are in the other slots.
__attribute__((target("sha,sse4.1,ssse3"))) inline void four_rounds(__m128i& abef, __m128i& cdgh,
                                                                    const unsigned char* block, std::size_t group,
                                                                    __m128i& slot, __m128i back3, __m128i back2,
                                                                    __m128i back1) {
    // Groups 0 to 3 are the sixteen words of the block itself; later groups are computed from the
    // four groups before them.
    if (group < 4) {
        // Reverses the bytes within each 32-bit lane, as the message is big-endian: result byte 0
        // takes source byte 3.
        const __m128i byte_order = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
        slot = _mm_shuffle_epi8(load(block + 16 * group), byte_order);
    } else {
        // slot still holds the words of four groups ago. For group 4 these are words 0 to 3, back3
        // supplies words 4 to 7 for the first mixing step, and the alignr picks words 9 to 12, the
        // w[t - 7] terms of words 16 to 19. The second step adds the terms that depend on the two
        // words before, some of which it has just made.
        const __m128i partial = add_lanes(_mm_sha256msg1_epu32(slot, back3), _mm_alignr_epi8(back1, back2, 4));
        slot = _mm_sha256msg2_epu32(partial, back1);
    }
    __m128i message = add_lanes(slot, load(ROUND.data() + 4 * group));
    // After two rounds the old ABEF is the new CDGH, so the result is written over cdgh and the
    // two variables swap roles. The second pair of rounds swaps them back.
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
    // sha256rnds2 reads the low two words of its message, so the upper two are moved down for the
    // second pair.
    message = _mm_shuffle_epi32(message, 0x0E);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
}

// With the SHA extensions (Intel's "Intel SHA Extensions", 2013): the state is held as the word
// pairs ABEF and CDGH, two rounds per sha256rnds2, the message schedule four words at a time.
__attribute__((target("sha,sse4.1,ssse3"))) void by_extensions(std::array<std::uint32_t, 8>& state,
                                                               const unsigned char* data, std::size_t blocks) {
    // The names list lanes from the highest to the lowest: the state in memory is a, b, c, d,
    // which loads as dcba. The shuffles reverse or swap words, then alignr and blend join halves:
    // ab of cdab with ef of efgh makes abef, and cd with gh makes cdgh.
    __m128i dcba = load(state.data());
    __m128i hgfe = load(state.data() + 4);
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef_before = abef;
        const __m128i cdgh_before = cdgh;
        // Groups 0 to 3 fill all four slots before group 4 reads any of them, so these zeros never
        // enter the hash.
        __m128i m0 = _mm_setzero_si128();
        __m128i m1 = _mm_setzero_si128();
        __m128i m2 = _mm_setzero_si128();
        __m128i m3 = _mm_setzero_si128();
        // The slots rotate by one with each group, so the words overwritten are the oldest, which
        // no later group needs.
        for (std::size_t group = 0; group < 16; group += 4) {
            four_rounds(abef, cdgh, data, group, m0, m1, m2, m3);
            four_rounds(abef, cdgh, data, group + 1, m1, m2, m3, m0);
            four_rounds(abef, cdgh, data, group + 2, m2, m3, m0, m1);
            four_rounds(abef, cdgh, data, group + 3, m3, m0, m1, m2);
        }
        abef = add_lanes(abef, abef_before);
        cdgh = add_lanes(cdgh, cdgh_before);
    }
    // The way back to memory order, undoing the shuffles at the start: the halves dc and ba make
    // dcba, hg and fe make hgfe.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state.data()),
                     dcba);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state.data() + 4),
                     hgfe);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

bool has_extensions() {
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    // SSSE3 and SSE4.1 are checked as well as SHA, because the byte shuffles, alignr and blend
    // belong to them. If the processor cannot answer, the plain rounds are used.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_SSE4_1) == 0 || (ecx & bit_SSSE3) == 0) {
        return false;
    }
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & bit_SHA) != 0;
}

#endif

void compress(std::array<std::uint32_t, 8>& state, const unsigned char* data, std::size_t blocks) {
#if defined(__x86_64__)
    // The processor is asked once, on the first call; a static local is initialized by one thread
    // while others wait.
    static const bool extensions = has_extensions();
    if (extensions) {
        by_extensions(state, data, blocks);
        return;
    }
#endif
    by_rounds(state, data, blocks);
}

// Gives 0 to 15, so 'b' and 'B' both give 11, and -1 for any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// On return fewer than 64 bytes are held, as a block is compressed as soon as it is full. With 60
// held, 10 more bytes complete the block with 4 and leave 6 held.
void Sha256::update(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    length_ += size;
    if (held_ > 0) {
        const std::size_t take = std::min(size, block_.size() - held_);
        std::memcpy(block_.data() + held_, bytes, take);
        held_ += take;
        bytes += take;
        size -= take;
        if (held_ < block_.size()) {
            return;
        }
        compress(state_, block_.data(), 1);
        held_ = 0;
    }
    // Whole blocks are read straight from the caller's memory, without a copy through block_. This
    // is reached with nothing held.
    if (const std::size_t blocks = size / 64; blocks > 0) {
        compress(state_, bytes, blocks);
        bytes += blocks * 64;
        size -= blocks * 64;
    }
    std::memcpy(block_.data(), bytes, size);
    held_ = size;
}

Sha256Digest Sha256::finish() {
    // Taken before the padding, which goes through update and so adds to length_ as well.
    const std::uint64_t bits = length_ * 8;
    const unsigned char one = 0x80;
    update(&one, 1);
    const unsigned char zero = 0;
    // Leaves the last 8 bytes of a block for the length. With 56 bytes held, the 0x80 makes 57,
    // seven zeros complete that block and 56 more go into another.
    while (held_ != 56) {
        update(&zero, 1);
    }
    std::array<unsigned char, 8> length{};
    for (std::size_t i = 0; i < 8; ++i) {
        // Most significant byte first: a 3-byte message has 24 bits, so the last byte is 0x18 and
        // the others are 0.
        length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    }
    // These 8 bytes fill the block exactly, so the last compression has run before the state is
    // read.
    update(length.data(), length.size());
    Sha256Digest digest{};
    for (std::size_t i = 0; i < 8; ++i) {
        for (std::size_t j = 0; j < 4; ++j) {
            digest[4 * i + j] = static_cast<unsigned char>(state_[i] >> (24 - 8 * j));
        }
    }
    *this = Sha256();
    return digest;
}

std::optional<Sha256Digest> parse_sha256_hex(std::string_view text) {
    Sha256Digest digest{};
    // Checked first, so that the index 2 * i + 1 below stays inside the text.
    if (text.size() != 2 * digest.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // "a7" gives 10 × 16 + 7 = 167.
        digest[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return digest;
}

std::string sha256_hex(const Sha256Digest& digest) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest.size());
    for (const unsigned char byte : digest) {
        // High digit first and leading zeros kept, so byte 10 becomes "0a" and the text has 64
        // characters.
        text += DIGITS[byte >> 4U];
        text += DIGITS[byte & 0xFU];
    }
    return text;
}

}  // namespace vornale
