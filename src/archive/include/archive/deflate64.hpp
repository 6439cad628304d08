#pragma once
// Decoding of Deflate64 streams (ZIP compression method 9), which no library on the target
// systems reads. Deflate64 is Deflate with a 64 KiB window, length code 285 carrying 16 extra
// bits (lengths 3 to 65538) and distance codes 30 and 31 (distances up to 65536).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/expected.hpp"

namespace vornale {

// Fills the span with the next compressed bytes and returns how many it wrote (0 at the end of
// the input), or a failure text that ends decoding unchanged.
using Deflate64Read = std::function<Expected<std::size_t>(std::span<unsigned char>)>;
// Takes the next decoded piece (never empty); a failure text ends decoding unchanged.
using Deflate64Write = std::function<Status(std::span<const unsigned char>)>;

// Decodes one raw Deflate64 stream (no zlib or gzip wrapper) from `read` to `write` and returns
// the number of bytes decoded. Memory stays bounded whatever the stream's length: the window and
// fixed-size buffers. Decoding ends with the final block; input after it may have been read but
// is ignored. Damaged or hostile input ends in a failure text starting "invalid Deflate64 data: ".
Expected<std::uint64_t> inflate64(const Deflate64Read& read, const Deflate64Write& write);

}  // namespace vornale
