#pragma once
// Whole install and uninstall jobs against the local distribution server, for the tests that
// judge what a job leaves on disk.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/job_status.hpp"
#include "base/reporter.hpp"
#include "base/waker.hpp"
#include "platform/user_dirs.hpp"
#include "server/settings.hpp"
#include "support/distribution_server.hpp"
#include "support/files.hpp"
#include "support/jobs.hpp"

namespace vornale::test {

// The report sequence with each run of Downloading reports (their count depends on the pieces
// the connection delivers) written once as "Downloading*".
std::string summary(const std::vector<JobStatus>& statuses);

// Everything below `root` as it matters to the user: each entry's type, permission bits and bytes
// (a link's target). The receipt counts by the paths it lists, as the identities it records differ
// from one run to the next. A missing `root` is an empty map; an empty folder is not.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

// The text of the one Failed report at the end, or "" when the job did not fail.
std::string failure_of(const std::vector<JobStatus>& statuses);

// The paths the installation's receipt in `install` has on record; none when there is no receipt.
std::vector<std::string> recorded_paths(const std::filesystem::path& install);

// A temporary folder, a distribution server serving a packages folder, and the user's folders
// of one user "ann" inside the temporary folder.
class InstallRun : public ::testing::Test {
protected:
    InstallRun();

    struct JobOptions {
        bool create_shortcut = true;
        std::optional<std::string> install_path{};  // the text as typed; default `install`
        ReportWatcher::Callback on_report{};
        std::stop_token stop{};
        std::chrono::milliseconds timeout = INSTALL_TIMEOUT;
        int retries = 0;
        std::optional<std::filesystem::path> package_file{};
    };

    // Serves `name` from the packages folder as the latest package; `query` is appended to its
    // address (server behaviours such as "?drop_at=1000").
    void serve(const std::string& name, const std::string& query = "");
    // Runs a whole install job on a thread of its own and returns every report it sent. Checks
    // what holds for every run: exactly one terminal report, the last, and by then the private
    // temporary folder is gone.
    std::vector<JobStatus> run_job(const JobOptions& options);
    std::vector<JobStatus> run_job() { return run_job(JobOptions{}); }
    std::vector<JobStatus> uninstall(std::optional<std::string> path_text = std::nullopt, std::stop_token stop = {});

    // A package made by GNU tar from `files` (relative path, content); every file and folder of
    // the tree is a member, "./" first.
    void make_tar_gz(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files);
    UserDirs dirs() const;
    std::vector<std::string> package_requests() const;
    // The answers the server sent for the package.
    std::vector<Served> package_answers() const;

    TempDir dir;
    std::filesystem::path home = dir / "home/ann";
    std::filesystem::path temp = dir / "tmp";
    std::filesystem::path packages = dir / "packages";
    std::filesystem::path install = dir / "home/ann/KESTAM VORNALE";
    std::filesystem::path data = dir / "data";
    std::filesystem::path entry = dir / "data/applications/vornale.desktop";
    std::filesystem::path icon = dir / "data/icons/vornale_icon.png";
    // The user's cache folder, where a download that did not finish is kept.
    std::filesystem::path cache = dir / "cache";
    std::optional<DistributionServer> server;
};

}  // namespace vornale::test
