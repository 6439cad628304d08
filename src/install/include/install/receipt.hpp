#pragma once
// The install receipt: a hidden file in the installation directory that records every path the
// installations put there, so that an uninstallation removes exactly those and never the user's
// own files.
//
// It is written ahead: a path is on record before it is created (an append of one record, made
// with one write(2), which a killed process does not lose), so at any instant the receipt covers
// everything an installation has on disk. Format: the line "VORNALE INSTALL RECEIPT 2", then
// records of one kind byte ('+' made, '-' announced but not made after all) and a relative,
// "/"-separated path ended by a NUL byte (the one byte no file name can hold). A last record
// without its NUL is a write torn by a crash and is ignored. The first format (paths only, after
// "VORNALE INSTALL RECEIPT 1") is still read. Installation jobs write the third format, which also
// says which bytes are ours (install_record.hpp); read_receipt lists its paths too.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "platform/confined_writer.hpp"
#include "platform/safe_fs.hpp"

namespace vornale {

// The recorded paths, clean relative ones only, sorted; none when the directory holds no readable,
// well-formed receipt. Never follows a link named like the receipt.
std::optional<std::vector<std::string>> read_receipt(int root_fd);

// The paths among `paths` that name an entry of any kind below `root_fd`, reached without
// following a link; sorted.
std::vector<std::string> paths_present(int root_fd, const std::vector<std::string>& paths);

// Replaces the receipt atomically with one listing `paths`, or removes it when there are none.
// Returns 0 or an errno.
int write_receipt(int root_fd, const std::vector<std::string>& paths);

// The receipt of one job, open for recording. Paths recorded before, by earlier jobs, stay
// recorded; the file is made with the first record.
class InstallReceipt final : public safe_fs::CreationJournal {
public:
    // Reads the receipt in `root_fd` (which must stay open); one that is not tidy (a torn last
    // record, records taken back, the first format) is rewritten first without the paths that no
    // longer exist. The error is the failure text for the job.
    static Expected<InstallReceipt> open(int root_fd);

    InstallReceipt(InstallReceipt&&) noexcept = default;
    InstallReceipt& operator=(InstallReceipt&&) = delete;

    // Whether the directory held a receipt when it was opened, and what it listed then.
    bool had_receipt() const { return had_receipt_; }
    const std::vector<std::string>& earlier() const { return earlier_; }
    // What this job recorded, in order.
    const std::vector<std::string>& added() const { return added_; }

    Status will_create(std::string_view relative) override;
    void not_created(std::string_view relative) override;

    // Rewrites the receipt to list exactly the recorded paths that exist now (none: no receipt).
    Status settle();
    // The same, but only when the record holds paths that are certainly gone: temporary names,
    // retracted records, paths removed since they were recorded.
    Status settle_if_untidy();
    // Recorded paths were removed: they stay on record (a record may cover more than is there)
    // until the next rewrite.
    void paths_removed();

private:
    explicit InstallReceipt(int root_fd) : root_(root_fd) {}
    Status append(char kind, std::string_view relative);

    int root_;
    safe_fs::Fd file_;
    bool had_receipt_ = false;
    std::vector<std::string> earlier_;
    std::set<std::string, std::less<>> recorded_;
    std::vector<std::string> added_;
    bool untidy_ = false;
    std::string record_;  // reused buffer
};

// "Failed to write the install receipt: <cause>".
std::string receipt_failure(int code);

}  // namespace vornale
