#include "server/query.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/distribution_server.hpp"
#include "support/jobs.hpp"
#include "support/process.hpp"

namespace vornale {
namespace {

using namespace std::chrono_literals;
using test::DistributionServer;

// ---- reading the answer -----------------------------------------------------------------------

struct AnswerCase {
    const char* name;
    std::string body;
    // Expected outcome per reading: the url when accepted, std::nullopt when invalid.
    std::optional<std::string> startup;
    std::optional<std::string> install;
};

std::string with_nul() {
    return std::string(R"({"success":true,"version":"1","url":"u"})") + '\0';
}

const std::vector<AnswerCase>& answer_cases() {
    static const std::vector<AnswerCase> cases = {
        {"complete", R"({"success":true,"version":"2.1.0","url":"https://h/p.zip"})", "https://h/p.zip",
         "https://h/p.zip"},
        {"any field order and extra fields",
         R"( {"built":"2024-01-01","url":"u","extra":[1,{"url":5}],"version":"v","success":false} )", "u", "u"},
        {"no version", R"({"success":true,"url":"u"})", std::nullopt, "u"},
        {"version of wrong type", R"({"success":true,"version":3,"url":"u"})", std::nullopt, "u"},
        {"version null", R"({"success":true,"version":null,"url":"u"})", std::nullopt, "u"},
        {"version twice", R"({"success":true,"version":"a","version":"b","url":"u"})", std::nullopt, "u"},
        {"ignored field twice", R"({"success":true,"version":"a","x":1,"x":"2","url":"u"})", "u", "u"},
        {"no success", R"({"version":"v","url":"u"})", std::nullopt, std::nullopt},
        {"no url", R"({"success":true,"version":"v"})", std::nullopt, std::nullopt},
        {"success as string", R"({"success":"true","version":"v","url":"u"})", std::nullopt, std::nullopt},
        {"success as number", R"({"success":1,"version":"v","url":"u"})", std::nullopt, std::nullopt},
        {"url null", R"({"success":true,"version":"v","url":null})", std::nullopt, std::nullopt},
        {"url number", R"({"success":true,"version":"v","url":7})", std::nullopt, std::nullopt},
        {"url twice", R"({"success":true,"version":"v","url":"a","url":"b"})", std::nullopt, std::nullopt},
        {"success twice", R"({"success":false,"success":true,"version":"v","url":"u"})", std::nullopt, std::nullopt},
        {"trailing text", R"({"success":true,"version":"v","url":"u"} x)", std::nullopt, std::nullopt},
        {"second object", R"({"success":true,"version":"v","url":"u"}{})", std::nullopt, std::nullopt},
        {"trailing white space", "{\"success\":true,\"version\":\"v\",\"url\":\"u\"}\r\n\t ", "u", "u"},
        {"NUL byte after the object", with_nul(), std::nullopt, std::nullopt},
        {"not an object", R"([{"success":true,"version":"v","url":"u"}])", std::nullopt, std::nullopt},
        {"empty body", "", std::nullopt, std::nullopt},
        {"not JSON", "<html>Not Found</html>", std::nullopt, std::nullopt},
        {"url nested only", R"({"success":true,"version":"v","x":{"url":"u"}})", std::nullopt, std::nullopt},
    };
    return cases;
}

TEST(ParseDownloadUrlResponse, BothReadingsOfEachAnswer) {
    for (const AnswerCase& c : answer_cases()) {
        SCOPED_TRACE(c.name);
        auto startup = parse_download_url_response(c.body, QueryReading::Startup);
        auto install = parse_download_url_response(c.body, QueryReading::Install);
        ASSERT_EQ(startup.has_value(), c.startup.has_value());
        ASSERT_EQ(install.has_value(), c.install.has_value());
        if (startup) {
            EXPECT_EQ(startup->url, *c.startup);
            EXPECT_TRUE(startup->version.has_value());
        } else {
            EXPECT_FALSE(startup.error().empty());
        }
        if (install) {
            EXPECT_EQ(install->url, *c.install);
            // The version is kept exactly where the start-up reading would take it.
            EXPECT_EQ(install->version, startup ? startup->version : std::nullopt);
        }
    }
}

TEST(ParseDownloadUrlResponse, KeepsValuesAndExplainsFailures) {
    auto answer =
        parse_download_url_response(R"({"success":false,"version":"3.0 beta","url":""})", QueryReading::Startup);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->success);
    EXPECT_EQ(answer->version, "3.0 beta");
    EXPECT_EQ(answer->url, "");

