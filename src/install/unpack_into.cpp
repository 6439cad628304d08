/*
 * Unpacks a zip or gzipped tar archive straight into an install folder, with no stage or rollback.
 * Both entry points only name the archive kind and share one routine, which opens the folder, then
 * its receipt, and hands both to a confined writer that the unpacker writes through.
 */
#include "install/unpack_into.hpp"

#include <cstring>
#include <string>
#include <utility>

#include "archive/extract.hpp"
#include "install/receipt.hpp"
#include "platform/safe_fs.hpp"
#include "product/product.hpp"

namespace vornale {

namespace {

std::string system_error(int code) {
    return std::strerror(code);
}

// The folder must already exist and outlive the call's writer through root, which closes on
// return. The receipt is settled on both outcomes: after a failure in any case, after a success
// only if untidy. The unpacker's own error is the one returned.
Status extract_into(const ArchiveInput& input, const std::filesystem::path& install_dir, JobReporter& reporter,
                    std::stop_token stop) {
    const auto root = safe_fs::open_root(install_dir);
    if (!root) {
        return fail("Failed to create output file: " + install_dir.string() + ": " + system_error(root.error()));
    }
    auto receipt = InstallReceipt::open(root->get());
    if (!receipt) {
        return fail(std::move(receipt).error());
    }
    safe_fs::ConfinedWriter writer(root->get(), *receipt, std::string(PARTIAL_FILE_PREFIX));
    auto unpacked = unpack_archive(input, writer, reporter, std::move(stop));
    // What was written before a failure stays on disk, and on record.
    (void)(unpacked ? receipt->settle_if_untidy() : receipt->settle());
    if (!unpacked) {
        return fail(std::move(unpacked).error());
    }
    return {};
}

}  // namespace

Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                   JobReporter& reporter, std::stop_token stop) {
    return extract_into({ArchiveKind::Zip, archive, nullptr}, install_dir, reporter, std::move(stop));
}

Status extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                      JobReporter& reporter, std::stop_token stop) {
    return extract_into({ArchiveKind::TarGz, archive, nullptr}, install_dir, reporter, std::move(stop));
}

}  // namespace vornale
