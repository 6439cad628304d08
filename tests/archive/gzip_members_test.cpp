/*
 * Builds gzip data in memory, damages it at chosen bytes, and checks what GzipMembers returns for
 * it. Intact members come from zlib, and a second builder puts a hand-made header in front of
 * zlib's deflate data and trailer, so optional fields, flags and the header CRC can be set freely.
 * The bytes then go through one helper that feeds them in pieces and reduces the outcome to a
 * single string, either the unpacked data or "error: " and the message. Running the same bytes
 * with several piece sizes shows that the result does not depend on where the input is split.
 */
#include "archive/gzip_members.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "base/crc32.hpp"

namespace vornale {
namespace {

// Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own. The output is
// sized from deflateBound so that one deflate call with Z_FINISH can complete; the string is then
// cut to the bytes really written.
std::string gzip_member(const std::string& data) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));  // NOLINT: zlib's API
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());  // NOLINT: zlib's API
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A member with the header fields given: `flags` as stored, the optional fields present as the
// flags say, the header CRC as gzip computes it unless `header_crc` is given.
struct Header {
    unsigned char method = 8;
    unsigned char flags = 0;
    std::string extra;
    std::string name;
    std::string comment;
    // A negative value asks for the computed CRC, so 0 can still be given as a stored value.
    int header_crc = -1;
};

std::string member_with(const Header& h, const std::string& data) {
    std::string header = {'\x1f', '\x8b', static_cast<char>(h.method), static_cast<char>(h.flags), 1, 2, 3, 4, 0, 3};
    if ((h.flags & 0x04U) != 0) {
        // The extra field's length is stored low byte first in two bytes, so 7 bytes of extra are
        // preceded by 07 00. An extra field above 65535 bytes would get a truncated length.
        header += static_cast<char>(h.extra.size() & 0xFFU);
        header += static_cast<char>(h.extra.size() >> 8U);
        header += h.extra;
    }
    if ((h.flags & 0x08U) != 0) {
        // The name has no length field; the zero byte is what ends it, and the comment below works
        // the same way.
        header += h.name + '\0';
    }
    if ((h.flags & 0x10U) != 0) {
        header += h.comment + '\0';
    }
    if ((h.flags & 0x02U) != 0) {
        // This step must come after the optional fields, because the CRC covers all header bytes
        // before it. Just the low 16 bits are stored, low byte first.
        const auto crc = static_cast<unsigned>(h.header_crc >= 0 ? static_cast<unsigned>(h.header_crc)
                                                                 : crc32_update(0, header.data(), header.size()));
        header += static_cast<char>(crc & 0xFFU);
        header += static_cast<char>((crc >> 8U) & 0xFFU);
    }
    // The deflate data and trailer of zlib's own member; its header is 10 bytes.
    return header + gzip_member(data).substr(10);
}

// Feeds `bytes` in pieces of `piece` bytes and unpacks into 7 bytes at a time, so that a member's
// trailer is split across pieces at every place; the error text, or the data.
std::string gunzip(const std::string& bytes, std::size_t piece) {
    GzipMembers members;
    std::string out;
    char buffer[7];
    // A `piece` of 0 would never advance this loop.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        members.give(bytes.data() + at, std::min(piece, bytes.size() - at));
        // Each piece is drained until a call makes 0 bytes, which here means that more input is
        // needed, before the next piece is given.
        for (;;) {
            auto made = members.inflate_into(buffer, sizeof buffer);
            if (!made) {
                return "error: " + made.error();
            }
            if (*made == 0) {
                break;
            }
            out.append(buffer, *made);
        }
    }
    // Input that stops inside a member raises no error while being fed; finish() is what reports
    // it.
    if (Status ended = members.finish(); !ended) {
        return "error: " + ended.error();
    }
    return out;
}

