#include "server/proxy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornale {
namespace {

TEST(NoProxy, NamesHostsAsLibcurlDoes) {
    struct Case {
        const char* list;
        const char* host;
        bool names;
    };
    const std::vector<Case> cases = {
        {"*", "anything.example", true},
        {"example.com", "example.com", true},
        {"example.com", "www.example.com", true},
        {".example.com", "www.example.com", true},
        {".example.com", "example.com", true},
        {"example.com", "nonexample.com", false},
        {"example.com", "example.com.other", false},
        {"EXAMPLE.com.", "www.example.COM", true},
        {"a.org, b.org\tc.org", "c.org", true},
        {"a.org,,b.org", "b.org", true},
        {"localhost,127.0.0.1", "127.0.0.1", true},
        {"127.0.0.0/8", "127.0.0.1", true},
        {"10.0.0.0/8", "127.0.0.1", false},
        {"127.0.0.2", "127.0.0.1", false},
        {"::1", "::1", true},
        {"fe80::/10", "fe80::1", true},
        {"127.0.0.1", "localhost", false},
        {"*.example.com", "www.example.com", false},  // "*" works alone only
        {"", "example.com", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(no_proxy_names(c.list, c.host), c.names) << c.list << " / " << c.host;
    }
}

TEST(ProxyFor, TheVariableLibcurlWouldTakeWithoutItsCredentials) {
    const std::string url = "https://127.0.0.1:8443/packages/p.zip";
    const auto chosen = [&url](std::vector<std::pair<std::string, std::string>> variables) {
        return proxy_for(url, ProxyEnvironment{std::move(variables)});
    };
    EXPECT_FALSE(chosen({}));
    auto proxy = chosen({{"ALL_PROXY", "socks5h://10.0.0.1:1080"}, {"HTTPS_PROXY", "http://u:p4ss@10.0.0.2:3128/"}});
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->variable, "HTTPS_PROXY");
    EXPECT_EQ(proxy->shown, "10.0.0.2:3128");
    proxy = chosen({{"https_proxy", "10.0.0.3:8080"}, {"HTTPS_PROXY", "10.0.0.2:3128"}});
    EXPECT_EQ(proxy->variable, "https_proxy");
    EXPECT_EQ(proxy->shown, "10.0.0.3:8080");
    proxy = chosen({{"all_proxy", "socks5h://u:p@10.0.0.1:1080"}});
    EXPECT_EQ(proxy->variable, "all_proxy");
    EXPECT_EQ(proxy->shown, "socks5h://10.0.0.1:1080");
    EXPECT_FALSE(chosen({{"https_proxy", "10.0.0.3:8080"}, {"no_proxy", "127.0.0.0/8"}}));
    // no_proxy shadows NO_PROXY as https_proxy shadows HTTPS_PROXY.
    EXPECT_TRUE(chosen({{"https_proxy", "10.0.0.3:8080"}, {"no_proxy", "other"}, {"NO_PROXY", "127.0.0.1"}}));
}

TEST(Credentials, NeverReachAMessage) {
    const auto secrets = credentials_in("ftp://ann%40home:s3cret%21@proxy.example:21");
    const std::string message = redact(
        "Unsupported proxy scheme for 'ftp://ann%40home:s3cret%21@proxy.example:21'; user ann@home, password s3cret!",
        secrets);
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    EXPECT_EQ(message.find("ann%40home"), std::string::npos) << message;
    EXPECT_NE(message.find("ftp://***@proxy.example:21"), std::string::npos) << message;
    EXPECT_TRUE(credentials_in("https://host/p.zip").empty());
    EXPECT_TRUE(credentials_in("https://host/a@b.zip").empty());  // an "@" in the path is no user
    EXPECT_EQ(host_of("https://u:p@[::1]:8443/x"), "::1");
    EXPECT_EQ(host_of("https://Example.org/x"), "Example.org");
}

}  // namespace
}  // namespace vornale
