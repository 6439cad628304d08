/*
 * Opens the installation folder and its receipt, then lets unpack_archive write through a
 * ConfinedWriter tied to both. The package comes either as a path or as a stream that is filled in
 * beforehand. The receipt is settled after success and failure alike, before the unpacking error
 * is passed on.
 */
#include "support/unpack_into.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "archive/extract.hpp"
#include "base/system_text.hpp"
#include "install/receipt.hpp"
#include "install/unpack_policy.hpp"
#include "platform/safe_fs.hpp"
#include "product/product.hpp"

namespace vornale::test {

std::string arrival_name(Arrival arrival) {
    return arrival == Arrival::Complete ? "Complete" : "Arriving";
}

Status unpack_into(ArchiveKind kind, const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                   JobReporter& reporter, Arrival arrival, std::stop_token stop) {
    const auto root = safe_fs::open_root(install_dir);
    if (!root) {
        return fail(system_failure_text("Failed to create output file", install_dir.string(), root.error()));
    }
    auto receipt = InstallReceipt::open(root->get());
    if (!receipt) {
        return propagate(std::move(receipt));
    }
    safe_fs::ConfinedWriter writer(root->get(), *receipt, std::string(PARTIAL_FILE_PREFIX));
    ArchiveInput input{kind, archive, nullptr};
    PackageStream stream;
    // The stream is told its file and full size and marked complete before unpacking starts, all
    // on this thread. A size that cannot be read counts as 0.
    if (arrival == Arrival::Arriving) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(archive, ec);
        stream.started(archive);
        stream.grew(ec ? 0 : size);
        stream.complete();
        // The path is left empty here, so the stream is the only source the unpacker is given.
        input = {kind, {}, &stream};
    }
    auto unpacked = unpack_archive(input, writer, reporter, package_unpack_options(), std::move(stop));
    // What was written before a failure stays on disk, and on record.
    (void)(unpacked ? receipt->settle_if_untidy() : receipt->settle());
    if (!unpacked) {
        return propagate(std::move(unpacked));
    }
    return {};
}

}  // namespace vornale::test
