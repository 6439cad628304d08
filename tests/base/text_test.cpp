#include "base/text.hpp"

#include <gtest/gtest.h>

namespace vornale {
namespace {

TEST(ToValidUtf8, KeepsValidTextAndReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"/home/ann/KESTAM VORNALE", "/home/ann/KESTAM VORNALE"},
        {"/home/Ελένη/Вася/é", "/home/Ελένη/Вася/é"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // outside the BMP, still valid
        {"a\xFFz", "a" + r + "z"},
        {"a\xC3", "a" + r},                   // truncated at the end
        {"\xE2\x82z", r + "z"},               // truncated sequence counts once
        {"\xC0\xAF", r + r},                  // overlong form: two bad bytes
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace vornale
