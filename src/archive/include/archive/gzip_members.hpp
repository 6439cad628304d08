#pragma once
// gzip decompression that checks what libarchive's gzip reader leaves unchecked: the trailer of
// every member (the CRC-32 and the length of its data) and that the file ends just after a
// member. Fed piece by piece, so it can follow a file that is still arriving.

#include <zlib.h>

#include <cstddef>
#include <cstdint>

#include "base/expected.hpp"

namespace vornale {

class GzipMembers {
public:
    GzipMembers();
    GzipMembers(const GzipMembers&) = delete;
    GzipMembers& operator=(const GzipMembers&) = delete;
    ~GzipMembers();

    // The next piece of the compressed file, once the previous one is used up; it must stay
    // valid until then.
    void give(const void* data, std::size_t size);
    bool wants_input() const { return stream_.avail_in == 0; }

    // Unpacks into `out`: the number of bytes made, 0 once the piece given is used up. The
    // error text says what is wrong with the data.
    Expected<std::size_t> inflate_into(void* out, std::size_t capacity);

    // The compressed file ended: fine only just after a member's trailer.
    Status finish() const;

    // Compressed bytes taken in so far.
    std::uint64_t consumed() const { return consumed_ - stream_.avail_in; }

private:
    // Keeps the last 8 compressed bytes taken in: at a member's end, its trailer.
    void remember_taken(const unsigned char* from, std::size_t size);
    Status check_trailer() const;

    z_stream stream_{};
    bool ready_ = false;      // the zlib state exists
    bool in_member_ = false;  // between a member's first byte and the end of its trailer
    std::uint64_t members_ = 0;
    std::uint64_t consumed_ = 0;  // bytes given so far
    // The member's data so far: its CRC-32 and length, checked against its trailer.
    std::uint32_t crc_ = 0;
    std::uint64_t length_ = 0;
    unsigned char last_taken_[8]{};
};

}  // namespace vornale
