#include "server/curl_library.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornale {
namespace {

TEST(CurlLibrary, LoadsTheFirstRealLibcurlOrSaysWhatToInstall) {
    struct Case {
        std::vector<std::string> sonames;
        unsigned stand_in_version;
        std::string loaded;  // soname; empty: fails with `error`
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"libcurl.so.4", "libcurl-gnutls.so.4"}, 0, "libcurl.so.4", ""},
        // A library that opens but has none of libcurl's functions is passed over.
        {{"libz.so.1", "libcurl-gnutls.so.4"}, 0, "libcurl-gnutls.so.4", ""},
        {{"libvornale-absent.so.4", "libz.so.1"},
         0,
         "",
         "VORNALE Installer needs libcurl (libcurl.so.4 or libcurl-gnutls.so.4)"},
        {{"libcurl.so.4"},
         0x074300,
         "",
         "VORNALE Installer needs libcurl 7.68.0 or newer (libcurl.so.4 or libcurl-gnutls.so.4); libcurl.so.4 is "
         "7.67.0"},
        {{"libcurl.so.4"}, 0x074400, "libcurl.so.4", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sonames.front() + " " + std::to_string(c.stand_in_version));
        const Expected<CurlLibrary> library = load_curl_library(c.sonames, c.stand_in_version);
        if (c.loaded.empty()) {
            ASSERT_FALSE(library);
            EXPECT_EQ(library.error(), c.error);
            continue;
        }
        ASSERT_TRUE(library) << library.error();
        EXPECT_EQ(library->soname, c.loaded);
        EXPECT_GE(library->version, CURL_MINIMUM_VERSION);
        if (c.stand_in_version != 0) {
            EXPECT_EQ(library->version, c.stand_in_version);
        }
        // The table works: a handle comes and goes.
        CURL* handle = library->easy_init();
        ASSERT_NE(handle, nullptr);
        library->easy_cleanup(handle);
    }
}

TEST(CurlLibrary, OptionsFollowTheVersionTheyCameWith) {
    struct Case {
        const char* version;
        bool protocol_names;
        bool prereq_callback;
    };
    for (const Case& c : {Case{"7.74.0", false, false}, Case{"7.79.1", false, false}, Case{"7.80.0", false, true},
                          Case{"7.84.0", false, true}, Case{"7.85.0", true, true}, Case{"8.14.1", true, true}}) {
        SCOPED_TRACE(c.version);
        const CurlOptionChoice choice = curl_options_for(parse_curl_version(c.version));
        EXPECT_EQ(choice.protocol_names, c.protocol_names);
        EXPECT_EQ(choice.prereq_callback, c.prereq_callback);
    }
    EXPECT_EQ(parse_curl_version("7.74.0"), 0x074a00U);
    for (const char* bad : {"", "7.74", "7.74.0.1", "7.256.0", "seven", "7.74.0-DEV"}) {
        EXPECT_EQ(parse_curl_version(bad), 0U) << bad;
    }
}

}  // namespace
}  // namespace vornale
