/*
 * Fills a Settings record from build-time constants and forms the user agent string, deriving the
 * licence address from the distribution server when the build gives none.
 */
#include "server/settings.hpp"

#include "product/product.hpp"
#include "vornale_build_config.hpp"

namespace vornale {

std::string licence_url_for(const std::string& server) {
    return "https://" + server + "/eula.html";
}

std::string user_agent() {
    return std::string(USER_AGENT_PRODUCT) + "/" + build_config::version;
}

Settings built_in_settings() {
    Settings s;
    s.distribution_server = build_config::distribution_server;
    s.licence_page_url = build_config::licence_page_url;
    // Must follow the server's assignment, which the fallback reads.
    if (s.licence_page_url.empty()) {
        s.licence_page_url = licence_url_for(s.distribution_server);
    }
    return s;
}

}  // namespace vornale
