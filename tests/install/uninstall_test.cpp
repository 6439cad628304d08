#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "install/install_job.hpp"
#include "install/receipt.hpp"
#include "install/shortcut.hpp"
#include "install/uninstall_job.hpp"
#include "platform/desktop_entry.hpp"
#include "product/product.hpp"
#include "support/child.hpp"
#include "support/distribution_server.hpp"
#include "support/files.hpp"
#include "support/jobs.hpp"
#include "support/process.hpp"
#include "support/unpack_into.hpp"

namespace vornale {
namespace {

using test::JobProbe;
using test::TempDir;

constexpr const char* UNINSTALL_REPORTS = "Extracting(0.1), Extracting(0.4), Extracting(1), Done";

// Unpacks a small package with nested directories into `install`, the way the install job does.
void install_package(const TempDir& dir, const std::filesystem::path& install) {
    test::make_zip(dir / "package.zip", R"({"entries": [
        {"name": "kestam_vornale", "text": "product"},
        {"name": "assets/", "text": ""},
        {"name": "assets/textures/stone.png", "text": "png"},
        {"name": "assets/textures/wood.png", "text": "png"},
        {"name": "licenses/LICENSE.txt", "text": "licence"},
        {"name": "lib/deep/er/libx.so", "text": "elf"}]})");
    std::filesystem::create_directories(install);
    JobProbe probe;
    const Status result = test::extract_zip(dir / "package.zip", install, probe.reporter);
    ASSERT_TRUE(result) << result.error();
}

class Uninstall : public ::testing::Test {
protected:
    void run_uninstall(const std::filesystem::path& path, JobProbe& probe) {
        run_uninstall_job({.reporter = std::move(probe.reporter),
                           .install_path = path.string(),
                           .dirs = {.home = dir.path(), .data_dir = dir / "data", .temp_dir = dir.path()}});
    }

    TempDir dir;
    std::filesystem::path install = dir / "KESTAM VORNALE";
};

TEST_F(Uninstall, RemovesTheDesktopEntryTheIconAndTheWholeInstallation) {
    install_package(dir, install);
    ASSERT_TRUE(install_desktop_entry(install, dir / "data"));
    ASSERT_TRUE(test::exists_no_follow(dir / "data/applications/vornale.desktop"));
    JobProbe probe;
    run_uninstall(install, probe);
    EXPECT_EQ(test::describe_all(probe.drain()), UNINSTALL_REPORTS);
    EXPECT_EQ(probe.repaint->count.load(), 5);  // four reports and the end
    EXPECT_FALSE(test::exists_no_follow(install));
    EXPECT_FALSE(test::exists_no_follow(dir / "data/applications/vornale.desktop"));
    EXPECT_FALSE(test::exists_no_follow(dir / "data/icons/vornale_icon.png"));
    EXPECT_EQ(test::list_tree(dir / "data"), (std::vector<std::string>{"applications", "icons"}));
}

TEST_F(Uninstall, KeepsTheUsersOwnFilesAndTheDirectoriesHoldingThem) {
    // The user installed into a folder that already held their own things.
    test::write_file(install / "holiday.jpg", "mine");
    test::write_file(install / "projects/thesis.txt", "mine");
    install_package(dir, install);
    test::write_file(install / "assets/textures/my_texture.png", "made later by the user");
    JobProbe probe;
    run_uninstall(install, probe);
    EXPECT_EQ(test::describe_all(probe.drain()), UNINSTALL_REPORTS);
    EXPECT_EQ(test::list_tree(install),
              (std::vector<std::string>{"assets", "assets/textures", "assets/textures/my_texture.png", "holiday.jpg",
                                        "projects", "projects/thesis.txt"}));
}

TEST_F(Uninstall, AMissingInstallationStillRemovesItsEntryAndSendsTheSameReports) {
    const auto missing = dir / "never installed";
    ASSERT_TRUE(install_desktop_entry(missing, dir / "data"));
    JobProbe probe;
    run_uninstall(missing, probe);
    EXPECT_EQ(test::describe_all(probe.drain()), UNINSTALL_REPORTS);
    EXPECT_FALSE(test::exists_no_follow(dir / "data/applications/vornale.desktop"));

    // An entry that names no working folder in this installation is not this installation's.
    test::write_file(dir / "data/applications/vornale.desktop", "[Desktop Entry]\n");
    JobProbe again;
    run_uninstall(missing, again);
    EXPECT_TRUE(test::exists_no_follow(dir / "data/applications/vornale.desktop"));
}

