/*
 * Changes an installation folder as one unit: begin opens and locks it, settles what an earlier
 * job left and reads the install record. A commit then plans from a scan, journals the plan, takes
 * its steps and commits them; an install first needs its files in the stage that open_stage hands
 * out. A failure up to the commit is rolled back with the plan and journal, while later trouble is
 * only noted or reported. The destructor does any tidying still pending, gives up the lock and,
 * without a commit, removes folders made for the job that hold nothing else.
 */
#include "install/transaction.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <utility>

#include "base/system_text.hpp"
#include "install/carry_out.hpp"
#include "install/receipt.hpp"
#include "install/recovery.hpp"
#include "install/scan.hpp"
#include "install/shortcut.hpp"
#include "platform/folder_ops.hpp"
#include "product/product.hpp"

namespace vornale {

namespace {

namespace fs = std::filesystem;

// No job makes more folders than a path can hold.
constexpr std::size_t MOST_MADE_LEVELS = 4096;

// The levels of folders a job made, from its note; 0 without one.
Expected<std::size_t> read_made_levels(int root, const fs::path& folder) {
    auto text = safe_fs::read_regular_file(root, MADE_FOLDERS_NAME, 64);
    if (!text) {
        if (text.error().missing()) {
            return std::size_t{0};
        }
        return fail("The installer's own " + std::string(MADE_FOLDERS_NAME) + " in " + folder.string() +
                    " cannot be read (" + text.error().describe() + "); nothing was changed.");
    }
    // Only a job that made the folder writes the note: one cut short still counts that one.
    std::size_t levels = 1;
    // Parsing stops at the newline, so "3\n" gives 3. Where no number can be read, from_chars
    // leaves levels at its starting 1, which is how an empty note still counts one folder.
    std::from_chars(text->data(), text->data() + text->size(), levels);
    // Bounds a later walk up the parents: "0" becomes 1 and "9999" becomes 4096.
    return std::clamp<std::size_t>(levels, 1, MOST_MADE_LEVELS);
}

// Written whole under another name first: a note cut short would undercount the folders.
int write_made_levels(int root, std::size_t levels) {
    const std::string name(MADE_FOLDERS_NAME);
    const std::string temporary(MADE_FOLDERS_TEMPORARY_NAME);
    // A temporary left by a killed job would make the O_EXCL creation below fail with EEXIST. The
    // entry itself is looked at, so a dangling link is cleared away too.
    if (struct stat st{}; fstatat(root, temporary.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        folder_ops().remove(root, temporary.c_str(), FolderOps::Unlink::Entry);
    }
    const int made =
        folder_ops().make_file(root, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made < 0) {
        return -made;
    }
    safe_fs::Fd note(made);
    const std::string text = std::to_string(levels) + "\n";
    int code = folder_ops().write(note.get(), text.data(), text.size());
    note.reset();
    if (code == 0) {
        // The rename puts the complete note in place in one step, so a reader finds the earlier
        // note or the new one, never half of one.
        code = folder_ops().rename(root, temporary.c_str(), root, name.c_str(), FolderOps::Rename::Replace);
    }
    if (code != 0) {
        folder_ops().remove(root, temporary.c_str(), FolderOps::Unlink::Entry);
    }
    return code;
}

// Whether the folder holds nothing but the lock and the made-folders note.
bool holds_only_own_entries(int root) {
    // Opening "." afresh gives the listing its own descriptor and read position. The stream takes
    // that descriptor over and closedir closes it, while root stays open for the caller.
    const int copy = openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) {
        // Failing to look counts as "something else is in it", so the destructor keeps the folder.
        return false;
    }
    DIR* dir = fdopendir(copy);
    if (dir == nullptr) {
        // fdopendir takes ownership only on success; after a failure the descriptor is still ours
        // to close.
        close(copy);
        return false;
    }
    bool only_own = true;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != ".." && name != LOCK_NAME && name != MADE_FOLDERS_NAME) {
            only_own = false;
            break;
        }
    }
    closedir(dir);
    return only_own;
}

std::string cannot_write(const fs::path& folder, int code) {
    return system_failure_text("Cannot write into the installation folder", folder.string(), code);
}

