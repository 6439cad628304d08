/*
 * Works out the steps of an installation or removal from a scan of the folder, without touching
 * the disk. plan_install goes through the package's entries first, then the earlier installation's
 * leftovers, then the backups that can go back; plan_uninstall needs only the last two passes.
 * Both remember which paths were set aside whole, so that nothing inside them gets a step of its
 * own. What is ours goes to the trash, and what the user changed or owns is kept or backed up and
 * reported through KeptPaths.
 */
#include "install/plan.hpp"

#include <utility>

#include "base/path_text.hpp"
#include "product/product.hpp"

namespace vornale {

namespace {

// Whether `path` is one of `paths` or lies inside one.
bool within(const std::set<std::string>& paths, std::string_view path) {
    // Tries a/b/c, then a/b, then a. Whole components are compared, so "ab" is not within "a"; the
    // loop ends because folder_of gives nothing for a top-level name.
    for (std::string_view at = path; !at.empty(); at = folder_of(at)) {
        if (paths.contains(std::string(at))) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Builds up to three parts, separated by line breaks only where one precedes; with nothing kept,
// moved or left behind the note is empty.
std::string kept_note(const KeptPaths& kept) {
    std::string note;
    if (kept.count == 1) {
        note = "Kept 1 file you changed: " + kept.first;
    } else if (kept.count > 1) {
        note = "Kept " + std::to_string(kept.count) + " files you changed, the first: " + kept.first;
    }
    if (kept.moved > 0) {
        note += note.empty() ? "" : "\n";
        const std::string into = " into " + std::string(BACKUP_NAME);
        note += kept.moved == 1 ? "Moved 1 file of yours" + into + ": " + kept.first_moved
                                : "Moved " + std::to_string(kept.moved) + " files of yours" + into +
                                      ", the first: " + kept.first_moved;
    }
    if (!kept.left_behind.empty()) {
        note += note.empty() ? "" : "\n";
        note += "Could not delete " + kept.left_behind;
    }
    return note;
}

// True only for a folder that can be moved whole, because nothing in it has to stay. A path the
// scan did not find gives false.
bool FolderScan::pure_folder(const std::string& path) const {
    const auto it = at.find(path);
    return it != at.end() && it->second.folder && it->second.ours && !mixed.contains(path);
}

// `staged` has to list a folder before its contents. If "assets" is absent, it gets one Place step
// and "assets/x" is only recorded; the other way round, x would get a step of its own before its
// folder exists.
InstallPlan plan_install(const FolderScan& present, const std::vector<StagedEntry>& staged, const InstallRecord& record,
                         bool shortcut, std::string_view version) {
    InstallPlan out;
    out.plan.install = true;
    out.plan.shortcut = shortcut;
    out.next.version = version_for_record(version);
    std::vector<Step>& steps = out.plan.steps;
    KeptPaths& kept = out.kept;

    std::set<std::string> staged_paths;
    for (const StagedEntry& item : staged) {
        staged_paths.insert(item.entry.path);
    }
    std::set<std::string> placed;  // placed whole: everything below comes along
    std::set<std::string> aside;   // set aside whole
    std::set<std::string> left;    // the package's entries not placed, with everything below
    // Starts from the earlier record, gains what is set aside for the user and loses what is
    // restored; the rest becomes the next record's backups.
    std::set<std::string> backups(record.backups.begin(), record.backups.end());
    const auto set_aside = [&](const std::string& path, bool ours) {
        const std::uint64_t inode = present.at.at(path).inode;
        if (ours) {
            steps.push_back({StepKind::Trash, path, inode});
        } else {
            steps.push_back({StepKind::Backup, path, inode});
            backups.insert(path);
        }
        aside.insert(path);
    };
    const auto place = [&](const StagedEntry& item) {
        steps.push_back({StepKind::Place, item.entry.path, item.inode});
        placed.insert(item.entry.path);
        out.next.entries.push_back(item.entry);
    };

    for (const StagedEntry& item : staged) {
        const std::string& path = item.entry.path;
        // What lies below a yielded path is neither placed nor recorded, so the next record does
        // not claim it.
        if (within(left, folder_of(path))) {
            continue;
        }
        if (within(placed, folder_of(path))) {
            out.next.entries.push_back(item.entry);
            continue;
        }
        const auto there = present.at.find(path);
        if (there == present.at.end()) {
            place(item);
            continue;
        }
        const PresentEntry& what = there->second;
        if (item.entry.type == OwnedEntry::Type::Folder && what.folder && !present.pure_folder(path)) {
            // The user's things are in it: it stays, and the package's entries go in one by one.
            if (what.ours) {
                // A folder the user made is left out of the record, so a later removal does not
                // take it for ours.
                out.next.entries.push_back(item.entry);
            }
            continue;
        }
        // A folder of ours with the user's things in it is not ours as a whole: where the package
        // has a file in its place, it goes to the backup and not to the trash.
        const bool ours = what.folder ? present.pure_folder(path) : what.ours;
        if (!ours && present.backups.contains(path)) {
            // The backup keeps what the user had before the first installation, and the place
            // holds what they made of ours since: both are theirs, so the package's entry yields.
            kept.add(path);
            left.insert(path);
            continue;
        }
        if (!ours) {
            // A recorded path that is no longer ours is a file of ours the user changed; an
            // unrecorded one was theirs from the start.
            if (what.recorded) {
                kept.add(path);
            } else {
                kept.add_moved(path);
            }
        }
        // Setting aside comes first because the steps are in order: the place has to be free
        // before the new entry moves in.
        set_aside(path, ours);
        place(item);
    }
    // The earlier installation's paths the new package does not have.
    for (const std::string& path : present.order) {
        if (staged_paths.contains(path) || within(aside, path) || within(placed, path)) {
            continue;
        }
        const PresentEntry& what = present.at.at(path);
        // The folder itself gets a step of its own here, while its contents are judged one by one.
        // Unrecorded things of the user's match no branch and stay where they are.
        if (what.folder && what.ours && !present.pure_folder(path)) {
            steps.push_back({StepKind::RemoveFolder, path, what.inode});
        } else if (what.ours) {
            set_aside(path, true);
        } else if (what.recorded) {
            kept.add(path);
        }
    }
    // A backup whose place the new package leaves free goes back.
    for (const std::string& path : record.backups) {
        const auto backup = present.backups.find(path);
        // If the old "licenses" was trashed and the new package has none, the user's backup
        // returns. Restore steps come last, when the trash steps have freed the place.
        const bool free = !present.at.contains(path) || within(aside, path);
        if (!staged_paths.contains(path) && free && backup != present.backups.end()) {
            steps.push_back({StepKind::Restore, path, backup->second});
            backups.erase(path);
        }
    }
    out.next.backups.assign(backups.begin(), backups.end());
    return out;
}

UninstallPlan plan_uninstall(const FolderScan& present, const InstallRecord& record, bool shortcut) {
    UninstallPlan out;
    out.plan.install = false;
    out.plan.shortcut = shortcut;
    std::set<std::string> aside;
    for (const std::string& path : present.order) {
        if (within(aside, path)) {
            continue;
        }
        const PresentEntry& what = present.at.at(path);
        if (what.folder && what.ours && !present.pure_folder(path)) {
            out.plan.steps.push_back({StepKind::RemoveFolder, path, what.inode});
        } else if (what.ours) {
            out.plan.steps.push_back({StepKind::Trash, path, what.inode});
            aside.insert(path);
        } else if (what.recorded) {
            out.kept.add(path);
        }
    }
    // A backup whose place is still taken stays where it is, and the note names it there; one gone
    // from the backup folder is passed over.
    for (const std::string& path : record.backups) {
        const auto backup = present.backups.find(path);
        if (backup == present.backups.end()) {
            continue;
        }
        if (!present.at.contains(path) || within(aside, path)) {
            out.plan.steps.push_back({StepKind::Restore, path, backup->second});
        } else {
            out.kept.add(std::string(BACKUP_NAME) + "/" + path);
        }
    }
    return out;
}

}  // namespace vornale
