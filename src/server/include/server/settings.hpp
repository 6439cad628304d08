#pragma once

#include <chrono>
#include <string>

namespace vornale {

struct Settings {
    // Host, or host:port, of the distribution server; the scheme is always https.
    std::string distribution_server;
    std::string licence_page_url;
    // PEM bundle trusted instead of the system's authorities; empty means the system's.
    std::string ca_file;
};

// The values fixed at build time. Only the program's entry point reads them, once, and test and
// demo builds may then point them elsewhere.
Settings built_in_settings();

// "https://<server>/eula.html".
std::string licence_url_for(const std::string& server);

// What every request says of who asks: "VORNALE-Installer/<version>".
std::string user_agent();

inline constexpr std::chrono::milliseconds STARTUP_QUERY_TIMEOUT{6000};
inline constexpr std::chrono::milliseconds INSTALL_TIMEOUT{10000};

// Where a request to the distribution server goes, how long each wait on it may last, and how
// many more attempts a passing failure gets (none: the first failure is the answer).
struct ServerAccess {
    std::string server;
    std::string ca_file;
    std::chrono::milliseconds timeout{INSTALL_TIMEOUT};
    int retries = 0;
};

inline ServerAccess server_access(const Settings& settings, std::chrono::milliseconds timeout) {
    return {settings.distribution_server, settings.ca_file, timeout, 0};
}

}  // namespace vornale