TEST(GzipMembers, ChecksEveryMembersTrailerHoweverThePiecesFall) {
    // The fixed seed makes the data the same on each run. About a quarter of the bytes are random,
    // so the member stays long enough to be split in many places.
    std::mt19937 generator(5);
    std::string first(3000, '\0');
    for (char& c : first) {
        c = static_cast<char>(generator() % 4 == 0 ? generator() : 'a');
    }
    const std::string second = "the second member";
    const std::string a = gzip_member(first);
    const std::string both = a + gzip_member(second);
    const auto flipped = [](std::string bytes, std::size_t at) {
        bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x01);
        return bytes;
    };
    const std::string crc = "error: the gzip CRC-32 does not match the unpacked data";
    const std::string length = "error: the gzip length does not match the unpacked data";
    // At 4096 both members arrive in one piece, so unpacking has to go on into the second without
    // new input.
    for (const std::size_t piece : {1U, 3U, 8U, 4096U}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(gunzip(both, piece), first + second);
        // A member ends with four CRC bytes and then four length bytes, low byte first. Offsets -8
        // and -5 from the end of `a` are the first and last CRC bytes, and -4 is the lowest length
        // byte, turning 3000 (0xBB8) into 3001.
        EXPECT_EQ(gunzip(flipped(both, a.size() - 8), piece), crc);
        EXPECT_EQ(gunzip(flipped(both, a.size() - 5), piece), crc);
        EXPECT_EQ(gunzip(flipped(both, a.size() - 4), piece), length);
        EXPECT_EQ(gunzip(flipped(both, both.size() - 1), piece), length);
        EXPECT_EQ(gunzip(both.substr(0, both.size() - 1), piece), "error: the gzip data ends early");
    }
}

}  // namespace
}  // namespace vornale

namespace vornale {
namespace {

// Each member's header is checked to its last byte, as `gzip -t` checks it, wherever the pieces
// of the arriving file split it.
TEST(GzipMembers, ChecksEveryMembersHeaderHoweverThePiecesFall) {
    const std::string data = "the tar inside";
    const auto with_flags = [](unsigned char flags) {
        Header h;
        h.flags = flags;
        return h;
    };
    // 0x1E is 0x02, 0x04, 0x08 and 0x10 together: header CRC, extra, name and comment.
    Header every_field = with_flags(0x1E);
    // The explicit length keeps the zero byte and what follows it; without it the string would
    // stop after three bytes.
    every_field.extra = std::string("AB\x03\0xyz", 7);
    every_field.name = "p.tar";
    every_field.comment = "made for the test";
    Header name_only = with_flags(0x08);
    name_only.name = "p.tar";
    Header wrong_crc = with_flags(0x02);
    wrong_crc.header_crc = 0x1234;
    Header other_method = with_flags(0);
    other_method.method = 7;
    Header short_extra = with_flags(0x04);
    short_extra.extra = "xy";
    const auto flipped = [](std::string bytes, std::size_t at) {
        bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x01);
        return bytes;
    };
    // The offsets used in the cases follow from this layout: fixed header 0 to 9, extra length 10
    // and 11, extra 12 to 18, name 19 to 24 with its zero, comment 25 to 42 with its zero, CRC 43
    // and 44. "test" starts at 38, so adding 6 gives 44, the second CRC byte. Changing the length
    // of a field moves those after it and means revising the offsets.
    const std::string with_crc = member_with(every_field, data);
    const std::string header_crc = "error: the gzip header CRC does not match the header";
    const std::string ends = "error: the gzip data ends early";
    struct Case {
        const char* label;
        std::string bytes;
        std::string expected;  // the data, or the error
    };
    const std::vector<Case> cases = {
        {"every optional field and a header CRC", with_crc, data},
        {"every optional field and a header CRC, twice", with_crc + with_crc, data + data},
        {"a name only", member_with(name_only, data), data},
        {"a wrong header CRC", member_with(wrong_crc, data), header_crc},
        {"a byte of the time flipped under the header CRC", flipped(with_crc, 5), header_crc},
        {"a byte of the extra field flipped under the header CRC", flipped(with_crc, 14), header_crc},
        {"a byte of the name flipped under the header CRC", flipped(with_crc, 20), header_crc},
        {"a byte of the header CRC flipped", flipped(with_crc, with_crc.find("test") + 6), header_crc},
        {"a wrong header CRC in the second member", with_crc + flipped(with_crc, 8), header_crc},
        {"reserved flag 0x20", member_with(with_flags(0x20), data), "error: the gzip header sets reserved flags"},
        {"reserved flag 0x80", member_with(with_flags(0x80), data), "error: the gzip header sets reserved flags"},
        {"another method", member_with(other_method, data),
         "error: the gzip header names an unknown compression method (7)"},
        {"no second magic byte", flipped(with_crc, 1), "error: the data does not start with a gzip header"},
        {"a header cut in its name", with_crc.substr(0, 20), ends},
        {"a header cut in its CRC", with_crc.substr(0, with_crc.find("test") + 6), ends},
        {"an extra field longer than the file", member_with(short_extra, data).substr(0, 13), ends},
        {"a second member cut in its header", with_crc + with_crc.substr(0, 4), ends},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const std::size_t piece : {1U, 3U, 4096U}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(gunzip(c.bytes, piece), c.expected);
        }
    }
}

}  // namespace
}  // namespace vornale
