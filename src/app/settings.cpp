/*
 * Fills the settings from build-time values and, in dev builds only, lets environment variables
 * replace them.
 */
#include "app/settings.hpp"

#include <cstdlib>

#include "vornale_build_config.hpp"

namespace vornale {

namespace {
std::string licence_url_for(const std::string& server) { return "https://" + server + "/eula.html"; }
}  // namespace

bool is_dev_build() { return build_config::dev_build; }

Settings load_settings() {
    Settings s;
    s.distribution_server = build_config::distribution_server;
    s.licence_page_url = build_config::licence_page_url;
    // An empty configured page means it is derived from the server; a port in the server string is
    // kept.
    if (s.licence_page_url.empty()) {
        s.licence_page_url = licence_url_for(s.distribution_server);
    }
    if constexpr (build_config::dev_build) {
        if (const char* server = std::getenv("VORNALE_DISTRIBUTION_SERVER"); server && *server) {
            s.distribution_server = server;
            // Overriding the server also replaces a licence page fixed at build time, so both come
            // from the same host.
            s.licence_page_url = licence_url_for(s.distribution_server);
        }
        if (const char* ca = std::getenv("VORNALE_CA_FILE"); ca && *ca) {
            s.ca_file = ca;
        }
    }
    return s;
}

}  // namespace vornale
