/*
 * Runs a ConfinedWriter and open_directory_beneath against real folders in temporary directories
 * and compares the resulting tree, contents, modes and inodes with what is expected. The Writer
 * fixture lays out a root folder with files of its own, plus an "outside" folder tied to it by a
 * symlink and a hard link, so that a write leaving the root or reusing an old inode shows up
 * outside. CheckingJournal sits between the writer and the test: it checks each name as it is
 * announced and keeps the set that the tests later compare with the tree. The tree must be listed
 * before the writer starts, because that list excuses names that already exist.
 */
#include "platform/confined_writer.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/files.hpp"

namespace vornale {
namespace {

using test::TempDir;

namespace fs = std::filesystem;

// Holds the writer to its promise while it writes: every name it announces does not exist yet,
// unless it existed before the writer started (and is being replaced), and refuses the
// announcement numbered `refuse_at` (counting from 1; 0: never).
class CheckingJournal final : public safe_fs::CreationJournal {
public:
    CheckingJournal(int root, std::vector<std::string> existing, int refuse_at = 0)
        : root_(root), existing_(std::move(existing)), refuse_at_(refuse_at) {}
    Status will_create(std::string_view relative) override {
        // The count starts from 1 and goes up on a refused call too, so a refuse_at of 0 never
        // matches. A refusal returns before the name enters announced, so a writer that made the
        // name anyway is caught when the tree is compared with the set.
        if (++count_ == refuse_at_) {
            return fail("refused");
        }
        if (std::find(existing_.begin(), existing_.end(), relative) == existing_.end()) {
            EXPECT_FALSE(safe_fs::stat_beneath(root_, relative)) << relative << " existed before it was announced";
        }
        announced.emplace(relative);
        return {};
    }
    // A name taken back must not be in the tree afterwards, or it counts as unannounced. The count
    // stays as it was, so count() is the number of calls to will_create, not the size of the set.
    void not_created(std::string_view relative) override { announced.erase(std::string(relative)); }
    int count() const { return count_; }

    std::set<std::string> announced;

private:
    int root_;
    std::vector<std::string> existing_;
    int refuse_at_;
    int count_ = 0;
};

// Uses lstat, so a symlink gives its own inode and not its target's. A path that cannot be
// examined gives 0.
ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Writer : public ::testing::Test {
protected:
    Writer() {
        test::write_file(root_path / "user.txt", "the user's");
        test::write_file(dir / "outside/target", "outside");
        fs::create_symlink(dir / "outside/target", root_path / "link_to_outside");
        fs::create_directories(root_path / "users_folder");
        chmod((root_path / "users_folder").c_str(), 0700);
        // The backup shares its inode with user.txt, so writing into user.txt in place would
        // change the backup as well. Putting a new file under the name leaves it alone.
        fs::create_hard_link(root_path / "user.txt", dir / "outside/backup_of_user.txt");
        before = test::list_tree(root_path);
        root = safe_fs::open_root(root_path).value();
    }

    // Writes a bit of everything the unpackers write.
    void write_everything(safe_fs::ConfinedWriter& writer) {
        // An ASSERT that fails in here returns from this helper only; the calling test goes on to
        // its own checks.
        ASSERT_TRUE(writer.make_directory("a/b/c"));
        ASSERT_TRUE(writer.make_directory("users_folder/new"));
        auto file = writer.create_file("a/b/file", 0640);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write("hello ", 6));
        ASSERT_TRUE(file->write("world", 5));
        const auto id = file->commit();
        ASSERT_TRUE(id);
        for (const char* replaced : {"user.txt", "link_to_outside"}) {
            auto over = writer.create_file(replaced, 0644);
            ASSERT_TRUE(over);
            ASSERT_TRUE(over->write("package", 7));
            // The mode given to commit wins over the 0644 given to create_file: user.txt is
            // expected to end up as 0755.
            ASSERT_TRUE(over->commit(0755));
        }
        ASSERT_TRUE(writer.make_symlink("a/link", "/etc"));
        const auto linked = writer.make_hard_link("a/hard", "a/b/file", *id);
        ASSERT_TRUE(linked);
        EXPECT_TRUE(*linked);
        // Never committed, so it is discarded at the end of this function. The expected trees hold
        // neither a/dropped nor a name starting with .part-.
        auto dropped = writer.create_file("a/dropped", 0644);
        ASSERT_TRUE(dropped);
    }

