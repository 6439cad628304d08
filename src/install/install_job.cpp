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

#include "archive/extract.hpp"
#include "base/system_text.hpp"
#include "install/preconditions.hpp"
#include "install/transaction.hpp"
#include "install/unpack_policy.hpp"
#include "platform/confined_writer.hpp"
#include "platform/kept_file.hpp"
#include "platform/safe_fs.hpp"
#include "product/product.hpp"
#include "server/download.hpp"
#include "server/query.hpp"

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
                return fail(system_failure_text("Cannot create the installation folder", folder_text(folder), errno));
            }
            claim.made_.push_back(dir);
        }
        struct stat st {};
        if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return fail(system_failure_text("Cannot create the installation folder", folder_text(folder),
                                            S_ISDIR(st.st_mode) ? errno : ENOTDIR));
        }
        if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
            return fail(system_failure_text("Cannot write into the installation folder", folder_text(folder), errno));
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
    std::size_t made_levels() const { return made_.size(); }

private:
    FolderClaim() = default;
    std::vector<fs::path> made_;  // outermost first
};

}  // namespace

std::string done_note(const FolderTransaction& transaction, const KeptPaths& kept) {
    std::string note = transaction.menu_entry_problem();
    if (const std::string kept_text = kept_note(kept); !kept_text.empty()) {
        note += (note.empty() ? "" : "\n") + kept_text;
    }
    return note;
}

std::string no_product_text() {
    return "The downloaded package contains no " + std::string(PRODUCT_NAME) + " program (" +
           std::string(PRODUCT_EXECUTABLE_NAME) + ").";
}

// `placed` gets the files written, for the commit's list of what the installation owns.
Expected<Unpacked> unpack_into_stage(const ArchiveInput& input, int stage_fd, JobReporter& reporter,
                                     std::stop_token stop, safe_fs::PlacedFiles& placed, bool writer_thread) {
    // Everything in the stage is the job's by its place: no record is kept while unpacking.
    safe_fs::NoJournal no_record;
    safe_fs::ConfinedWriter writer(stage_fd, no_record, std::string(PARTIAL_FILE_PREFIX));
    auto unpacked = unpack_archive(input, writer, reporter, package_unpack_options(writer_thread), std::move(stop));
    placed = writer.take_placed_files();
    return unpacked;
}

