/*
 * Checks Sha256 against known digests and the reading and writing of digests as hexadecimal text.
 * The same data is hashed in one piece and in uneven pieces, because the result must not depend on
 * where update calls divide it.
 */
#include "base/sha256.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace vornale {
namespace {

// The digest of `data` fed in pieces of the given sizes, in turn, until it is all in.
std::string digest_in_pieces(const std::string& data, const std::vector<std::size_t>& pieces) {
    Sha256 hash;
    std::size_t at = 0;
    // The sizes are used in rotation and the last piece is cut to what is left. Empty data skips
    // the loop, so finish() is then called without an update before it.
    for (std::size_t i = 0; at < data.size(); ++i) {
        const std::size_t piece = std::min(pieces[i % pieces.size()], data.size() - at);
        hash.update(data.data() + at, piece);
        at += piece;
    }
    return sha256_hex(hash.finish());
}

TEST(Sha256, KnownDigestsWhateverThePiecesTheDataComesIn) {
    struct Case {
        std::string data;
        const char* digest;
    };
    // FIPS 180-4's examples, the padding's edges (55, 56 and 64 bytes) and a million bytes.
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data.size());
        EXPECT_EQ(digest_in_pieces(c.data, {c.data.size() + 1}), c.digest);
        // These sizes meet the 64-byte block in different ways: 1 and 63 together fill one, 64 is
        // a whole one, 65 leaves a byte over, and 16384 then starts with that byte still waiting.
        EXPECT_EQ(digest_in_pieces(c.data, {1, 63, 64, 65, 16384}), c.digest);
    }
}

TEST(Sha256, HexadecimalTextOfExactlySixtyFourDigits) {
    const std::string lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = lower;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    ASSERT_TRUE(parse_sha256_hex(lower));
    EXPECT_EQ(sha256_hex(*parse_sha256_hex(lower)), lower);
    EXPECT_EQ(parse_sha256_hex(upper), parse_sha256_hex(lower));
    // The first three have 0, 63 and 65 characters. The others keep the length at 64, so that only
    // the wrong character, or the "0x" in front, can be the reason to refuse them.
    for (const std::string& bad : {std::string(), lower.substr(1), lower + "0", "g" + lower.substr(1),
                                   " " + lower.substr(1), "0x" + lower.substr(2)}) {
        EXPECT_FALSE(parse_sha256_hex(bad)) << bad;
    }
}

}  // namespace
}  // namespace vornale
