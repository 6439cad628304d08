#pragma once
// The CRC-32 that ZIP entries and gzip members carry, as zlib's crc32() computes it, but with
// the carry-less multiplication of current processors where they have it: checking every
// unpacked byte otherwise costs as much as a good part of inflating it.

#include <cstddef>
#include <cstdint>

namespace vornale {

// crc32_update(0, data, size) is the CRC-32 of `data`; a buffer fed in parts, each with the value
// the part before returned, gives the same as the buffer fed whole.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size);

// Whether crc32_update uses the processor's carry-less multiplication here.
bool crc32_is_folded();

}  // namespace vornale