    EXPECT_EQ(parse_download_url_response(R"({"success":true})", QueryReading::Install).error(),
              "missing field \"url\"");
    EXPECT_EQ(parse_download_url_response(R"({"success":true,"url":"a","url":"b"})", QueryReading::Install).error(),
              "duplicate field \"url\"");
    EXPECT_EQ(parse_download_url_response(R"({"success":1,"url":"a"})", QueryReading::Install).error(),
              "invalid type number of field \"success\", expected a boolean");
    // The JSON reader's own words for syntax.
    EXPECT_NE(parse_download_url_response(R"({"success":true,"url":"a"} x)", QueryReading::Install)
                  .error()
                  .find("parse error"),
              std::string::npos);
}

TEST(ParseDownloadUrlResponse, AChecksumIsOptionalButNeverDoubtful) {
    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const auto with = [](const std::string& field) {
        return R"({"success":true,"version":"1","url":"u")" + field + "}";
    };
    auto plain = parse_download_url_response(with(""), QueryReading::Install);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->sha256);
    auto checked = parse_download_url_response(with(R"(,"sha256":")" + digest + "\""), QueryReading::Install);
    ASSERT_TRUE(checked) << checked.error();
    ASSERT_TRUE(checked->sha256);
    EXPECT_EQ(sha256_hex(*checked->sha256), digest);

    struct Case {
        std::string field;
        std::string error;
    };
    const std::vector<Case> malformed = {
        {R"(,"sha256":")" + digest.substr(1) + "\"", "field \"sha256\" is not 64 hexadecimal digits"},
        {R"(,"sha256":"z)" + digest.substr(1) + "\"", "field \"sha256\" is not 64 hexadecimal digits"},
        {R"(,"sha256":"")", "field \"sha256\" is not 64 hexadecimal digits"},
        {R"(,"sha256":null)", "invalid type null of field \"sha256\", expected a string"},
        {R"(,"sha256":7)", "invalid type number of field \"sha256\", expected a string"},
        {R"(,"sha256":")" + digest + R"(","sha256":")" + digest + "\"", "duplicate field \"sha256\""},
    };
    for (const Case& c : malformed) {
        SCOPED_TRACE(c.field);
        auto answer = parse_download_url_response(with(c.field), QueryReading::Install);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
        // The window's header wants the version only: start-up reads past the field.
        EXPECT_TRUE(parse_download_url_response(with(c.field), QueryReading::Startup));
    }
}

// ---- the address --------------------------------------------------------------------------------

