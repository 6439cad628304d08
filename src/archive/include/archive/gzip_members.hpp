#pragma once
// gzip decompression checked to the file's last byte, as `gzip -t` checks it: every member's
// header (magic, method, flags, the optional fields, and the header CRC where one is set), its
// trailer (the CRC-32 and the length of its data), and that the file ends just after a member.
// Fed piece by piece, so it can follow a file that is still arriving: a header or trailer may be
// split anywhere.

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
    // Where in a member the next byte of input belongs.
    enum class Part {
        Between,      // before the first member or after a trailer
        Fixed,        // the first 10 bytes of a header
        ExtraLength,  // FEXTRA: the field's 2-byte length
        Extra,        // FEXTRA: the field
        Name,         // FNAME: up to its zero byte
        Comment,      // FCOMMENT: up to its zero byte
        HeaderCrc,    // FHCRC: the low half of the CRC-32 of every header byte before it
        Data,         // raw deflate data
        Trailer,      // the data's CRC-32 and length
    };

    // Takes in framing bytes (header or trailer) until the data starts or the piece is used up.
    Status read_framing();
    // Moves up to `wanted` bytes of the piece into `field_`; true once it holds them all.
    bool gather(std::size_t wanted);
    // Takes the header's bytes up to and including its next zero byte; true once it is taken.
    bool take_through_zero();
    Status check_fixed_header();
    Status check_trailer() const;
    // The part after `part_` in a header with the flags read.
    Part after(Part part) const;

    z_stream stream_{};
    bool ready_ = false;  // the zlib state exists
    Part part_ = Part::Between;
    std::uint64_t members_ = 0;   // members whose trailer was checked
    std::uint64_t consumed_ = 0;  // bytes given so far
    unsigned char flags_ = 0;     // of the header being read
    std::uint32_t header_crc_ = 0;
    std::size_t extra_left_ = 0;
    unsigned char field_[10]{};  // a fixed-size part gathered across pieces
    std::size_t gathered_ = 0;
    // The member's data so far: its CRC-32 and length, checked against its trailer.
    std::uint32_t crc_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace vornale
