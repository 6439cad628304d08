// The entry point of every unit-test program: what the installer's own entry point takes from the
// environment in development builds, so that one test program runs again against another libcurl.

#include <gtest/gtest.h>

#include "base/environment.hpp"
#include "server/curl_library.hpp"

int main(int argc, char** argv) {
    using namespace vornale;
    choose_curl_library(
        curl_choice_from(environment_variable("VORNALE_CURL_LIBRARIES"), environment_variable("VORNALE_CURL_VERSION")));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
