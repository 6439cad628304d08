#pragma once
// libcurl, opened at run time instead of linked: desktops carry it as libcurl.so.4 (OpenSSL) or
// only as libcurl-gnutls.so.4 (GnuTLS), both with the same interface, and in versions from years
// apart. Every libcurl function the program calls goes through the one table below; the headers
// only give the types and constants.

#include <curl/curl.h>

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace vornale {

// The sonames tried, in this order.
inline constexpr std::array<std::string_view, 2> CURL_SONAMES = {"libcurl.so.4", "libcurl-gnutls.so.4"};
// The oldest libcurl that has every function of the table (curl_multi_wakeup came last).
inline constexpr unsigned CURL_MINIMUM_VERSION = 0x074400;  // 7.68.0

struct CurlLibrary {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_version_info) version_info = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_perform) multi_perform = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_multi_poll) multi_poll = nullptr;
    decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
    decltype(&::curl_multi_strerror) multi_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;

    std::string soname;
    // 0xXXYYZZ for XX.YY.ZZ, as curl_version_info tells it; what the options are chosen by.
    unsigned version = 0;
};

// Options that newer libcurl has and older libcurl refuses with "An unknown option was passed in
// to libcurl".
struct CurlOptionChoice {
    // CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR (7.85), else the bit masks.
    bool protocol_names = false;
    // CURLOPT_PREREQFUNCTION (7.80), else the request's start is read from its timings.
    bool prereq_callback = false;
};
CurlOptionChoice curl_options_for(unsigned version);

// "7.74.0" as 0x074a00; 0 for a text that is no version.
unsigned parse_curl_version(std::string_view text);

// Opens the first of `sonames` that is a libcurl with every function of the table, at least
// CURL_MINIMUM_VERSION. `stand_in_version`, when not 0, replaces the version the library reports.
// The error says what to install.
Expected<CurlLibrary> load_curl_library(std::span<const std::string> sonames, unsigned stand_in_version = 0);

// Which libcurl the process loads. Development builds let the tests choose, so that they run the
// paths other desktops take.
struct CurlChoice {
    std::vector<std::string> sonames;  // tried in this order; empty: CURL_SONAMES
    unsigned stand_in_version = 0;     // replaces the version the library reports, when not 0
};

// The choice a colon-separated soname list and a version text ("7.74.0") make; empty texts
// choose nothing.
CurlChoice curl_choice_from(std::string_view sonames, std::string_view version);

// Made by the program's entry point, before any thread starts and before the first
// curl_library(); a choice made later changes nothing.
void choose_curl_library(CurlChoice choice);

// The process's libcurl: loaded and globally initialised on first use, then kept to the end.
const Expected<CurlLibrary>& curl_library();

}  // namespace vornale
