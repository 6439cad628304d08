/*
 * Unpacks a gzip stream of one or more members from input that arrives in pieces cut at any byte.
 * The caller passes a piece to give, calls inflate_into until it returns 0, and calls finish after
 * the last piece. Between calls part_ remembers the place in the member: read_framing walks the
 * header and trailer, while inflate_into runs zlib on the data in between. The CRC and length
 * gathered there are compared with the trailer once it is complete.
 */
#include "archive/gzip_members.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/crc32.hpp"

namespace vornale {

namespace {

constexpr unsigned char MAGIC[2] = {0x1f, 0x8b};
constexpr unsigned char DEFLATE = 8;
constexpr unsigned char HEADER_CRC_FLAG = 0x02;
constexpr unsigned char EXTRA_FLAG = 0x04;
constexpr unsigned char NAME_FLAG = 0x08;
constexpr unsigned char COMMENT_FLAG = 0x10;
constexpr unsigned char RESERVED_FLAGS = 0xE0;
constexpr std::size_t FIXED_HEADER_SIZE = 10;
constexpr std::size_t TRAILER_SIZE = 8;

// Lowest byte first, whatever the machine's byte order: 78 56 34 12 gives 0x12345678.
std::uint32_t little_endian32(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8U) |
           (static_cast<std::uint32_t>(at[2]) << 16U) | (static_cast<std::uint32_t>(at[3]) << 24U);
}

std::string data_error(const char* zlib_text) {
    return "the gzip data is corrupt (" + std::string(zlib_text != nullptr ? zlib_text : "unknown error") + ")";
}

const std::string NOT_GZIP_AFTER = "the gzip data is followed by bytes that are not gzip";

}  // namespace

// A constructor has no Status to return, so a failed setup is kept in ready_ and reported by
// inflate_into. The destructor needs it too, to end only a stream that was set up.
GzipMembers::GzipMembers() {
    // Raw deflate: the header and the trailer are read here, byte by byte, and zlib checks nothing
    // (the CRC-32 below is the faster one).
    ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
}

GzipMembers::~GzipMembers() {
    if (ready_) {
        inflateEnd(&stream_);
    }
}

// The bytes are not copied, so they must stay in place until inflate_into has returned 0. Giving a
// new piece earlier would drop the unread rest of the old one.
void GzipMembers::give(const void* data, std::size_t size) {
    // zlib's interface is not const-correct; it never writes the input.
    stream_.next_in = static_cast<Bytef*>(const_cast<void*>(data));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    stream_.avail_in = static_cast<uInt>(size);
    consumed_ += size;
}

// Returns the number of bytes put in out, or 0 when the given input is used up. Bytes are handed
// out before their member's trailer has been read, so a CRC or length mismatch shows up only in a
// later call.
Expected<std::size_t> GzipMembers::inflate_into(void* out, std::size_t capacity) {
    if (!ready_) {
        return fail(std::string("out of memory for the gzip reader"));
    }
    while (stream_.avail_in > 0) {
        if (part_ != Part::Data) {
            if (Status read = read_framing(); !read) {
                return propagate(std::move(read));
            }
            continue;
        }
        stream_.next_out = static_cast<Bytef*>(out);
        stream_.avail_out = static_cast<uInt>(capacity);
        const int rc = inflate(&stream_, Z_NO_FLUSH);
        const std::size_t made = capacity - stream_.avail_out;
        // Counted before the result code is looked at, because the call that ends the data can
        // also produce its last bytes.
        crc_ = crc32_update(crc_, out, made);
        length_ += made;
        if (rc == Z_STREAM_END) {
            // Raw inflate stops at the data's last byte: the trailer follows in the input.
            part_ = Part::Trailer;
        } else if (rc == Z_MEM_ERROR) {
            return fail(std::string("out of memory for the gzip reader"));
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            return fail(data_error(stream_.msg));
        }
        // Zero would tell the caller to give more input, so a round without output, as for an
        // empty member, goes on to the trailer instead.
        if (made > 0) {
            return made;
        }
    }
    return std::size_t{0};
}

