/*
 * Brings an installation folder to a settled state after a job that may have been cut short.
 * settle_folder first checks that each of the installer's own names is absent or of the expected
 * kind, then lets the journal's state choose the direction: a committed job is finished, a planned
 * one is rolled back, and one with nothing to undo only has its entries cleared. A journal that
 * cannot be used ends in an error.
 */
#include "install/recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "base/system_text.hpp"
#include "install/carry_out.hpp"
#include "install/journal.hpp"
#include "product/product.hpp"

namespace vornale {

Status check_own_entries(int root, const std::filesystem::path& folder) {
    struct Own {
        std::string_view name;
        bool folder;
    };
    static constexpr std::array<Own, 9> OWN = {{{LOCK_NAME, false},
                                                {JOURNAL_NAME, false},
                                                {RECEIPT_NAME, false},
                                                {RECEIPT_TEMPORARY_NAME, false},
                                                {MADE_FOLDERS_NAME, false},
                                                {MADE_FOLDERS_TEMPORARY_NAME, false},
                                                {STAGE_NAME, true},
                                                {TRASH_NAME, true},
                                                {BACKUP_NAME, true}}};
    for (const Own& own : OWN) {
        const std::string name(own.name);
        struct stat st {};
        // Links are not followed, so a link under one of these names fails the type check below
        // even where its target is of the right kind.
        if (fstatat(root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An absent entry is no problem: none of these names has to exist.
            if (errno == ENOENT) {
                continue;
            }
            return fail("The installer's own " + name + " in " + folder.string() +
                        " cannot be read: " + system_error_text(errno) + "; nothing was changed.");
        }
        if (own.folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
            return fail("The installer's own " + name + " in " + folder.string() + " is not a " +
                        (own.folder ? "folder" : "regular file") + "; nothing was changed.");
        }
    }
    return {};
}

Status settle_folder(int root, std::uint64_t folder_inode, const std::filesystem::path& folder,
                     const std::optional<std::filesystem::path>& data_dir) {
    // The journal is one of the checked names, so this comes before it is read.
    if (Status own = check_own_entries(root, folder); !own) {
        return own;
    }
    const JournalRead read = read_journal(root, folder_inode);
    switch (read.state) {
        case JournalState::Unreadable:
            return fail("The install journal in " + folder.string() + " cannot be used (" + read.why +
                        "); nothing was changed.");
        case JournalState::Missing:
        case JournalState::Torn:
        case JournalState::RolledBack:
            // No step was taken, or every one was taken back and that is on the disk.
            clear_job_entries(root);
            return {};
        case JournalState::Committed:
            // Nobody hears of a menu entry a settle could not write: the job that asked is gone.
            (void)finish_commit(root, read.plan, folder, data_dir);
            // Runs whatever finish_commit returned, as that result is dropped.
            tidy_after_commit(root, data_dir);
            return {};
        case JournalState::Planned:
            // The job was planned but not committed, so its steps are undone after the switch.
            break;
    }
    // roll_back takes the open journal as well as the plan, so a journal that cannot be reopened
    // stops here, before roll_back begins.
    auto journal = reopen_journal(root, read);
    if (!journal) {
        return fail("The install journal in " + folder.string() + " cannot be used (" +
                    system_error_text(journal.error()) + "); nothing was changed.");
    }
    return roll_back(root, read.plan, &*journal);
}

}  // namespace vornale
