#include "install/carry_out.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "base/path_text.hpp"
#include "base/system_text.hpp"
#include "install/shortcut.hpp"
#include "platform/folder_ops.hpp"
#include "product/product.hpp"

namespace vornale {

namespace {

std::size_t depth_of(const std::string& path) {
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// Renames `from` to `to` (both below `root`, reached without following links), never over
// something. Missing parents of `to` are made.
int move_entry(int root, const std::string& from, const std::string& to) {
    auto source = safe_fs::open_directory_beneath(root, folder_of(from));
    if (!source) {
        return source.error().code;
    }
    auto target = safe_fs::open_directory_beneath(root, folder_of(to), safe_fs::MissingFolder::Make);
    if (!target) {
        return target.error().code;
    }
    return folder_ops().rename(source->get(), std::string(leaf_of(from)).c_str(), target->get(),
                               std::string(leaf_of(to)).c_str(), FolderOps::Rename::NoReplace);
}

// Undoes one step if it was taken: the entry with the step's inode, where the step put it, goes
// back, and nothing else moves. A kill at any point, and any number of repeats, leave nothing to be
// taken for it. 0 or an errno.
int undo_step(int root, const Step& step) {
    const Move move = move_of(step);
    if (move.from.empty()) {
        return 0;
    }
    const auto there = safe_fs::stat_beneath(root, move.to);
    if (!there || there->st_ino != step.inode) {
        return 0;
    }
    return move_entry(root, move.to, move.from);
}

// Flushes the folders whose entries the plan's moves change (those that still exist: a folder
// moved whole is flushed with its parent).
int flush_moved_folders(int root, const Plan& plan) {
    std::set<std::string> folders{""};
    for (const Step& step : plan.steps) {
        const Move move = move_of(step);
        if (!move.from.empty()) {
            folders.insert(std::string(folder_of(move.from)));
            folders.insert(std::string(folder_of(move.to)));
        }
    }
    for (const std::string& folder : folders) {
        auto dir = safe_fs::open_directory_beneath(root, folder);
        if (!dir) {
            continue;
        }
        if (const int code = safe_fs::flush_folder(dir->get()); code != 0) {
            return code;
        }
    }
    return 0;
}

// Appends `ending` just after the plan, over any ending a power cut tore, and flushes it.
int append_ending(OpenJournal& journal, Ending ending) {
    const std::string record = ending_record(ending, journal.check);
    struct stat st {};
    if (fstat(journal.fd.get(), &st) != 0) {
        return errno;
    }
    if (static_cast<std::size_t>(st.st_size) != journal.plan_size) {
        if (const int code = folder_ops().resize(journal.fd.get(), journal.plan_size); code != 0) {
            return code;
        }
    }
    if (const int code = folder_ops().write_at(journal.fd.get(), journal.plan_size, record.data(), record.size());
        code != 0) {
        return code;
    }
    return folder_ops().flush(journal.fd.get());
}

void remove_named(int root, std::string_view name) {
    safe_fs::remove_tree(root, std::string(name));
}

// Removes the empty folders below and including `name`, deepest first.
void remove_empty_folders(int root, std::string_view name) {
    const std::string top(name);
    auto dir = safe_fs::open_directory_beneath(root, top);
    if (!dir) {
        return;
    }
    std::vector<std::string> folders;
    safe_fs::walk(dir->get(), [&](const safe_fs::WalkEntry& entry) {
        if (entry.type == DT_DIR) {
            folders.push_back(top + "/" + entry.relative);
        }
    });
    std::stable_sort(folders.begin(), folders.end(),
                     [](const std::string& a, const std::string& b) { return depth_of(a) > depth_of(b); });
    folders.push_back(top);
    for (const std::string& folder : folders) {
        if (auto parent = safe_fs::open_directory_beneath(root, folder_of(folder)); parent) {
            folder_ops().remove(parent->get(), std::string(leaf_of(folder)).c_str(), FolderOps::Unlink::Folder);
        }
    }
}

}  // namespace

Expected<OpenJournal, int> write_journal(int root, const Plan& plan, std::uint64_t folder) {
    OpenJournal journal;
    const std::string text = journal_text(plan, folder, journal.check);
    journal.plan_size = text.size();
    const std::string name(JOURNAL_NAME);
    const int made =
        folder_ops().make_file(root, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made < 0) {
        return Unexpected<int>{-made};
    }
    journal.fd.reset(made);
    int code = folder_ops().write(journal.fd.get(), text.data(), text.size());
    if (code == 0) {
        code = folder_ops().flush(journal.fd.get());
    }
    if (code == 0) {
        code = safe_fs::flush_folder(root);
    }
    if (code != 0) {
        journal.fd.reset();
        folder_ops().remove(root, name.c_str(), FolderOps::Unlink::Entry);
        return Unexpected<int>{code};
    }
    return journal;
}

Expected<OpenJournal, int> reopen_journal(int root, const JournalRead& read) {
    OpenJournal journal;
    journal.check = read.check;
    journal.plan_size = read.plan_size;
    const std::string name(JOURNAL_NAME);
    journal.fd.reset(openat(root, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!journal.fd) {
        return Unexpected<int>{errno};
    }
    return journal;
}

std::optional<StepFailure> take_steps(int root, const Plan& plan) {
    for (const Step& step : plan.steps) {
        const Move move = move_of(step);
        if (move.from.empty()) {
            continue;
        }
        if (const int code = move_entry(root, move.from, move.to); code != 0) {
            return StepFailure{code, step.path};
        }
    }
    return std::nullopt;
}

int commit(int root, const Plan& plan, OpenJournal& journal, bool data) {
    // One flush of the whole file system costs about what writing the data took once each file's
    // write-back was started as it was complete; a flush per file costs many times more.
    if (data) {
        // syncfs wants a descriptor opened for reading; the root may be a path-only one.
        const safe_fs::Fd folder(openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder) {
            return errno;
        }
        if (const int code = folder_ops().flush_file_system(folder.get()); code != 0) {
            return code;
        }
    } else if (const int code = flush_moved_folders(root, plan); code != 0) {
        return code;
    }
    return append_ending(journal, Ending::Commit);
}

Status roll_back(int root, const Plan& plan, OpenJournal* journal) {
    // Last step first: each undo finds the folder as the step after it left it.
    for (std::size_t i = plan.steps.size(); i-- > 0;) {
        const Step& step = plan.steps[i];
        if (const int code = undo_step(root, step); code != 0) {
            return fail(
                system_failure_text("Could not undo an unfinished job in the installation folder", step.path, code));
        }
    }
    if (journal != nullptr) {
        int code = flush_moved_folders(root, plan);
        if (code == 0) {
            code = append_ending(*journal, Ending::RollBack);
        }
        if (code != 0) {
            // Undone, but not known to be on the disk: the journal stays for the next settle, which
            // finds nothing left to undo.
            return fail("Could not undo an unfinished job in the installation folder: " + std::string(JOURNAL_NAME) +
                        ": " + system_error_text(code));
        }
    }
    clear_job_entries(root);
    return {};
}

void clear_job_entries(int root) {
    remove_named(root, STAGE_NAME);
    remove_named(root, TRASH_NAME);
    remove_empty_folders(root, BACKUP_NAME);
    for (const std::string_view name : {RECEIPT_TEMPORARY_NAME, MADE_FOLDERS_TEMPORARY_NAME}) {
        folder_ops().remove(root, std::string(name).c_str(), FolderOps::Unlink::Entry);
    }
    const std::string journal(JOURNAL_NAME);
    folder_ops().remove(root, journal.c_str(), FolderOps::Unlink::Entry);
}

Status finish_commit(int root, const Plan& plan, const std::filesystem::path& folder,
                     const std::optional<std::filesystem::path>& data_dir) {
    const std::string receipt(RECEIPT_NAME);
    if (plan.install) {
        const std::string temporary(RECEIPT_TEMPORARY_NAME);
        if (const auto st = safe_fs::stat_beneath(root, temporary); st && S_ISREG(st->st_mode)) {
            folder_ops().rename(root, temporary.c_str(), root, receipt.c_str(), FolderOps::Rename::Replace);
        }
    } else {
        folder_ops().remove(root, receipt.c_str(), FolderOps::Unlink::Entry);
    }
    remove_named(root, STAGE_NAME);
    std::vector<const Step*> folders;
    for (const Step& step : plan.steps) {
        if (step.kind == StepKind::RemoveFolder) {
            folders.push_back(&step);
        }
    }
    std::stable_sort(folders.begin(), folders.end(),
                     [](const Step* a, const Step* b) { return depth_of(a->path) > depth_of(b->path); });
    for (const Step* step : folders) {
        const auto st = safe_fs::stat_beneath(root, step->path);
        if (!st || !S_ISDIR(st->st_mode) || st->st_ino != step->inode) {
            continue;
        }
        if (auto parent = safe_fs::open_directory_beneath(root, folder_of(step->path)); parent) {
            folder_ops().remove(parent->get(), std::string(leaf_of(step->path)).c_str(), FolderOps::Unlink::Folder);
        }
    }
    remove_empty_folders(root, BACKUP_NAME);
    if (!plan.install) {
        remove_desktop_entry(folder, data_dir, plan.shortcut);
    } else if (plan.shortcut) {
        return install_desktop_entry(folder, data_dir);
    }
    return {};
}

int tidy_after_commit(int root, const std::optional<std::filesystem::path>& data_dir) {
    // The journal goes last, and only once what it would have the next settle finish is on the disk.
    safe_fs::flush_folder(root);
    if (data_dir) {
        if (const safe_fs::Fd applications(
                open((*data_dir / "applications").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            applications) {
            safe_fs::flush_folder(applications.get());
        }
    }
    const int left = safe_fs::remove_tree(root, std::string(TRASH_NAME));
    const std::string journal(JOURNAL_NAME);
    folder_ops().remove(root, journal.c_str(), FolderOps::Unlink::Entry);
    return left;
}

}  // namespace vornale
