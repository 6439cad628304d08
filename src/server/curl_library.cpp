/*
 * Loads libcurl with dlopen and fills a table of its functions, so a missing or too old library
 * ends in an error text. The first curl_library() call does the work: it takes the choice stored
 * by choose_curl_library, or CURL_SONAMES when that names no library, and tries each name in turn.
 * Its result, library or error, is kept for the rest of the process. A choice must therefore be
 * stored before that first call; a later one changes nothing.
 */
#include "server/curl_library.hpp"

#include <dlfcn.h>

#include <charconv>
#include <vector>

#include "product/product.hpp"

namespace vornale {

namespace {

// The cast takes its type from the slot, so nothing checks that the slot's signature matches the C
// function's.
template <typename Function>
bool resolve(void* library, const char* name, Function& slot) {
    slot = reinterpret_cast<Function>(::dlsym(library, name));
    return slot != nullptr;
}

// Stops at the first missing symbol and leaves the later slots unfilled, so a table that failed
// here must not be used.
bool resolve_all(void* so, CurlLibrary& lib) {
    return resolve(so, "curl_global_init", lib.global_init) && resolve(so, "curl_easy_init", lib.easy_init) &&
           resolve(so, "curl_easy_cleanup", lib.easy_cleanup) && resolve(so, "curl_easy_setopt", lib.easy_setopt) &&
           resolve(so, "curl_easy_getinfo", lib.easy_getinfo) && resolve(so, "curl_easy_strerror", lib.easy_strerror) &&
           resolve(so, "curl_multi_init", lib.multi_init) && resolve(so, "curl_multi_cleanup", lib.multi_cleanup) &&
           resolve(so, "curl_multi_add_handle", lib.multi_add_handle) &&
           resolve(so, "curl_multi_remove_handle", lib.multi_remove_handle) &&
           resolve(so, "curl_multi_perform", lib.multi_perform) &&
           resolve(so, "curl_multi_info_read", lib.multi_info_read) && resolve(so, "curl_multi_poll", lib.multi_poll) &&
           resolve(so, "curl_multi_wakeup", lib.multi_wakeup) &&
           resolve(so, "curl_multi_strerror", lib.multi_strerror) &&
           resolve(so, "curl_slist_append", lib.slist_append) && resolve(so, "curl_slist_free_all", lib.slist_free_all);
}

// One byte per part below the major number: 0x075500 reads as 7.85.0.
std::string version_text(unsigned version) {
    return std::to_string(version >> 16U) + "." + std::to_string((version >> 8U) & 0xFFU) + "." +
           std::to_string(version & 0xFFU);
}

std::string sonames_text() {
    std::string text;
    for (std::string_view soname : CURL_SONAMES) {
        text += text.empty() ? "" : " or ";
        text += soname;
    }
    return text;
}

// Reads and writes take no lock, so the choice has to be stored before other threads ask for the
// library.
CurlChoice& chosen_curl() {
    static CurlChoice choice;
    return choice;
}

}  // namespace

CurlOptionChoice curl_options_for(unsigned version) {
    // The bounds are 7.85.0 and 7.80.0: 7.81.0 (0x075100) gets the callback but not the protocol
    // names.
    return {.protocol_names = version >= 0x075500, .prereq_callback = version >= 0x075000};
}

// Packs three parts as libcurl does: "7.68.0" goes 0x07, 0x0744, 0x074400. Anything else gives 0.
unsigned parse_curl_version(std::string_view text) {
    unsigned version = 0;
    for (int part = 0; part < 3; ++part) {
        unsigned number = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        // A part above 255 would spill into the byte of the part before it.
        if (error != std::errc() || number > 0xFFU) {
            return 0;
        }
        version = (version << 8U) | number;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        if (part < 2) {
            if (!text.starts_with('.')) {
                return 0;
            }
            text.remove_prefix(1);
        }
    }
    return text.empty() ? version : 0;
}

Expected<CurlLibrary> load_curl_library(std::span<const std::string> sonames, unsigned stand_in_version) {
    std::string too_old;
    for (const std::string& soname : sonames) {
        void* so = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (so == nullptr) {
            continue;
        }
        CurlLibrary lib;
        if (!resolve(so, "curl_version_info", lib.version_info)) {
            ::dlclose(so);
            continue;
        }
        const curl_version_info_data* info = lib.version_info(CURLVERSION_NOW);
        lib.version = stand_in_version != 0 ? stand_in_version : info != nullptr ? info->version_num : 0;
        if (lib.version < CURL_MINIMUM_VERSION) {
            // Each old library overwrites the last, so the error names only the final one.
            too_old = soname + " is " + version_text(lib.version);
            ::dlclose(so);
            continue;
        }
        if (!resolve_all(so, lib)) {
            ::dlclose(so);
            continue;
        }
        lib.soname = soname;
        return lib;  // stays open for the rest of the process
    }
    if (!too_old.empty()) {
        return fail(std::string(INSTALLER_TITLE) + " needs libcurl " + version_text(CURL_MINIMUM_VERSION) +
                    " or newer (" + sonames_text() + "); " + too_old);
    }
    return fail(std::string(INSTALLER_TITLE) + " needs libcurl (" + sonames_text() + ")");
}

CurlChoice curl_choice_from(std::string_view sonames, std::string_view version) {
    CurlChoice choice;
    while (!sonames.empty()) {
        const auto colon = sonames.find(':');
        // Without a colon the count is npos, which takes the whole rest.
        choice.sonames.emplace_back(sonames.substr(0, colon));
        sonames = colon == std::string_view::npos ? std::string_view() : sonames.substr(colon + 1);
    }
    if (!version.empty()) {
        choice.stand_in_version = parse_curl_version(version);
    }
    return choice;
}

void choose_curl_library(CurlChoice choice) {
    chosen_curl() = std::move(choice);
}

const Expected<CurlLibrary>& curl_library() {
    // libcurl's global set-up is not safe to race; the start-up query and an install job may
    // create their clients at the same moment.
    static const Expected<CurlLibrary> library = [] {
        const CurlChoice& choice = chosen_curl();
        const std::vector<std::string> sonames =
            choice.sonames.empty() ? std::vector<std::string>(CURL_SONAMES.begin(), CURL_SONAMES.end())
                                   : choice.sonames;
        Expected<CurlLibrary> loaded = load_curl_library(sonames, choice.stand_in_version);
        if (loaded) {
            // Done inside the static's initializer, so no caller gets the library before its
            // global set-up has run.
            loaded->global_init(CURL_GLOBAL_DEFAULT);
        }
        return loaded;
    }();
    return library;
}

}  // namespace vornale
