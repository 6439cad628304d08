#include "install/install_job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "install/download.hpp"
#include "install/extract.hpp"
#include "install/product.hpp"
#include "install/query.hpp"
#include "install/receipt.hpp"
#include "install/removal.hpp"
#include "install/shortcut.hpp"
#include "platform/confined_writer.hpp"
#include "platform/safe_fs.hpp"

namespace vornale {

namespace {

namespace fs = std::filesystem;

std::string folder_text(const fs::path& folder) {
    return folder.string();
}

// The installation folder, made if missing before anything is downloaded. The folders made on the
// way are taken away again unless the job keeps them, when they are empty.
class FolderClaim {
public:
    static Expected<FolderClaim> make(const fs::path& folder) {
        FolderClaim claim;
        std::vector<fs::path> missing;
        for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
            struct stat st {};
            if (stat(at.c_str(), &st) == 0 || errno != ENOENT) {
                break;
            }
            missing.push_back(at);
            if (at == at.parent_path()) {
                break;
            }
        }
        std::reverse(missing.begin(), missing.end());
        for (const std::filesystem::path& dir : missing) {
            if (mkdir(dir.c_str(), 0777) != 0) {
                if (errno == EEXIST) {
                    continue;
                }
                return fail("Cannot create the installation folder: " + folder_text(folder) + ": " +
                            std::strerror(errno));
            }
            claim.made_.push_back(dir);
        }
        struct stat st {};
        if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return fail("Cannot create the installation folder: " + folder_text(folder) + ": " +
                        std::strerror(S_ISDIR(st.st_mode) ? errno : ENOTDIR));
        }
        if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
            return fail("Cannot write into the installation folder: " + folder_text(folder) + ": " +
                        std::strerror(errno));
        }
        return claim;
    }

    FolderClaim(FolderClaim&& other) noexcept : made_(std::exchange(other.made_, {})) {}
    FolderClaim& operator=(FolderClaim&&) = delete;
    FolderClaim(const FolderClaim&) = delete;
    FolderClaim& operator=(const FolderClaim&) = delete;
    ~FolderClaim() {
        std::for_each(made_.rbegin(), made_.rend(), [](const std::filesystem::path& dir) { rmdir(dir.c_str()); });
    }

    void keep() { made_.clear(); }

private:
    FolderClaim() = default;
    std::vector<fs::path> made_;  // outermost first
};

// Leaves the receipt listing what is on disk when the job ends. After a failure that may be
// nothing at all (no receipt then), so that a folder the job made can go again.
class SettleAtEnd {
public:
    explicit SettleAtEnd(InstallReceipt& receipt) : receipt_(receipt) {}
    SettleAtEnd(const SettleAtEnd&) = delete;
    SettleAtEnd& operator=(const SettleAtEnd&) = delete;
    ~SettleAtEnd() { (void)(succeeded_ ? receipt_.settle_if_untidy() : receipt_.settle()); }
    void succeeded() { succeeded_ = true; }

private:
    InstallReceipt& receipt_;
    bool succeeded_ = false;
};

// Reinstall: what the earlier installation recorded within PREVIOUS_INSTALL_ITEMS goes; the
// user's files among it stay. Without a receipt the listed items go as a whole.
void remove_earlier_installation(int root_fd, InstallReceipt& receipt) {
    if (!receipt.had_receipt()) {
        remove_previous_install_items(root_fd);
        return;
    }
    std::vector<std::string> items;
    std::copy_if(receipt.earlier().begin(), receipt.earlier().end(), std::back_inserter(items),
                 within_previous_install_items);
    remove_paths(root_fd, std::move(items));
    receipt.paths_removed();
}

Expected<Unpacked> unpack(const ArchiveInput& input, int root_fd, InstallReceipt& receipt, JobReporter& reporter,
                          std::stop_token stop) {
    safe_fs::ConfinedWriter writer(root_fd, receipt, std::string(PARTIAL_FILE_PREFIX));
    return unpack_archive(input, writer, reporter, std::move(stop));
}