// An earlier installer wrote no record: its installation goes whole, every file at any depth and
// then the empty folders, but never where the folder is the home folder.
TEST_F(Uninstall, WithoutAReceiptAnEarlierInstallationGoesWhole) {
    for (const std::string_view item : PREVIOUS_INSTALL_ITEMS) {
        if (item == "assets" || item == "licenses") {
            test::write_file(install / std::string(item) / "nested/file", "old");
        } else {
            test::write_file(install / std::string(item), "old");
        }
    }
    test::write_file(install / "notes.txt", "old");
    test::write_file(install / "documents/readme.odt", "old");
    JobProbe probe;
    run_uninstall(install, probe);
    EXPECT_EQ(test::describe_all(probe.drain()), UNINSTALL_REPORTS);
    EXPECT_FALSE(test::exists_no_follow(install));

    // The home folder (the fixture's) holding the program is no installation to empty.
    test::write_file(dir / "kestam_vornale", "old");
    test::write_file(dir / "letters/mine.txt", "mine");
    const auto before = test::list_tree(dir.path());
    JobProbe home;
    run_uninstall(dir.path(), home);
    EXPECT_EQ(test::describe_all(home.drain()),
              "Extracting(0.1), Extracting(0.4), Failed(Nothing was changed: " + dir.path().string() +
                  " holds no install record, and the root, your home folder or a folder holding it is never "
                  "emptied.)");
    EXPECT_EQ(test::list_tree(dir.path()), before);
}

// Without a receipt and without the product nothing marks the folder as an installation: an
// "assets" folder there is the user's, and a folder that is not there is a typing error. Either
// fails, and nothing goes, the menu entry of an installation elsewhere included.
TEST_F(Uninstall, AFolderWithoutReceiptOrProductFailsAndLosesNothing) {
    test::write_file(install / "assets/mine.png", "mine");
    test::write_file(install / "licenses/LICENSE", "mine");
    const auto other = dir / "other";
    install_package(dir, other);
    ASSERT_TRUE(install_desktop_entry(other, dir / "data"));
    const std::string entry = test::read_file(dir / "data/applications/vornale.desktop");
    for (const auto& folder : {install, dir / "typo", dir.path()}) {
        SCOPED_TRACE(folder);
        JobProbe probe;
        run_uninstall(folder, probe);
        EXPECT_EQ(test::describe_all(probe.drain()), "Failed(No VORNALE installation in " + folder.string() + ")");
    }
    EXPECT_EQ(test::list_tree(install),
              (std::vector<std::string>{"assets", "assets/mine.png", "licenses", "licenses/LICENSE"}));
    EXPECT_EQ(test::read_file(dir / "data/applications/vornale.desktop"), entry);
    EXPECT_TRUE(test::exists_no_follow(dir / "data/icons/vornale_icon.png"));
    EXPECT_TRUE(test::exists_no_follow(other / "kestam_vornale"));
}

// The entry and icon go with the installation whose folder the entry names, whichever way either
// folder is written; never with a folder above, beside or inside that one.
TEST_F(Uninstall, TheMenuEntryGoesOnlyWithExactlyItsOwnInstallation) {
    const auto real = dir / "real";
    std::filesystem::create_directories(real);
    std::filesystem::create_directory_symlink(real, dir / "link");
    const auto with_slash = [](const std::filesystem::path& p) { return std::filesystem::path(p.string() + "/"); };
    install_package(dir, real / "inst");
    install_package(dir, real / "inst/inner");  // an installation of its own inside it
    install_package(dir, real / "inst2");
    test::write_file(real / "nested/VORNALE-1/kestam_vornale", "product");  // the program one folder down
    test::write_file(real / "nested" / std::string(RECEIPT_NAME), std::string("VORNALE INSTALL RECEIPT 1\n"));
    struct Case {
        const char* label;
        std::filesystem::path entry_for;  // the installation the entry was written for
        std::filesystem::path uninstalled;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"the same folder", real / "inst", real / "inst", true},
        {"with a trailing slash", real / "inst", with_slash(real / "inst"), true},
        {"the entry's with a trailing slash", with_slash(real / "inst"), real / "inst", true},
        {"through a linked parent", dir / "link/inst", real / "inst", true},
        {"the entry's through a linked parent", real / "inst", dir / "link/inst/", true},
        {"with dot-dot", real / "inst", real / "inst2/../inst", true},
        {"a folder gone, through a linked parent", dir / "link/gone", real / "gone/", true},
        {"the program one folder down", real / "nested", real / "nested", true},
        {"an installation inside", real / "inst/inner", real / "inst", false},
        {"an installation above", real / "inst", real / "inst/inner", false},
        {"a folder whose name starts alike", real / "inst2", real / "inst", false},
        {"a folder beside, gone", real / "gone", real / "gone2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(install_desktop_entry(c.entry_for, dir / "data"));
        remove_desktop_entry(c.uninstalled, dir / "data");
        EXPECT_EQ(test::exists_no_follow(dir / "data/applications/vornale.desktop"), !c.removed);
        EXPECT_EQ(test::exists_no_follow(dir / "data/icons/vornale_icon.png"), !c.removed);
    }
}

