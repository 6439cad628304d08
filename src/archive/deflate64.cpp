#include "archive/deflate64.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace vornale {

namespace {

constexpr std::size_t WINDOW_SIZE = 65536;
constexpr std::size_t MAX_MATCH = 65538;
// Decoded bytes go to the sink in pieces of about this size. The output buffer holds the window
// in front of the piece being decoded, so matches never wrap around.
constexpr std::size_t PIECE_SIZE = std::size_t{128} * 1024;
// Matches are copied 8 bytes at a time and may write up to 7 bytes past their end.
constexpr std::size_t COPY_SLACK = 8;
constexpr std::size_t FLUSH_AT = WINDOW_SIZE + PIECE_SIZE;
constexpr std::size_t OUTPUT_SIZE = FLUSH_AT + MAX_MATCH + COPY_SLACK;
constexpr std::size_t INPUT_SIZE = std::size_t{64} * 1024;

constexpr int MAX_CODE_BITS = 15;
constexpr int LIT_ROOT_BITS = 10;
constexpr int DIST_ROOT_BITS = 8;
constexpr int CODE_LENGTH_BITS = 7;
constexpr int LIT_SYMBOLS = 288;
constexpr int DIST_SYMBOLS = 32;
constexpr int CODE_LENGTH_SYMBOLS = 19;

// One slot of a decoding table. `bits` is how many bits the slot's code takes (for a link: the
// root bits), `op` what the code means.
struct Entry {
    std::uint16_t value;
    std::uint8_t bits;
    std::uint8_t op;
};
static_assert(sizeof(Entry) == 4);

enum : std::uint8_t {
    LITERAL = 0,  // value is the byte (or the code length, in the code-length code)
    END_OF_BLOCK = 1,
    INVALID = 2,  // no code, or a code Deflate64 does not allow
    BASE = 16,    // BASE + n: value is a length or distance base followed by n extra bits
    LINK = 64,    // LINK + n: the code continues in the n-bit sub-table at value
};

// Each root slot holding longer codes gets one sub-table of at most 2^(15 - root) slots, and
// there are at most as many such slots as symbols.
constexpr std::size_t table_capacity(int root_bits, int symbols) {
    return (std::size_t{1} << root_bits) +
           static_cast<std::size_t>(symbols) * (std::size_t{1} << (MAX_CODE_BITS - root_bits));
}

struct Symbol {
    std::uint16_t value;
    std::uint8_t op;
};

constexpr std::array<Symbol, LIT_SYMBOLS> make_literal_symbols() {
    std::array<Symbol, LIT_SYMBOLS> s{};
    for (int i = 0; i < 256; ++i) {
        s[i] = {static_cast<std::uint16_t>(i), LITERAL};
    }
    s[256] = {0, END_OF_BLOCK};
    unsigned base = 3;
    for (int code = 257; code < 285; ++code) {
        const int extra = code < 265 ? 0 : (code - 261) / 4;
        s[code] = {static_cast<std::uint16_t>(base), static_cast<std::uint8_t>(BASE + extra)};
        base += 1U << extra;
    }
    // Deflate64's own length code: 16 extra bits on top of 3, where Deflate has the fixed 258.
    s[285] = {3, BASE + 16};
    s[286] = {0, INVALID};
    s[287] = {0, INVALID};
    return s;
}

constexpr std::array<Symbol, DIST_SYMBOLS> make_distance_symbols() {
    std::array<Symbol, DIST_SYMBOLS> s{};
    unsigned base = 1;
    for (int code = 0; code < DIST_SYMBOLS; ++code) {
        const int extra = code < 4 ? 0 : code / 2 - 1;
        s[code] = {static_cast<std::uint16_t>(base), static_cast<std::uint8_t>(BASE + extra)};
        base += 1U << extra;
    }
    return s;
}

constexpr std::array<Symbol, CODE_LENGTH_SYMBOLS> make_code_length_symbols() {
    std::array<Symbol, CODE_LENGTH_SYMBOLS> s{};
    for (int i = 0; i < CODE_LENGTH_SYMBOLS; ++i) {
        s[i] = {static_cast<std::uint16_t>(i), LITERAL};
    }
    return s;
}

constexpr auto LITERAL_SYMBOLS = make_literal_symbols();
constexpr auto DISTANCE_SYMBOLS = make_distance_symbols();
constexpr auto CODE_LENGTH_SYMBOL_TABLE = make_code_length_symbols();
static_assert(DISTANCE_SYMBOLS[30].value == 32769 && DISTANCE_SYMBOLS[31].value == 49153);
static_assert(DISTANCE_SYMBOLS[31].value + (1U << 14) - 1 == WINDOW_SIZE);

unsigned reverse_bits(unsigned code, int length) {
    unsigned out = 0;
    for (int i = 0; i < length; ++i) {
        out = (out << 1) | ((code >> i) & 1U);
    }
    return out;
}

// Builds the table that decodes the canonical prefix code with these code lengths (0: symbol
// unused): `root_bits` index the first level, longer codes continue in sub-tables behind it.
// Slots no code reaches decode as INVALID. False when the lengths over-subscribe the code, or
// leave it incomplete other than as Deflate allows (no code at all, or `allow_single` and one
// code of one bit).
bool build_table(std::span<const std::uint8_t> lengths, const Symbol* symbols, int root_bits, Entry* table,
                 std::size_t capacity, bool allow_single) {
    std::array<int, MAX_CODE_BITS + 1> count{};
    for (const std::uint8_t length : lengths) {
        ++count[length];
    }
    count[0] = 0;
    int left = 1;
    int used = 0;
    for (int length = 1; length <= MAX_CODE_BITS; ++length) {
        left = 2 * left - count[length];
        if (left < 0) {
            return false;
        }
        used += count[length];
    }
    if (used > 0 && left > 0 && !(allow_single && used == 1 && count[1] == 1)) {
        return false;
    }

    // Symbols in canonical order: by code length, then by symbol.
    std::array<int, MAX_CODE_BITS + 2> start{};
    for (int length = 1; length <= MAX_CODE_BITS; ++length) {
        start[length + 1] = start[length] + count[length];
    }
    std::array<std::uint16_t, LIT_SYMBOLS> sorted{};
    for (std::size_t s = 0; s < lengths.size(); ++s) {
        if (lengths[s] != 0) {
            sorted[start[lengths[s]]++] = static_cast<std::uint16_t>(s);
        }
    }

    const std::size_t root_size = std::size_t{1} << root_bits;
    const Entry invalid{0, 0, INVALID};
    std::fill(table, table + root_size, invalid);

    // First pass: the longest code below each root slot sizes that slot's sub-table.
    std::array<std::uint8_t, std::size_t{1} << LIT_ROOT_BITS> deepest{};
    unsigned code = 0;
    int previous_length = 0;
    for (int i = 0; i < used; ++i) {
        const int length = lengths[sorted[i]];
        code <<= length - previous_length;
        previous_length = length;
        if (length > root_bits) {
            const unsigned slot = reverse_bits(code >> (length - root_bits), root_bits);
            deepest[slot] = std::max<std::uint8_t>(deepest[slot], static_cast<std::uint8_t>(length));
        }
        ++code;
    }
    std::size_t next = root_size;
    for (std::size_t slot = 0; slot < root_size; ++slot) {
        if (deepest[slot] == 0) {
            continue;
        }
        const int sub_bits = deepest[slot] - root_bits;
        const std::size_t sub_size = std::size_t{1} << sub_bits;
        if (next + sub_size > capacity) {
            return false;  // cannot happen for a prefix code; kept as a guard for the bound above
        }
        table[slot] = {static_cast<std::uint16_t>(next), static_cast<std::uint8_t>(root_bits),
                       static_cast<std::uint8_t>(LINK + sub_bits)};
        std::fill(table + next, table + next + sub_size, invalid);
        next += sub_size;
    }

    // Second pass: every code fills each slot whose low bits are its own (codes arrive in the
    // stream most significant bit first, the tables are indexed least significant bit first).
    code = 0;
    previous_length = 0;
    for (int i = 0; i < used; ++i) {
        const Symbol symbol = symbols[sorted[i]];
        const int length = lengths[sorted[i]];
        code <<= length - previous_length;
        previous_length = length;
        const unsigned reversed = reverse_bits(code, length);
        if (length <= root_bits) {
            const Entry entry{symbol.value, static_cast<std::uint8_t>(length), symbol.op};
            for (std::size_t j = reversed; j < root_size; j += std::size_t{1} << length) {
                table[j] = entry;
            }
        } else {
            const Entry link = table[reversed & (root_size - 1)];
            const std::size_t sub_size = std::size_t{1} << (link.op - LINK);
            const int rest = length - root_bits;
            const Entry entry{symbol.value, static_cast<std::uint8_t>(rest), symbol.op};
            for (std::size_t j = reversed >> root_bits; j < sub_size; j += std::size_t{1} << rest) {
                table[link.value + j] = entry;
            }
        }
        ++code;
    }
    return true;
}

Unexpected<std::string> invalid_data(const char* what) {
    return fail(std::string("invalid Deflate64 data: ") + what);
}

std::uint64_t load_le64(const unsigned char* p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap64(v);
    }
    return v;
}

