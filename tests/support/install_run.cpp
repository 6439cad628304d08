/*
 * Runs whole install and uninstall jobs inside a temporary folder and turns what they report and
 * leave on disk into values a test can compare. serve() starts the server on its first call and
 * sets the answer; run_job() then runs the job with a watcher that collects its reports, which
 * summary() and failure_of() condense to text. snapshot() reads the disk and goes through
 * recorded_paths() for the receipt. The lists of package requests and answers read the server
 * directly, so serve() has to come before them.
 */
#include "support/install_run.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "install/install_job.hpp"
#include "install/receipt.hpp"
#include "install/uninstall_job.hpp"
#include "platform/safe_fs.hpp"
#include "product/product.hpp"
#include "support/process.hpp"

namespace vornale::test {

std::string summary(const std::vector<JobStatus>& statuses) {
    std::string out;
    bool in_download = false;
    for (const JobStatus& s : statuses) {
        const bool downloading = std::holds_alternative<Downloading>(s);
        // Only a Downloading right after another one is dropped, so two downloads with a different
        // report between them give two "Downloading*" entries.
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

std::vector<std::string> recorded_paths(const std::filesystem::path& install) {
    const auto root = safe_fs::open_root(install);
    // A folder that cannot be opened gives the same empty list as a receipt that cannot be read.
    if (!root) {
        return {};
    }
    return read_receipt(root->get()).value_or(std::vector<std::string>{});
}

std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    if (!exists_no_follow(root)) {
        return out;
    }
    out["."] = "folder";
    for (const std::string& relative : list_tree(root)) {
        const std::filesystem::path path = root / relative;
        struct stat st {};
        // lstat looks at a link itself, so a dangling link is still listed and a link to a folder
        // is not taken for a folder.
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        std::string& what = out[relative];
        // The number is written in decimal: a file with mode 0644 starts with "420 ", a folder
        // with mode 0755 with "493 ".
        what = std::to_string(st.st_mode & 07777) + " ";
        // This has to be asked before the file type, or the receipt would fall into the
        // regular-file branch and bring its raw bytes into the map.
        if (relative == RECEIPT_NAME) {
            what += "receipt:";
            for (const std::string& recorded : recorded_paths(root)) {
                what += " " + recorded;
            }
        } else if (S_ISDIR(st.st_mode)) {
            what += "folder";
        } else if (S_ISLNK(st.st_mode)) {
            what += "link " + std::filesystem::read_symlink(path).string();
        } else if (S_ISREG(st.st_mode)) {
            what += "file " + read_file(path);
        } else {
            what += "other";  // a FIFO is never opened: that would wait for a writer
        }
    }
    return out;
}

std::string failure_of(const std::vector<JobStatus>& statuses) {
    if (statuses.empty()) {
        return "";
    }
    const auto* failed = std::get_if<Failed>(&statuses.back());
    return failed != nullptr ? failed->message : "";
}

// The installation, data and cache folders are left uncreated. The temporary folder must exist,
// because run_job() calls is_empty on it, which throws for a missing path.
InstallRun::InstallRun() {
    std::filesystem::create_directories(temp);
    std::filesystem::create_directories(packages);
    std::filesystem::create_directories(home);
}

void InstallRun::serve(const std::string& name, const std::string& query) {
    // A later call keeps the running server and only replaces its answer. Name and query go into
    // the JSON unescaped, so neither may hold a quote or a backslash.
    if (!server) {
        server.emplace(DistributionServerOptions{packages, std::nullopt, std::nullopt});
    }
    server->set_answer(
        200, R"({"success": true, "version": "1.0.0", "url": "https://{host}/packages/)" + name + query + R"("})");
}

std::vector<JobStatus> InstallRun::run_job(const JobOptions& options) {
    // Written on the worker thread and read only after join(), which orders the two without a
    // lock.
    bool temp_empty_at_terminal = false;
    auto [reporter, watcher] = watched_reporter([&](const JobStatus& status) {
        // The folder is looked at before the test's own callback runs, so nothing that callback
        // does to the disk can change the result.
        if (is_terminal(status)) {
            temp_empty_at_terminal = std::filesystem::is_empty(temp);
        }
        if (options.on_report) {
            options.on_report(status);
        }
    });
    ServerAccess access = server ? server->access(options.timeout) : ServerAccess{"127.0.0.1:9", "", options.timeout};
    access.retries = options.retries;
    InstallJob job{
        .reporter = std::move(reporter),
        .install_path = options.install_path.value_or(install.string()),
        .create_shortcut = options.create_shortcut,
        .server = access,
        .dirs = dirs(),
        .package_file = options.package_file,
    };
    // The job is moved into the call on the worker thread; join() waits for its end, so the locals
    // captured by reference outlive their use.
    std::thread worker([&job, stop = options.stop]() mutable { run_install_job(std::move(job), stop); });
    worker.join();
    const std::vector<JobStatus> reports = watcher->reports();
    EXPECT_TRUE(!reports.empty() && is_terminal(reports.back())) << summary(reports);
    EXPECT_EQ(std::count_if(reports.begin(), reports.end(), [](const JobStatus& s) { return is_terminal(s); }), 1)
        << summary(reports);
    EXPECT_TRUE(temp_empty_at_terminal) << "the private temporary folder outlived the job's end";
    // Asked again after the join, since the first check covers only the moment of the terminal
    // report.
    EXPECT_TRUE(std::filesystem::is_empty(temp));
    return reports;
}

// Runs on the calling thread and, unlike run_job(), checks nothing about the reports; that is left
// to the test.
std::vector<JobStatus> InstallRun::uninstall(std::optional<std::string> path_text, std::stop_token stop) {
    auto [reporter, watcher] = watched_reporter();
    run_uninstall_job(
        {.reporter = std::move(reporter), .install_path = path_text.value_or(install.string()), .dirs = dirs()}, stop);
    return watcher->reports();
}

void InstallRun::make_tar_gz(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    TempDir source;
    for (const auto& [path, content] : files) {
        write_file(source / path, content);
    }
    // ASSERT_EQ returns from this function only: when tar fails the test is marked as failed, but
    // the caller goes on.
    ASSERT_EQ(run("tar", {"-czf", (packages / name).string(), "-C", source.path().string(), "."}), 0);
}

UserDirs InstallRun::dirs() const {
    return {.home = home, .data_dir = data, .temp_dir = temp, .cache_dir = cache};
}

std::vector<std::string> InstallRun::package_requests() const {
    std::vector<std::string> out;
    for (const std::string& request : server->requests()) {
        // With position 0, rfind can match only at the start, which makes this a prefix test.
        if (request.rfind("/packages/", 0) == 0) {
            out.push_back(request);
        }
    }
    return out;
}

std::vector<Served> InstallRun::package_answers() const {
    std::vector<Served> out;
    for (Served& answer : server->served()) {
        if (answer.target.rfind("/packages/", 0) == 0) {
            out.push_back(std::move(answer));
        }
    }
    return out;
}

}  // namespace vornale::test
