#include <gtest/gtest.h>

#include <thread>

#include <optional>
#include <string>
#include <vector>

#include "support/distribution_server.hpp"
#include "support/files.hpp"
#include "support/jobs.hpp"
#include "support/process.hpp"
#include "install/install_job.hpp"
#include "install/uninstall_job.hpp"

namespace vornale {
namespace {

using test::TempDir;

constexpr const char* kTarFailure =
    "Extraction via tar command failed. Please verify that tar is installed and the archive is valid.";

// The report sequence with each run of Downloading reports (their count depends on the pieces
// the connection delivers) written once as "Downloading*".
std::string summary(const std::vector<JobStatus>& statuses) {
    std::string out;
    bool in_download = false;
    for (const JobStatus& s : statuses) {
        const bool downloading = std::holds_alternative<Downloading>(s);
        if (downloading && in_download) {
            continue;
        }
        in_download = downloading;
        if (!out.empty()) {
            out += ", ";
        }
        out += downloading ? "Downloading*" : describe(s);
    }
    return out;
}

class InstallJobRun : public ::testing::Test {
protected:
    InstallJobRun() {
        std::filesystem::create_directories(temp);
        std::filesystem::create_directories(packages);
    }

    // Serves `name` from the packages directory as the latest package.
    void serve(const std::string& name) {
        if (!server) {
            server.emplace(test::DistributionServerOptions{packages, std::nullopt, std::nullopt});
        }
        server->set_answer(200, R"({"success": true, "version": "1.0.0", "url": "https://{host}/packages/)" + name +
                                    R"("})");
    }

    std::vector<JobStatus> run_job(bool create_shortcut = true) {
        test::JobProbe probe;
        std::thread worker([&] {
            run_install_job(InstallJob{
                .reporter = std::move(probe.reporter),
                .install_path = install.string(),
                .create_shortcut = create_shortcut,
                .server = server->access(),
                .dirs = dirs(),
            });
        });
        // Watch the reports as the screens would: by the time the terminal one arrives, the
        // private temporary directory must already be gone.
        std::vector<JobStatus> reports;
        bool temp_empty_at_terminal = false;
        for (;;) {
            auto status = probe.receiver.try_recv();
            if (status) {
                if (is_terminal(*status)) {
                    temp_empty_at_terminal = std::filesystem::is_empty(temp);
                }
                reports.push_back(std::move(*status));
            } else if (status.error() == TryRecvError::Disconnected) {
                break;
            } else {
                std::this_thread::yield();
            }
        }
        worker.join();
        EXPECT_TRUE(temp_empty_at_terminal);
        // Every report wakes the window, and so does the job's end.
        EXPECT_EQ(probe.repaint->count.load(), static_cast<int>(reports.size() + 1));
        // Exactly one terminal report, the last.
        EXPECT_TRUE(!reports.empty() && is_terminal(reports.back()));
        EXPECT_EQ(std::count_if(reports.begin(), reports.end(), [](const JobStatus& s) { return is_terminal(s); }), 1);
        // The private temporary directory and the archive in it are gone, whatever the outcome.
        EXPECT_TRUE(std::filesystem::is_empty(temp));
        return reports;
    }

    void make_tar_gz(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
        TempDir source;
        for (const auto& [path, content] : files) {
            test::write_file(source / path, content);
        }
        ASSERT_EQ(test::run("tar", {"-czf", (packages / name).string(), "-C", source.path().string(), "."}), 0);
    }

    TempDir dir;
    std::filesystem::path temp = dir / "tmp";
    std::filesystem::path packages = dir / "packages";
    std::filesystem::path install = dir / "home/ann/KESTAM VORNALE";
    std::filesystem::path entry = dir / "data/applications/vornale.desktop";
    std::optional<test::DistributionServer> server;

    UserDirs dirs() const { return {.home = dir / "home/ann", .data_dir = dir / "data", .temp_dir = temp}; }
    void uninstall() {
        test::JobProbe probe;
        run_uninstall_job({.reporter = std::move(probe.reporter), .install_path = install.string(), .dirs = dirs()});
    }
};

TEST_F(InstallJobRun, ZipPackageInstallsIntoANewDirectoryWithItsShortcut) {
    test::make_zip(packages / "vornale_linux.zip", R"({"entries": [
        {"name": "kestam_vornale", "text": "product"},
        {"name": "assets/stone.png", "text": "png"},
        {"name": "licenses/LICENSE.txt", "text": "licence"}]})");
    serve("vornale_linux.zip");
    EXPECT_EQ(summary(run_job()),
              "Downloading*, Extracting(0), Extracting(0.333333), Extracting(0.666667), Extracting(1), Done");
    EXPECT_EQ(test::read_file(install / "assets/stone.png"), "png");
    EXPECT_EQ(test::read_file(install / "kestam_vornale"), "product");
    EXPECT_NE(test::read_file(entry).find("Exec=\"" + (install / "kestam_vornale").string() + "\""),
              std::string::npos);
    EXPECT_TRUE(test::exists_no_follow(dir / "data/icons/vornale_icon.png"));
}

TEST_F(InstallJobRun, TarPackageInstallsWithTheProductMarkedExecutable) {
    make_tar_gz("vornale_linux.tar.gz", {{"kestam_vornale", "product"}, {"assets/stone.png", "png"}});
    serve("vornale_linux.tar.gz");
    EXPECT_EQ(summary(run_job()), "Downloading*, Extracting(0), Extracting(1), Done");
    EXPECT_EQ(test::mode_of(install / "kestam_vornale"), 0755U);
    EXPECT_EQ(test::read_file(install / "assets/stone.png"), "png");
}

