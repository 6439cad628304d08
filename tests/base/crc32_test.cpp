/*
 * Compares crc32_update with zlib's crc32 over pseudo-random and constant data, varying length,
 * start offset and the split between calls. The generator has a fixed seed, so a failure comes
 * back with the same bytes.
 */
#include "base/crc32.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace vornale {
namespace {

std::uint32_t reference(const unsigned char* data, std::size_t size) {
    return static_cast<std::uint32_t>(crc32(0, data, static_cast<uInt>(size)));
}

TEST(Crc32, EqualsZlibForEveryLengthAndAlignmentAndInParts) {
    std::mt19937 generator(7);
    // The 100 spare bytes leave room for the largest case: size 1048576 + 77 at offset 15 ends 92
    // bytes past the mebibyte.
    std::vector<unsigned char> data((1U << 20U) + 100);
    for (unsigned char& byte : data) {
        byte = static_cast<unsigned char>(generator());
    }
    EXPECT_EQ(crc32_update(0, "123456789", 9), 0xCBF43926U);
    EXPECT_EQ(crc32_update(0, nullptr, 0), 0U);
    std::vector<std::size_t> sizes;
    for (std::size_t size = 0; size <= 300; ++size) {
        sizes.push_back(size);
    }
    for (const std::size_t size : {1023U, 4096U, 4109U, 65536U, 1048576U + 77U}) {
        sizes.push_back(size);
    }
    for (const std::size_t size : sizes) {
        // Sizes up to 300 are tried at each of 16 offsets, larger ones only at 0, 5, 10 and 15 to
        // save time.
        for (std::size_t offset = 0; offset<16; offset += size> 300 ? 5 : 1) {
            const unsigned char* start = data.data() + offset;
            ASSERT_EQ(crc32_update(0, start, size), reference(start, size)) << size << " at " << offset;
        }
        // In two parts, split where a fold of 64 or 16 bytes would be cut.
        const unsigned char* start = data.data() + 3;
        const std::size_t cut = size / 3;
        // The first result is passed on as the start value of the second call.
        ASSERT_EQ(crc32_update(crc32_update(0, start, cut), start + cut, size - cut), reference(start, size)) << size;
    }
    // All zeros and all ones, where a lane that was never mixed in would not show.
    for (const unsigned char fill : {0x00, 0xFF}) {
        const std::vector<unsigned char> same(1000, fill);
        EXPECT_EQ(crc32_update(0, same.data(), same.size()), reference(same.data(), same.size()));
    }
}

}  // namespace
}  // namespace vornale
