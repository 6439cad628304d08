// The rules that decide a job, without a disk: which bytes are ours (on real files), what the plan
// moves where, and what a journal's text says after a crash tore it.

#include "install/plan.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/crc32.hpp"
#include "install/install_record.hpp"
#include "install/journal.hpp"
#include "support/files.hpp"

namespace vornale {
namespace {

namespace fs = std::filesystem;

// A file of ours as the record holds it, and what becomes of it: the rule must tell the user's
// change from our own file seen again, whatever the device number or the times say.
TEST(Ownership, TheContentAndTheChangeTimeDecideNotTheDevice) {
    test::TempDir dir;
    const std::string ours = "the package's bytes";
    // A case can act on either side: change gets the file on disk and the entry already recorded
    // for it, so it may alter the file, the record, or both, before the rule compares them.
    struct Case {
        std::string label;
        std::function<void(const fs::path&, OwnedEntry&)> change;
        Ownership expected;
    };
    // utimensat sets the access time first and the modification time second; no call sets the
    // change time, which the kernel moves on with every such write. The edited file therefore
    // shows its old size and modification time, and only its change time and its bytes give it
    // away.
    const auto put_times_back = [](const fs::path& file, const struct stat& st) {
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    const std::vector<Case> cases = {
        {"untouched", [](const fs::path&, OwnedEntry&) {}, Ownership::Ours},
        {"the same disk mounted again: another device, the same inode and times",
         [](const fs::path&, OwnedEntry& entry) {
             // A record of the third format, which held the device number.
             const std::string text = std::string("VORNALE INSTALL RECEIPT 3\nf") + entry.path + '\0' +
                                      std::to_string(entry.size) + ' ' + std::to_string(entry.mtime_sec) + '.' +
                                      std::to_string(entry.mtime_nsec) + " 987654 " + std::to_string(entry.inode) +
                                      '\0';
             // The text holds size, modification time, device and inode, but no change time and no
             // checksum, so Ours has to be reached without those two. Its NULs are added as single
             // chars, because a "\0" literal would append nothing and the fields would run
             // together.
             auto parsed = parse_install_record(text);
             ASSERT_TRUE(parsed) << parsed.error();
             InstallRecord record = *parsed;
             entry = record.entries.at(0);
         },
         Ownership::Ours},
        {"its mode changed: a new change time, the same bytes",
         [](const fs::path& file, OwnedEntry&) { fs::permissions(file, fs::perms::owner_read); }, Ownership::Ours},
        {"copied back from a backup: another inode, the same bytes",
         [&](const fs::path& file, OwnedEntry&) {
             // Removing first makes write_file create a new file instead of refilling the old one.
             // Its times are new as well, so the recorded checksum is what still ties it to the
             // package.
             fs::remove(file);
             test::write_file(file, ours);
         },
         Ownership::Ours},
        {"edited in place to the same size, its modification time put back",
         [&](const fs::path& file, OwnedEntry&) {
             // The times must be read before the rewrite, which replaces them. The new content is
             // 19 bytes of 'u', as long as the package's 19 bytes, so the size cannot reveal the
             // edit.
             struct stat st {};
             ASSERT_EQ(stat(file.c_str(), &st), 0);
             test::write_file(file, std::string(ours.size(), 'u'));
             put_times_back(file, st);
         },
         Ownership::Changed},
        {"another size", [](const fs::path& file, OwnedEntry&) { test::write_file(file, "mine"); }, Ownership::Changed},
        {"a folder in its place",
         [](const fs::path& file, OwnedEntry&) {
             // The name has to be free before a folder can be created under it.
             fs::remove(file);
             fs::create_directory(file);
         },
         Ownership::Changed},
        {"the record says bytes that never reached the disk: untouched since, but short",
         [](const fs::path&, OwnedEntry& entry) { entry.size += 100; }, Ownership::Damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path file = dir / "file.bin";
        // An earlier case may have left a folder or a file that its owner can only read under this
        // name; each case needs a fresh regular file.
        fs::remove_all(file);
        test::write_file(file, ours);
        struct stat st {};
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        OwnedEntry entry = owned_entry_of("file.bin", st);
        // lstat knows nothing of the content, so the checksum is added by hand, over the same
        // bytes that were just written.
        entry.content_crc = crc32_update(0, ours.data(), ours.size());
        // This must come after the entry is taken, or the record would already describe the
        // changed file. The last case alters the entry alone: 119 bytes recorded, 19 on disk,
        // times and inode untouched, hence Damaged. In "another size" the file itself was
        // rewritten, hence Changed.
        c.change(file, entry);
        const safe_fs::Fd folder(open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        EXPECT_EQ(ownership_of(folder.get(), "file.bin", entry), c.expected);
    }
}

// The record of the newest format holds what the rule needs, and nothing of the device.
TEST(InstallRecordText, ReadsBackWhatItWrote) {
    InstallRecord record;
    record.version = "2.0";
    OwnedEntry file;
    file.path = "assets/a.bin";
    file.size = 12;
    file.mtime_sec = 1700000000;
    file.mtime_nsec = 5;
    file.ctime_sec = 1700000001;
    file.ctime_nsec = 6;
    file.inode = 77;
    file.content_crc = 0xdeadbeef;
    OwnedEntry unchecked = file;
    unchecked.path = "assets/sparse.bin";
    // An entry without a checksum must come back without one, not with a checksum of 0, which
    // would be a claim about the content.
    unchecked.content_crc.reset();
    OwnedEntry link;
    link.path = "run";
    link.type = OwnedEntry::Type::Link;
    link.target = "kestam_vornale";
    record.entries = {file, unchecked, link};
    record.backups = {"README.txt"};
    auto parsed = parse_install_record(install_record_text(record));
    ASSERT_TRUE(parsed) << parsed.error();
    InstallRecord read = *parsed;
    // Comparing the two texts covers every field that is written, but a field the writer left out
    // would be missing from both. The change time and the checksum are therefore also read
    // directly below.
    EXPECT_EQ(install_record_text(read), install_record_text(record));
    EXPECT_EQ(read.entries.at(0).ctime_sec, 1700000001);
    EXPECT_EQ(read.entries.at(0).content_crc, 0xdeadbeefU);
    EXPECT_FALSE(read.entries.at(1).content_crc.has_value());
}

// Entries as a scan finds them, by path: (folder, ours, recorded, inode).
FolderScan scan_of(const std::vector<std::pair<std::string, PresentEntry>>& entries,
                   const std::map<std::string, std::uint64_t>& backups = {}) {
    FolderScan scan;
    for (const auto& [path, present] : entries) {
        scan.order.push_back(path);
        scan.at.emplace(path, present);
        // Every folder above an entry that is not ours is marked as mixed, up to the top: "a/b/c"
        // marks "a/b" and then "a". Each round cuts the last part off, so the loop ends when no
        // slash is left; a top-level entry marks nothing.
        for (std::string up = path; !present.ours && up.find('/') != std::string::npos;) {
            up.resize(up.rfind('/'));
            scan.mixed.insert(up);
        }
    }
    scan.backups = backups;
    return scan;
}

StagedEntry staged(const std::string& path, bool folder, std::uint64_t inode) {
    StagedEntry entry;
    entry.entry.path = path;
    entry.entry.type = folder ? OwnedEntry::Type::Folder : OwnedEntry::Type::File;
    entry.inode = inode;
    return entry;
}

// The value of a step's kind is itself the letter printed. Each step ends in "; ", so one step
// reads "P kestam_vornale 10; " and a plan without steps gives an empty string.
std::string steps_of(const Plan& plan) {
    std::string out;
    for (const Step& step : plan.steps) {
        out += std::string(1, static_cast<char>(step.kind)) + " " + step.path + " " + std::to_string(step.inode) + "; ";
    }
    return out;
}

TEST(PlanInstall, SetsAsideWhatIsInTheWayAndPlacesWholeFoldersWhereNothingOfTheUsersIsMixedIn) {
    constexpr bool FOLDER = true;
    constexpr bool REGULAR = false;
    // The inodes tell the two sides apart in the expected steps: 1 to 8 are things already on
    // disk, 10 to 13 are staged ones.
    struct Case {
        std::string label;
        FolderScan present;
        std::vector<StagedEntry> staged;
        InstallRecord record;
        std::string steps;
        std::string note;
    };
    // Shared by the last two cases. While the package still brings README.txt, the backup with
    // inode 8 stays where it is; once it does not, our file 6 is trashed first, which frees the
    // name for 8 to return.
    InstallRecord backed_up;
    backed_up.backups = {"README.txt"};
    // Not ours and not recorded means the user's own file, noted as moved; not ours but recorded
    // means one of ours they changed, noted as kept. A folder moved whole needs no steps for its
    // contents: "T assets 2" takes old.bin along. With mine.png inside, assets is mixed, so a.bin
    // and old.bin get steps of their own.
    const std::vector<Case> cases = {
        {"a fresh folder: the top entries are placed, what is below comes with them",
         {},
         {staged("kestam_vornale", REGULAR, 10), staged("assets", FOLDER, 11), staged("assets/a.bin", REGULAR, 12)},
         {},
         "P kestam_vornale 10; P assets 11; ",
         ""},
        {"an earlier installation of ours: into the trash, the new one in its place",
         scan_of({{"kestam_vornale", {false, true, true, 1}},
                  {"assets", {true, true, true, 2}},
                  {"assets/old.bin", {false, true, true, 3}}}),
         {staged("kestam_vornale", REGULAR, 10), staged("assets", FOLDER, 11)},
         {},
         "T kestam_vornale 1; P kestam_vornale 10; T assets 2; P assets 11; ",
         ""},
        {"a folder of ours holding the user's file stays; the package's entries go in one by one",
         scan_of({{"assets", {true, true, true, 2}},
                  {"assets/mine.png", {false, false, false, 4}},
                  {"assets/old.bin", {false, true, true, 3}}}),
         {staged("assets", FOLDER, 11), staged("assets/a.bin", REGULAR, 12)},
         {},
         "P assets/a.bin 12; T assets/old.bin 3; ",
         ""},
        {"the user's own file where the package puts one: into the backup, and named",
         scan_of({{"README.txt", {false, false, false, 5}}}),
         {staged("README.txt", REGULAR, 13)},
         {},
         "B README.txt 5; P README.txt 13; ",
         "Moved 1 file of yours into .vornale_backup: README.txt"},
        {"a file of ours the user replaced by a folder: kept in the backup, and named",
         scan_of({{"README.txt", {true, false, true, 6}}, {"README.txt/mine", {false, false, false, 7}}}),
         {staged("README.txt", REGULAR, 13)},
         {},
         "B README.txt 6; P README.txt 13; ",
         "Kept 1 file you changed: README.txt"},
        {"the backup holds the user's file from before: their edit of ours stays, the package's yields",
         scan_of({{"README.txt", {false, false, true, 6}}}, {{"README.txt", 8}}),
         {staged("README.txt", REGULAR, 13)},
         backed_up,
         "",
         "Kept 1 file you changed: README.txt"},
        {"a backup whose place the package no longer takes comes back",
         scan_of({{"README.txt", {false, true, true, 6}}}, {{"README.txt", 8}}),
         {staged("kestam_vornale", REGULAR, 10)},
         backed_up,
         "P kestam_vornale 10; T README.txt 6; R README.txt 8; ",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const InstallPlan planned = plan_install(c.present, c.staged, c.record, false, "1.0");
        // The comparison fixes the order too: what is in the way has to leave a path before the
        // new entry is placed there.
        EXPECT_EQ(steps_of(planned.plan), c.steps);
        EXPECT_EQ(kept_note(planned.kept), c.note);
    }
}

// A journal cut short anywhere in its plan means no step was taken; once its plan is whole, an
// ending the power cut tore decides nothing, and only an ending that is whole does.
TEST(JournalText, ATornJournalReadsAsNothingTakenAndATornEndingAsNoEnding) {
    const Plan plan{true, true, {{StepKind::Trash, "kestam_vornale", 1}, {StepKind::Place, "kestam_vornale", 2}}};
    // journal_text comes first because ending_record needs the check value that belongs to this
    // plan's text.
    std::uint32_t check = 0;
    const std::string text = journal_text(plan, 42, check);
    const std::string commit = ending_record(Ending::Commit, check);
    // Starts at 0, so an empty journal counts as torn too.
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
        SCOPED_TRACE("plan cut at " + std::to_string(cut));
        EXPECT_EQ(parse_journal(text.substr(0, cut), 42).state, JournalState::Torn);
        // The file's size reached the disk, its last bytes did not (the last is a NUL anyway).
        if (cut + 1 < text.size()) {
            // With only the last byte missing, the padding would rebuild the whole text, which
            // reads as Planned.
            EXPECT_EQ(parse_journal(text.substr(0, cut) + std::string(text.size() - cut, '\0'), 42).state,
                      JournalState::Torn);
        }
    }
    EXPECT_EQ(parse_journal(text, 42).state, JournalState::Planned);
    for (std::size_t cut = 0; cut < commit.size(); ++cut) {
        SCOPED_TRACE("ending cut at " + std::to_string(cut));
        EXPECT_EQ(parse_journal(text + commit.substr(0, cut), 42).state, JournalState::Planned);
        if (cut + 1 < commit.size()) {
            EXPECT_EQ(parse_journal(text + commit.substr(0, cut) + std::string(commit.size() - cut, '\0'), 42).state,
                      JournalState::Planned);
        }
    }
    const JournalRead committed = parse_journal(text + commit, 42);
    EXPECT_EQ(committed.state, JournalState::Committed);
    EXPECT_EQ(committed.plan.steps.size(), 2U);
    EXPECT_EQ(committed.plan.steps[1].inode, 2U);
    EXPECT_EQ(parse_journal(text + ending_record(Ending::RollBack, check), 42).state, JournalState::RolledBack);
    // The journal is whole but was written for 42, not 43. It must not read as Torn, since that
    // would say no step was taken.
    EXPECT_EQ(parse_journal(text + commit, 43).state, JournalState::Unreadable);
}

}  // namespace
}  // namespace vornale