// A fresh tar.gz install: the package is unpacked on a second thread while it arrives.
Status download_while_unpacking(InstallJob& job, PackageLocation& location, int root_fd, InstallReceipt& receipt,
                                std::stop_token stop, Expected<Unpacked>& unpacked) {
    PackageStream stream;
    std::stop_source download_stop;
    const std::stop_callback forward(stop, [&download_stop] { download_stop.request_stop(); });
    std::thread unpacker;
    try {
        unpacker = std::thread([&] {
            unpacked = unpack({ArchiveKind::TarGz, {}, &stream}, root_fd, receipt, job.reporter, stop);
            if (!unpacked) {
                download_stop.request_stop();  // no use in the rest of a package that cannot be unpacked
            }
        });
    } catch (const std::system_error&) {
        auto package = download_package(location.client, location.url, job.dirs.temp_dir, job.reporter, stop);
        if (!package) {
            return fail(std::move(package).error());
        }
        unpacked = unpack({ArchiveKind::TarGz, package->archive_path, nullptr}, root_fd, receipt, job.reporter, stop);
        return {};
    }
    auto package = download_package(location.client, location.url, job.dirs.temp_dir, job.reporter,
                                    download_stop.get_token(), &stream);
    unpacker.join();
    if (!package && package.error() != kCancelledText) {
        // The download failed by itself: nothing of it may stay, as if it had come first.
        remove_paths(root_fd, receipt.added());
        return fail(std::move(package).error());
    }
    if (unpacked && !package) {
        return fail(std::move(package).error());
    }
    return {};
}

Status install(InstallJob& job, const std::stop_token& stop) {
    auto folder = resolve_install_path(job.install_path, job.dirs.home);
    if (!folder) {
        return fail(std::move(folder).error());
    }
    auto claim = FolderClaim::make(*folder);
    if (!claim) {
        return fail(std::move(claim).error());
    }
    auto location = fetch_download_url(job.server, stop);
    if (!location) {
        return fail(std::move(location).error());
    }
    const auto root = safe_fs::open_root(*folder);
    if (!root) {
        return fail("Cannot write into the installation folder: " + folder_text(*folder) + ": " +
                    std::strerror(root.error()));
    }
    const bool fresh = !holds_installation(*folder);
    auto receipt = InstallReceipt::open(root->get());
    if (!receipt) {
        return fail(std::move(receipt).error());
    }
    SettleAtEnd settle(*receipt);
    const ArchiveKind kind = archive_kind_for(location->url);
    Expected<Unpacked> unpacked = fail(std::string());
    if (fresh && kind == ArchiveKind::TarGz) {
        if (Status downloaded = download_while_unpacking(job, *location, root->get(), *receipt, stop, unpacked);
            !downloaded) {
            return downloaded;
        }
    } else {
        auto package = download_package(location->client, location->url, job.dirs.temp_dir, job.reporter, stop);
        if (!package) {
            return fail(std::move(package).error());
        }
        if (!fresh) {
            remove_earlier_installation(root->get(), *receipt);
        }
        unpacked = unpack({kind, package->archive_path, nullptr}, root->get(), *receipt, job.reporter, stop);
    }
    if (!unpacked) {
        return fail(std::move(unpacked).error());
    }
    if (!unpacked->holds_product) {
        return fail("The downloaded package contains no VORNALE program (" + std::string(PRODUCT_EXECUTABLE_NAME) +
                    ").");
    }
    if (job.create_shortcut) {
        install_desktop_entry(*folder, job.dirs.data_dir);
    }
    // Only a complete installation names its version; without one from the server, an earlier
    // one must not stay on record either.
    (void)receipt->record_version(location->version.value_or(""));
    settle.succeeded();
    claim->keep();
    return {};
}

}  // namespace

void run_install_job(InstallJob job, const std::stop_token& stop) {
    // Everything the job made in the temporary folder is gone by the time `install` returns, so
    // no terminal report reaches the screens while the archive is still on disk.
    if (Status result = install(job, stop); !result) {
        job.reporter.report(Failed{std::move(result).error()});
        return;
    }
    job.reporter.report(Done{});
}

}  // namespace vornale
