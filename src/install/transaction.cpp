#include "install/transaction.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "install/receipt.hpp"
#include "install/shortcut.hpp"
#include "platform/operation_hook.hpp"
#include "product/product.hpp"

namespace vornale {

namespace {

namespace fs = std::filesystem;

void operation() {
    operation_hook::count_operation();
}

// One step of a plan. Kinds: 'T' set aside into the trash; 'B' set aside into the backup (a free
// place there); 'b' the same where an older backup of the place was first set aside into the
// trash; 'P' the staged entry into its place; 'R' a backup back into its place; 'D' a folder of
// ours to remove after the commit when it is empty.
struct Step {
    char kind = 'T';
    std::string path;
};

struct Journal {
    bool install = true;
    bool shortcut = false;  // install: write the menu entry; uninstall: the entry was found ours
    std::vector<Step> steps;
    bool complete = false;   // the plan was written whole: its steps may have been taken
    bool committed = false;  // the commit record follows it
};

constexpr std::string_view kJournalHeader = "VORNALE JOURNAL 1\n";

std::string under(std::string_view folder, const std::string& path) {
    std::string joined(folder);
    joined += '/';
    joined += path;
    return joined;
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string leaf_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::size_t depth_of(const std::string& path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

bool exists_at(int root, const std::string& path) {
    return safe_fs::exists_beneath(root, path);
}

// Renames `from` to `to` (both below `root`, reached without following links), never over
// something: a place that is taken again is an error. Missing parents of `to` are made.
int move_entry(int root, const std::string& from, const std::string& to) {
    operation();
    auto source = safe_fs::open_directory_beneath(root, parent_of(from), false);
    if (!source) {
        return source.error().code;
    }
    auto target = safe_fs::open_directory_beneath(root, parent_of(to), true);
    if (!target) {
        return target.error().code;
    }
    const std::string from_leaf = leaf_of(from);
    const std::string to_leaf = leaf_of(to);
    if (renameat2(source->get(), from_leaf.c_str(), target->get(), to_leaf.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL) {
        return errno;
    }
    // A file system without RENAME_NOREPLACE: the check and the rename are two steps there.
    struct stat st {};
    if (fstatat(target->get(), to_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return EEXIST;
    }
    return renameat(source->get(), from_leaf.c_str(), target->get(), to_leaf.c_str()) == 0 ? 0 : errno;
}

int sync_folder(int root) {
    const safe_fs::Fd dir(openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return errno;
    }
    operation();
    return fsync(dir.get()) == 0 ? 0 : errno;
}

// The levels of folders a job made, from its note; 0 without one.
std::size_t read_made_levels(int root) {
    const std::string name(MADE_FOLDERS_NAME);
    const safe_fs::Fd note(openat(root, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!note) {
        return 0;
    }
    char text[24] = {};
    const ssize_t got = read(note.get(), text, sizeof text - 1);
    if (got <= 0) {
        return 0;
    }
    const unsigned long levels = std::strtoul(text, nullptr, 10);
    // No job makes more folders than a path can hold.
    return std::min<unsigned long>(levels, 4096);
}

int write_made_levels(int root, std::size_t levels) {
    const std::string name(MADE_FOLDERS_NAME);
    operation();
    const safe_fs::Fd note(openat(root, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!note) {
        return errno;
    }
    const std::string text = std::to_string(levels) + "\n";
    return write(note.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : EIO;
}

// Whether the folder holds nothing but the lock and the made-folders note.
bool holds_only_own_entries(int root) {
    const int copy = openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) {
        return false;
    }
    DIR* dir = fdopendir(copy);
    if (dir == nullptr) {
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

void remove_named(int root, std::string_view name) {
    operation();
    safe_fs::remove_tree(root, std::string(name));
}

// Removes the empty folders below and including `name`, deepest first.
void remove_empty_folders(int root, std::string_view name) {
    const std::string top(name);
    auto dir = safe_fs::open_directory_beneath(root, top, false);
    if (!dir) {
        return;
    }
    std::vector<std::string> folders;
    safe_fs::walk(dir->get(), [&](const safe_fs::WalkEntry& entry) {
        if (entry.type == DT_DIR) {
            folders.push_back(under(top, entry.relative));
        }
    });
    std::stable_sort(folders.begin(), folders.end(),
                     [](const std::string& a, const std::string& b) { return depth_of(a) > depth_of(b); });
    folders.push_back(top);
    for (const std::string& folder : folders) {
        if (auto parent = safe_fs::open_directory_beneath(root, parent_of(folder), false); parent) {
            operation();
            unlinkat(parent->get(), leaf_of(folder).c_str(), AT_REMOVEDIR);
        }
    }
}

std::string journal_text(const Journal& journal) {
    std::string text(kJournalHeader);
    text += 'J';
    text += journal.install ? 'i' : 'u';
    text += journal.shortcut ? 's' : '-';
    text += '\0';
    for (const Step& step : journal.steps) {
        text += step.kind;
        text += step.path;
        text += '\0';
    }
    text += 'E';
    text += std::to_string(journal.steps.size());
    text += '\0';
    return text;
}

enum class JournalState { Missing, Read };

// A journal torn before its end record counts as a plan of which no step was taken.
JournalState read_journal(int root, Journal& journal) {
    const std::string name(JOURNAL_NAME);
    const safe_fs::Fd fd(openat(root, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return errno == ENOENT ? JournalState::Missing : JournalState::Read;
    }
    std::string text;
    char buffer[65536];
    for (ssize_t got = 0; (got = read(fd.get(), buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return JournalState::Read;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    if (!text.starts_with(kJournalHeader)) {
        return JournalState::Read;
    }
    std::string_view rest(text);
    rest.remove_prefix(kJournalHeader.size());
    std::vector<Step> steps;
    bool first = true;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        if (end == std::string_view::npos || end == 0) {
            return JournalState::Read;
        }
        const std::string_view record = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        if (first) {
            if (record.size() != 3 || record[0] != 'J') {
                return JournalState::Read;
            }
            journal.install = record[1] == 'i';
            journal.shortcut = record[2] == 's';
            first = false;
            continue;
        }
        if (record[0] == 'E') {
            if (record.substr(1) != std::to_string(steps.size())) {
                return JournalState::Read;
            }
            journal.steps = std::move(steps);
            journal.complete = true;
            journal.committed = rest == std::string_view("C\0", 2);
            return JournalState::Read;
        }
        if (!safe_fs::is_clean_relative(record.substr(1)) ||
            std::string_view("TBbPRD").find(record[0]) == std::string_view::npos) {
            return JournalState::Read;
        }
        steps.push_back(Step{record[0], std::string(record.substr(1))});
    }
    return JournalState::Read;
}

// Takes one step of a plan; 0 or an errno.
int take_step(int root, const Step& step) {
    const std::string& path = step.path;
    switch (step.kind) {
        case 'T':
            return move_entry(root, path, under(TRASH_NAME, path));
        case 'B':
        case 'b':
            return move_entry(root, path, under(BACKUP_NAME, path));
        case 'P':
            return move_entry(root, under(STAGE_NAME, path), path);
        case 'R':
            return move_entry(root, under(BACKUP_NAME, path), path);
        default:
            return 0;
    }
}

// Undoes one step if it was taken, telling so from what is where; 0 or an errno.
int undo_step(int root, const Step& step) {
    const std::string& path = step.path;
    switch (step.kind) {
        case 'T': {
            const std::string aside = under(TRASH_NAME, path);
            return exists_at(root, aside) ? move_entry(root, aside, path) : 0;
        }
        case 'B': {
            const std::string aside = under(BACKUP_NAME, path);
            return exists_at(root, aside) ? move_entry(root, aside, path) : 0;
        }
        case 'b': {
            // The backup place held an older backup until this step's 'T' set it aside.
            const std::string aside = under(BACKUP_NAME, path);
            return exists_at(root, under(TRASH_NAME, aside)) && exists_at(root, aside) ? move_entry(root, aside, path)
                                                                                       : 0;
        }
        case 'P': {
            const std::string staged = under(STAGE_NAME, path);
            return !exists_at(root, staged) && exists_at(root, path) ? move_entry(root, path, staged) : 0;
        }
        case 'R': {
            const std::string aside = under(BACKUP_NAME, path);
            return !exists_at(root, aside) && exists_at(root, path) ? move_entry(root, path, aside) : 0;
        }
        default:
            return 0;
    }
}

void clear_leftovers(int root) {
    remove_named(root, STAGE_NAME);
    remove_named(root, TRASH_NAME);
    remove_empty_folders(root, BACKUP_NAME);
    const std::string temporary(RECEIPT_TEMPORARY_NAME);
    operation();
    unlinkat(root, temporary.c_str(), 0);
}

// Back to the state before the plan; the journal goes last, so a kill on the way repeats this.
Status roll_back(int root, const Journal& journal) {
    if (journal.complete) {
        for (std::size_t i = journal.steps.size(); i-- > 0;) {
            const Step& step = journal.steps[i];
            if (const int code = undo_step(root, step); code != 0) {
                return fail("Could not undo an unfinished job in the installation folder: " + step.path + ": " +
                            std::strerror(code));
            }
        }
    }
    clear_leftovers(root);
    const std::string name(JOURNAL_NAME);
    operation();
    unlinkat(root, name.c_str(), 0);
    return {};
}

// The steps after the commit; each may be repeated.
// The end of a committed job once nothing needs its journal any more: what it set aside is
// deleted, and the journal with it.
void tidy_after_commit(int root) {
    remove_named(root, TRASH_NAME);
    const std::string name(JOURNAL_NAME);
    operation();
    unlinkat(root, name.c_str(), 0);
}

// Finishes a committed job, idempotently; with `tidy` false all but deleting what it set aside,
// which tidy_after_commit does later (the journal stays until then). The error: what of the menu
// entry could not be made, for the user to hear; the job stands either way.
Status roll_forward(int root, const Journal& journal, const fs::path& folder, const std::optional<fs::path>& data_dir,
                    bool tidy = true) {
    const std::string receipt(RECEIPT_NAME);
    if (journal.install) {
        const std::string temporary(RECEIPT_TEMPORARY_NAME);
        operation();
        if (renameat(root, temporary.c_str(), root, receipt.c_str()) == 0) {
            sync_folder(root);
        }
    } else {
        operation();
        unlinkat(root, receipt.c_str(), 0);
    }
    remove_named(root, STAGE_NAME);
    std::vector<std::string> folders;
    for (const Step& step : journal.steps) {
        if (step.kind == 'D') {
            folders.push_back(step.path);
        }
    }
    std::stable_sort(folders.begin(), folders.end(),
                     [](const std::string& a, const std::string& b) { return depth_of(a) > depth_of(b); });
    for (const std::string& folder_path : folders) {
        if (auto parent = safe_fs::open_directory_beneath(root, parent_of(folder_path), false); parent) {
            operation();
            unlinkat(parent->get(), leaf_of(folder_path).c_str(), AT_REMOVEDIR);
        }
    }
    remove_empty_folders(root, BACKUP_NAME);
    operation();
    Status menu_entry;
    if (journal.install) {
        if (journal.shortcut) {
            menu_entry = install_desktop_entry(folder, data_dir);
        }
    } else {
        remove_desktop_entry(folder, data_dir, journal.shortcut);
    }
    if (tidy) {
        tidy_after_commit(root);
    }
    return menu_entry;
}

// What is in the installation folder now, below the installer's own entries.
struct Present {
    bool folder = false;
    bool ours = false;      // holds what the record (or the rule without one) says is ours
    bool recorded = false;  // on record, whether it still holds our bytes or not
};

struct Scan {
    std::vector<std::string> order;  // every path, each folder before its contents
    std::map<std::string, Present> at;
    std::set<std::string> mixed;  // folders holding something that is not ours
    bool pure_folder(const std::string& path) const {
        const auto it = at.find(path);
        return it != at.end() && it->second.folder && it->second.ours && !mixed.contains(path);
    }
};

// Lists the folder's tree, judging each entry against the record; without a record (an earlier
// installer's) every file, link and folder counts as ours.
Scan scan_folder(int root, const InstallRecord& record, bool without_record) {
    std::map<std::string_view, const OwnedEntry*> recorded;
    for (const OwnedEntry& entry : record.entries) {
        recorded.emplace(entry.path, &entry);
    }
    Scan scan;
    const auto visit = [&](const std::string& path, int dir_fd, const char* name, unsigned char type) {
        Present present;
        present.folder = type == DT_DIR;
        if (without_record) {
            present.ours = type == DT_DIR || type == DT_REG || type == DT_LNK;
        } else if (const auto it = recorded.find(path); it != recorded.end()) {
            present.recorded = true;
            present.ours = still_ours(dir_fd, name, *it->second);
        }
        if (!present.ours) {
            for (std::string up = parent_of(path); !up.empty(); up = parent_of(up)) {
                if (!scan.mixed.insert(up).second) {
                    break;
                }
            }
        }
        scan.order.push_back(path);
        scan.at.emplace(path, present);
    };
    const int listing_fd = openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listing_fd < 0 ? nullptr : fdopendir(listing_fd);
    if (listing == nullptr) {
        if (listing_fd >= 0) {
            close(listing_fd);
        }
        return scan;
    }
    std::vector<std::pair<std::string, unsigned char>> top;
    while (const dirent* entry = readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == ".." || is_installer_name(name)) {
            continue;
        }
        struct stat st {};
        if (fstatat(root, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        top.emplace_back(entry->d_name, S_ISDIR(st.st_mode)   ? DT_DIR
                                        : S_ISREG(st.st_mode) ? DT_REG
                                        : S_ISLNK(st.st_mode) ? DT_LNK
                                                              : DT_UNKNOWN);
    }
    closedir(listing);
    for (const auto& [top_name, type] : top) {
        const std::string& name = top_name;
        visit(name, root, name.c_str(), type);
        if (type != DT_DIR) {
            continue;
        }
        auto dir = safe_fs::open_directory_beneath(root, name, false);
        if (!dir) {
            continue;
        }
        safe_fs::walk(dir->get(), [&](const safe_fs::WalkEntry& entry) {
            visit(under(name, entry.relative), entry.dir_fd, entry.name, entry.type);
        });
    }
    return scan;
}

bool set_aside_within(const std::set<std::string>& aside, const std::string& path) {
    for (std::string at = path; !at.empty(); at = parent_of(at)) {
        if (aside.contains(at)) {
            return true;
        }
    }
    return false;
}

std::string step_failure(std::string_view what, const std::string& path, int code) {
    return std::string(what) + path + ": " + std::strerror(code);
}

}  // namespace

std::string kept_note(const KeptPaths& kept) {
    if (kept.count == 0) {
        return {};
    }
    if (kept.count == 1) {
        return "Kept 1 file you changed: " + kept.first;
    }
    return "Kept " + std::to_string(kept.count) + " files you changed, the first: " + kept.first;
}

bool left_by_a_killed_job(const std::filesystem::path& folder) {
    const auto root = safe_fs::open_root(folder);
    if (!root) {
        return false;
    }
    for (const std::string_view name : {JOURNAL_NAME, STAGE_NAME, LOCK_NAME, TRASH_NAME, MADE_FOLDERS_NAME}) {
        struct stat st {};
        if (fstatat(root->get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            return true;
        }
    }
    return false;
}

Status settle_killed_job(const fs::path& folder, std::optional<fs::path> home, std::optional<fs::path> data_dir) {
    if (!left_by_a_killed_job(folder)) {
        return {};
    }
    auto settled = FolderTransaction::begin(folder, std::move(home), std::move(data_dir));
    if (!settled) {
        return fail(std::move(settled).error());
    }
    return {};
}

Expected<FolderTransaction> FolderTransaction::begin(const fs::path& folder, std::optional<fs::path> home,
                                                     std::optional<fs::path> data_dir, std::size_t made_levels) {
    FolderTransaction transaction;
    transaction.folder_ = folder;
    transaction.home_ = std::move(home);
    transaction.data_dir_ = std::move(data_dir);
    auto root = safe_fs::open_root(folder);
    if (!root) {
        return fail("Cannot write into the installation folder: " + folder.string() + ": " +
                    std::strerror(root.error()));
    }
    transaction.root_ = std::move(*root);
    // Noted first, as close to their making as can be: a kill before the note leaves them empty.
    if (made_levels > 0) {
        if (const int error = write_made_levels(transaction.root_.get(), made_levels); error != 0) {
            return fail("Cannot write into the installation folder: " + folder.string() + ": " + std::strerror(error));
        }
    }
    operation();
    auto lock = FolderLock::acquire(transaction.root_.get(), std::string(LOCK_NAME));
    if (!lock) {
        if (lock.error().kind == FolderLock::Error::Held) {
            return fail(std::string(kFolderBusyText));
        }
        return fail("Cannot write into the installation folder: " + folder.string() + ": " +
                    std::strerror(lock.error().code));
    }
    transaction.lock_.emplace(std::move(*lock));
    if (Status recovered = transaction.recover(); !recovered) {
        return fail(std::move(recovered).error());
    }
    // A note left by a killed job that made the folder still holds: the folder stays its until a
    // commit.
    transaction.made_levels_ = std::max(read_made_levels(transaction.root_.get()), made_levels);
    transaction.record_state_ =
        read_install_record(transaction.root_.get(), transaction.record_, transaction.record_problem_);
    return transaction;
}

void FolderTransaction::tidy() {
    if (tidy_pending_) {
        tidy_pending_ = false;
        tidy_after_commit(root_.get());
    }
}

FolderTransaction::~FolderTransaction() {
    if (!root_) {
        return;
    }
    tidy();
    if (stage_) {
        stage_.reset();
        remove_named(root_.get(), STAGE_NAME);
    }
    const std::string made_note(MADE_FOLDERS_NAME);
    const bool remove_made = !committed_ && made_levels_ > 0 && holds_only_own_entries(root_.get());
    if (committed_ || made_levels_ > 0) {
        // Committed, the folder is wanted; with anything else in it, it is no longer only ours.
        operation();
        unlinkat(root_.get(), made_note.c_str(), 0);
    }
    if (lock_) {
        lock_->release_and_remove();
    }
    if (remove_made) {
        fs::path at = folder_;
        for (std::size_t level = 0; level < made_levels_ && !at.empty(); ++level, at = at.parent_path()) {
            operation();
            if (rmdir(at.c_str()) != 0) {
                break;
            }
        }
    }
}

Status FolderTransaction::recover() {
    const int root = root_.get();
    Journal journal;
    if (read_journal(root, journal) == JournalState::Missing) {
        // A job killed before it wrote a plan changed nothing but its own entries.
        clear_leftovers(root);
        return {};
    }
    if (journal.committed) {
        (void)roll_forward(root, journal, folder_, data_dir_);
        return {};
    }
    return roll_back(root, journal);
}

bool FolderTransaction::holds_installation() const {
    if (record_state_ != RecordState::Missing) {
        return true;
    }
    struct stat st {};
    const std::string executable(PRODUCT_EXECUTABLE_NAME);
    return fstatat(root_.get(), executable.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Status FolderTransaction::legacy_rule_allows() const {
    std::error_code ec;
    const fs::path folder = fs::canonical(folder_, ec);
    bool allowed = !ec && folder != folder.root_path();
    if (allowed && home_) {
        const fs::path home = fs::canonical(*home_, ec);
        const fs::path& home_path = ec ? *home_ : home;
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

Status FolderTransaction::check_record() const {
    if (record_state_ == RecordState::Unreadable) {
        return fail("The install record in " + folder_.string() + " cannot be read (" + record_problem_ +
                    "); nothing was changed.");
    }
    if (record_state_ == RecordState::Missing && holds_installation()) {
        return legacy_rule_allows();
    }
    return {};
}

Expected<int> FolderTransaction::open_stage() {
    const int root = root_.get();
    const std::string name(STAGE_NAME);
    stage_.reset();
    remove_named(root, STAGE_NAME);
    operation();
    if (mkdirat(root, name.c_str(), 0700) != 0) {
        return fail("Failed to create output file: " + name + ": " + std::strerror(errno));
    }
    stage_.reset(openat(root, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!stage_) {
        return fail("Failed to create output file: " + name + ": " + std::strerror(errno));
    }
    return stage_.get();
}

namespace {

// A file of ours made anew under `name` with `text`, not yet flushed.
Expected<safe_fs::Fd, int> write_new_file(int root, std::string_view name, const std::string& text) {
    const std::string leaf(name);
    operation();
    safe_fs::Fd fd(openat(root, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        return Unexpected<int>{errno};
    }
    operation();
    if (const int code = safe_fs::write_all(fd.get(), text.data(), text.size()); code != 0) {
        return Unexpected<int>{code};
    }
    return fd;
}

// Writes the plan and flushes it with its folder: from here on a kill is undone from it.
Expected<safe_fs::Fd, int> write_journal(int root, const Journal& journal) {
    auto written = write_new_file(root, JOURNAL_NAME, journal_text(journal));
    if (!written) {
        return written;
    }
    safe_fs::Fd fd = std::move(*written);
    operation();
    if (fsync(fd.get()) != 0) {
        return Unexpected<int>{errno};
    }
    if (const int code = sync_folder(root); code != 0) {
        return Unexpected<int>{code};
    }
    return fd;
}

// Takes the plan's steps; on a failure takes them back and says which failed.
Status take_steps(int root, const Journal& journal, std::string_view failure) {
    for (const Step& step : journal.steps) {
        if (const int code = take_step(root, step); code != 0) {
            std::string text = step_failure(failure, step.path, code);
            if (Status undone = roll_back(root, journal); !undone) {
                text += " (" + std::move(undone).error() + ")";
            }
            return fail(std::move(text));
        }
    }
    return {};
}

// The folders whose entries the plan's steps change: flushed before the commit record, so that a
// commit on the disk never comes without the renames it commits.
std::set<std::string> changed_folders(const Journal& journal) {
    std::set<std::string> folders{""};
    for (const Step& step : journal.steps) {
        folders.insert(parent_of(step.path));
        switch (step.kind) {
            case 'T':
                folders.insert(parent_of(under(TRASH_NAME, step.path)));
                break;
            case 'B':
            case 'b':
            case 'R':
                folders.insert(parent_of(under(BACKUP_NAME, step.path)));
                break;
            case 'P':
                folders.insert(parent_of(under(STAGE_NAME, step.path)));
                break;
            default:
                break;
        }
    }
    return folders;
}

// The commit: the renames and the new receipt reach the disk, then the commit record. The unpacked
// files' data is not flushed here (one flush of the whole file system costs as much as the
// unpacking): it reaches the disk with the file system's own write-back.
int commit(int root, const Journal& journal, int journal_fd, int receipt_fd) {
    operation();
    if (receipt_fd >= 0 && fsync(receipt_fd) != 0) {
        return errno;
    }
    for (const std::string& folder : changed_folders(journal)) {
        auto dir = safe_fs::open_directory_beneath(root, folder, false);
        if (!dir) {
            continue;  // a folder set aside whole: its move is in its parent
        }
        if (const int code = sync_folder(dir->get()); code != 0) {
            return code;
        }
    }
    operation();
    static constexpr char kCommit[] = {'C', '\0'};
    if (const int code = safe_fs::write_all(journal_fd, kCommit, sizeof kCommit); code != 0) {
        return code;
    }
    operation();
    return fsync(journal_fd) == 0 ? 0 : errno;
}

// Writes the plan to the journal, then takes its steps: the journal, flushed, on success; on
// failure everything is as before and the text says why (`step_failure` starts a step's).
Expected<safe_fs::Fd> carry_out_plan(int root, Journal& journal, std::string_view step_failure) {
    auto journal_fd = write_journal(root, journal);
    if (!journal_fd) {
        const int code = journal_fd.error();
        (void)roll_back(root, journal);
        return fail("Failed to write the install journal: " + std::string(std::strerror(code)));
    }
    journal.complete = true;
    if (Status taken = take_steps(root, journal, step_failure); !taken) {
        return fail(std::move(taken).error());
    }
    return std::move(*journal_fd);
}

Expected<safe_fs::Fd, int> write_new_receipt(int root, const InstallRecord& record) {
    return write_new_file(root, RECEIPT_TEMPORARY_NAME, install_record_text(record));
}

}  // namespace

Expected<KeptPaths> FolderTransaction::commit_install(bool create_shortcut, std::string_view version,
                                                      const safe_fs::PlacedFiles* written) {
    if (Status usable = check_record(); !usable) {
        return fail(std::move(usable).error());
    }
    const int root = root_.get();
    const bool without_record = record_state_ == RecordState::Missing && holds_installation();
    const Scan present = scan_folder(root, record_, without_record);

    // What was unpacked, with the identity each entry keeps when it is renamed into place.
    struct Staged {
        std::string path;
        OwnedEntry entry;
    };
    std::vector<Staged> staged;
    std::set<std::string> staged_paths;
    safe_fs::walk(stage_.get(), [&](const safe_fs::WalkEntry& entry) {
        if (is_installer_name(entry.relative.substr(0, entry.relative.find('/')))) {
            return;
        }
        if (written != nullptr && entry.type == DT_REG) {
            // The same inode at the path: the file the writer saw when it put it there.
            if (const auto known = written->find(entry.relative);
                known != written->end() && known->second.inode == entry.inode) {
                staged.push_back({entry.relative, owned_entry_of(entry.relative, known->second)});
                staged_paths.insert(entry.relative);
                return;
            }
        }
        struct stat st {};
        if (fstatat(entry.dir_fd, entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return;
        }
        std::string target;
        if (S_ISLNK(st.st_mode)) {
            target.resize(static_cast<std::size_t>(st.st_size) + 1);
            const ssize_t got = readlinkat(entry.dir_fd, entry.name, target.data(), target.size());
            target.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        }
        staged.push_back({entry.relative, owned_entry_of(entry.relative, st, std::move(target))});
        staged_paths.insert(entry.relative);
    });

    Journal journal;
    journal.install = true;
    journal.shortcut = create_shortcut;
    InstallRecord next;
    next.version = version_for_record(version);
    KeptPaths kept;
    std::set<std::string> placed;  // placed whole: everything below comes along
    std::set<std::string> aside;   // set aside whole
    std::set<std::string> backups(record_.backups.begin(), record_.backups.end());
    const auto set_aside = [&](const std::string& path, bool ours) {
        if (ours) {
            journal.steps.push_back({'T', path});
        } else {
            const std::string slot = under(BACKUP_NAME, path);
            if (exists_at(root, slot)) {
                // Journals of earlier versions replaced an older backup this way; the package's
                // entry now yields to the user's instead (above), so no plan reaches here.
                journal.steps.push_back({'T', slot});
                journal.steps.push_back({'b', path});
            } else {
                journal.steps.push_back({'B', path});
            }
            backups.insert(path);
        }
        aside.insert(path);
    };
    std::set<std::string> left;  // the package's entries not placed, with everything below
    for (const Staged& item : staged) {
        const std::string& path = item.path;
        if (set_aside_within(left, parent_of(path))) {
            continue;
        }
        if (set_aside_within(placed, parent_of(path))) {
            next.entries.push_back(item.entry);
            continue;
        }
        const auto there = present.at.find(path);
        if (there == present.at.end()) {
            journal.steps.push_back({'P', path});
            placed.insert(path);
            next.entries.push_back(item.entry);
            continue;
        }
        const bool staged_folder = item.entry.type == OwnedEntry::Type::Folder;
        if (staged_folder && there->second.folder && !present.pure_folder(path)) {
            // The user's things are in it: it stays, and the package's entries go in one by one.
            if (there->second.ours) {
                next.entries.push_back(item.entry);
            }
            continue;
        }
        const bool ours = there->second.folder ? present.pure_folder(path) : there->second.ours;
        if (!ours && exists_at(root, under(BACKUP_NAME, path))) {
            // The backup keeps what the user had before the first installation, and the place
            // holds what they made of ours since: both are theirs, so the package's entry yields.
            kept.add(path);
            left.insert(path);
            continue;
        }
        if (!ours && there->second.recorded && !there->second.folder) {
            kept.add(path);
        }
        set_aside(path, ours);
        journal.steps.push_back({'P', path});
        placed.insert(path);
        next.entries.push_back(item.entry);
    }
    // The earlier installation's paths the new package does not have.
    for (const std::string& path : present.order) {
        if (staged_paths.contains(path) || set_aside_within(aside, path) || set_aside_within(placed, path)) {
            continue;
        }
        const Present& what = present.at.at(path);
        if (what.folder && what.ours) {
            if (present.pure_folder(path)) {
                set_aside(path, true);
            } else {
                journal.steps.push_back({'D', path});
            }
        } else if (what.ours) {
            set_aside(path, true);
        } else if (what.recorded) {
            kept.add(path);
        }
    }
    // A backup whose place the new package leaves free goes back.
    for (const std::string& path : record_.backups) {
        const bool free = !present.at.contains(path) || set_aside_within(aside, path);
        if (!staged_paths.contains(path) && free && exists_at(root, under(BACKUP_NAME, path))) {
            journal.steps.push_back({'R', path});
            backups.erase(path);
        }
    }
    next.backups.assign(backups.begin(), backups.end());

    auto journal_fd = carry_out_plan(root, journal, "Failed to put the new installation in place: ");
    if (!journal_fd) {
        return fail(std::move(journal_fd).error());
    }
    auto receipt = write_new_receipt(root, next);
    const int code = receipt ? commit(root, journal, journal_fd->get(), receipt->get()) : receipt.error();
    if (code != 0) {
        (void)roll_back(root, journal);
        return fail(receipt_failure(code));
    }
    committed_ = true;
    stage_.reset();
    if (Status menu_entry = roll_forward(root, journal, folder_, data_dir_, false); !menu_entry) {
        menu_entry_problem_ = std::move(menu_entry).error();
    }
    tidy_pending_ = true;
    return kept;
}

Expected<KeptPaths> FolderTransaction::commit_uninstall() {
    if (Status usable = check_record(); !usable) {
        return fail(std::move(usable).error());
    }
    const int root = root_.get();
    const bool without_record = record_state_ == RecordState::Missing;
    if (without_record && !holds_installation()) {
        return KeptPaths{};
    }
    const Scan present = scan_folder(root, record_, without_record);
    Journal journal;
    journal.install = false;
    // Decided while the program is still there: an entry naming the folder one down that holds it.
    journal.shortcut = desktop_entry_belongs_to(folder_, data_dir_);
    KeptPaths kept;
    std::set<std::string> aside;
    for (const std::string& path : present.order) {
        if (set_aside_within(aside, path)) {
            continue;
        }
        const Present& what = present.at.at(path);
        if (what.folder && what.ours) {
            if (present.pure_folder(path)) {
                journal.steps.push_back({'T', path});
                aside.insert(path);
            } else {
                journal.steps.push_back({'D', path});
            }
        } else if (what.ours) {
            journal.steps.push_back({'T', path});
            aside.insert(path);
        } else if (what.recorded) {
            kept.add(path);
        }
    }
    for (const std::string& path : record_.backups) {
        if (!exists_at(root, under(BACKUP_NAME, path))) {
            continue;
        }
        if (!present.at.contains(path) || set_aside_within(aside, path)) {
            journal.steps.push_back({'R', path});
        } else {
            kept.add(under(BACKUP_NAME, path));
        }
    }
    auto journal_fd = carry_out_plan(root, journal, "Could not remove ");
    if (!journal_fd) {
        return fail(std::move(journal_fd).error());
    }
    if (const int code = commit(root, journal, journal_fd->get(), -1); code != 0) {
        (void)roll_back(root, journal);
        return fail("Failed to write the install journal: " + std::string(std::strerror(code)));
    }
    committed_ = true;
    (void)roll_forward(root, journal, folder_, data_dir_);
    return kept;
}

}  // namespace vornale
