#include "install/install_job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "install/download.hpp"
#include "install/extract.hpp"
#include "install/query.hpp"
#include "install/receipt.hpp"
#include "system/desktop_entry.hpp"
#include "system/safe_fs.hpp"

namespace vornale {

namespace {

bool holds_installation(int root_fd) {
    struct stat st {};
    const std::string executable(PREVIOUS_INSTALL_ITEMS[1]);
    const std::string receipt(RECEIPT_NAME);
    return fstatat(root_fd, executable.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
           fstatat(root_fd, receipt.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void fail_job(InstallJob& job, std::string message) {
    // No repaint: the frame driver keeps drawing while the job channel is open.
    job.job_sender.send(Failed{std::move(message)});
}

}  // namespace

namespace {

// Download, unpack and shortcut. The downloaded package, and with it the private temporary
// directory, is gone by the time this returns, so no terminal report reaches the screens while
// the archive is still on disk.
Status download_and_unpack(InstallJob& job, PackageLocation& location) {
    auto package = download_package(location.client, location.url, job.job_sender, job.context);
    if (!package) {
        return fail(std::move(package).error());
    }
    const std::filesystem::path install_dir(job.install_path);
    prepare_install_dir(install_dir);
    Status extracted =
        package->kind == ArchiveKind::Zip
            ? extract_zip(package->archive_path, install_dir, job.job_sender, job.context)
            : extract_tar_gz(package->archive_path, install_dir, job.job_sender, job.context);
    if (!extracted) {
        return extracted;
    }
    if (job.create_shortcut) {
        install_desktop_entry(install_dir);
    }
    return {};
}

}  // namespace

void run_install_job(InstallJob job) {
    auto location = fetch_download_url();
    if (!location) {
        fail_job(job, std::move(location).error());
        return;
    }
    if (Status result = download_and_unpack(job, *location); !result) {
        fail_job(job, std::move(result).error());
        return;
    }
    job.job_sender.send(Done{});
    if (job.context) {
        job.context->request_repaint();
    }
}

void remove_previous_install_items(int root_fd) {
    for (const std::string_view item : PREVIOUS_INSTALL_ITEMS) {
        const std::string name(item);
        if (item == "assets" || item == "licenses") {
            safe_fs::remove_tree(root_fd, name);
        } else {
            unlinkat(root_fd, name.c_str(), 0);
        }
    }
}

void prepare_install_dir(const std::filesystem::path& install_dir) {
    struct stat st {};
    if (stat(install_dir.c_str(), &st) != 0) {
        std::error_code ec;
        std::filesystem::create_directories(install_dir, ec);
        return;
    }
    if (const auto root = safe_fs::open_root(install_dir); root && holds_installation(root->get())) {
        remove_previous_install_items(root->get());
    }
}

}  // namespace vornale
