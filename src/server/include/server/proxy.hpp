#pragma once
// Which proxy a request goes through, read from the environment as libcurl reads it, and the
// credentials that no message may show.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornale {

// The proxy variables as they were when a client was made (unset and empty alike are absent).
struct ProxyEnvironment {
    std::vector<std::pair<std::string, std::string>> variables;  // (name, value)
    std::optional<std::string> value_of(std::string_view name) const;
};

ProxyEnvironment read_proxy_environment();

struct ProxyChoice {
    std::string value;     // as the variable holds it, credentials included: for libcurl only
    std::string variable;  // the variable it came from, as spelt there
    std::string shown;     // host:port (with the scheme where it is not http), no credentials
    // Texts that must never reach a message: the user information, raw and decoded.
    std::vector<std::string> secrets;
};

// The proxy for an https `url`: https_proxy, else HTTPS_PROXY, else all_proxy, else ALL_PROXY;
// none when no_proxy (else NO_PROXY) names the host.
std::optional<ProxyChoice> proxy_for(std::string_view url, const ProxyEnvironment& environment);

// Whether a no_proxy list names `host`, by libcurl's rules: "*" alone names every host; entries
// are separated by commas or blanks; a name matches itself and every host below it (a leading
// dot changes nothing); an IP address matches itself, or with "/bits" its network. Case does not
// count, nor a final dot.
bool no_proxy_names(std::string_view list, std::string_view host);

// The host of a URL, without brackets, user information or port; empty when there is none.
std::string host_of(std::string_view url);

// The user information of a URL ("user:password" before "@"), raw and decoded, for `redact`.
std::vector<std::string> credentials_in(std::string_view url);

// `text` with every occurrence of each secret replaced by "***", longest first.
std::string redact(std::string text, const std::vector<std::string>& secrets);

}  // namespace vornale