class Inflater {
public:
    Inflater(const Deflate64Read& read, const Deflate64Write& write)
        : read_(read),
          write_(write),
          input_(std::make_unique_for_overwrite<unsigned char[]>(INPUT_SIZE)),
          output_(std::make_unique_for_overwrite<unsigned char[]>(OUTPUT_SIZE)),
          in_next_(input_.get()),
          in_end_(input_.get()) {}

    Expected<std::uint64_t> run() {
        for (;;) {
            if (Status s = need(3); !s) {
                return propagate(std::move(s));
            }
            const bool final_block = take(1) != 0;
            Status s;
            switch (take(2)) {
                case 0:
                    s = stored_block();
                    break;
                case 1:
                    if (!fixed_loaded_) {
                        load_fixed_tables();
                    }
                    s = huffman_block();
                    break;
                case 2:
                    s = read_dynamic_tables();
                    if (s) {
                        s = huffman_block();
                    }
                    break;
                default:
                    s = invalid_data("invalid block type");
                    break;
            }
            if (!s) {
                return propagate(std::move(s));
            }
            if (final_block) {
                break;
            }
        }
        if (Status s = flush(false); !s) {
            return propagate(std::move(s));
        }
        return total_;
    }

private:
    // ---- input ------------------------------------------------------------------------------

