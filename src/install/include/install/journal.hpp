#pragma once
// The journal of a job on an installation folder: the plan of moves the job is about to make,
// written and flushed before the first of them, and the record that ends it.
//
// FORMAT
//
// One file, ".vornale_journal", at the top of the installation folder. A header line,
//
//     "VORNALE JOURNAL 2\n"
//
// then records, each a kind byte, a text and a NUL byte:
//
//     'J' <i|u><s|-> <folder>       the job: install or uninstall, with the menu entry or
//                                   without, and the inode number of the folder it is about
//     <step kind> <inode> ' ' <path>  one step of the plan (StepKind below); the inode is that
//                                   of the entry the step moves, which the move keeps
//     'E' <steps> ' ' <check>       the end of the plan: its number of steps, and the CRC-32 of
//                                   every byte before this record, in hex
//
// and, appended later, at most one of
//
//     'C' <check>                   the commit: the job is done
//     'X' <check>                   the rollback is done: every step was taken back
//
// each repeating the end record's check, so that an append torn by a power cut (the file's size
// can reach the disk before its new bytes, which then read as zeros or garbage) never reads as
// either. The first format ("VORNALE JOURNAL 1\n") named no inodes: what its plan moved cannot be
// told from what the user put in the same places since, so it is never acted on.
//
// PROTOCOL (each number an invariant the code keeps)
//
// 1. The plan, and the folder's entry naming the journal, are flushed before the first step. A
//    journal without its whole plan therefore means that no step was taken: nothing but the job's
//    own folders (stage, trash) needs settling.
// 2. A step moves one entry from one place of the folder to another, never over anything. Undoing
//    it moves the entry with the step's inode back, and only that entry, and only into a free
//    place: undoing is idempotent, and never takes anything of the user's for the job's.
// 3. What the commit decides (the unpacked data, the moves, the new receipt) is flushed before the
//    commit record is appended; the commit record is flushed before the job reports its end.
// 4. After the commit, the steps that finish the job (the receipt into place, the stage and the
//    trash removed, the menu entry) can each be done again; what they changed is flushed before the
//    journal goes, and the journal goes last.
// 5. A rollback undoes the steps in reverse, flushes the folders they changed, and appends the
//    rollback record, flushed, before anything of the job's own (stage, trash) is deleted. So a
//    rollback interrupted at any point, and done again any number of times, ends as one whole
//    rollback does.
// 6. A journal that cannot be read, is no regular file, is damaged, belongs to another folder or
//    names a path no plan holds (one of the installer's own names) is never acted on: the job
//    stops and changes nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vornale {

enum class StepKind : char {
    Trash = 'T',         // an entry of ours at `path` into the trash
    Backup = 'B',        // an entry of the user's at `path` into the backup folder, same path
    Place = 'P',         // the staged entry into its place at `path`
    Restore = 'R',       // the user's entry back from the backup folder to `path`
    RemoveFolder = 'D',  // a folder of ours at `path`, removed after the commit if empty
};

struct Step {
    StepKind kind = StepKind::Trash;
    std::string path;
    std::uint64_t inode = 0;
};

struct Plan {
    bool install = true;
    bool shortcut = false;  // install: write the menu entry; uninstall: the entry was found ours
    std::vector<Step> steps;
};

// Where a step moves its entry from and to, below the installation folder; empty for a step that
// moves nothing.
struct Move {
    std::string from;
    std::string to;
};
Move move_of(const Step& step);

enum class JournalState {
    Missing,     // no journal
    Torn,        // the plan was not written whole: no step was taken
    Planned,     // the plan is whole: steps may have been taken
    Committed,   // the job is done, its finishing steps may remain
    RolledBack,  // every step was taken back, the job's own folders may remain
    Unreadable,  // not to be acted on (`why`)
};

struct JournalRead {
    JournalState state = JournalState::Missing;
    Plan plan;
    std::uint32_t check = 0;    // the end record's
    std::size_t plan_size = 0;  // bytes up to the end record's end; an ending follows them
    std::string why;
};

// The journal's text for `plan` about the folder with inode `folder`, up to its end record;
// `check` gets the end record's check.
std::string journal_text(const Plan& plan, std::uint64_t folder, std::uint32_t& check);

enum class Ending : char { Commit = 'C', RollBack = 'X' };
// The record appended to a journal whose end record holds `check`.
std::string ending_record(Ending ending, std::uint32_t check);

// Reads a journal's text, for the folder with inode `folder`.
JournalRead parse_journal(std::string_view text, std::uint64_t folder);
// Reads the journal in the folder `root_fd` (whose inode is `folder`); never follows a link, never
// waits on a FIFO.
JournalRead read_journal(int root_fd, std::uint64_t folder);

}  // namespace vornale
