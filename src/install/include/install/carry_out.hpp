#pragma once
// Carrying a plan out on an installation folder, in the order the journal's protocol asks
// (journal.hpp): the journal first, then the moves, then the flush and the commit record; or, on
// the way back, the moves undone, the flush and the rollback record, and only then the job's own
// folders removed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "install/journal.hpp"
#include "platform/safe_fs.hpp"

namespace vornale {

// The journal file of a job, open for its ending.
struct OpenJournal {
    safe_fs::Fd fd;
    std::uint32_t check = 0;
    std::size_t plan_size = 0;
};

// Writes the plan as a new journal and flushes it with the folder's entry naming it. Returns the
// errno of a failure, after which no journal is left.
Expected<OpenJournal, int> write_journal(int root, const Plan& plan, std::uint64_t folder);
// Opens the journal a killed job left, as `read` found it, for its ending.
Expected<OpenJournal, int> reopen_journal(int root, const JournalRead& read);

// Takes the plan's steps in order, up to the first that fails: its errno and path.
struct StepFailure {
    int code = 0;
    std::string path;
};
std::optional<StepFailure> take_steps(int root, const Plan& plan);

// What the commit decides, flushed: with `data`, everything on the folder's file system (the
// unpacked files, the new receipt); else the folders the moves changed. Then the commit record,
// flushed. 0 or an errno.
int commit(int root, const Plan& plan, OpenJournal& journal, bool data);

// Undoes whatever steps of the plan were taken, in reverse, flushes the folders they changed and
// appends the rollback record (when there is a journal); then removes the job's own entries and
// the journal. A step that cannot be undone stops it with the journal in place, and its text.
Status roll_back(int root, const Plan& plan, OpenJournal* journal);

// Removes the job's own entries (stage, trash, the new receipt not yet in place, the backup
// folder's empty folders) and then the journal: where no step of a plan was taken, or all were
// taken back.
void clear_job_entries(int root);

// The steps after a commit, each of which may be done again: the receipt into place (or away),
// the stage and the emptied folders removed, the menu entry written or removed. The error: what of
// the menu entry could not be made, as the sentence for the user; the job stands either way.
Status finish_commit(int root, const Plan& plan, const std::filesystem::path& folder,
                     const std::optional<std::filesystem::path>& data_dir);
// The end of a committed job: what finish_commit changed is flushed, what the job set aside is
// deleted, and the journal goes last. Returns the first failure to delete, 0 when all went.
int tidy_after_commit(int root, const std::optional<std::filesystem::path>& data_dir);

}  // namespace vornale