    // Moves the unread bytes to the front of the input buffer and reads more behind them.
    Status fill_input() {
        const auto keep = static_cast<std::size_t>(in_end_ - in_next_);
        std::memmove(input_.get(), in_next_, keep);
        in_next_ = input_.get();
        in_end_ = input_.get() + keep;
        const std::span<unsigned char> room(input_.get() + keep, INPUT_SIZE - keep);
        auto got = read_(room);
        if (!got) {
            return propagate(std::move(got));
        }
        if (*got > room.size()) {
            return fail("Deflate64 input reader returned more bytes than it was asked for");
        }
        if (*got == 0) {
            eof_ = true;
        }
        in_end_ += *got;
        return {};
    }

    // Tops the bit buffer up to at least 56 bits, or to what is left at the end of the input.
    // Bits above bitcount_ are either zero or the next input bits, so loading the same bytes
    // again ORs in the same values.
    Status refill() {
        // A reader may hand over a byte at a time, so read until the bits are there.
        while (in_end_ - in_next_ < 8) {
            while (bitcount_ < 56 && in_next_ < in_end_) {
                bitbuf_ |= static_cast<std::uint64_t>(*in_next_++) << bitcount_;
                bitcount_ += 8;
            }
            if (bitcount_ >= 56 || eof_) {
                return {};
            }
            if (Status s = fill_input(); !s) {
                return s;
            }
        }
        bitbuf_ |= load_le64(in_next_) << bitcount_;
        in_next_ += (63 - bitcount_) >> 3;
        bitcount_ |= 56;
        return {};
    }

    Status need(int n) {
        if (bitcount_ < n) {
            if (Status s = refill(); !s) {
                return s;
            }
            if (bitcount_ < n) {
                return invalid_data("unexpected end of input");
            }
        }
        return {};
    }