TEST(BuildQueryUrl, FixedPathKeysAndClock) {
    EXPECT_EQ(build_query_url("dl.example.org", "linux", 1'700'000'000),
              "https://dl.example.org/api/"
              "get_download_url.php?version=latest&platform=linux&t=1700000000");
    EXPECT_EQ(build_query_url("127.0.0.1:8443", "linux", 0),
              "https://127.0.0.1:8443/api/get_download_url.php?version=latest&platform=linux&t=0");
    // A clock before 1970 is sent as 0.
    EXPECT_EQ(build_query_url("h", "linux", -1),
              "https://h/api/get_download_url.php?version=latest&platform=linux&t=0");
    EXPECT_EQ(build_query_url("h", "linux", -86'400 * 365),
              "https://h/api/get_download_url.php?version=latest&platform=linux&t=0");
}

// ---- against the server -------------------------------------------------------------------------

class QueryAgainstServer : public ::testing::Test {
protected:
    ServerAccess access(std::chrono::milliseconds timeout = 2s) const {
        return {server.host(), server.ca_file(), timeout};
    }
    std::optional<std::string> startup_version(std::chrono::milliseconds timeout = 2s) {
        auto [tx, rx] = make_channel<std::string>();
        run_version_query(access(timeout), Reporter<std::string>(std::move(tx), nullptr));
        auto first = rx.try_recv();
        if (!first) {
            EXPECT_EQ(first.error(), TryRecvError::Disconnected);
            return std::nullopt;
        }
        EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);  // one value, then closed
        return std::move(first).value();
    }

    DistributionServer server;
};

struct ServedAnswer {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> version;  // what the start-up query sends
    std::string install;                 // url, or the failure text
};

TEST_F(QueryAgainstServer, AnswersAndTheirOutcomeInBothReadings) {
    const std::vector<ServedAnswer> cases = {
        {"success", 200, R"({"success":true,"version":"2.4.1","url":"https://h/a.tar.gz"})", "2.4.1",
         "https://h/a.tar.gz"},
        {"status ignored", 500, R"({"success":true,"version":"2.4.1","url":"https://h/a.zip"})", "2.4.1",
         "https://h/a.zip"},
        {"404 with a record", 404, R"({"success":true,"version":"9","url":"u"})", "9", "u"},
        {"no version", 200, R"({"success":true,"url":"https://h/a.zip"})", std::nullopt, "https://h/a.zip"},
        {"success false", 200, R"({"success":false,"version":"2.4.1","url":""})", std::nullopt,
         "Server reported an error for this download query."},
        {"success as string", 200, R"({"success":"true","version":"1","url":"u"})", std::nullopt,
         "Failed to parse version response: invalid type string of field \"success\", expected a "
         "boolean"},
        {"url null", 200, R"({"success":true,"version":"1","url":null})", std::nullopt,
         "Failed to parse version response: invalid type null of field \"url\", expected a string"},
        {"error page", 502, "<html>Bad Gateway</html>", std::nullopt, "Failed to parse version response: "},
    };
    for (const ServedAnswer& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_answer(c.status, c.body);
        EXPECT_EQ(startup_version(), c.version);
        auto location = fetch_download_url(access());
        if (location) {
            EXPECT_EQ(location->url, c.install);
        } else {
            EXPECT_EQ(location.error().substr(0, c.install.size()), c.install);
        }
    }
}

TEST_F(QueryAgainstServer, AsksForTheLatestLinuxPackageWithTheCurrentTime) {
    const std::int64_t before = seconds_since_epoch_now();
    ASSERT_TRUE(fetch_download_url(access()));
    const std::int64_t after = seconds_since_epoch_now();
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    const std::string prefix = "/api/get_download_url.php?version=latest&platform=linux&t=";
    ASSERT_EQ(requests[0].substr(0, prefix.size()), prefix);
    const std::int64_t t = std::stoll(requests[0].substr(prefix.size()));
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
}

TEST_F(QueryAgainstServer, FollowsRedirectsToTheAnswer) {
    server.set_route("/api/get_download_url.php", {{"redirect_to", "https://{host}/answer.json"}});
    server.set_route("/answer.json", {{"body", R"({"success":true,"version":"5","url":"https://h/x.zip"})"}});
    EXPECT_EQ(startup_version(), "5");
    auto location = fetch_download_url(access());
    ASSERT_TRUE(location) << location.error();
    EXPECT_EQ(location->url, "https://h/x.zip");
}

TEST_F(QueryAgainstServer, FailuresBeforeAndAfterTheHead) {
    struct Case {
        const char* name;
        nlohmann::json behaviour;
        std::string install_error;
    };
    const std::vector<Case> cases = {
        {"stall before the head", {{"stall_head", 30}}, "Failed to retrieve version data: Timeout was reached"},
        {"dropped before the head", {{"drop_head", true}}, "Failed to retrieve version data: "},
        // Each header line comes well within the time-out, the head as a whole takes five times it.
        {"head dripping in",
         {{"body", R"({"success":true,"version":"1","url":"u"})"}, {"drip_head", 20}, {"drip_interval", 0.25}},
         "Failed to retrieve version data: Timeout was reached"},
        {"stall in the body",
         {{"body", R"({"success":true,"version":"1","url":"u"})"}, {"stall_at", 5}, {"stall", 30}},
         "Failed to parse version response: Timeout was reached"},
        {"dropped in the body",
         {{"body", R"({"success":true,"version":"1","url":"u"})"}, {"drop_at", 5}},
         "Failed to parse version response: "},
        {"redirect to http", {{"redirect_to", "http://{host}/answer.json"}}, "Failed to retrieve version data: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_route("/api/get_download_url.php", c.behaviour);
        EXPECT_EQ(startup_version(1s), std::nullopt);
        auto location = fetch_download_url(access(1s));
        ASSERT_FALSE(location);
        EXPECT_EQ(location.error().substr(0, c.install_error.size()), c.install_error);
        if (c.install_error.ends_with(": ")) {
            EXPECT_GT(location.error().size(), c.install_error.size());  // libcurl's words follow
        }
    }
}

TEST_F(QueryAgainstServer, RetriesPassingFailuresOnlyWhenAskedTo) {
    struct Case {
        const char* name;
        nlohmann::json behaviour;
        int retries;
        std::string outcome;  // the package address's start, or the failure's
        std::size_t requests;
    };
    const std::string record = R"({"success":true,"version":"2","url":"https://h/p.zip"})";
    const std::vector<Case> cases = {
        {"503 with Retry-After, then the answer",
         {{"status", 503}, {"retry_after", "0"}, {"times", 1}},
         1,
         "https://127.0.0.1",
         2},
        {"a dropped connection, then the answer", {{"drop_head", true}, {"times", 1}}, 1, "https://127.0.0.1", 2},
        {"without retries the first failure stands",
         {{"status", 503}, {"retry_after", "0"}, {"times", 1}},
         0,
         "Failed to parse version response: ",
         1},
        {"a 404 is no passing failure", {{"status", 404}, {"times", 1}}, 2, "Failed to parse version response: ", 1},
        {"a record is taken whatever its status", {{"status", 503}, {"body", record}}, 2, "https://h/p.zip", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_route("/api/get_download_url.php", c.behaviour);
        const std::size_t before = server.requests().size();
        ServerAccess retrying = access();
        retrying.retries = c.retries;
        auto location = fetch_download_url(retrying);
        const std::string outcome = location ? location->url : location.error();
        EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome);
        EXPECT_EQ(server.requests().size() - before, c.requests);
    }
}

TEST(QueryFailures, ServerThatNeverAnswersTheConnection) {
    test::SilentListener silent;
    const ServerAccess access{silent.host(), (test::test_cert_dir() / "ca.pem").string(), 1s};
    auto [tx, rx] = make_channel<std::string>();
    run_version_query(access, Reporter<std::string>(std::move(tx), nullptr));
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
    auto location = fetch_download_url(access);
    ASSERT_FALSE(location);
    EXPECT_EQ(location.error().rfind("Failed to retrieve version data: ", 0), 0U) << location.error();
}

// A proxy that takes the connection and never says a word: the time-out names the proxy, and the
// variable it came from, rather than leave the user to guess whose silence it was.
TEST(QueryFailures, AProxyThatNeverAnswersIsNamed) {
    test::SilentListener silent;
    DistributionServer server;
    const test::ScopedEnv proxy("https_proxy", "http://ann:s3cret-Pa55@" + silent.host());
    auto location = fetch_download_url({server.host(), server.ca_file(), 1s});
    ASSERT_FALSE(location);
    EXPECT_EQ(location.error(), "Failed to retrieve version data: Could not reach the proxy " + silent.host() +
                                    " (from https_proxy): Timeout was reached");
    EXPECT_TRUE(server.requests().empty());
}

TEST(QueryFailures, UntrustedCertificateIsNeverAccepted) {
    DistributionServer server;
    // The system's authorities do not know the test CA.
    auto location = fetch_download_url({server.host(), "", 2s});
    ASSERT_FALSE(location);
    EXPECT_EQ(location.error().rfind("Failed to retrieve version data: ", 0), 0U) << location.error();
    EXPECT_TRUE(server.requests().empty());
}

TEST(QueryFromSettings, TheSettingsDecideServerTrustAndWait) {
    DistributionServer server({.packages_dir = std::nullopt, .package = std::nullopt, .version = "7.7.7"});
    const Settings settings{server.host(), licence_url_for(server.host()), server.ca_file()};
    auto waker = std::make_shared<test::RepaintCounter>();
    auto [tx, rx] = make_channel<std::string>();
    run_version_query(server_access(settings, STARTUP_QUERY_TIMEOUT), Reporter<std::string>(std::move(tx), waker));
    EXPECT_EQ(rx.try_recv().value(), "7.7.7");
    EXPECT_EQ(waker->count.load(), 2) << "the value and the end each wake the window";
    auto location = fetch_download_url(server_access(settings, INSTALL_TIMEOUT));
    ASSERT_TRUE(location) << location.error();
    EXPECT_EQ(location->url.rfind("https://" + server.host() + "/", 0), 0U);
    EXPECT_EQ(location->client.timeout(), 10s);
}

}  // namespace
}  // namespace vornale