TEST_F(Uninstall, NeverFollowsALinkOutOfTheInstallation) {
    install_package(dir, install);
    test::write_file(dir / "outside/dir/keep.txt", "keep");
    test::write_file(dir / "outside/libx.so", "keep");
    test::write_file(dir / "outside/file.txt", "keep");
    // The package's "lib/deep" replaced by a link to a directory holding a file of the same
    // name as a recorded one, and a recorded file replaced by a link to a file outside.
    std::filesystem::remove_all(install / "lib/deep/er");
    std::filesystem::create_directory_symlink(dir / "outside", install / "lib/deep/er");
    std::filesystem::remove(install / "kestam_vornale");
    std::filesystem::create_symlink(dir / "outside/file.txt", install / "kestam_vornale");
    JobProbe probe;
    run_uninstall(install, probe);
    EXPECT_EQ(test::list_tree(dir / "outside"),
              (std::vector<std::string>{"dir", "dir/keep.txt", "file.txt", "libx.so"}));
    // The link whose target was recorded as a directory of the package is removed itself.
    EXPECT_FALSE(test::exists_no_follow(install));
}

TEST_F(Uninstall, WithoutAReceiptALinkedAssetsLosesOnlyTheLink) {
    test::write_file(dir / "outside/textures/keep.png", "keep");
    std::filesystem::create_directories(install);
    std::filesystem::create_directory_symlink(dir / "outside", install / "assets");
    test::write_file(install / "kestam_vornale", "old");
    JobProbe probe;
    run_uninstall(install, probe);
    EXPECT_FALSE(test::exists_no_follow(install));
    EXPECT_EQ(test::read_file(dir / "outside/textures/keep.png"), "keep");
}

TEST_F(Uninstall, RecordedPathsThatAreAbsoluteOrClimbAreIgnored) {
    test::write_file(dir / "victim.txt", "keep");
    test::write_file(install / "inside.txt", "package");
    const std::string receipt = std::string("VORNALE INSTALL RECEIPT 1\n") + "inside.txt" + '\0' + "../victim.txt" +
                                '\0' + (dir / "victim.txt").string() + '\0' + "a/../../victim.txt" + '\0';
    test::write_file(install / std::string(RECEIPT_NAME), receipt);
    JobProbe probe;
    run_uninstall(install, probe);
    EXPECT_FALSE(test::exists_no_follow(install));
    EXPECT_EQ(test::read_file(dir / "victim.txt"), "keep");
}

TEST_F(Uninstall, AFileThatCannotBeRemovedKeepsItsDirectories) {
    install_package(dir, install);
    // An immutable-like obstacle that works for root too: a recorded file turned into a
    // non-empty directory of the user's.
    std::filesystem::remove(install / "assets/textures/wood.png");
    test::write_file(install / "assets/textures/wood.png/user.txt", "mine");
    JobProbe probe;
    run_uninstall(install, probe);
    EXPECT_EQ(test::list_tree(install),
              (std::vector<std::string>{"assets", "assets/textures", "assets/textures/wood.png",
                                        "assets/textures/wood.png/user.txt"}));
}

// A package may make folders read-only; they are the installation's, and go with it, the trash
// they pass through included.
TEST_F(Uninstall, FoldersOfOursMadeReadOnlyGoToo) {
    install_package(dir, install);
    std::filesystem::permissions(install / "assets/textures", std::filesystem::perms(0555));
    std::filesystem::permissions(install / "lib/deep", std::filesystem::perms(0500));
    // Root may write anywhere: the uninstallation runs as another user then, who owns the tree.
    if (geteuid() == 0) {
        ASSERT_EQ(test::run("chown", {"-R", "65534:65534", dir.path().string()}), 0);
    }
    const std::string reports = test::run_in_child([&] {
                                    test::become_nobody();
                                    JobProbe probe;
                                    run_uninstall(install, probe);
                                    return test::describe_all(probe.drain());
                                }).output;
    EXPECT_EQ(reports, UNINSTALL_REPORTS);
    EXPECT_FALSE(test::exists_no_follow(install));
}

}  // namespace
}  // namespace vornale
