/*
 * Checks the Deflate64 decoder and the ZIP directory reader against streams and archives assembled
 * here bit by bit, and against an archive made by 7-Zip. The writing helpers build blocks on a
 * BitWriter, and build_zip wraps finished streams into an archive. Two paths run the code under
 * test: decode feeds inflate64 from memory in reads of a chosen size, while extract_all goes
 * through a file, its directory and the entry extraction. Good cases carry the expected bytes,
 * built without the decoder, and faulty ones the expected failure text. The tests of the 7-Zip
 * fixture share one archive, built once.
 */
#include "archive/deflate64.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "archive/zip_directory.hpp"
#include "platform/safe_fs.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace vornale {
namespace {

using test::TempDir;

// ---- writing Deflate64 streams by hand --------------------------------------------------------
// 7-Zip's encoder never emits length code 285 and no fixed-code blocks, so those parts of the
// format are only reached by streams written here.

class BitWriter {
public:
    // Writes plain numbers, least significant bit first: `bits(6, 3)` pushes 0, 1, 1. A count of 0
    // writes nothing, which fixed_match relies on for codes without extra bits. Bits of `value`
    // above `count` are dropped.
    void bits(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) {
            push((value >> i) & 1U);
        }
    }
    // Prefix codes go into the stream most significant bit first.
    void code(std::uint32_t value, int length) {
        // Runs from the top bit down, the reverse of bits(): `code(0x30, 8)` pushes 0, 0, 1, 1, 0,
        // 0, 0, 0. Swapping the two methods would still give a stream of the right length, but
        // with other symbols in it.
        for (int i = length - 1; i >= 0; --i) {
            push((value >> i) & 1U);
        }
    }
    // Fills the current byte with zero bits. On a byte boundary it adds nothing.
    void align() {
        while (count_ % 8 != 0) {
            push(0);
        }
    }
    // Whole bytes can only be appended on a byte boundary, hence the alignment. `count_` moves
    // along with `out_`, or the next push would land in the wrong bit.
    void bytes(const std::string& data) {
        align();
        out_ += data;
        count_ += 8 * data.size();
    }
    const std::string& data() const { return out_; }

private:
    // Opens a new zero byte at each multiple of eight bits, then sets the bit at position `count_
    // % 8`, filling each byte from its low end. Pushing 1, 1, 0 first leaves the byte 0x03. `bit`
    // has to be 0 or 1, because it is shifted and OR-ed in unmasked.
    void push(unsigned bit) {
        if (count_ % 8 == 0) {
            out_.push_back('\0');
        }
        out_.back() = static_cast<char>(static_cast<unsigned char>(out_.back()) | (bit << (count_ % 8)));
        ++count_;
    }
    std::string out_;
    // Bits written so far. `out_` holds this number divided by eight, rounded up; the unused high
    // bits of a part-filled last byte are zero.
    std::size_t count_ = 0;
};

// The fixed literal/length code of RFC 1951, section 3.2.6.
void fixed_symbol(BitWriter& w, unsigned symbol) {
    // 'A' (65) becomes 0x71 in 8 bits, end of block (256) seven zero bits, and 285 becomes 0xC5 in
    // 8 bits. The last branch also encodes 286, which has a code but no meaning; a bad-stream case
    // needs it.
    if (symbol < 144) {
        w.code(0x30 + symbol, 8);
    } else if (symbol < 256) {
        w.code(0x190 + symbol - 144, 9);
    } else if (symbol < 280) {
        w.code(symbol - 256, 7);
    } else {
        w.code(0xC0 + symbol - 280, 8);
    }
}

void fixed_literals(BitWriter& w, const std::string& text) {
    for (const char c : text) {
        // The cast keeps bytes from 0x80 up in the range 128 to 255. Where `char` is signed they
        // would otherwise turn into huge symbol numbers and take the last branch of fixed_symbol.
        fixed_symbol(w, static_cast<unsigned char>(c));
    }
}

// A match in a fixed-code block. Lengths above 258, or `code_285`, take Deflate64's length code
// 285 with its 16 extra bits.
void fixed_match(BitWriter& w, unsigned length, unsigned distance, bool code_285 = false) {
    // The shortest length of each of the symbols 257 to 284. Symbol 285 is handled apart, because
    // its base is 3 again.
    static const unsigned LENGTH_BASE[] = {3,  4,  5,  6,  7,  8,  9,  10, 11, 13,  15,  17,  19,  23,
                                           27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227};
    // The smallest distance of each of the 32 codes. The last two, 30 and 31, exist only in
    // Deflate64 and extend the reach from 32768 to 65536.
    static const unsigned DISTANCE_BASE[] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                             49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                             2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
    if (code_285 || length > 258) {
        fixed_symbol(w, 285);
        // The extra bits count from 3, so 65538 is the longest match and is written as 65535. With
        // `code_285` set, a length of 3 is written as sixteen zero bits.
        w.bits(length - 3, 16);
    } else {
        int code = 27;
        // Walks down to the largest base that does not exceed the length. The length must be at
        // least 3, or the index would pass the start of the table. For 258 it stays at index 27:
        // symbol 284, with 258 - 227 = 31 as extra bits.
        while (LENGTH_BASE[code] > length) {
            --code;
        }
        fixed_symbol(w, 257 + code);
        // The first eight codes stand for one length each. From there on, each group of four codes
        // has one extra bit more, up to (27 - 4) / 4 = 5.
        w.bits(length - LENGTH_BASE[code], code < 8 ? 0 : (code - 4) / 4);
    }
    int code = 31;
    // The same walk for the distance, which must be at least 1. Distance 65536 stops at code 31
    // and leaves 65536 - 49153 = 16383, which just fits its 31 / 2 - 1 = 14 extra bits.
    while (DISTANCE_BASE[code] > distance) {
        --code;
    }
    // In a fixed block the distance codes are plain five-bit numbers, but they are still prefix
    // codes and go in top bit first, unlike the extra bits after them.
    w.code(code, 5);
    w.bits(distance - DISTANCE_BASE[code], code < 4 ? 0 : code / 2 - 1);
}