// Writes the plan, then takes its steps: the journal on success; on failure everything is as
// before and the text says why (`step_failure` starts a failed step's).
Expected<OpenJournal> carry_out(int root, std::uint64_t folder_inode, const Plan& plan, std::string_view step_failure) {
    // The journal has to be written before the first step, so that a job killed between steps
    // leaves a record to settle from.
    auto journal = write_journal(root, plan, folder_inode);
    if (!journal) {
        return fail("Failed to write the install journal: " + system_error_text(journal.error()));
    }
    if (const auto failed = take_steps(root, plan); failed) {
        std::string text = std::string(step_failure) + failed->path + ": " + system_error_text(failed->code);
        // The step's own failure stays the main message; a rollback that fails as well is added in
        // brackets, since the folder is then not as it was.
        if (Status undone = roll_back(root, plan, &*journal); !undone) {
            text += " (" + std::move(undone).error() + ")";
        }
        return fail(std::move(text));
    }
    return std::move(*journal);
}

// A new receipt under its temporary name, not yet flushed.
int write_new_receipt(int root, const InstallRecord& record) {
    const std::string name(RECEIPT_TEMPORARY_NAME);
    const int made =
        folder_ops().make_file(root, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (made < 0) {
        return -made;
    }
    const safe_fs::Fd fd(made);
    const std::string text = install_record_text(record);
    return folder_ops().write(fd.get(), text.data(), text.size());
}

// The change time of a file moved into its place on its own is the move's, which the record must
// hold to tell our file from an edit later.
void note_placed_files(int root, const Plan& plan, InstallRecord& next) {
    // Keys and pointers refer into next.entries, so that vector must not grow or be reordered
    // while the map is in use.
    std::map<std::string_view, OwnedEntry*> files;
    for (OwnedEntry& entry : next.entries) {
        if (entry.type == OwnedEntry::Type::File) {
            files.emplace(entry.path, &entry);
        }
    }
    for (const Step& step : plan.steps) {
        const auto file = step.kind == StepKind::Place ? files.find(step.path) : files.end();
        if (file == files.end()) {
            continue;
        }
        const auto st = safe_fs::stat_beneath(root, step.path);
        // The inode shows that the path still holds the file the record describes. If another file
        // has taken the name, the entry keeps its earlier time rather than adopting a stranger's.
        if (st && st->st_ino == file->second->inode) {
            file->second->ctime_sec = st->st_ctim.tv_sec;
            file->second->ctime_nsec = st->st_ctim.tv_nsec;
        }
    }
}

}  // namespace