namespace {

// The package is unpacked on a second thread while it arrives. The downloaded file comes back
// in `package`, for the caller to remove. `unpack_again` tells that the server sent the package
// anew after the unpacker had begun on it: the complete file is then to be unpacked afresh.
Status download_while_unpacking(InstallJob& job, PackageLocation& location, ArchiveKind kind, int stage_fd,
                                DownloadOptions options, std::stop_token stop, Expected<Unpacked>& unpacked,
                                safe_fs::PlacedFiles& placed, std::optional<DownloadedPackage>& package,
                                bool& unpack_again) {
    PackageStream stream;
    std::stop_source download_stop;
    const std::stop_callback forward(stop, [&download_stop] { download_stop.request_stop(); });
    std::thread unpacker;
    try {
        unpacker = std::thread([&] {
            unpacked =
                unpack_into_stage({kind, {}, &stream}, stage_fd, job.reporter, stop, placed, job.unpack_writer_thread);
            if (!unpacked && !stream.abandoned()) {
                download_stop.request_stop();  // no use in the rest of a package that cannot be unpacked
            }
        });
    } catch (const std::system_error&) {
        auto downloaded = download_package(location.client, location.url, job.reporter, options, stop);
        if (!downloaded) {
            return propagate(std::move(downloaded));
        }
        unpacked = unpack_into_stage({kind, downloaded->archive_path, nullptr}, stage_fd, job.reporter, stop, placed,
                                     job.unpack_writer_thread);
        package.emplace(std::move(*downloaded));
        return {};
    }
    options.stream = &stream;
    auto downloaded = download_package(location.client, location.url, job.reporter, options, download_stop.get_token());
    unpacker.join();
    if (!downloaded) {
        if (downloaded.error() != CANCELLED_TEXT || unpacked) {
            return propagate(std::move(downloaded));
        }
        return {};
    }
    unpack_again = stream.abandoned();
    package.emplace(std::move(*downloaded));
    return {};
}

// Where this folder's download is kept between jobs: in the user's cache folder, opened only
// while the job holds the folder's lock. None without a cache folder, or where it is not ours:
// the download then goes into a private temporary folder and nothing is kept.
std::optional<KeptFile> kept_download_for(const fs::path& folder, const UserDirs& dirs) {
    if (!dirs.cache_dir) {
        return std::nullopt;
    }
    auto kept = KeptFile::open(*dirs.cache_dir, KEPT_DOWNLOADS_STORE, folder.string());
    if (!kept) {
        return std::nullopt;
    }
    return std::move(*kept);
}

// A package file the user named, found readable before anything is changed.
Status readable_package(const fs::path& file) {
    const safe_fs::Fd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) {
        return fail("Cannot read the package " + file.string() + ": " + system_error_text(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return fail("Cannot read the package " + file.string() + ": " +
                    system_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    }
    return {};
}

// Deleting a package of some hundred megabytes frees its pages one by one, about half as long as
// the commit takes to look at the stage, so the two go side by side. Gone when this is.
class PackageRemoval {
public:
    explicit PackageRemoval(std::optional<DownloadedPackage> package) {
        if (!package) {
            return;
        }
        try {
            remover_ =
                std::thread([held = std::move(*package)]() mutable { const DownloadedPackage gone = std::move(held); });
        } catch (const std::system_error&) {
            // The package went with the thread that could not start.
        }
    }
    PackageRemoval(const PackageRemoval&) = delete;
    PackageRemoval& operator=(const PackageRemoval&) = delete;
    ~PackageRemoval() { wait(); }

    void wait() {
        if (remover_.joinable()) {
            remover_.join();
        }
    }

private:
    std::thread remover_;
};

Expected<KeptPaths> install(InstallJob& job, const std::stop_token& stop) {
    auto folder = resolve_install_path(job.install_path, job.dirs.home);
    if (!folder) {
        return propagate(std::move(folder));
    }
    if (Status usable = check_install_folder(*folder, job.dirs); !usable) {
        return propagate(std::move(usable));
    }
    if (job.package_file) {
        if (Status readable = readable_package(*job.package_file); !readable) {
            return propagate(std::move(readable));
        }
    }
    auto claim = FolderClaim::make(*folder);
    if (!claim) {
        return propagate(std::move(claim));
    }
    // Declared after the claim: the lock file goes before a folder the job made.
    auto transaction = FolderTransaction::begin(*folder, job.dirs.home, job.dirs.data_dir, claim->made_levels());
    if (!transaction) {
        return propagate(std::move(transaction));
    }
    if (Status usable = transaction->check_record(); !usable) {
        return propagate(std::move(usable));
    }
    // Declared after the transaction: used only while the folder's lock is held.
    std::optional<KeptFile> kept = kept_download_for(*folder, job.dirs);
    std::optional<PackageLocation> location;
    ArchiveKind kind = ArchiveKind::TarGz;
    if (job.package_file) {
        kind = archive_kind_for(job.package_file->filename().string());
    } else {
        auto asked = fetch_download_url(job.server, stop);
        if (!asked) {
            return propagate(std::move(asked));
        }
        location.emplace(std::move(*asked));
        kind = archive_kind_for(location->url);
    }
    auto stage = transaction->open_stage();
    if (!stage) {
        return propagate(std::move(stage));
    }
    Expected<Unpacked> unpacked = fail(std::string());
    safe_fs::PlacedFiles placed;
    std::optional<DownloadedPackage> package;
    if (job.package_file) {
        unpacked = unpack_into_stage({kind, *job.package_file, nullptr}, *stage, job.reporter, stop, placed,
                                     job.unpack_writer_thread);
    } else {
        DownloadOptions options;
        options.kept = kept ? &*kept : nullptr;
        options.temp_dir = job.dirs.temp_dir;
        options.retries = job.server.retries;
        options.sha256 = location->sha256;
        bool unpack_again = false;
        const Status downloaded = download_while_unpacking(job, *location, kind, *stage, options, stop, unpacked,
                                                           placed, package, unpack_again);
        if (!downloaded) {
            return fail(downloaded.error());
        }
        if (unpack_again) {
            stage = transaction->open_stage();
            if (!stage) {
                return propagate(std::move(stage));
            }
            placed.clear();
            unpacked = unpack_into_stage({kind, package->archive_path, nullptr}, *stage, job.reporter, stop, placed,
                                         job.unpack_writer_thread);
        }
    }
    PackageRemoval removal(std::move(package));
    const bool package_fault =
        (!unpacked && unpacked.error() != CANCELLED_TEXT) || (unpacked && !unpacked->holds_product);
    if (package_fault && kept) {
        // Bytes that unpack to no installation would fail the same way next time.
        (void)kept->clear();
    }
    if (!unpacked) {
        return propagate(std::move(unpacked));
    }
    if (!unpacked->holds_product) {
        return fail(no_product_text());
    }
    // A package unpacked while it arrived can be through before the stop is seen: a stop asked
    // for before the commit still ends the job before it.
    if (stop.stop_requested()) {
        return fail(std::string(CANCELLED_TEXT));
    }
    // Only a complete installation names its version; without one from the server, an earlier
    // one must not stay on record either.
    const std::optional<std::string> version =
        job.package_file ? version_in_package_name(job.package_file->filename().string()) : location->version;
    auto committed = transaction->commit_install(job.create_shortcut, version.value_or(""), &placed);
    if (!committed) {
        return propagate(std::move(committed));
    }
    claim->keep();
    removal.wait();
    // Committed and complete: the user need not wait while what it replaced is deleted.
    job.reporter.report(Done{done_note(*transaction, *committed)});
    if (kept) {
        kept->remove();
    }
    return committed;
}

}  // namespace

void run_install_job(InstallJob job, const std::stop_token& stop) {
    // Everything the job made in the temporary folder is gone by the time `install` returns, so
    // no terminal report reaches the screens while the archive is still on disk.
    auto result = install(job, stop);
    if (!result) {
        job.reporter.report(Failed{std::move(result).error()});
    }
}

}  // namespace vornale