TEST_F(InstallJobRun, EachFailingStepEndsTheJobWithItsText) {
    struct Case {
        std::string label;
        std::string answer;             // the query's answer body; empty: serve `package`
        std::string package;
        bool install_under_a_file;
        std::string expected;           // summary; a trailing "..." matches any rest
    };
    test::make_zip(packages / "good.zip", R"({"entries": [{"name": "kestam_vornale", "text": "product"}]})");
    test::write_file(packages / "broken.zip", "no archive here");
    make_tar_gz("good.tar.gz", {{"kestam_vornale", "product"}});
    test::write_file(packages / "broken.tar.gz", "no archive here");
    const std::vector<Case> cases = {
        {"query", R"({"success": false, "version": "1", "url": ""})", "", false,
         "Failed(Server reported an error for this download query.)"},
        {"download", "", "missing.zip", false, "Failed(Server returned error: 404 Not Found)"},
        {"zip", "", "broken.zip", false, "Downloading*, Extracting(0), Failed(Failed to read zip archive: ..."},
        {"tar", "", "broken.tar.gz", false, std::string("Downloading*, Extracting(0), Failed(") + kTarFailure + ")"},
        {"zip_directory", "", "good.zip", true, "Downloading*, Extracting(0), Failed(Failed to create output file: ..."},
        {"tar_directory", "", "good.tar.gz", true, std::string("Downloading*, Extracting(0), Failed(") + kTarFailure + ")"},
    };
    const auto normal_install = install;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.answer.empty()) {
            serve(c.package);
        } else {
            serve("unused");
            server->set_answer(200, c.answer);
        }
        if (c.install_under_a_file) {
            test::write_file(dir / "a_file", "x");
            install = dir / "a_file/KESTAM VORNALE";
        } else {
            install = normal_install;
        }
        const std::string got = summary(run_job());
        if (c.expected.ends_with("...")) {
            EXPECT_EQ(got.substr(0, c.expected.size() - 3), c.expected.substr(0, c.expected.size() - 3)) << got;
        } else {
            EXPECT_EQ(got, c.expected);
        }
        EXPECT_FALSE(test::exists_no_follow(entry));
    }
}

TEST_F(InstallJobRun, ReinstallKeepsTheUsersFileAndReplacesAssetsAsAWhole) {
    test::make_zip(packages / "v1.zip", R"({"entries": [
        {"name": "kestam_vornale", "text": "v1"},
        {"name": "assets/old.png", "text": "v1"},
        {"name": "licenses/old.txt", "text": "v1"}]})");
    test::make_zip(packages / "v2.zip", R"({"entries": [
        {"name": "kestam_vornale", "text": "v2"},
        {"name": "assets/new.png", "text": "v2"},
        {"name": "licenses/new.txt", "text": "v2"}]})");
    serve("v1.zip");
    EXPECT_TRUE(summary(run_job()).ends_with("Done"));
    test::write_file(install / "settings.ini", "the user's");
    serve("v2.zip");
    EXPECT_TRUE(summary(run_job()).ends_with("Done"));
    EXPECT_EQ(test::list_tree(install),
              (std::vector<std::string>{".vornale_receipt", "assets", "assets/new.png", "kestam_vornale", "licenses",
                                        "licenses/new.txt", "settings.ini"}));
    EXPECT_EQ(test::read_file(install / "kestam_vornale"), "v2");
    EXPECT_EQ(test::read_file(install / "settings.ini"), "the user's");

    // Both installations are recorded: the uninstallation takes both away and keeps the file.
    uninstall();
    EXPECT_EQ(test::list_tree(install), std::vector<std::string>{"settings.ini"});
}

TEST_F(InstallJobRun, AFolderOfTheUsersOwnKeepsItsAssets) {
    test::write_file(install / "assets/my_texture.png", "the user's");
    test::write_file(install / "licenses/my_licence.txt", "the user's");
    test::make_zip(packages / "p.zip", R"({"entries": [
        {"name": "kestam_vornale", "text": "product"},
        {"name": "assets/stone.png", "text": "png"}]})");
    serve("p.zip");
    EXPECT_TRUE(summary(run_job()).ends_with("Done"));
    EXPECT_EQ(test::read_file(install / "assets/my_texture.png"), "the user's");
    EXPECT_EQ(test::read_file(install / "licenses/my_licence.txt"), "the user's");

    uninstall();
    EXPECT_EQ(test::list_tree(install), (std::vector<std::string>{"assets", "assets/my_texture.png", "licenses",
                                                                  "licenses/my_licence.txt"}));
}

TEST_F(InstallJobRun, WithTheShortcutOffNothingIsWrittenOutsideTheInstallation) {
    test::write_file(entry, "an older entry");
    test::make_zip(packages / "p.zip", R"({"entries": [{"name": "kestam_vornale", "text": "product"}]})");
    serve("p.zip");
    EXPECT_TRUE(summary(run_job(false)).ends_with("Done"));
    EXPECT_EQ(test::read_file(entry), "an older entry");
    EXPECT_EQ(test::list_tree(dir / "data"), (std::vector<std::string>{"applications", "applications/vornale.desktop"}));
}

TEST_F(InstallJobRun, AFailedDownloadLeavesTheEarlierInstallationAlone) {
    test::make_zip(packages / "p.zip", R"({"entries": [
        {"name": "kestam_vornale", "text": "product"},
        {"name": "assets/stone.png", "text": "png"}]})");
    serve("p.zip");
    EXPECT_TRUE(summary(run_job()).ends_with("Done"));
    const auto before = test::list_tree(install);
    serve("gone.zip");
    EXPECT_EQ(summary(run_job()), "Failed(Server returned error: 404 Not Found)");
    EXPECT_EQ(test::list_tree(install), before);
}

}  // namespace
}  // namespace vornale