// One leftover name is enough. The lock's name is among them, so a job still running gives true as
// well; begin then tells the two apart by trying to take the lock.
bool left_by_a_killed_job(const std::filesystem::path& folder) {
    const auto root = safe_fs::open_root(folder);
    if (!root) {
        return false;
    }
    for (const std::string_view name : {JOURNAL_NAME, STAGE_NAME, LOCK_NAME, TRASH_NAME, MADE_FOLDERS_NAME,
                                        MADE_FOLDERS_TEMPORARY_NAME, RECEIPT_TEMPORARY_NAME}) {
        struct stat st {};
        if (fstatat(root->get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            return true;
        }
    }
    return false;
}

// Starts a transaction only to drop it: begin finishes or undoes the old job, and the destructor,
// seeing no commit, clears up after it. A folder without leftovers is not locked or written to.
Status settle_killed_job(const fs::path& folder, std::optional<fs::path> home, std::optional<fs::path> data_dir) {
    if (!left_by_a_killed_job(folder)) {
        return {};
    }
    auto settled = FolderTransaction::begin(folder, std::move(home), std::move(data_dir));
    if (!settled) {
        return propagate(std::move(settled));
    }
    return {};
}

// The order matters: entries under our names are checked before any is opened, the lock is held
// before settling changes anything, and the note and record are read last because settling may
// alter what they say. An early return destroys the partly filled transaction, whose destructor
// releases whatever was already taken.
Expected<FolderTransaction> FolderTransaction::begin(const fs::path& folder, std::optional<fs::path> home,
                                                     std::optional<fs::path> data_dir, std::size_t made_levels) {
    FolderTransaction transaction;
    transaction.folder_ = folder;
    transaction.home_ = std::move(home);
    transaction.data_dir_ = std::move(data_dir);
    auto root = safe_fs::open_root(folder);
    if (!root) {
        return fail(cannot_write(folder, root.error()));
    }
    transaction.root_ = std::move(*root);
    const int root_fd = transaction.root_.get();
    struct stat st {};
    if (fstat(root_fd, &st) != 0) {
        return fail(cannot_write(folder, errno));
    }
    transaction.folder_inode_ = st.st_ino;
    // Nothing is opened that could block, or be written through, where an entry of ours is not
    // what we made.
    if (Status own = check_own_entries(root_fd, folder); !own) {
        return propagate(std::move(own));
    }
    // Noted first, as close to their making as can be: a kill before the note leaves them empty.
    if (made_levels > 0) {
        if (const int error = write_made_levels(root_fd, made_levels); error != 0) {
            return fail(cannot_write(folder, error));
        }
    }
    auto lock = FolderLock::acquire(root_fd, std::string(LOCK_NAME));
    if (!lock) {
        if (lock.error().kind == FolderLock::Error::Held) {
            return fail(std::string(FOLDER_BUSY_TEXT));
        }
        return fail(cannot_write(folder, lock.error().code));
    }
    transaction.lock_.emplace(std::move(*lock));
    if (Status settled = settle_folder(root_fd, transaction.folder_inode_, folder, transaction.data_dir_); !settled) {
        return propagate(std::move(settled));
    }
    // A note left by a killed job that made the folder still holds: the folder stays its until a
    // commit.
    auto noted = read_made_levels(root_fd, folder);
    if (!noted) {
        return propagate(std::move(noted));
    }
    // The larger count wins: a job that made nothing but finds a note saying 2 takes over those
    // two levels, and removes them if it ends without a commit.
    transaction.made_levels_ = std::max(*noted, made_levels);
    transaction.found_ = read_install_record(root_fd);
    return transaction;
}

// Runs at most once for each commit, as the flag is cleared before the work, even if that work
// fails. Callers wanting the error code must call it themselves; the destructor drops it.
int FolderTransaction::tidy() {
    if (!tidy_pending_) {
        return 0;
    }
    tidy_pending_ = false;
    return tidy_after_commit(root_.get(), data_dir_);
}

// The order is fixed: the stage goes first, since it would count as a foreign entry in the check;
// the check runs while the lock is still held; and note and lock file go before the folder, which
// can only be removed empty.
FolderTransaction::~FolderTransaction() {
    if (!root_) {
        return;
    }
    tidy();
    if (stage_) {
        stage_.reset();
        safe_fs::remove_tree(root_.get(), std::string(STAGE_NAME));
    }
    const std::string made_note(MADE_FOLDERS_NAME);
    const bool remove_made = !committed_ && made_levels_ > 0 && holds_only_own_entries(root_.get());
    if (committed_ || made_levels_ > 0) {
        // Committed, the folder is wanted; with anything else in it, it is no longer only ours.
        folder_ops().remove(root_.get(), made_note.c_str(), FolderOps::Unlink::Entry);
    }
    if (lock_) {
        lock_->release_and_remove();
    }
    if (remove_made) {
        fs::path at = folder_;
        // Walks upwards from the folder: with 2 levels, /a/b/c goes, then /a/b, and /a stays. The
        // first failure ends it, because a parent cannot be empty while its child remains.
        for (std::size_t level = 0; level < made_levels_ && !at.empty(); ++level, at = at.parent_path()) {
            if (folder_ops().remove(AT_FDCWD, at.c_str(), FolderOps::Unlink::Folder) != 0) {
                break;
            }
        }
    }
}

// An unreadable record counts as an installation too, so check_record can refuse it instead of the
// folder passing for empty. Without a record, an entry with the program's name at the top decides,
// even a dangling link.
bool FolderTransaction::holds_installation() const {
    if (found_.state != RecordState::Missing) {
        return true;
    }
    struct stat st {};
    const std::string executable(PRODUCT_EXECUTABLE_NAME);
    return fstatat(root_.get(), executable.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Guards a folder that has the program but no record, where the scan has no list of owned files to
// go by. Links are resolved first, so a link to the home folder is refused like the home itself; a
// folder that cannot be resolved is refused too.
Status FolderTransaction::legacy_rule_allows() const {
    std::error_code ec;
    const fs::path folder = fs::canonical(folder_, ec);
    bool allowed = !ec && folder != folder.root_path();
    if (allowed && home_) {
        const fs::path home = fs::canonical(*home_, ec);
        // A home that cannot be resolved is compared as it was given, so the rule still applies.
        const fs::path& home_path = ec ? *home_ : home;
        // Compares whole path components. For home /home/user, the folder /home is used up without
        // a difference and refused, as is /home/user; /home/user/app still has "app" left and
        // /opt/app differs at "opt", so both are allowed.
        const auto [folder_end, home_end] =
            std::mismatch(folder.begin(), folder.end(), home_path.begin(), home_path.end());
        allowed = folder_end != folder.end();  // the folder is neither the home nor a folder above it
    }
    if (!allowed) {
        return fail("Nothing was changed: " + folder_.string() +
                    " holds no install record, and the root, your home folder or a folder holding it is never "
                    "emptied.");
    }
    return {};
}

// Both commits call this before planning. A readable record passes, and so does a folder with
// neither record nor program.
Status FolderTransaction::check_record() const {
    if (found_.state == RecordState::Unreadable) {
        return fail("The install record in " + folder_.string() + " cannot be read (" + found_.problem +
                    "); nothing was changed.");
    }
    if (found_.state == RecordState::Missing && holds_installation()) {
        return legacy_rule_allows();
    }
    return {};
}

// Each call starts with an empty stage, discarding an earlier one. The returned descriptor still
// belongs to the transaction: callers must not close it, nor use it after a commit or another
// call.
Expected<int> FolderTransaction::open_stage() {
    const int root = root_.get();
    const std::string name(STAGE_NAME);
    stage_.reset();
    safe_fs::remove_tree(root, name);
    if (const int code = folder_ops().make_folder(root, name.c_str(), 0700); code != 0) {
        return fail(system_failure_text("Failed to create output file", name, code));
    }
    // With O_DIRECTORY and O_NOFOLLOW, a link put in the stage's place makes the open fail instead
    // of leading the files elsewhere.
    stage_.reset(openat(root, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!stage_) {
        return fail(system_failure_text("Failed to create output file", name, errno));
    }
    return stage_.get();
}

// Needs open_stage to have succeeded and the stage to be filled, as the plan is made from its
// contents. On failure the steps are rolled back and the text explains why; on success the result
// lists the paths that were kept.
Expected<KeptPaths> FolderTransaction::commit_install(bool create_shortcut, std::string_view version,
                                                      const safe_fs::PlacedFiles* written) {
    if (Status usable = check_record(); !usable) {
        return propagate(std::move(usable));
    }
    const int root = root_.get();
    const bool without_record = found_.state == RecordState::Missing && holds_installation();
    const FolderScan present = scan_folder(root, found_.record, without_record);
    InstallPlan planned =
        plan_install(present, scan_stage(stage_.get(), written), found_.record, create_shortcut, version);

    auto journal = carry_out(root, folder_inode_, planned.plan, "Failed to put the new installation in place: ");
    if (!journal) {
        return propagate(std::move(journal));
    }
    // Has to come between the steps and the receipt: the moves set the change times, and the
    // receipt's text is made from planned.next.
    note_placed_files(root, planned.plan, planned.next);
    int code = write_new_receipt(root, planned.next);
    if (code == 0) {
        code = commit(root, planned.plan, *journal, true);
    }
    if (code != 0) {
        std::string text = receipt_failure(code);
        // The steps are already taken here, so a failed receipt or commit must undo them just as a
        // failed step does.
        if (Status undone = roll_back(root, planned.plan, &*journal); !undone) {
            text += " (" + std::move(undone).error() + ")";
        }
        return fail(std::move(text));
    }
    // From here nothing is rolled back: a menu entry that fails is remembered as a problem, and
    // the install still counts as done.
    committed_ = true;
    stage_.reset();
    if (Status menu_entry = finish_commit(root, planned.plan, folder_, data_dir_); !menu_entry) {
        menu_entry_problem_ = std::move(menu_entry).error();
    }
    tidy_pending_ = true;
    return std::move(planned.kept);
}

// Follows the same path as an install, but with no stage or receipt. With neither record nor
// program it succeeds at once with nothing kept and leaves committed_ unset, so the destructor
// treats the job as uncommitted.
Expected<KeptPaths> FolderTransaction::commit_uninstall() {
    if (Status usable = check_record(); !usable) {
        return propagate(std::move(usable));
    }
    const int root = root_.get();
    const bool without_record = found_.state == RecordState::Missing;
    if (without_record && !holds_installation()) {
        return KeptPaths{};
    }
    const FolderScan present = scan_folder(root, found_.record, without_record);
    // Decided while the program is still there: an entry naming the folder one down that holds it.
    UninstallPlan planned = plan_uninstall(present, found_.record, desktop_entry_belongs_to(folder_, data_dir_));
    auto journal = carry_out(root, folder_inode_, planned.plan, "Could not remove ");
    if (!journal) {
        return propagate(std::move(journal));
    }
    if (const int code = commit(root, planned.plan, *journal, false); code != 0) {
        std::string text = "Failed to write the install journal: " + system_error_text(code);
        if (Status undone = roll_back(root, planned.plan, &*journal); !undone) {
            text += " (" + std::move(undone).error() + ")";
        }
        return fail(std::move(text));
    }
    committed_ = true;
    (void)finish_commit(root, planned.plan, folder_, data_dir_);
    tidy_pending_ = true;
    // Tidied here rather than left to the destructor, so that a failure can reach the caller as
    // left_behind. The uninstall itself still succeeds.
    if (const int left = tidy(); left != 0) {
        planned.kept.left_behind = std::string(TRASH_NAME) + ": " + system_error_text(left);
    }
    return std::move(planned.kept);
}

}  // namespace vornale
