#include "archive/gzip_members.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace vornale {
namespace {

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

// Feeds `bytes` in pieces of `piece` bytes and unpacks into 7 bytes at a time, so that a member's
// trailer is split across pieces at every place; the error text, or the data.
std::string gunzip(const std::string& bytes, std::size_t piece) {
    GzipMembers members;
    std::string out;
    char buffer[7];
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        members.give(bytes.data() + at, std::min(piece, bytes.size() - at));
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
    if (Status ended = members.finish(); !ended) {
        return "error: " + ended.error();
    }
    return out;
}

TEST(GzipMembers, ChecksEveryMembersTrailerHoweverThePiecesFall) {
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
    for (const std::size_t piece : {1U, 3U, 8U, 4096U}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(gunzip(both, piece), first + second);
        EXPECT_EQ(gunzip(flipped(both, a.size() - 8), piece), crc);
        EXPECT_EQ(gunzip(flipped(both, a.size() - 5), piece), crc);
        EXPECT_EQ(gunzip(flipped(both, a.size() - 4), piece), length);
        EXPECT_EQ(gunzip(flipped(both, both.size() - 1), piece), length);
        EXPECT_EQ(gunzip(both.substr(0, both.size() - 1), piece), "error: the gzip data ends early");
    }
}

}  // namespace
}  // namespace vornale