    TempDir dir;
    fs::path root_path = dir / "root";
    std::vector<std::string> before;
    safe_fs::Fd root;
};

TEST_F(Writer, AnnouncesEveryNameBeforeItExistsAndReplacesRatherThanRewrites) {
    CheckingJournal journal(root.get(), before);
    safe_fs::ConfinedWriter writer(root.get(), journal, ".part-");
    // Fixes the mode of new folders: 0777 without 022 is the 0755 expected of a/b. The mask
    // belongs to the whole process, so it is put back right after the writing.
    const mode_t old_mask = umask(022);
    write_everything(writer);
    umask(old_mask);

    // Everything there now was there before or was announced.
    for (const std::string& path : test::list_tree(root_path)) {
        const bool was_there = std::find(before.begin(), before.end(), path) != before.end();
        EXPECT_TRUE(was_there || journal.announced.contains(path)) << path;
    }
    EXPECT_EQ(test::list_tree(root_path),
              (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/file", "a/hard", "a/link", "link_to_outside",
                                        "user.txt", "users_folder", "users_folder/new"}));
    EXPECT_EQ(test::read_file(root_path / "a/b/file"), "hello world");
    EXPECT_EQ(test::mode_of(root_path / "a/b/file"), 0640U);
    EXPECT_EQ(test::mode_of(root_path / "user.txt"), 0755U);
    // The user's folder got a new subfolder but must keep its own mode, which differs from the
    // 0755 of folders made here.
    EXPECT_EQ(test::mode_of(root_path / "users_folder"), 0700U);
    EXPECT_EQ(test::mode_of(root_path / "a/b"), 0755U);
    EXPECT_EQ(inode_of(root_path / "a/hard"), inode_of(root_path / "a/b/file"));
    EXPECT_EQ(fs::read_symlink(root_path / "a/link"), "/etc");
    // Replaced, not rewritten: the hard-linked backup and the link's target keep their content.
    EXPECT_EQ(test::read_file(dir / "outside/backup_of_user.txt"), "the user's");
    EXPECT_EQ(test::read_file(dir / "outside/target"), "outside");
    EXPECT_FALSE(test::is_symlink(root_path / "link_to_outside"));
    EXPECT_EQ(test::read_file(root_path / "link_to_outside"), "package");
}

TEST_F(Writer, AJournalThatRefusesStopsTheWriterBeforeTheName) {
    // Returns how many names were announced.
    const auto write_with_refusal = [](int refuse_at) {
        // Each run gets its own folder, so the same calls lead to the same announcements and
        // number n means the same name in every run.
        TempDir fresh;
        test::write_file(fresh / "user.txt", "the user's");
        const auto fresh_root = safe_fs::open_root(fresh.path());
        EXPECT_TRUE(fresh_root);
        CheckingJournal journal(fresh_root->get(), {"user.txt"}, refuse_at);
        safe_fs::ConfinedWriter writer(fresh_root->get(), journal, ".part-");
        // The chain stops at the first call that fails, so nothing more is asked of the writer
        // after a refusal. The files are temporaries dropped without a commit, so user.txt keeps
        // its place in the tree.
        const bool refused = !writer.make_directory("a/b") || !writer.create_file("a/b/f", 0644) ||
                             !writer.make_symlink("a/l", "x") || !writer.create_file("user.txt", 0644) ||
                             !writer.make_directory("c/d/e/f/g/h/i/j");
        EXPECT_EQ(refused, refuse_at > 0);
        for (const std::string& path : test::list_tree(fresh.path())) {
            EXPECT_TRUE(path == "user.txt" || journal.announced.contains(path)) << path;
        }
        return journal.count();
    };
    // The first run refuses nothing and only counts; the loop then refuses each announcement in
    // turn. The lower bound adds up as two folders for a/b, eight from c down to j, and at least
    // one name for each of the two files and the symlink: 2 + 8 + 3 = 13.
    const int announcements = write_with_refusal(0);
    EXPECT_GE(announcements, 13);
    for (int refuse_at = 1; refuse_at <= announcements; ++refuse_at) {
        SCOPED_TRACE(refuse_at);
        write_with_refusal(refuse_at);
    }
}

TEST_F(Writer, NeitherLinksNorFoldersInTheWayAreGoneThrough) {
    fs::create_directory_symlink(dir / "outside", root_path / "linked_folder");
    // The subfolder keeps "folder" from being empty, and its survival is checked at the end. It
    // was made after the fixture listed the tree, so a writer announcing "folder" would also fail
    // the journal's check.
    fs::create_directories(root_path / "folder/inside");
    struct Case {
        std::string path;
        std::string expected;
    };
    // The expected text names the part of the path that is in the way, not the whole path:
    // user.txt/below is refused because of user.txt.
    for (const Case& c :
         {Case{"linked_folder/file", "linked_folder is a symbolic link"},
          Case{"linked_folder/deeper/file", "linked_folder is a symbolic link"},
          Case{"folder", "folder: Is a directory"}, Case{"user.txt/below", "user.txt: Not a directory"}}) {
        // A writer without a record tries a name before looking at it: the same places are refused.
        for (const bool keeps_record : {true, false}) {
            SCOPED_TRACE(c.path + (keeps_record ? " (recorded)" : " (no record)"));
            CheckingJournal journal(root.get(), before);
            safe_fs::NoJournal no_record;
            // The cast gives both branches of the conditional the base type. Both journals are
            // declared before the writer and so outlive it.
            safe_fs::ConfinedWriter writer(
                root.get(), keeps_record ? static_cast<safe_fs::CreationJournal&>(journal) : no_record, ".part-");
            auto file = writer.create_file(c.path, 0644);
            ASSERT_FALSE(file);
            EXPECT_EQ(file.error().step, safe_fs::WriteError::Step::Create);
            EXPECT_EQ(file.error().text, c.expected);
        }
    }
    EXPECT_EQ(test::list_tree(dir / "outside"), (std::vector<std::string>{"backup_of_user.txt", "target"}));
    EXPECT_TRUE(fs::is_directory(root_path / "folder/inside"));
}

