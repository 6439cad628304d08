#pragma once

#include <string>

namespace vornale {

struct Settings {
    // Host, or host:port, of the distribution server; the scheme is always https.
    std::string distribution_server;
    std::string licence_page_url;
    // PEM bundle trusted instead of the system's authorities; empty means the system's.
    std::string ca_file;
};

// Release builds return the values fixed at build time. Test and demo builds let
// VORNALE_DISTRIBUTION_SERVER and VORNALE_CA_FILE override them, read on every call so a test can
// point successive jobs at different servers.
Settings load_settings();

// True in the test and demo flavour (VORNALE_DEV_BUILD).
bool is_dev_build();

}  // namespace vornale
