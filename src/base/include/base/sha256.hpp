#pragma once
// SHA-256, fed piece by piece as a package arrives, so that checking it costs no second pass.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornale {

using Sha256Digest = std::array<unsigned char, 32>;

class Sha256 {
public:
    void update(const void* data, std::size_t size);
    // The digest of everything given so far; the hash then starts anew.
    Sha256Digest finish();

private:
    std::array<std::uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<unsigned char, 64> block_{};
    std::size_t held_ = 0;  // bytes of `block_` in use
    std::uint64_t length_ = 0;
};

// 64 hexadecimal digits, either case; none for anything else.
std::optional<Sha256Digest> parse_sha256_hex(std::string_view text);
// Lower-case hexadecimal.
std::string sha256_hex(const Sha256Digest& digest);

}  // namespace vornale