TEST_F(Writer, WithoutARecordTakenPlacesAreStillReplacedRatherThanRewritten) {
    safe_fs::NoJournal no_record;
    safe_fs::ConfinedWriter writer(root.get(), no_record, ".part-");
    write_everything(writer);
    EXPECT_EQ(test::list_tree(root_path),
              (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/file", "a/hard", "a/link", "link_to_outside",
                                        "user.txt", "users_folder", "users_folder/new"}));
    EXPECT_EQ(test::read_file(dir / "outside/backup_of_user.txt"), "the user's");
    EXPECT_EQ(test::read_file(dir / "outside/target"), "outside");
    EXPECT_EQ(test::read_file(root_path / "user.txt"), "package");
    EXPECT_FALSE(test::is_symlink(root_path / "link_to_outside"));
}

// Entries that go back and forth between many folders, more than the writer keeps open, each
// land in their own.
TEST_F(Writer, EntriesLandInTheirFoldersHoweverTheyAlternate) {
    safe_fs::NoJournal no_record;
    safe_fs::ConfinedWriter writer(root.get(), no_record, ".part-");
    // Round 0 goes up from 0 to 299 and round 1 comes back down from 299 to 0, so the second visit
    // starts with the folders used last and ends with those used longest ago. Neighbouring numbers
    // have different parents: folder 10 in round 1 is f/3/10/1. Each file holds its own path, so
    // one that lands in the wrong folder is noticed when it is read.
    constexpr int FOLDERS = 300;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < FOLDERS; ++i) {
            const int folder = round == 0 ? i : FOLDERS - 1 - i;
            const std::string name =
                "f/" + std::to_string(folder % 7) + "/" + std::to_string(folder) + "/" + std::to_string(round);
            auto file = writer.create_file(name, 0644);
            ASSERT_TRUE(file) << file.error().text;
            ASSERT_TRUE(file->write(name.data(), name.size()));
            ASSERT_TRUE(file->commit());
        }
    }
    for (int folder = 0; folder < FOLDERS; ++folder) {
        for (const char* round : {"0", "1"}) {
            const std::string name = "f/" + std::to_string(folder % 7) + "/" + std::to_string(folder) + "/" + round;
            EXPECT_EQ(test::read_file(root_path / name), name);
        }
    }
}

// A hard link is made only to the very file the writer made: not once it was replaced.
TEST_F(Writer, HardLinksOnlyToTheFileItMade) {
    CheckingJournal journal(root.get(), before);
    safe_fs::ConfinedWriter writer(root.get(), journal, ".part-");
    auto file = writer.create_file("made", 0644);
    ASSERT_TRUE(file);
    const auto id = file->commit();
    ASSERT_TRUE(id);
    fs::remove(root_path / "made");
    // The name exists again but leads to another file. A newly made file could be given the inode
    // number just freed; outside/target existed alongside the first one, so its inode is certain
    // to differ.
    fs::create_hard_link(dir / "outside/target", root_path / "made");
    const auto linked = writer.make_hard_link("link", "made", *id);
    // The mismatch is an answer, not an error: the call succeeds with false and leaves no link
    // behind.
    ASSERT_TRUE(linked);
    EXPECT_FALSE(*linked);
    EXPECT_FALSE(test::exists_no_follow(root_path / "link"));
}

// A folder that cannot be made says why: out of inodes it is the full disk, not a missing name.
// The small file system lives in a mount namespace of a child, and dies with it.
TEST(SafeFs, AFolderThatCannotBeMadeSaysWhy) {
    TempDir dir;
    const fs::path small = dir / "small";
    fs::create_directories(small);
    const std::string answer =
        test::run_in_child([&] {
            // The order matters: the child first gets its own mount namespace, then makes every
            // mount in it private so that the new one does not spread back to the parent, and only
            // then mounts the tmpfs. Without the needed privileges a step fails, and the reason
            // travels back as a SKIP answer.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m,nr_inodes=8") != 0) {
                return "SKIP " + std::string(std::strerror(errno));
            }
            // Every inode taken.
            for (int i = 0; mkdir((small / std::to_string(i)).c_str(), 0755) == 0; ++i) {
            }
            const auto root = safe_fs::open_root(small);
            // The fillers have numbers for names, so "a" is still free and the lack of inodes is
            // what stops it. The error must name "a", the first folder missing, and not "a/b".
            auto made = safe_fs::open_directory_beneath(root->get(), "a/b", safe_fs::MissingFolder::Make);
            return made ? std::string("made") : made.error().describe();
        }).output;
    if (answer.starts_with("SKIP")) {
        GTEST_SKIP() << "cannot mount a small file system here: " << answer;
    }
    EXPECT_EQ(answer, "a: No space left on device");
}

}  // namespace
}  // namespace vornale