// The type is 0 for stored, 1 for fixed codes and 2 for codes described in the block. The value is
// not checked, so that a case can write the invalid type 3.
void block_header(BitWriter& w, bool final_block, unsigned type) {
    w.bits(final_block ? 1 : 0, 1);
    w.bits(type, 2);
}

// Takes at most 65535 bytes of data, as the length field has 16 bits and would silently lose the
// rest. A length of 2 is followed by its complement 0xFFFD.
void stored_block(BitWriter& w, const std::string& data, bool final_block) {
    block_header(w, final_block, 0);
    // The three header bits can end anywhere in a byte, while the length field starts on a byte
    // boundary.
    w.align();
    w.bits(static_cast<std::uint32_t>(data.size()), 16);
    w.bits(static_cast<std::uint32_t>(~data.size()) & 0xFFFF, 16);
    w.bytes(data);
}

// What a match appends, done the slow and obvious way.
void expand(std::string& out, std::size_t length, std::size_t distance) {
    // Copies byte by byte, because a match may be longer than its distance and then reads bytes it
    // has just written: "ab" with length 3 and distance 2 becomes "ababa". The distance must lie
    // between 1 and the current size.
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(out[out.size() - distance]);
    }
}

// The sequence of `mt19937` is fixed by the standard, so a seed gives the same bytes on each
// platform. A standard distribution would not promise that.
std::string random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& c : out) {
        c = static_cast<char>(rng() & 0xFF);
    }
    return out;
}

// ---- running the decoder from memory ----------------------------------------------------------

struct Decoded {
    std::string output;
    std::string error;  // empty on success
    std::size_t pieces = 0;
    std::size_t largest_piece = 0;
};

// Runs inflate64 over a string. `read_size` caps how much one read returns, so small values make
// the input run dry in the middle of codes and fields, where the decoder has to resume correctly.
Decoded decode(const std::string& compressed, std::size_t read_size = 65536) {
    Decoded d;
    std::size_t at = 0;
    const auto result = inflate64(
        [&](std::span<unsigned char> buffer) -> Expected<std::size_t> {
            // Once the input is used up this is 0, which tells the decoder that the input has
            // ended.
            const std::size_t n = std::min({buffer.size(), read_size, compressed.size() - at});
            std::copy_n(compressed.data() + at, n, buffer.data());
            at += n;
            return n;
        },
        [&](std::span<const unsigned char> piece) -> Status {
            d.output.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            ++d.pieces;
            d.largest_piece = std::max(d.largest_piece, piece.size());
            return {};
        });
    if (!result) {
        // A failure and a wrong byte count both end up in `error`, so a caller that finds it empty
        // knows that the returned count matches the output too.
        d.error = result.error();
    } else if (*result != d.output.size()) {
        d.error = "count differs from output";
    }
    return d;
}

// ---- writing ZIP archives by hand -------------------------------------------------------------

std::uint32_t crc32_of(const std::string& data) {
    // CRC-32 one bit at a time, computed apart from the code under test. The register starts with
    // all bits set and is complemented at the end, so empty data gives 0.
    std::uint32_t crc = 0xFFFFFFFF;
    for (const char c : data) {
        crc ^= static_cast<unsigned char>(c);
        for (int k = 0; k < 8; ++k) {
            // `0U - (crc & 1U)` is all ones when the low bit is set and zero otherwise, so the
            // constant is mixed in only when a 1 is shifted out.
            crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
        }
    }
    return ~crc;
}

// Appends a little-endian number, as ZIP stores its fields: 0x0102 in two bytes becomes 02 01.
// Higher bytes that do not fit are dropped. With a value of 0 it also serves to skip several
// fields at once.
void put(std::string& s, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        s.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// Reads back what put() wrote, starting from the highest byte. The whole field must lie inside the
// string.
std::uint64_t get(const std::string& s, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(s[at + i]);
    }
    return value;
}

