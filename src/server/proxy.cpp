/*
 * Decides whether an https request goes through a proxy, and keeps that proxy's credentials out of
 * text meant for people. The environment is copied once into a ProxyEnvironment, and the later
 * steps work on that copy, so a decision does not shift when the process environment does.
 * proxy_for tests the URL's host against the no_proxy list first, then takes the first proxy
 * variable present and splits its value into a part to show and texts to hide, in the form redact
 * takes. Addresses are cut up in one place, split_authority, whose results are views into the
 * caller's text.
 */
#include "server/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace vornale {

namespace {

// Where libcurl looks, in this order, for a request to an https address.
constexpr std::array<const char*, 4> PROXY_VARIABLES = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
constexpr std::array<const char*, 2> NO_PROXY_VARIABLES = {"no_proxy", "NO_PROXY"};
// Passwords shorter than this are only hidden as part of the whole user information: alone they
// would hide pieces of every message.
constexpr std::size_t SHORTEST_SECRET = 3;

// std::tolower is undefined for a negative char, which a byte above 127 may be, hence the casts.
// The sizes are compared first because std::equal reads as far into b as a is long.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Scheme, user information and host[:port] of an address; the parts that are missing are empty.
struct Authority {
    std::string_view scheme;
    std::string_view userinfo;
    std::string_view host_port;
    // Tells "@host", whose user information is empty, from "host", which has none.
    bool has_userinfo = false;
};

Authority split_authority(std::string_view url) {
    Authority parts;
    if (const auto colon = url.find("://"); colon != std::string_view::npos) {
        parts.scheme = url.substr(0, colon);
        url.remove_prefix(colon + 3);
    }
    url = url.substr(0, url.find_first_of("/?#"));
    // The last "@" is the separator, so a password holding a raw one stays whole: "u:p@ss@host:80"
    // gives "u:p@ss" and "host:80".
    if (const auto at = url.rfind('@'); at != std::string_view::npos) {
        parts.userinfo = url.substr(0, at);
        parts.has_userinfo = true;
        url.remove_prefix(at + 1);
    }
    parts.host_port = url;
    return parts;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned value = 0;
        // from_chars has to stop right after the second digit. "%40" becomes "@", but for "%4z" it
        // stops one character early, and the percent sign is then copied as it stands.
        if (text[i] == '%' && i + 2 < text.size() &&
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr == text.data() + i + 3) {
            out += static_cast<char>(value);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The raw and decoded forms are equal when nothing is escaped; the search keeps such a text from
// being listed twice.
void add_secret(std::vector<std::string>& secrets, std::string secret, std::size_t shortest) {
    if (secret.size() >= shortest && std::find(secrets.begin(), secrets.end(), secret) == secrets.end()) {
        secrets.push_back(std::move(secret));
    }
}

bool address_matches(std::string_view host, std::string_view token, int family) {
    std::string network(token);
    unsigned bits = 0;
    if (const auto slash = network.find('/'); slash != std::string::npos) {
        // As libcurl reads it: the digits there are, and no bits where there are none.
        std::from_chars(network.data() + slash + 1, network.data() + network.size(), bits);
        network.resize(slash);
    }
    const std::string name(host);
    std::array<unsigned char, 16> address{};
    std::array<unsigned char, 16> check{};
    const unsigned width = family == AF_INET ? 32 : 128;
    // inet_pton fails for a name or for an address of the other family, and such an entry is
    // simply no match. Limiting bits to the width also keeps the byte comparisons below inside the
    // arrays.
    if (bits > width || inet_pton(family, name.c_str(), address.data()) != 1 ||
        inet_pton(family, network.c_str(), check.data()) != 1) {
        return false;
    }
    // An entry without a prefix length, and one with "/0" too, must match in full: 32 bits for
    // IPv4, 128 for IPv6.
    if (bits == 0) {
        bits = width;
    }
    const unsigned whole = bits / 8;
    if (std::memcmp(address.data(), check.data(), whole) != 0) {
        return false;
    }
    const unsigned rest = bits % 8;
    if (rest == 0) {
        return true;
    }
    const auto mask = static_cast<unsigned char>(0xFFU << (8 - rest));
    return (address[whole] & mask) == (check[whole] & mask);
}

}  // namespace

std::optional<std::string> ProxyEnvironment::value_of(std::string_view name) const {
    for (const auto& [variable, value] : variables) {
        if (variable == name) {
            return value;
        }
    }
    return std::nullopt;
}

ProxyEnvironment read_proxy_environment() {
    ProxyEnvironment environment;
    // std::getenv points into the environment itself, which a later change may overwrite;
    // emplace_back copies the text at once.
    const auto read = [&environment](const char* name) {
        // As libcurl's curl_getenv: an empty value counts as unset.
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            environment.variables.emplace_back(name, value);
        }
    };
    std::for_each(PROXY_VARIABLES.begin(), PROXY_VARIABLES.end(), read);
    std::for_each(NO_PROXY_VARIABLES.begin(), NO_PROXY_VARIABLES.end(), read);
    return environment;
}

std::string host_of(std::string_view url) {
    std::string_view host = split_authority(url).host_port;
    // Brackets are handled first because the plain case cuts at the first colon: "[::1]:8080" must
    // give "::1", not "[".
    if (host.starts_with('[')) {
        return std::string(host.substr(1, host.find(']') - 1));
    }
    return std::string(host.substr(0, host.find(':')));
}

bool no_proxy_names(std::string_view list, std::string_view host) {
    if (host.empty() || list.empty()) {
        return false;
    }
    if (list == "*") {
        return true;
    }
    const std::string name(host);
    std::array<unsigned char, 16> scratch{};
    int family = 0;
    if (inet_pton(AF_INET, name.c_str(), scratch.data()) == 1) {
        family = AF_INET;
    } else if (inet_pton(AF_INET6, name.c_str(), scratch.data()) == 1) {
        family = AF_INET6;
    } else if (host.ends_with('.')) {
        host.remove_suffix(1);
    }
    std::size_t at = 0;
    while (at < list.size()) {
        while (at < list.size() && (is_blank(list[at]) || list[at] == ',')) {
            ++at;
        }
        const std::size_t start = at;
        while (at < list.size() && !is_blank(list[at]) && list[at] != ',') {
            ++at;
        }
        std::string_view token = list.substr(start, at - start);
        if (token.empty()) {
            continue;
        }
        if (family != 0) {
            if (address_matches(name, token, family)) {
                return true;
            }
            continue;
        }
        if (token.ends_with('.')) {
            token.remove_suffix(1);
        }
        if (token.starts_with('.')) {
            token.remove_prefix(1);
        }
        if (token.size() == host.size() && equal_ignoring_case(token, host)) {
            return true;
        }
        // The dot before the suffix keeps matches on label borders. With the entry "home.lan", the
        // host "pc.home.lan" has a dot at index 11 - 8 - 1 = 2 and matches; "myhome.lan" has "y"
        // at index 1 and does not.
        if (token.size() < host.size() && host[host.size() - token.size() - 1] == '.' &&
            equal_ignoring_case(token, host.substr(host.size() - token.size()))) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> credentials_in(std::string_view url) {
    std::vector<std::string> secrets;
    const Authority parts = split_authority(url);
    if (!parts.has_userinfo || parts.userinfo.empty()) {
        return secrets;
    }
    // For "bob:p%40ss" the list becomes "bob:p%40ss", "bob:p@ss", "p%40ss" and "p@ss". The user
    // name is not listed by itself.
    add_secret(secrets, std::string(parts.userinfo), 1);
    add_secret(secrets, percent_decoded(parts.userinfo), 1);
    if (const auto colon = parts.userinfo.find(':'); colon != std::string_view::npos) {
        const std::string_view password = parts.userinfo.substr(colon + 1);
        add_secret(secrets, std::string(password), SHORTEST_SECRET);
        add_secret(secrets, percent_decoded(password), SHORTEST_SECRET);
    }
    return secrets;
}

std::optional<ProxyChoice> proxy_for(std::string_view url, const ProxyEnvironment& environment) {
    for (const char* variable : NO_PROXY_VARIABLES) {
        if (const auto list = environment.value_of(variable)) {
            if (no_proxy_names(*list, host_of(url))) {
                return std::nullopt;
            }
            // The first list present decides alone: when no_proxy is set but does not name the
            // host, NO_PROXY is not consulted.
            break;
        }
    }
    for (const char* variable : PROXY_VARIABLES) {
        const auto value = environment.value_of(variable);
        if (!value) {
            continue;
        }
        ProxyChoice choice;
        choice.value = *value;
        choice.variable = variable;
        choice.secrets = credentials_in(*value);
        const Authority parts = split_authority(*value);
        choice.shown = parts.scheme.empty() || equal_ignoring_case(parts.scheme, "http")
                           ? std::string(parts.host_port)
                           : std::string(parts.scheme) + "://" + std::string(parts.host_port);
        return choice;
    }
    return std::nullopt;
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
    std::vector<std::string> longest_first = secrets;
    // With "bob:word" and "word" as secrets, replacing the short one first would turn "bob:word"
    // into "bob:***"; the long one would no longer be found, and the name would stay readable.
    std::sort(longest_first.begin(), longest_first.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& secret : longest_first) {
        if (secret.empty()) {
            continue;
        }
        // The search goes on after the three asterisks just written. A secret that itself contains
        // an asterisk could otherwise match its own replacement without end.
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
            text.replace(at, secret.size(), "***");
        }
    }
    return text;
}

}  // namespace vornale
