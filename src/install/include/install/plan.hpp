#pragma once
// What a job will do to an installation folder, decided before anything is done: from what the
// folder holds (a scan, judged against the record), what the package unpacked into the stage, and
// the record, to the plan of moves, the record that follows the job and the user's things it
// keeps. Pure functions: no file system, so every rule can be tried with a table.
//
// The rules: an entry of ours that the package has again, or no longer has, goes into the trash,
// a folder of ours wholly (none of the user's things inside), else it stays and its entries are
// judged one by one. An entry of the user's where the package puts one of its own goes into the
// backup folder, which an uninstallation puts back, unless the backup holds what the user had
// there before already: then the user's two versions stay and the package's entry is left out. A
// file of ours the user changed is never removed: kept where it is, or in the backup.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "install/install_record.hpp"
#include "install/journal.hpp"

namespace vornale {

// What a job kept of the user's, for the note at its end.
struct KeptPaths {
    // Files of ours the user changed: left where they are, or moved into the backup folder.
    std::size_t count = 0;
    std::string first;
    // Things of the user's own moved into the backup folder for the package's entries.
    std::size_t moved = 0;
    std::string first_moved;
    // What of the job's own could not be deleted after it was done ("<name>: <cause>").
    std::string left_behind;
    void add(const std::string& path) {
        if (count++ == 0) {
            first = path;
        }
    }
    void add_moved(const std::string& path) {
        if (moved++ == 0) {
            first_moved = path;
        }
    }
};

// The note at a job's end about what it kept, empty when nothing was.
std::string kept_note(const KeptPaths& kept);

// An entry in the installation folder (below the installer's own entries) as a scan found it.
struct PresentEntry {
    bool folder = false;
    bool ours = false;      // holds what the record (or the rule without one) says is ours
    bool recorded = false;  // on record, whether it still holds our bytes or not
    std::uint64_t inode = 0;
};

struct FolderScan {
    std::vector<std::string> order;  // every path, each folder before its contents
    std::map<std::string, PresentEntry> at;
    std::set<std::string> mixed;                   // folders holding something that is not ours
    std::map<std::string, std::uint64_t> backups;  // what the backup folder holds: path, inode

    // A folder of ours with nothing of the user's in it.
    bool pure_folder(const std::string& path) const;
};

// An entry the package unpacked into the stage, as the record will hold it.
struct StagedEntry {
    OwnedEntry entry;
    std::uint64_t inode = 0;
};

struct InstallPlan {
    Plan plan;
    InstallRecord next;
    KeptPaths kept;
};

// `staged` lists each folder before its contents.
InstallPlan plan_install(const FolderScan& present, const std::vector<StagedEntry>& staged, const InstallRecord& record,
                         bool shortcut, std::string_view version);

struct UninstallPlan {
    Plan plan;
    KeptPaths kept;
};

UninstallPlan plan_uninstall(const FolderScan& present, const InstallRecord& record, bool shortcut);

}  // namespace vornale