    unsigned take(int n) {
        const auto v = static_cast<unsigned>(bitbuf_ & ((std::uint64_t{1} << n) - 1));
        bitbuf_ >>= n;
        bitcount_ -= n;
        return v;
    }

    // ---- output -----------------------------------------------------------------------------

    // Hands the decoded bytes not yet written to the sink; with `slide`, keeps only the window
    // in front of the buffer's end.
    Status flush(bool slide) {
        if (out_pos_ > flushed_) {
            if (Status s = write_(std::span<const unsigned char>(output_.get() + flushed_, out_pos_ - flushed_)); !s) {
                return s;
            }
            total_ += out_pos_ - flushed_;
        }
        if (slide && out_pos_ > WINDOW_SIZE) {
            std::memmove(output_.get(), output_.get() + out_pos_ - WINDOW_SIZE, WINDOW_SIZE);
            out_pos_ = WINDOW_SIZE;
        }
        flushed_ = out_pos_;
        return {};
    }

    // ---- blocks -----------------------------------------------------------------------------

    Status stored_block() {
        take(bitcount_ & 7);
        if (Status s = need(32); !s) {
            return s;
        }
        auto length = take(16);
        if (length != (~take(16) & 0xFFFFU)) {
            return invalid_data("stored block length does not match its complement");
        }
        // Whole bytes already in the bit buffer come first, then the input buffer directly.
        while (length > 0 && bitcount_ >= 8) {
            if (out_pos_ >= FLUSH_AT) {
                if (Status s = flush(true); !s) {
                    return s;
                }
            }
            output_[out_pos_++] = static_cast<unsigned char>(take(8));
            --length;
        }
        if (length == 0) {
            return {};
        }
        bitbuf_ = 0;  // it held nothing but a prefix of the byte at in_next_
        while (length > 0) {
            if (out_pos_ >= FLUSH_AT) {
                if (Status s = flush(true); !s) {
                    return s;
                }
            }
            if (in_next_ == in_end_) {
                if (eof_) {
                    return invalid_data("unexpected end of input");
                }
                if (Status s = fill_input(); !s) {
                    return s;
                }
                continue;
            }
            const std::size_t n = std::min(
                {static_cast<std::size_t>(length), static_cast<std::size_t>(in_end_ - in_next_), FLUSH_AT - out_pos_});
            std::memcpy(output_.get() + out_pos_, in_next_, n);
            in_next_ += n;
            out_pos_ += n;
            length -= static_cast<unsigned>(n);
        }
        return {};
    }

    void load_fixed_tables() {
        std::array<std::uint8_t, LIT_SYMBOLS> lit{};
        std::fill(lit.begin(), lit.begin() + 144, 8);
        std::fill(lit.begin() + 144, lit.begin() + 256, 9);
        std::fill(lit.begin() + 256, lit.begin() + 280, 7);
        std::fill(lit.begin() + 280, lit.end(), 8);
        std::array<std::uint8_t, DIST_SYMBOLS> dist{};
        dist.fill(5);
        // Both codes are complete, so neither build can fail.
        build_table(lit, LITERAL_SYMBOLS.data(), LIT_ROOT_BITS, lit_.data(), lit_.size(), false);
        build_table(dist, DISTANCE_SYMBOLS.data(), DIST_ROOT_BITS, dist_.data(), dist_.size(), false);
        fixed_loaded_ = true;
    }

    Status read_dynamic_tables() {
        fixed_loaded_ = false;
        if (Status s = need(14); !s) {
            return s;
        }
        const unsigned literal_count = take(5) + 257;
        const unsigned distance_count = take(5) + 1;  // all 32 distance codes exist in Deflate64
        const unsigned code_length_count = take(4) + 4;
        if (literal_count > 286) {
            return invalid_data("too many literal/length codes");
        }
        static constexpr std::array<std::uint8_t, CODE_LENGTH_SYMBOLS> ORDER = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                                11, 4,  12, 3, 13, 2, 14, 1, 15};
        std::array<std::uint8_t, CODE_LENGTH_SYMBOLS> code_length_lengths{};
        for (unsigned i = 0; i < code_length_count; ++i) {
            if (Status s = need(3); !s) {
                return s;
            }
            code_length_lengths[ORDER[i]] = static_cast<std::uint8_t>(take(3));
        }
        std::array<Entry, std::size_t{1} << CODE_LENGTH_BITS> code_length_table{};
        if (!build_table(code_length_lengths, CODE_LENGTH_SYMBOL_TABLE.data(), CODE_LENGTH_BITS,
                         code_length_table.data(), code_length_table.size(), false)) {
            return invalid_data("invalid code length code");
        }

