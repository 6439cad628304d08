#include "install/install_job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "install/download.hpp"
#include "install/extract.hpp"
#include "install/product.hpp"
#include "install/query.hpp"
#include "install/shortcut.hpp"
#include "platform/safe_fs.hpp"

namespace vornale {

namespace {

// Download, unpack and shortcut. The downloaded package, and with it the private temporary
// directory, is gone by the time this returns, so no terminal report reaches the screens while
// the archive is still on disk.
Status download_and_unpack(InstallJob& job, PackageLocation& location) {
    auto package = download_package(location.client, location.url, job.dirs.temp_dir, job.reporter);
    if (!package) {
        return fail(std::move(package).error());
    }
    const std::filesystem::path install_dir(job.install_path);
    prepare_install_dir(install_dir);
    Status extracted = package->kind == ArchiveKind::Zip
                           ? extract_zip(package->archive_path, install_dir, job.reporter)
                           : extract_tar_gz(package->archive_path, install_dir, job.reporter);
    if (!extracted) {
        return extracted;
    }
    if (job.create_shortcut) {
        install_desktop_entry(install_dir, job.dirs.data_dir);
    }
    return {};
}

}  // namespace

void run_install_job(InstallJob job, std::stop_token /*stop*/) {
    auto location = fetch_download_url(job.server);
    if (!location) {
        job.reporter.report(Failed{std::move(location).error()});
        return;
    }
    if (Status result = download_and_unpack(job, *location); !result) {
        job.reporter.report(Failed{std::move(result).error()});
        return;
    }
    job.reporter.report(Done{});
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
    if (!holds_installation(install_dir)) {
        return;
    }
    if (const auto root = safe_fs::open_root(install_dir)) {
        remove_previous_install_items(root->get());
    }
}

}  // namespace vornale
