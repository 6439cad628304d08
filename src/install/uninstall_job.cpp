#include "install/uninstall_job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "install/shortcut.hpp"
#include "install/transaction.hpp"
#include "platform/safe_fs.hpp"
#include "product/product.hpp"

namespace vornale {

namespace {

// Progress only once there is something to remove: a job refused at its start shows none.
void report_start(JobReporter& reporter) {
    reporter.report(Extracting{0.1F});
    reporter.report(Extracting{0.4F});
}

Expected<KeptPaths> uninstall(UninstallJob& job, const std::stop_token& stop) {
    auto folder = resolve_install_path(job.install_path, job.dirs.home);
    if (!folder) {
        return propagate(std::move(folder));
    }
    if (stop.stop_requested()) {
        return fail(std::string(CANCELLED_TEXT));
    }
    if (!holds_installation(*folder)) {
        // What a killed job left is finished or undone first: it may turn out an installation.
        if (Status settled = settle_killed_job(*folder, job.dirs.home, job.dirs.data_dir); !settled) {
            return propagate(std::move(settled));
        }
    }
    if (!holds_installation(*folder)) {
        // The folder went without the installer: its menu entry, if it names exactly this folder,
        // is what is left of it. Anything else is no installation of ours, and nothing is touched.
        if (!remove_desktop_entry(*folder, job.dirs.data_dir)) {
            return fail("No " + std::string(PRODUCT_NAME) + " installation in " + folder->string());
        }
        report_start(job.reporter);
        return KeptPaths{};
    }
    report_start(job.reporter);
    return remove_installation(*folder, job.dirs, stop);
}

}  // namespace

Expected<KeptPaths> remove_installation(const std::filesystem::path& install_dir, const UserDirs& dirs,
                                        const std::stop_token& stop) {
    struct stat st {};
    if (stat(install_dir.c_str(), &st) != 0) {
        remove_desktop_entry(install_dir, dirs.data_dir);
        return KeptPaths{};
    }
    Expected<KeptPaths> kept = KeptPaths{};
    {
        auto transaction = FolderTransaction::begin(install_dir, dirs.home, dirs.data_dir);
        if (!transaction) {
            return propagate(std::move(transaction));
        }
        if (stop.stop_requested()) {
            return fail(std::string(CANCELLED_TEXT));
        }
        if (!transaction->holds_installation()) {
            remove_desktop_entry(install_dir, dirs.data_dir);
        }
        kept = transaction->commit_uninstall();
    }
    if (kept) {
        // Only when empty; a link in the directory's place is not removed either.
        rmdir(install_dir.c_str());
    }
    return kept;
}

void run_uninstall_job(UninstallJob job, const std::stop_token& stop) {
    auto result = uninstall(job, stop);
    if (!result) {
        job.reporter.report(Failed{std::move(result).error()});
        return;
    }
    job.reporter.report(Extracting{1.0F});
    job.reporter.report(Done{kept_note(*result)});
}

}  // namespace vornale