// Overwrites a field in place. The string keeps its size, so offsets found earlier stay valid
// after a change.
void set(std::string& s, std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        s[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// The headers take the CRC and the full size from `original` and the data from `compressed`.
// Nothing here checks that the two belong together, so a case has to build both sides of the same
// content.
struct RawEntry {
    std::string name;
    std::string original;
    std::string compressed;  // a Deflate64 stream
};

struct ZipForm {
    bool zip64 = false;  // sizes and offsets only in ZIP64 extra fields and the ZIP64 end record
    std::string comment;
    // Written after the archive comment and, unlike the comment, not counted in any length field.
    std::string trailing;
};

// Builds the archive in one pass over the entries: headers and data go straight to the output
// while the central records collect in a second string, which is appended once all entries are
// placed. The result depends only on the arguments.
std::string build_zip(const std::vector<RawEntry>& entries, const ZipForm& form = {}) {
    std::string out;
    std::string central;
    for (const RawEntry& e : entries) {
        // Taken before the local header is written, since the central record has to point at that
        // header's first byte.
        const std::uint64_t offset = out.size();
        // The local header is 30 bytes followed by the name. It carries the real sizes even in the
        // ZIP64 form, because only the central directory and the end record are varied.
        put(out, 0x04034B50, 4);
        put(out, 45, 2);
        put(out, 0, 2);
        // Method 9 is Deflate64.
        put(out, 9, 2);
        put(out, 0, 2);
        // The earliest date the DOS format can hold, 1 January 1980: month 1 in the bits from 5
        // up, day 1 in the low five.
        put(out, 0x21, 2);
        put(out, crc32_of(e.original), 4);
        put(out, e.compressed.size(), 4);
        put(out, e.original.size(), 4);
        put(out, e.name.size(), 2);
        put(out, 0, 2);
        out += e.name + e.compressed;

        // A 32-bit field with all bits set tells a reader to take the value from the ZIP64 extra
        // field.
        const std::uint64_t saturated = 0xFFFFFFFF;
        put(central, 0x02014B50, 4);
        // The high byte 3 marks the entry as made on Unix, which gives the upper half of the
        // external attributes below its meaning as a file mode.
        put(central, (3 << 8) | 45, 2);
        put(central, 45, 2);
        put(central, 0, 2);
        put(central, 9, 2);
        put(central, 0, 2);
        put(central, 0x21, 2);
        put(central, crc32_of(e.original), 4);
        put(central, form.zip64 ? saturated : e.compressed.size(), 4);
        put(central, form.zip64 ? saturated : e.original.size(), 4);
        put(central, e.name.size(), 2);
        // Must equal the bytes appended after the name: 8 for the first field with its header, 4
        // for the ZIP64 field's header and 24 for its three numbers. Otherwise the next record
        // would be looked for at the wrong place.
        put(central, form.zip64 ? 4 + 8 + 24 : 0, 2);
        put(central, 0, 2 + 2 + 2);  // comment size, disk, internal attributes
        put(central, 0100644U << 16, 4);
        put(central, form.zip64 ? saturated : offset, 4);
        central += e.name;
        if (form.zip64) {
            // A reader that expects the ZIP64 field first would take this one for it. It has to
            // step over unknown fields by their size.
            put(central, 0x5455, 2);  // another field in front of the ZIP64 one
            put(central, 4, 2);
            put(central, 0, 4);
            put(central, 0x0001, 2);
            put(central, 24, 2);
            // The order is fixed by the format: full size, compressed size, offset. All three are
            // present because all three 32-bit fields above are saturated.
            put(central, e.original.size(), 8);
            put(central, e.compressed.size(), 8);
            put(central, offset, 8);
        }
    }
    const std::uint64_t directory_at = out.size();
    out += central;
    if (form.zip64) {
        const std::uint64_t zip64_at = out.size();
        put(out, 0x06064B50, 4);
        // Counts the bytes that follow this size field: 2 + 2 + 8 + 8 + 8 + 8 + 8 = 44.
        put(out, 44, 8);
        put(out, 45, 2);
        put(out, 45, 2);
        put(out, 0, 8);  // both disk numbers
        put(out, entries.size(), 8);
        put(out, entries.size(), 8);
        put(out, central.size(), 8);
        put(out, directory_at, 8);
        // The 20-byte locator has to stand directly before the ordinary end record, as that is how
        // a reader gets from there to the ZIP64 end record, whose offset it holds.
        put(out, 0x07064B50, 4);
        put(out, 0, 4);
        put(out, zip64_at, 8);
        put(out, 1, 4);
    }
    put(out, 0x06054B50, 4);
    put(out, 0, 4);
    // In the ZIP64 form the counts, the size and the offset are all saturated, so the real values
    // can only come from the ZIP64 end record.
    put(out, form.zip64 ? 0xFFFF : entries.size(), 2);
    put(out, form.zip64 ? 0xFFFF : entries.size(), 2);
    put(out, form.zip64 ? 0xFFFFFFFF : central.size(), 4);
    put(out, form.zip64 ? 0xFFFFFFFF : directory_at, 4);
    put(out, form.comment.size(), 2);
    return out + form.comment + form.trailing;
}

safe_fs::Fd open_file(const std::filesystem::path& path) {
    return safe_fs::Fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// Every entry decoded through extract_deflate64_entry, by name; a failure as "error: <text>".
std::map<std::string, std::string> extract_all(const std::filesystem::path& archive) {
    const safe_fs::Fd fd = open_file(archive);
    const auto directory = read_zip_directory(fd.get());
    if (!directory) {
        // A directory that cannot be read gives a single result under the empty name, so callers
        // can look for directory and entry failures in the same way.
        return {{"", "error: " + directory.error()}};
    }
    std::map<std::string, std::string> out;
    for (const ZipDirectoryEntry& entry : *directory) {
        std::string data;
        const Status s = extract_deflate64_entry(fd.get(), entry, [&](std::span<const unsigned char> piece) -> Status {
            data.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            return {};
        });
        // After a failure the bytes already delivered are dropped and only the text is kept. Of
        // two entries with the same name the later one would replace the earlier.
        out[entry.name] = s ? data : "error: " + s.error();
    }
    return out;
}

// ---- hand-written streams ---------------------------------------------------------------------

struct StreamCase {
    // Becomes part of the test's name, so it has to be unique in its list and made of letters,
    // digits and underscores only.
    std::string label;
    // Gets an empty writer and an empty string. One function fills both, which keeps a stream and
    // its expected output side by side.
    std::function<void(BitWriter&, std::string& expected)> write;
    // 7-Zip fails an entry with bytes after the stream's end, where we read on.
    bool seven_zip_reads_it = true;
};

// GoogleTest finds this by argument type and prints the label. Without it a failure message would
// show the raw bytes of the struct.
void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.label;
}

class Deflate64Streams : public ::testing::TestWithParam<StreamCase> {};

// Each stream decodes to the expected bytes in any read pattern, and 7-Zip's own decoder reads
// the same bytes from it, which pins down the Deflate64-only codes independently of our reading
// of them.
TEST_P(Deflate64Streams, DecodeAsSevenZipDecodesThem) {
    BitWriter w;
    std::string expected;
    GetParam().write(w, expected);
    // Reads of one and three bytes split codes, length fields and stored data at many places,
    // while 65536 hands over the smaller streams in a single read.
    for (const std::size_t read_size : {std::size_t{1}, std::size_t{3}, std::size_t{65536}}) {
        const Decoded d = decode(w.data(), read_size);
        ASSERT_EQ(d.error, "") << "read size " << read_size;
        ASSERT_EQ(d.output.size(), expected.size()) << "read size " << read_size;
        // Compares inside EXPECT_TRUE, so that a mismatch does not print tens of thousands of
        // binary bytes. The size check before it reports the useful number.
        EXPECT_TRUE(d.output == expected) << "read size " << read_size;
    }

    TempDir dir;
    // The same stream now passes through a real archive, which adds the directory, the sizes and
    // the CRC to what is checked.
    test::write_file(dir / "crafted.zip", build_zip({{"crafted.bin", expected, w.data()}}));
    EXPECT_TRUE(extract_all(dir / "crafted.zip") == (std::map<std::string, std::string>{{"crafted.bin", expected}}));
    if (!GetParam().seven_zip_reads_it) {
        return;
    }
    ASSERT_EQ(
        test::run("7zz", {"x", "-y", "-bd", "-bso0", "-o" + (dir / "out").string(), (dir / "crafted.zip").string()}),
        0);
    EXPECT_TRUE(test::read_file(dir / "out/crafted.bin") == expected);
}

// Each case aims at one edge of the format and computes its expected bytes by hand or with
// expand(), never with the decoder.
INSTANTIATE_TEST_SUITE_P(Crafted, Deflate64Streams,
                         ::testing::Values(StreamCase{"longest_match_length_code_285",
                                                      [](BitWriter& w, std::string& expected) {
                                                          // One literal and a match of the greatest length at
                                                          // distance 1: 1 + 65538 = 65539 times 'x'.
                                                          block_header(w, true, 1);
                                                          fixed_literals(w, "x");
                                                          fixed_match(w, 65538, 1);
                                                          fixed_symbol(w, 256);
                                                          expected = std::string(65539, 'x');
                                                      }},
                                           StreamCase{"shortest_match_length_code_285",
                                                      [](BitWriter& w, std::string& expected) {
                                                          block_header(w, true, 1);
                                                          fixed_literals(w, "ab");
                                                          // Length 3 would normally take symbol 257; the flag
                                                          // forces 285 with all extra bits zero. The output is
                                                          // then "ababa", five bytes, so the next match at
                                                          // distance 5 reaches back to the very first byte.
                                                          fixed_match(w, 3, 2, true);
                                                          fixed_match(w, 258, 5);  // 258 is code 284 in Deflate64
                                                          fixed_symbol(w, 256);
                                                          expected = "ab";
                                                          expand(expected, 3, 2);
                                                          expand(expected, 258, 5);
                                                      }},
                                           StreamCase{"farthest_distances_codes_30_and_31_after_stored_blocks",
                                                      [](BitWriter& w, std::string& expected) {
                                                          // 65535 bytes is the most one stored block can hold,
                                                          // so a second block adds the last byte. With exactly
                                                          // 65536 bytes written, the farthest distance points
                                                          // at the first of them.
                                                          expected = random_bytes(65535, 1);
                                                          stored_block(w, expected, false);
                                                          stored_block(w, "!", false);
                                                          expected += "!";
                                                          block_header(w, true, 1);
                                                          fixed_match(w, 258, 65536);
                                                          expand(expected, 258, 65536);
                                                          // 32769 is the smallest distance of code 30. The
                                                          // match is longer than its distance, so its last
                                                          // 7231 bytes repeat bytes that it wrote itself.
                                                          fixed_match(w, 40000, 32769);
                                                          expand(expected, 40000, 32769);
                                                          // The smallest distance of code 31, as 65536 above
                                                          // was its largest.
                                                          fixed_match(w, 7, 49153);
                                                          expand(expected, 7, 49153);
                                                          fixed_symbol(w, 256);
                                                      }},
                                           StreamCase{"stored_block_after_a_part_byte",
                                                      [](BitWriter& w, std::string& expected) {
                                                          // Header, literal and end of block take 3 + 8 + 7 =
                                                          // 18 bits, so the stored block starts inside the
                                                          // third byte and the decoder has to drop the padding
                                                          // before it reads the length.
                                                          block_header(w, false, 1);
                                                          fixed_literals(w, "a");
                                                          fixed_symbol(w, 256);
                                                          stored_block(w, "bc", false);
                                                          // An empty stored block that is not the last one: it
                                                          // adds no output, and decoding has to go on after
                                                          // it.
                                                          stored_block(w, "", false);
                                                          block_header(w, true, 1);
                                                          fixed_symbol(w, 256);
                                                          expected = "abc";
                                                      }},
                                           StreamCase{"empty",
                                                      [](BitWriter& w, std::string&) { stored_block(w, "", true); }},
                                           StreamCase{"bytes_after_the_final_block_are_ignored",
                                                      [](BitWriter& w, std::string& expected) {
                                                          // The entry's compressed size covers the trailing
                                                          // bytes too, so the decoder has to stop by itself at
                                                          // the end of the final block rather than read
                                                          // another header.
                                                          stored_block(w, "hi", true);
                                                          w.bytes("\xff\xff trailing bytes");
                                                          expected = "hi";
                                                      },
                                                      false}),
                         [](const auto& test_info) { return test_info.param.label; });

struct BadStreamCase {
    std::string label;
    std::function<void(BitWriter&)> write;
    // Without the common prefix, which the test puts in front.
    std::string expected_error;
};

void PrintTo(const BadStreamCase& c, std::ostream* os) {
    *os << c.label;
}

class Deflate64BadStreams : public ::testing::TestWithParam<BadStreamCase> {};

// The text must be the same whether the input comes byte by byte or in one piece, so a failure may
// not depend on where a read happens to end.
TEST_P(Deflate64BadStreams, FailWithTheirText) {
    BitWriter w;
    GetParam().write(w);
    for (const std::size_t read_size : {std::size_t{1}, std::size_t{65536}}) {
        EXPECT_EQ(decode(w.data(), read_size).error, "invalid Deflate64 data: " + GetParam().expected_error);
    }
}

INSTANTIATE_TEST_SUITE_P(Crafted, Deflate64BadStreams,
                         ::testing::Values(BadStreamCase{"no_input", [](BitWriter&) {}, "unexpected end of input"},
                                           BadStreamCase{"block_type_3", [](BitWriter& w) { block_header(w, true, 3); },
                                                         "invalid block type"},
                                           BadStreamCase{"stored_length_without_complement",
                                                         [](BitWriter& w) {
                                                             // The complement of 5 would be 0xFFFA. All five data
                                                             // bytes are there, so the length check is the one
                                                             // thing that can fail.
                                                             block_header(w, true, 0);
                                                             w.align();
                                                             w.bits(5, 16);
                                                             w.bits(5, 16);
                                                             w.bytes("12345");
                                                         },
                                                         "stored block length does not match its complement"},
                                           BadStreamCase{"stored_block_cut_short",
                                                         [](BitWriter& w) {
                                                             // Promises ten bytes with a correct complement and
                                                             // supplies four.
                                                             block_header(w, true, 0);
                                                             w.align();
                                                             w.bits(10, 16);
                                                             w.bits(~10U & 0xFFFF, 16);
                                                             w.bytes("1234");
                                                         },
                                                         "unexpected end of input"},
                                           BadStreamCase{"match_before_the_first_byte",
                                                         [](BitWriter& w) {
                                                             // After one byte of output, a distance of 2 points
                                                             // before the beginning.
                                                             block_header(w, true, 1);
                                                             fixed_literals(w, "a");
                                                             fixed_match(w, 3, 2);
                                                             fixed_symbol(w, 256);
                                                         },
                                                         "distance too far back"},
                                           BadStreamCase{"literal_length_code_286",
                                                         [](BitWriter& w) {
                                                             // 286 has a bit pattern in the fixed code, so it is
                                                             // decoded without trouble and must be refused for
                                                             // its value.
                                                             block_header(w, true, 1);
                                                             fixed_symbol(w, 286);
                                                         },
                                                         "invalid literal/length code"},
                                           BadStreamCase{"cut_inside_a_block",
                                                         [](BitWriter& w) {
                                                             // The stream has 3 + 8 = 11 bits, and the five zero
                                                             // bits that fill the last byte look like the start
                                                             // of the end-of-block code, which is seven zeros. A
                                                             // decoder must not make up the two that are lacking.
                                                             block_header(w, true, 1);
                                                             fixed_literals(w, "a");
                                                         },
                                                         "unexpected end of input"},
                                           BadStreamCase{"no_final_block",
                                                         [](BitWriter& w) {
                                                             // The block itself ends properly. The six zero bits
                                                             // left in the last byte then read as the header of
                                                             // another stored block, whose length is not there.
                                                             block_header(w, false, 1);
                                                             fixed_symbol(w, 256);
                                                         },
                                                         "unexpected end of input"},
                                           BadStreamCase{"oversubscribed_code_length_code",
                                                         [](BitWriter& w) {
                                                             block_header(w, true, 2);
                                                             // Fourteen zero bits stand for the smallest counts:
                                                             // 257 literal/length codes, 1 distance code and 4
                                                             // code length codes. So exactly four 3-bit lengths
                                                             // follow, and only two codes of one bit can exist.
                                                             w.bits(0, 5 + 5 + 4);
                                                             for (int i = 0; i < 4; ++i) {
                                                                 w.bits(1, 3);  // four one-bit codes
                                                             }
                                                         },
                                                         "invalid code length code"},
                                           BadStreamCase{"code_length_repeat_first",
                                                         [](BitWriter& w) {
                                                             block_header(w, true, 2);
                                                             w.bits(0, 5 + 5 + 4);
                                                             // The format lists these lengths in the order 16,
                                                             // 17, 18, 0, so the 1s here and two lines below
                                                             // belong to symbols 16 and 0, and 17 and 18 stay
                                                             // unused.
                                                             w.bits(1, 3);  // symbol 16: one bit
                                                             w.bits(0, 3 + 3);
                                                             w.bits(1, 3);  // symbol 0: one bit
                                                             // Codes of equal length are handed out by symbol
                                                             // number, so symbol 0 gets the bit 0 and symbol 16
                                                             // gets the bit 1.
                                                             w.code(1, 1);  // 16, with nothing to repeat
                                                             w.bits(0, 2);
                                                         },
                                                         "code length repeat with no previous length"}),
                         [](const auto& test_info) { return test_info.param.label; });

// Failures of the two callbacks must come back word for word, without the prefix that marks bad
// data, so that a disk error is not reported as a damaged archive.
TEST(Deflate64Streams, SourceAndSinkFailuresEndDecodingWithTheirOwnText) {
    BitWriter w;
    stored_block(w, "data", true);
    const std::string stream = w.data();
    bool given = false;
    const auto from_memory = [&](std::span<unsigned char> buffer) -> Expected<std::size_t> {
        // The second read returns 0, the end of the input. The whole stream is only 9 bytes and
        // goes out in the first read.
        if (given) {
            return 0;
        }
        given = true;
        std::copy(stream.begin(), stream.end(), buffer.begin());
        return stream.size();
    };
    const auto accept = [](std::span<const unsigned char>) -> Status { return {}; };

    auto r =
        inflate64([](std::span<unsigned char>) -> Expected<std::size_t> { return fail("disk went away"); }, accept);
    EXPECT_EQ(r ? "" : r.error(), "disk went away");
    r = inflate64(from_memory, [](std::span<const unsigned char>) -> Status { return fail("disk full"); });
    EXPECT_EQ(r ? "" : r.error(), "disk full");
    // A reader that claims more bytes than the buffer holds has to be refused; believing the count
    // would make the decoder read past its buffer.
    r = inflate64([](std::span<unsigned char> buffer) -> Expected<std::size_t> { return buffer.size() + 1; }, accept);
    EXPECT_EQ(r ? "" : r.error(), "Deflate64 input reader returned more bytes than it was asked for");
}

// ---- archives made by 7-Zip -------------------------------------------------------------------

class Deflate64SevenZip : public ::testing::Test {
protected:
    // Runs once for the whole suite, as the generated files total about 3 MB and 7-Zip has to pack
    // them. The tests only read the results, so their order does not matter.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        std::string text;
        // The number cycles through 97 values, so the text repeats itself at a short distance and
        // packs into matches.
        for (int i = 0; text.size() < 1'300'000; ++i) {
            text += "VORNALE material graph " + std::to_string(i % 97) + " roughness 0.25 metal 1.0\n";
        }
        // Random blocks that recur 40,000 and 60,000 bytes later: only distance codes 30 and 31
        // reach them, and the first copies go into stored blocks.
        const std::string a = random_bytes(40000, 2);
        const std::string b = random_bytes(60000, 3);
        std::string mixed;
        // Mixes random stretches, text, runs of one byte and short periods, so that different
        // kinds of blocks meet in one stream. The order in which a call's arguments are evaluated
        // is up to the compiler, so the exact bytes may differ between builds. The tests therefore
        // compare with the stored content, not with constants.
        std::mt19937 rng(4);
        while (mixed.size() < 1'500'000) {
            switch (rng() % 4) {
                case 0:
                    mixed += random_bytes(1 + rng() % 3000, rng());
                    break;
                case 1:
                    mixed += text.substr(rng() % 100000, rng() % 5000);
                    break;
                case 2:
                    mixed += std::string(1 + rng() % 2000, static_cast<char>(rng()));
                    break;
                default:
                    // Repeats the first 2 to 7 letters of the alphabet, which invites overlapping
                    // matches at very small distances.
                    for (unsigned n = rng() % 3000, period = 2 + rng() % 6; n > 0; --n) {
                        mixed.push_back(static_cast<char>('a' + n % period));
                    }
            }
        }
        // Kept as the reference that the decoded entries are compared with; the keys are the names
        // expected inside the archive.
        files_ = new std::map<std::string, std::string>{{"text.txt", text},
                                                        {"far.bin", a + a + b + b},
                                                        {"dir/mixed.bin", mixed},
                                                        {"tiny.txt", "tiny tiny tiny tiny tiny\n"}};
        for (const auto& [name, content] : *files_) {
            test::write_file(*dir_ / ("src/" + name), content);
        }
        // The shell changes into the source folder, passed as $0, so that the names in the archive
        // are relative to it and match the keys of the map.
        ASSERT_EQ(test::run("/bin/sh", {"-c", "cd \"$0\" && 7zz a -tzip -mm=Deflate64 \"$1\" . >/dev/null",
                                        (*dir_ / "src").string(), archive().string()}),
                  0);
    }
    static void TearDownTestSuite() {
        delete files_;
        delete dir_;
    }
    // Usable only between the suite's set-up and its tear-down, as it goes through `dir_`.
    static std::filesystem::path archive() { return *dir_ / "package.zip"; }

    // Static because GoogleTest creates a new fixture object for each test, while the archive has
    // to outlive them all.
    static TempDir* dir_;
    static std::map<std::string, std::string>* files_;
};

TempDir* Deflate64SevenZip::dir_ = nullptr;
std::map<std::string, std::string>* Deflate64SevenZip::files_ = nullptr;

TEST_F(Deflate64SevenZip, EveryEntryRoundTripsInBoundedPieces) {
    const safe_fs::Fd fd = open_file(archive());
    const auto directory = read_zip_directory(fd.get());
    ASSERT_TRUE(directory) << directory.error();
    std::map<std::string, std::string> seen;
    for (const ZipDirectoryEntry& entry : *directory) {
        // Packing "." can also store the folders. They have no content to decode and are missing
        // from the reference map.
        if (entry.name.ends_with("/")) {
            continue;
        }
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(entry.method, ZIP_METHOD_DEFLATE64);
        std::string data;
        std::size_t largest_piece = 0;
        const Status s = extract_deflate64_entry(fd.get(), entry, [&](std::span<const unsigned char> piece) -> Status {
            data.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            largest_piece = std::max(largest_piece, piece.size());
            return {};
        });
        ASSERT_TRUE(s) << s.error();
        // A sink must never be handed more than 512 KiB at once, so the memory needed does not
        // grow with the size of an entry.
        EXPECT_LE(largest_piece, 512U * 1024);
        seen[entry.name] = data;
        // Of its 200,000 bytes half are repeats of random data, so roughly 50 percent can be
        // reached and the limit of 60 leaves some room.
        if (entry.name == "far.bin") {
            // Compressed at all only through matches 40,000 and 60,000 bytes back.
            EXPECT_LT(entry.compressed_size, entry.uncompressed_size * 6 / 10);
        }
    }
    // Comparing whole maps also catches an entry that is missing or one too many.
    EXPECT_TRUE(seen == *files_);
    const auto end = read_zip_end_record(fd.get());
    ASSERT_TRUE(end) << end.error();
    // Compared with the directory rather than with `seen`, because the end record counts folders
    // too.
    EXPECT_EQ(end->entry_count, directory->size());
}

TEST_F(Deflate64SevenZip, ReadPatternDoesNotChangeTheOutput) {
    const safe_fs::Fd fd = open_file(archive());
    const auto directory = read_zip_directory(fd.get());
    ASSERT_TRUE(directory) << directory.error();
    const auto mixed = std::find_if(directory->begin(), directory->end(),
                                    [](const ZipDirectoryEntry& e) { return e.name == "dir/mixed.bin"; });
    ASSERT_NE(mixed, directory->end());
    // The local header has its own name and extra field lengths, which may differ from those in
    // the central directory, so the start of the data has to be looked up there.
    const auto start = zip_entry_data_offset(fd.get(), *mixed);
    ASSERT_TRUE(start) << start.error();
    const std::string bytes = test::read_file(archive());
    const std::string stream = bytes.substr(*start, mixed->compressed_size);
    // 7 and 4093 are no powers of two, so the ends of the reads drift against a buffer of such a
    // size and fall on ever different places of the stream.
    for (const std::size_t read_size : {std::size_t{1}, std::size_t{7}, std::size_t{4093}}) {
        const Decoded d = decode(stream, read_size);
        ASSERT_EQ(d.error, "");
        EXPECT_TRUE(d.output == files_->at("dir/mixed.bin")) << "read size " << read_size;
    }
}

// Damages one byte at a time at 16 evenly spaced places of the entry's data and expects a failure
// with a text each time, never wrong output reported as a success.
TEST_F(Deflate64SevenZip, DamagedDataFailsWithATextAtEveryPlace) {
    const std::string original = test::read_file(archive());
    const safe_fs::Fd fd = open_file(archive());
    const auto directory = read_zip_directory(fd.get());
    ASSERT_TRUE(directory) << directory.error();
    const auto far = std::find_if(directory->begin(), directory->end(),
                                  [](const ZipDirectoryEntry& e) { return e.name == "far.bin"; });
    ASSERT_NE(far, directory->end());
    const auto start = zip_entry_data_offset(fd.get(), *far);
    ASSERT_TRUE(start) << start.error();
    TempDir dir;
    for (std::uint64_t i = 0; i < 16; ++i) {
        std::string damaged = original;
        // `i` stops at 15, so the last place is at 15/16 of the data and the change stays inside
        // this entry.
        const std::size_t at = *start + far->compressed_size * i / 16;
        // XOR with a value other than zero always changes the byte.
        damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
        test::write_file(dir / "damaged.zip", damaged);
        // The directory itself is left intact, so the entry is still listed and `at` finds it.
        const std::string result = extract_all(dir / "damaged.zip").at("far.bin");
        // Which check notices depends on the place. A changed byte inside a stored block decodes
        // without complaint and shows only in the CRC, while a changed code can break the stream
        // or alter the amount of output.
        EXPECT_TRUE(result.starts_with("error: invalid Deflate64 data: ") ||
                    result.starts_with("error: ZIP bad CRC: ") || result.starts_with("error: ZIP entry data is"))
            << "byte " << at << ": " << result.substr(0, 100);
    }
}

// ---- directories that do not add up -----------------------------------------------------------

struct Layout {
    std::string bytes;
    // Offsets of the end record and of the first central record, found before the damage. They
    // stay right as long as a case overwrites fields and does not change the size in front of
    // them.
    std::size_t end_at;
    std::size_t central_at;
};

struct DirectoryCase {
    std::string label;
    // Changes an otherwise good archive in place, so each case shows the effect of its own change
    // alone.
    std::function<void(Layout&)> damage;
    std::string expected;  // the failure text, from reading the directory or else from extraction
};

void PrintTo(const DirectoryCase& c, std::ostream* os) {
    *os << c.label;
}

class ZipDirectoryFaults : public ::testing::TestWithParam<DirectoryCase> {};

// One 808-byte entry: "payload " and a match repeating it.
RawEntry fault_entry() {
    // The match is longer than 258 and so takes code 285. Eight literals and 800 repeated bytes
    // give the 808 that the size cases quote in their texts.
    BitWriter w;
    block_header(w, true, 1);
    fixed_literals(w, "payload ");
    fixed_match(w, 800, 8);
    fixed_symbol(w, 256);
    std::string original = "payload ";
    expand(original, 800, 8);
    return {"a.txt", original, w.data()};
}

std::string hex(std::uint32_t value) {
    char text[16];
    // Ten characters and the terminator fit the buffer. The zero padding to eight digits matters,
    // as the result is compared with the reader's text.
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

TEST_P(ZipDirectoryFaults, FailWithTheirText) {
    Layout zip{build_zip({fault_entry()}), 0, 0};
    // Searches from the back, as the end record is the last thing in this archive, which has
    // neither comment nor trailing bytes.
    zip.end_at = zip.bytes.rfind("PK\x05\x06");
    // The offset of the central directory is stored 16 bytes into the end record.
    zip.central_at = get(zip.bytes, zip.end_at + 16, 4);
    GetParam().damage(zip);

    TempDir dir;
    test::write_file(dir / "damaged.zip", zip.bytes);
    const auto result = extract_all(dir / "damaged.zip");
    // Either the directory failed and the one result has the empty name, or the single entry did
    // and it has the entry's name. Taking the first element covers both.
    ASSERT_EQ(result.size(), 1U);
    EXPECT_EQ(result.begin()->second, "error: " + GetParam().expected);
}

// Field offsets: end record +8/+10 counts, +12 directory size, +16 directory offset; central
// record +16 CRC-32, +20/+24 sizes, +28 name size, +42 local header offset.
INSTANTIATE_TEST_SUITE_P(
    Hostile, ZipDirectoryFaults,
    ::testing::Values(
        DirectoryCase{"truncated", [](Layout& z) { z.bytes.resize(z.bytes.size() - 30); }, "ZIP end record not found"},
        DirectoryCase{"not_a_zip", [](Layout& z) { z.bytes = std::string(100, 'x'); }, "ZIP end record not found"},
        DirectoryCase{"count_beyond_directory",
                      [](Layout& z) {
                          set(z.bytes, z.end_at + 8, 2, 2);
                          set(z.bytes, z.end_at + 10, 2, 2);
                      },
                      "ZIP entry count does not fit in the central directory"},
        DirectoryCase{"directory_beyond_file", [](Layout& z) { set(z.bytes, z.end_at + 16, z.bytes.size(), 4); },
                      "ZIP central directory lies outside the archive"},
        DirectoryCase{"directory_overlaps_end_record",
                      [](Layout& z) { set(z.bytes, z.end_at + 12, get(z.bytes, z.end_at + 12, 4) + 1, 4); },
                      "ZIP central directory lies outside the archive"},
        DirectoryCase{"several_disks", [](Layout& z) { set(z.bytes, z.end_at + 4, 1, 2); },
                      "ZIP archive spans several disks"},
        DirectoryCase{"saturated_count_without_zip64", [](Layout& z) { set(z.bytes, z.end_at + 10, 0xFFFF, 2); },
                      "ZIP64 end record not found"},
        DirectoryCase{"name_beyond_directory", [](Layout& z) { set(z.bytes, z.central_at + 28, 0xFFFF, 2); },
                      "ZIP central directory record 1 runs past the central directory"},
        DirectoryCase{"local_header_beyond_file", [](Layout& z) { set(z.bytes, z.central_at + 42, 0x7FFFFFF0, 4); },
                      "ZIP central directory record 1 points outside the archive's data"},
        DirectoryCase{"compressed_size_beyond_file", [](Layout& z) { set(z.bytes, z.central_at + 20, 0xFFFFFFF0, 4); },
                      "ZIP central directory record 1 points outside the archive's data"},
        DirectoryCase{"saturated_size_without_zip64_field",
                      [](Layout& z) { set(z.bytes, z.central_at + 24, 0xFFFFFFFF, 4); },
                      "ZIP central directory record 1 lacks the ZIP64 extra field its sizes call for"},
        DirectoryCase{"local_header_moved", [](Layout& z) { set(z.bytes, z.central_at + 42, 1, 4); },
                      "ZIP local header not found"},
        DirectoryCase{"encrypted", [](Layout& z) { set(z.bytes, z.central_at + 8, 1, 2); }, "ZIP entry is encrypted"},
        DirectoryCase{"other_method", [](Layout& z) { set(z.bytes, z.central_at + 10, 8, 2); },
                      "ZIP entry is not compressed with Deflate64 (method 8)"},
        DirectoryCase{"bad_crc", [](Layout& z) { set(z.bytes, z.central_at + 16, 0x12345678, 4); },
                      "ZIP bad CRC: " + hex(crc32_of(fault_entry().original)) + " should be 0x12345678"},
        DirectoryCase{"declared_size_too_small", [](Layout& z) { set(z.bytes, z.central_at + 24, 100, 4); },
                      "ZIP entry data is longer than its declared size of 100 bytes"},
        DirectoryCase{"declared_size_too_large", [](Layout& z) { set(z.bytes, z.central_at + 24, 1000, 4); },
                      "ZIP entry data is shorter than its declared size: 808 of 1000 bytes"},
        DirectoryCase{"compressed_size_cut", [](Layout& z) { set(z.bytes, z.central_at + 20, 5, 4); },
                      "invalid Deflate64 data: unexpected end of input"}),
    [](const auto& test_info) { return test_info.param.label; });

// One way of closing the same two-entry archive. The form changes the central records, the end
// records and what follows them, but not the local headers or the data, so the expected offsets
// are the same in all cases.
struct EndFormCase {
    std::string label;
    ZipForm form;
};

void PrintTo(const EndFormCase& c, std::ostream* os) {
    *os << c.label;
}

class ZipDirectoryEndForms : public ::testing::TestWithParam<EndFormCase> {};

TEST_P(ZipDirectoryEndForms, FindEveryEntry) {
    BitWriter first;
    // One entry is stored and the other uses fixed codes, so the streams differ in length and
    // mixed-up sizes or offsets would show.
    stored_block(first, "first entry", true);
    BitWriter second;
    block_header(second, true, 1);
    fixed_literals(second, "second");
    fixed_symbol(second, 256);
    TempDir dir;
    test::write_file(
        dir / "p.zip",
        build_zip({{"one", "first entry", first.data()}, {"two/2", "second", second.data()}}, GetParam().form));
    const safe_fs::Fd fd = open_file(dir / "p.zip");
    const auto end = read_zip_end_record(fd.get());
    ASSERT_TRUE(end) << end.error();
    EXPECT_EQ(end->entry_count, 2U);
    const auto directory = read_zip_directory(fd.get());
    ASSERT_TRUE(directory) << directory.error();
    ASSERT_EQ(directory->size(), 2U);
    // The second local header follows the first one's 30 bytes, the name "one" and its 16 bytes of
    // data, so it is at 49, also when the value comes from a ZIP64 field.
    EXPECT_EQ((*directory)[1].local_header_offset, 30 + 3 + first.data().size());
    EXPECT_EQ((*directory)[1].compressed_size, second.data().size());
    EXPECT_EQ((*directory)[1].uncompressed_size, 6U);
    // Decoding both entries shows that the values from the directory lead to the right data and
    // are not merely plausible.
    EXPECT_EQ(extract_all(dir / "p.zip"),
              (std::map<std::string, std::string>{{"one", "first entry"}, {"two/2", "second"}}));
}

// The fake record is a complete 22 bytes with a comment length of 0, but four more bytes follow
// it. A backward search meets it first and, by accepting it, would report an archive without
// entries. The last case has bytes after the end record that no length accounts for, so demanding
// an exact fit to the end of the file cannot be the whole rule either.
INSTANTIATE_TEST_SUITE_P(
    Forms, ZipDirectoryEndForms,
    ::testing::Values(EndFormCase{"plain", {}}, EndFormCase{"zip64", {true, "", ""}},
                      EndFormCase{"comment", {false, "built by the release pipeline", ""}},
                      // A fake end record in the comment, its own comment not reaching the end.
                      EndFormCase{"comment_holding_a_signature",
                                  {false, std::string("PK\x05\x06", 4) + std::string(18, '\0') + "tail", ""}},
                      EndFormCase{"zip64_with_trailing_bytes", {true, "", "bytes after the end record"}}),
    [](const auto& test_info) { return test_info.param.label; });

}  // namespace
}  // namespace vornale