// Returns without an error both when the deflate data begins and when the input runs out midway;
// part_ tells which, and the next piece resumes there.
Status GzipMembers::read_framing() {
    while (stream_.avail_in > 0 && part_ != Part::Data) {
        switch (part_) {
            case Part::Between:
                // Whatever follows a member must be another whole member (`cat a.gz b.gz` is valid).
                if (members_ > 0 && *stream_.next_in != MAGIC[0]) {
                    return fail(NOT_GZIP_AFTER);
                }
                // The byte was only looked at, so Fixed still gathers it with the rest of the
                // header. The first member skips the test above and leaves a wrong start to
                // check_fixed_header, which has its own message for it.
                part_ = Part::Fixed;
                header_crc_ = 0;
                break;
            case Part::Fixed:
                if (!gather(FIXED_HEADER_SIZE)) {
                    return {};
                }
                if (Status checked = check_fixed_header(); !checked) {
                    return checked;
                }
                // Saved now because later fields are gathered into the same field_ buffer and
                // overwrite the flags byte.
                flags_ = field_[3];
                part_ = after(Part::Fixed);
                break;
            case Part::ExtraLength:
                if (!gather(2)) {
                    return {};
                }
                extra_left_ = static_cast<std::size_t>(field_[0]) | (static_cast<std::size_t>(field_[1]) << 8U);
                // Bytes 02 01 mean 2 + 256 = 258 extra bytes. A length of zero goes straight to
                // the part after them.
                part_ = extra_left_ > 0 ? Part::Extra : after(Part::Extra);
                break;
            case Part::Extra: {
                const std::size_t size = std::min<std::size_t>(stream_.avail_in, extra_left_);
                header_crc_ = crc32_update(header_crc_, stream_.next_in, size);
                stream_.next_in += size;
                stream_.avail_in -= static_cast<uInt>(size);
                extra_left_ -= size;
                if (extra_left_ == 0) {
                    part_ = after(Part::Extra);
                }
                break;
            }
            case Part::Name:
            case Part::Comment:
                if (!take_through_zero()) {
                    return {};
                }
                part_ = after(part_);
                break;
            case Part::HeaderCrc:
                if (!gather(2)) {
                    return {};
                }
                // The header stores only the low 16 bits of its CRC-32: for 0x12345678 the bytes
                // are 78 56.
                if ((static_cast<std::uint32_t>(field_[0]) | (static_cast<std::uint32_t>(field_[1]) << 8U)) !=
                    (header_crc_ & 0xFFFFU)) {
                    return fail(std::string("the gzip header CRC does not match the header"));
                }
                part_ = Part::Data;
                break;
            case Part::Trailer:
                if (!gather(TRAILER_SIZE)) {
                    return {};
                }
                if (Status checked = check_trailer(); !checked) {
                    return checked;
                }
                ++members_;
                part_ = Part::Between;
                break;
            case Part::Data:
                break;
        }
        if (part_ == Part::Data) {
            // Each member is a deflate stream of its own, so zlib's state, the CRC and the length
            // start afresh.
            inflateReset(&stream_);
            crc_ = 0;
            length_ = 0;
        }
    }
    return {};
}

// Collects a field that may be split over several pieces, and returns true once it is whole. With
// 10 wanted and 4 bytes left in this piece, gathered_ stays at 4 and the next call takes 6. The
// finished field stays in field_ until the next one is gathered.
bool GzipMembers::gather(std::size_t wanted) {
    const std::size_t size = std::min<std::size_t>(stream_.avail_in, wanted - gathered_);
    std::memcpy(field_ + gathered_, stream_.next_in, size);
    // The header CRC covers neither its own two bytes nor the trailer.
    if (part_ == Part::Fixed || part_ == Part::ExtraLength) {
        header_crc_ = crc32_update(header_crc_, stream_.next_in, size);
    }
    stream_.next_in += size;
    stream_.avail_in -= static_cast<uInt>(size);
    gathered_ += size;
    if (gathered_ < wanted) {
        return false;
    }
    gathered_ = 0;
    return true;
}

// Passes over a zero-ended text without keeping it. The ending zero is part of the header CRC,
// hence the + 1. Without a zero the whole piece is taken and the search goes on in the next.
bool GzipMembers::take_through_zero() {
    const void* zero = std::memchr(stream_.next_in, 0, stream_.avail_in);
    const std::size_t size = zero != nullptr
                                 ? static_cast<std::size_t>(static_cast<const Bytef*>(zero) - stream_.next_in) + 1
                                 : stream_.avail_in;
    header_crc_ = crc32_update(header_crc_, stream_.next_in, size);
    stream_.next_in += size;
    stream_.avail_in -= static_cast<uInt>(size);
    return zero != nullptr;
}

Status GzipMembers::check_fixed_header() {
    if (field_[0] != MAGIC[0] || field_[1] != MAGIC[1]) {
        return fail(members_ > 0 ? NOT_GZIP_AFTER : std::string("the data does not start with a gzip header"));
    }
    if (field_[2] != DEFLATE) {
        return fail("the gzip header names an unknown compression method (" + std::to_string(field_[2]) + ")");
    }
    if ((field_[3] & RESERVED_FLAGS) != 0) {
        return fail(std::string("the gzip header sets reserved flags"));
    }
    return {};
}

// Finds the next optional header part that the flags announce. The comparisons rely on Part
// listing its values in the order of the header. With flags 0x0A, Fixed leads to Name, Name to
// HeaderCrc, and from there the data follows.
GzipMembers::Part GzipMembers::after(Part part) const {
    if (part < Part::ExtraLength && (flags_ & EXTRA_FLAG) != 0) {
        return Part::ExtraLength;
    }
    if (part < Part::Name && (flags_ & NAME_FLAG) != 0) {
        return Part::Name;
    }
    if (part < Part::Comment && (flags_ & COMMENT_FLAG) != 0) {
        return Part::Comment;
    }
    if (part < Part::HeaderCrc && (flags_ & HEADER_CRC_FLAG) != 0) {
        return Part::HeaderCrc;
    }
    return Part::Data;
}

Status GzipMembers::check_trailer() const {
    if (little_endian32(field_) != crc_) {
        return fail(std::string("the gzip CRC-32 does not match the unpacked data"));
    }
    // The trailer holds the length modulo 2^32, so 5368709120 unpacked bytes are stored as
    // 1073741824.
    if (little_endian32(field_ + 4) != static_cast<std::uint32_t>(length_)) {
        return fail(std::string("the gzip length does not match the unpacked data"));
    }
    return {};
}

// Between is left as soon as another byte follows, so a stream cut inside a header, the data or a
// trailer fails here, as does empty input.
Status GzipMembers::finish() const {
    if (part_ != Part::Between || members_ == 0) {
        return fail(std::string("the gzip data ends early"));
    }
    return {};
}

}  // namespace vornale