        std::array<std::uint8_t, LIT_SYMBOLS + DIST_SYMBOLS> lengths{};
        const unsigned total = literal_count + distance_count;
        unsigned n = 0;
        while (n < total) {
            if (bitcount_ < CODE_LENGTH_BITS) {
                if (Status s = refill(); !s) {
                    return s;
                }
            }
            const Entry e = code_length_table[bitbuf_ & ((1U << CODE_LENGTH_BITS) - 1)];
            if (e.bits > bitcount_) {
                return invalid_data("unexpected end of input");
            }
            if (e.op == INVALID) {
                return invalid_data("invalid code length code");
            }
            take(e.bits);
            if (e.value < 16) {
                lengths[n++] = static_cast<std::uint8_t>(e.value);
                continue;
            }
            std::uint8_t repeated = 0;
            unsigned times = 0;
            if (e.value == 16) {
                if (n == 0) {
                    return invalid_data("code length repeat with no previous length");
                }
                repeated = lengths[n - 1];
                if (Status s = need(2); !s) {
                    return s;
                }
                times = 3 + take(2);
            } else if (e.value == 17) {
                if (Status s = need(3); !s) {
                    return s;
                }
                times = 3 + take(3);
            } else {
                if (Status s = need(7); !s) {
                    return s;
                }
                times = 11 + take(7);
            }
            if (times > total - n) {
                return invalid_data("code length repeat runs past the last code");
            }
            std::fill_n(lengths.begin() + n, times, repeated);
            n += times;
        }
        if (lengths[256] == 0) {
            return invalid_data("no end-of-block code");
        }
        if (!build_table(std::span(lengths.data(), literal_count), LITERAL_SYMBOLS.data(), LIT_ROOT_BITS, lit_.data(),
                         lit_.size(), true)) {
            return invalid_data("invalid literal/length code lengths");
        }
        if (!build_table(std::span(lengths.data() + literal_count, distance_count), DISTANCE_SYMBOLS.data(),
                         DIST_ROOT_BITS, dist_.data(), dist_.size(), true)) {
            return invalid_data("invalid distance code lengths");
        }
        return {};
    }

    // The hot loop works on local copies of the bit reader and the output position: stores
    // through the output's char pointer could otherwise alias every member and force reloads.
    Status huffman_block() {
        std::uint64_t bitbuf = bitbuf_;
        int bitcount = bitcount_;
        const unsigned char* in = in_next_;
        const unsigned char* in_end = in_end_;
        unsigned char* const out = output_.get();
        std::size_t pos = out_pos_;
        const Entry* const lit = lit_.data();
        const Entry* const dist = dist_.data();

        const auto save = [&] {
            bitbuf_ = bitbuf;
            bitcount_ = bitcount;
            in_next_ = in;
            out_pos_ = pos;
        };
        const auto load = [&] {
            bitbuf = bitbuf_;
            bitcount = bitcount_;
            in = in_next_;
            in_end = in_end_;
            pos = out_pos_;
        };
        const auto slow_refill = [&]() -> Status {
            save();
            Status s = refill();
            load();
            return s;
        };

        for (;;) {
            if (pos >= FLUSH_AT) {
                save();
                if (Status s = flush(true); !s) {
                    return s;
                }
                load();
            }
            if (in_end - in >= 8) {
                bitbuf |= load_le64(in) << bitcount;
                in += (63 - bitcount) >> 3;
                bitcount |= 56;
            } else if (Status s = slow_refill(); !s) {
                return s;
            }

            Entry e = lit[bitbuf & ((1U << LIT_ROOT_BITS) - 1)];
            if (e.op >= LINK) {
                bitbuf >>= LIT_ROOT_BITS;
                bitcount -= LIT_ROOT_BITS;
                e = lit[e.value + (bitbuf & ((1U << (e.op - LINK)) - 1))];
            }
            bitbuf >>= e.bits;
            bitcount -= e.bits;
            if (e.op == LITERAL) {
                if (bitcount < 0) {
                    return invalid_data("unexpected end of input");
                }
                out[pos++] = static_cast<unsigned char>(e.value);
                continue;
            }
            if (e.op < BASE) {
                if (e.op == END_OF_BLOCK) {
                    if (bitcount < 0) {
                        return invalid_data("unexpected end of input");
                    }
                    save();
                    return {};
                }
                return invalid_data(bitcount < 0 ? "unexpected end of input" : "invalid literal/length code");
            }
            const unsigned length_extra = e.op - BASE;
            const std::size_t length = e.value + (bitbuf & ((std::uint64_t{1} << length_extra) - 1));
            bitbuf >>= length_extra;
            bitcount -= static_cast<int>(length_extra);
            if (bitcount < 0) {
                return invalid_data("unexpected end of input");
            }
            // A distance takes up to 15 + 14 bits.
            if (bitcount < 29) {
                if (in_end - in >= 8) {
                    bitbuf |= load_le64(in) << bitcount;
                    in += (63 - bitcount) >> 3;
                    bitcount |= 56;
                } else if (Status s = slow_refill(); !s) {
                    return s;
                }
            }
            Entry d = dist[bitbuf & ((1U << DIST_ROOT_BITS) - 1)];
            if (d.op >= LINK) {
                bitbuf >>= DIST_ROOT_BITS;
                bitcount -= DIST_ROOT_BITS;
                d = dist[d.value + (bitbuf & ((1U << (d.op - LINK)) - 1))];
            }
            bitbuf >>= d.bits;
            bitcount -= d.bits;
            if (d.op < BASE) {
                return invalid_data(bitcount < 0 ? "unexpected end of input" : "invalid distance code");
            }
            const unsigned distance_extra = d.op - BASE;
            const std::size_t distance = d.value + (bitbuf & ((std::uint64_t{1} << distance_extra) - 1));
            bitbuf >>= distance_extra;
            bitcount -= static_cast<int>(distance_extra);
            if (bitcount < 0) {
                return invalid_data("unexpected end of input");
            }
            // Nothing precedes the stream, and the buffer always keeps the whole window (or all
            // output so far) in front of pos.
            if (distance > pos) {
                return invalid_data("distance too far back");
            }
            copy_match(out + pos, distance, length);
            pos += length;
        }
    }

    static void copy_match(unsigned char* dst, std::size_t distance, std::size_t length) {
        const unsigned char* src = dst - distance;
        if (distance >= 8) {
            // Each 8-byte step reads only bytes written before it; the last may overshoot into
            // the slack behind the buffer's flush point.
            unsigned char* const end = dst + length;
            do {
                std::memcpy(dst, src, 8);
                dst += 8;
                src += 8;
            } while (dst < end);
        } else if (distance == 1) {
            std::memset(dst, *src, length);
        } else {
            for (std::size_t i = 0; i < length; ++i) {
                dst[i] = src[i];
            }
        }
    }

    const Deflate64Read& read_;
    const Deflate64Write& write_;
    std::unique_ptr<unsigned char[]> input_;
    std::unique_ptr<unsigned char[]> output_;
    const unsigned char* in_next_;
    const unsigned char* in_end_;
    bool eof_ = false;
    std::uint64_t bitbuf_ = 0;
    int bitcount_ = 0;
    std::size_t out_pos_ = 0;
    std::size_t flushed_ = 0;
    std::uint64_t total_ = 0;
    bool fixed_loaded_ = false;
    std::array<Entry, table_capacity(LIT_ROOT_BITS, LIT_SYMBOLS)> lit_{};
    std::array<Entry, table_capacity(DIST_ROOT_BITS, DIST_SYMBOLS)> dist_{};
};

}  // namespace

Expected<std::uint64_t> inflate64(const Deflate64Read& read, const Deflate64Write& write) {
    auto inflater = std::make_unique<Inflater>(read, write);
    return inflater->run();
}

}  // namespace vornale
