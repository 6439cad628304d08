#include "install/uninstall_job.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "install/product.hpp"
#include "install/receipt.hpp"
#include "install/removal.hpp"
#include "install/shortcut.hpp"
#include "platform/safe_fs.hpp"

namespace vornale {

namespace {

std::string removal_failure(const RemovalOutcome& outcome) {
    if (outcome.failures == 1) {
        return "Could not remove 1 installed item: " + outcome.first_failure;
    }
    return "Could not remove " + std::to_string(outcome.failures) +
           " installed items, the first: " + outcome.first_failure;
}

Status uninstall(UninstallJob& job, const std::stop_token& stop) {
    auto folder = resolve_install_path(job.install_path, job.dirs.home);
    if (!folder) {
        return fail(std::move(folder).error());
    }
    if (stop.stop_requested()) {
        return fail(std::string(kCancelledText));
    }
    const bool installed = holds_installation(*folder);
    const bool entry_removed = remove_desktop_entry(*folder, job.dirs.data_dir);
    if (!installed && !entry_removed) {
        return fail("No " + std::string(PRODUCT_NAME) + " installation in " + folder->string());
    }
    job.reporter.report(Extracting{0.4F});
    if (!installed) {
        // The folder went without the installer; its menu entry was what was left of it.
        return {};
    }
    return remove_installation(*folder, stop);
}

}  // namespace

Status remove_installation(const std::filesystem::path& install_dir, const std::stop_token& stop) {
    const auto root = safe_fs::open_root(install_dir);
    if (!root) {
        return {};
    }
    const auto recorded = read_receipt(root->get());
    if (!recorded) {
        // Without a record only an installation's own program marks the items as its own.
        if (holds_installation(install_dir)) {
            remove_previous_install_items(root->get());
        }
    } else {
        const RemovalOutcome outcome = remove_paths(root->get(), *recorded, stop);
        if (outcome.stopped || outcome.failures > 0) {
            // What is left stays on record for the next try.
            write_receipt(root->get(), paths_present(root->get(), *recorded));
            return fail(outcome.stopped ? std::string(kCancelledText) : removal_failure(outcome));
        }
        const std::string receipt(RECEIPT_NAME);
        unlinkat(root->get(), receipt.c_str(), 0);
    }
    // Only when empty; a link in the directory's place is not removed either.
    rmdir(install_dir.c_str());
    return {};
}

void run_uninstall_job(UninstallJob job, const std::stop_token& stop) {
    job.reporter.report(Extracting{0.1F});
    if (Status result = uninstall(job, stop); !result) {
        job.reporter.report(Failed{std::move(result).error()});
        return;
    }
    job.reporter.report(Extracting{1.0F});
    job.reporter.report(Done{});
}

}  // namespace vornale
