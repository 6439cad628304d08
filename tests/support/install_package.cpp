/*
 * Opens a transaction on the folder, unpacks the package into the transaction's stage and commits
 * from there. A step that fails returns its error at once, so Done is reported only after a commit
 * that succeeded.
 */
#include "support/install_package.hpp"

#include <utility>

#include "install/install_job.hpp"
#include "install/transaction.hpp"

namespace vornale::test {

Expected<KeptPaths> install_package_file(const ArchiveInput& input, const std::filesystem::path& folder,
                                         const UserDirs& dirs, Shortcut shortcut, JobReporter& reporter,
                                         const std::stop_token& stop) {
    auto transaction = FolderTransaction::begin(folder, dirs.home, dirs.data_dir);
    if (!transaction) {
        return propagate(std::move(transaction));
    }
    auto stage = transaction->open_stage();
    if (!stage) {
        return propagate(std::move(stage));
    }
    safe_fs::PlacedFiles placed;
    auto unpacked = unpack_into_stage(input, *stage, reporter, stop, placed);
    if (!unpacked) {
        return propagate(std::move(unpacked));
    }
    // An archive can unpack without an error and still lack the product; returning here keeps such
    // a stage from being committed.
    if (!unpacked->holds_product) {
        return fail(no_product_text());
    }
    auto committed = transaction->commit_install(shortcut == Shortcut::Create, {}, &placed);
    if (committed) {
        reporter.report(Done{done_note(*transaction, *committed)});
    }
    return committed;
}

}  // namespace vornale::test
