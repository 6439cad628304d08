#pragma once
// Every job on an installation folder is one transaction over it, all or nothing.
//
// The folder is locked for the whole job. A new package is unpacked into a stage folder of ours
// inside the installation folder while everything else stays as it was. Then the job decides what
// goes where (plan.hpp), writes that plan to a journal (journal.hpp, where the protocol and its
// invariants are) and carries it out (carry_out.hpp): what is in the way is set aside (ours into
// a trash folder, the user's into the backup folder, from where an uninstallation puts it back),
// and the staged entries are moved into their places, whole folders at once where nothing of the
// user's is mixed in. Everything is flushed, and a commit record decides: before it, the moves
// are undone (by the failing job itself, or by the next job on the folder after a kill,
// recovery.hpp); after it, the finishing steps are done, each of which may be repeated. An
// uninstallation is the same plan without a stage: our entries into the trash, the user's
// backups back into their places.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "install/install_record.hpp"
#include "install/plan.hpp"
#include "platform/confined_writer.hpp"
#include "platform/folder_lock.hpp"
#include "platform/safe_fs.hpp"

namespace vornale {

inline constexpr std::string_view FOLDER_BUSY_TEXT = "Another installation or uninstallation is using this folder.";

class FolderTransaction {
public:
    // Locks `folder` (which exists) and finishes or undoes what a job killed in it left. `home` is
    // where a folder without a record may not be emptied; `data_dir` holds the menu entry.
    // `made_levels` counts the folders the caller made for this job (`folder` and its parents that
    // were missing): until a commit they are the job's own, and go again when it ends without one,
    // also after a kill, when the next job or look at the folder settles it.
    static Expected<FolderTransaction> begin(const std::filesystem::path& folder,
                                             std::optional<std::filesystem::path> home,
                                             std::optional<std::filesystem::path> data_dir,
                                             std::size_t made_levels = 0);

    FolderTransaction(FolderTransaction&&) noexcept = default;
    FolderTransaction& operator=(FolderTransaction&&) = delete;
    FolderTransaction(const FolderTransaction&) = delete;
    FolderTransaction& operator=(const FolderTransaction&) = delete;
    // Whatever was not committed goes: the stage, and the folders made for the job when nothing
    // else is in them; the lock is let go and its file removed.
    ~FolderTransaction();

    int root() const { return root_.get(); }

    // Fails, before anything is changed, where the folder's record cannot be read, or where it has
    // none but holds the program at its top and may not be emptied by the rule for installations
    // without a record.
    Status check_record() const;
    // Whether the folder holds an installation of ours or an earlier installer's.
    bool holds_installation() const;

    // A fresh, empty stage folder for the new package; the descriptor stays the transaction's.
    Expected<int> open_stage();
    // Puts the staged package in place of the earlier installation, then writes the menu entry
    // when asked. On failure everything is as before the job. The earlier installation's files,
    // set aside, are deleted by tidy() or the destructor: a job can tell its end first, as the
    // deletion takes as long as removing that installation. `written`, the files the writer made in
    // the stage, spares a look at each of them where the same file is still at its path.
    Expected<KeptPaths> commit_install(bool create_shortcut, std::string_view version = {},
                                       const safe_fs::PlacedFiles* written = nullptr);
    // After a commit_install: what of the menu entry could not be made, as the sentence for the
    // user; empty when everything asked for was made.
    const std::string& menu_entry_problem() const { return menu_entry_problem_; }
    // The trash could not be deleted whole: its errno, 0 when it was.
    int tidy();
    // Removes what is ours, puts the user's backups back and removes the menu entry. On failure
    // everything is as before the job.
    Expected<KeptPaths> commit_uninstall();

private:
    FolderTransaction() = default;
    Status legacy_rule_allows() const;

    std::filesystem::path folder_;
    std::uint64_t folder_inode_ = 0;
    std::optional<std::filesystem::path> home_;
    std::optional<std::filesystem::path> data_dir_;
    safe_fs::Fd root_;
    std::optional<FolderLock> lock_;
    FoundRecord found_;
    safe_fs::Fd stage_;
    std::size_t made_levels_ = 0;
    std::string menu_entry_problem_;
    bool committed_ = false;
    bool tidy_pending_ = false;
};

// Whether a job left its lock, journal, stage, trash or made-folders note in `folder`: killed, or
// still running.
bool left_by_a_killed_job(const std::filesystem::path& folder);

// Finishes or undoes what a job killed in `folder` left, so that the folder reads as before or
// after that job; nothing where no job left anything. Fails, changing nothing, where a running
// job holds the folder.
Status settle_killed_job(const std::filesystem::path& folder, std::optional<std::filesystem::path> home,
                         std::optional<std::filesystem::path> data_dir);

}  // namespace vornale
